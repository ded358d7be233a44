// PhotoMaker's place in the extension list until its ID encoder is part of the build: without a
// PhotoMaker file it stays out of the list; with one, the engine's build fails with a clear reason
// instead of generating without the identity the operator configured.
#include "core/base/log.h"
#include "extensions/generation_extension.h"

namespace {

class PhotoMakerPlaceholder : public GenerationExtension {
public:
    ModelComponent model_component() const override { return COMPONENT_PHOTOMAKER; }
    bool enabled() const override { return false; }
    bool init(const GenerationExtensionInitContext& ctx) override {
        const char* path = ctx.model_config != nullptr ? ctx.model_config->photo_maker_path : nullptr;
        if (path != nullptr && path[0] != '\0') {
            LOG_ERROR("cannot use the PhotoMaker file '%s': PhotoMaker is not built in this version", path);
            return false;
        }
        return true;
    }
    void reset() override {}
    bool prepare(const GenerationExtensionPrepareContext&) override { return false; }
};

}  // namespace

std::shared_ptr<GenerationExtension> create_photomaker_extension() {
    return std::make_shared<PhotoMakerPlaceholder>();
}
