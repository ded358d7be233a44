// The front end's parameter layer: the option model, the log printer, the context and generation
// parameter records with their options, request JSON, validation and conversion into the engine's
// records, and the image metadata text. The media files are in media_io.h.
#pragma once

#include "common/context_params.h"
#include "common/generation_params.h"
#include "common/image_metadata.h"
#include "common/log_printer.h"
#include "common/mode.h"
#include "common/options.h"
