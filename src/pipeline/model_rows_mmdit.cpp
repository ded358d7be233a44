#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

void install_mmdit_rows(CoreRows& core) {
    (void)core;
}

}  // namespace tavrin::model_builders
