// The backend-evaluation callback of the C interface (tavrin.h), which graph execution hands to
// ggml's scheduler.
#include "tavrin.h"

// A plain setting without a lock: installed and removed between generations.
namespace {
tavrin_backend_eval_cb_t g_eval_cb = nullptr;
void* g_eval_cb_data = nullptr;
}  // namespace

extern "C" {

void tavrin_set_backend_eval_callback(tavrin_backend_eval_cb_t cb, void* data) {
    g_eval_cb = cb;
    g_eval_cb_data = data;
}

tavrin_backend_eval_cb_t tavrin_get_backend_eval_callback(void) {
    return g_eval_cb;
}

void* tavrin_get_backend_eval_callback_data(void) {
    return g_eval_cb_data;
}

}  // extern "C"
