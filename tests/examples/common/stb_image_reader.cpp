// stb_image, built for the tests only: an outside reader of what the PNG and JPEG writers produce
// (the product decodes with libpng and libjpeg).
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"
