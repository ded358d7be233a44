// The importance-matrix reader on arbitrary bytes: every length and count comes from the file, so
// none may read past its end, allocate beyond it or leave the collector half filled.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/imatrix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char path[] = "/tmp/tavrin_fuzz_imatrix_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return 0;
    }
    const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
        IMatrixCollector collector;
        if (!collector.load_imatrix(path)) {
            // A refused file adds nothing.
            if (!collector.snapshot().empty()) {
                std::abort();
            }
        }
    }
    std::remove(path);
    return 0;
}
