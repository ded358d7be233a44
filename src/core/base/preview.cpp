// The preview settings of the C interface (tavrin.h): the preview callback with its mode, interval
// and flags, and the pass record the sampler advances and the preview handler reads.
#include "tavrin.h"

// Plain settings without a lock: they are set under the lock that serialises calls into the engine,
// and the pass record is advanced by the sampling thread only.
namespace {
tavrin_preview_cb_t g_preview_cb = nullptr;
void* g_preview_cb_data = nullptr;
preview_t g_preview_mode = PREVIEW_NONE;
int32_t g_preview_interval = 1;
bool g_preview_denoised = true;
bool g_preview_noisy = false;
tavrin_preview_info_t g_preview_info = {0, 0};
}  // namespace

extern "C" {

void tavrin_set_preview_callback(tavrin_preview_cb_t cb, preview_t mode, int interval, bool denoised, bool noisy,
                                 void* data) {
    g_preview_info = {0, 0};
    g_preview_cb = cb;
    g_preview_cb_data = data;
    g_preview_mode = mode;
    // Readers compute "step % interval": an interval below 1 would divide by zero later.
    g_preview_interval = interval < 1 ? 1 : interval;
    g_preview_denoised = denoised;
    g_preview_noisy = noisy;
}

void tavrin_begin_preview_pass(int pass_id) {
    if (g_preview_cb == nullptr) {
        return;
    }
    g_preview_info.pass_count += 1;
    g_preview_info.pass_id = pass_id;
}

tavrin_preview_info_t tavrin_get_preview_info(void) {
    return g_preview_info;
}
tavrin_preview_cb_t tavrin_get_preview_callback(void) {
    return g_preview_cb;
}
void* tavrin_get_preview_callback_data(void) {
    return g_preview_cb_data;
}
preview_t tavrin_get_preview_mode(void) {
    return g_preview_mode;
}
int tavrin_get_preview_interval(void) {
    return g_preview_interval;
}
bool tavrin_should_preview_denoised(void) {
    return g_preview_denoised;
}
bool tavrin_should_preview_noisy(void) {
    return g_preview_noisy;
}

}  // extern "C"
