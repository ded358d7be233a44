// stb_image_resize, built once for the front end. Images are decoded by common/image_decode (libpng
// and libjpeg), not by stb_image.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include "stb_image_resize.h"
