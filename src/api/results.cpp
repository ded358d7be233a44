// Releasing the results that the generation entries hand over.
#include <cstdlib>

#include "tavrin.h"

extern "C" void free_tavrin_images(tavrin_image_t* images, int count) {
    if (images == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::free(images[i].data);
    }
    std::free(images);
}

extern "C" void free_tavrin_audio(tavrin_audio_t* audio) {
    if (audio == nullptr) {
        return;
    }
    std::free(audio->data);
    std::free(audio);
}
