// The checks of an image request that need no model: a front end runs them when it reads a request,
// so that inputs generate_image would refuse are refused before the request waits for the engine.
#include "api/outcome.h"
#include "runtime/image_preprocess.h"

extern "C" bool tavrin_check_img_gen_inputs(const tavrin_img_gen_params_t* params) {
    if (params == nullptr) {
        tavrin::set_last_outcome(TAVRIN_STATUS_INVALID_REQUEST, "no request record");
        return false;
    }
    tavrin::OutcomeCapture capture;
    const tavrin_image_t& init = params->init_image;
    const tavrin_image_t& mask = params->mask_image;
    bool ok = true;
    if (init.data != nullptr && mask.data != nullptr && (init.width != mask.width || init.height != mask.height)) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
               "the mask is %ux%u but the init image is %ux%u: they must be the same size", mask.width, mask.height,
               init.width, init.height);
        ok = false;
    }
    if (ok) {
        tavrin::ImagePreprocessor rules(params->image_preprocess);
        ok = rules.ok() && rules.validate_inputs(*params);
    }
    tavrin::set_last_outcome(capture, ok, TAVRIN_STATUS_INVALID_REQUEST, "the request's images cannot be used");
    return ok;
}
