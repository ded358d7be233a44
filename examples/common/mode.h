// The front end's generation mode: what a run or a request asks of the engine. The server runs in
// IMG_GEN and checks video requests in VID_GEN.
#pragma once

enum TavrinMode {
    IMG_GEN = 0,
    ADETAILER = 1,
    VID_GEN = 2,
    CONVERT = 3,
    UPSCALE = 4,
    METADATA = 5,
    MODE_COUNT = 6,
};
