/*
 * Finds out how much RAM the system can hand out now, in bytes. The whole /proc/meminfo text goes
 * through the parser first, and sysinfo(2) is asked only when the file can't be opened or the
 * parser answers -1.
 */
#include "core/backend/host_memory.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace tavrin::host_memory {

int64_t parse_meminfo_available(const std::string& meminfo) {
    std::istringstream in(meminfo);
    std::string line;
    const std::string key = "MemAvailable:";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) {
            continue;
        }
        const char* p = line.c_str() + key.size();
        char* end = nullptr;
        errno = 0;
        const unsigned long long kib = std::strtoull(p, &end, 10);
        if (end == p || errno == ERANGE) {
            return -1;
        }
        while (*end == ' ' || *end == '\t') {
            ++end;
        }
        // The unit must be exactly "kB" with nothing after it, and the limit is tested before
        // multiplying so the product fits int64_t. "MemAvailable: 2048 kB" gives 2048 * 1024 =
        // 2097152.
        if (std::string(end) != "kB" ||
            kib > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) / 1024) {
            return -1;
        }
        return static_cast<int64_t>(kib * 1024);
    }
    return -1;
}

int64_t available_bytes() {
    std::ifstream f("/proc/meminfo");
    if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        const int64_t bytes = parse_meminfo_available(ss.str());
        if (bytes >= 0) {
            return bytes;
        }
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return -1;
    }
    // 128-bit arithmetic keeps the page sum times the unit from wrapping; a zero mem_unit counts
    // as 1 byte.
    const unsigned __int128 bytes =
        (static_cast<unsigned __int128>(info.freeram) + info.bufferram) * (info.mem_unit != 0 ? info.mem_unit : 1);
    return bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(bytes);
}

}  // namespace tavrin::host_memory
