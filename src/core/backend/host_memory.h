// Host memory figures for planning: the memory the system could hand to this process now.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::host_memory {

// Bytes of available RAM: MemAvailable from /proc/meminfo (free pages plus the page cache and
// reclaimable memory the kernel would give up), else free plus buffer RAM from sysinfo(2); -1 when
// neither can be read.
int64_t available_bytes();

// MemAvailable of a /proc/meminfo text in bytes; -1 when the line is missing or malformed.
int64_t parse_meminfo_available(const std::string& meminfo);

}  // namespace tavrin::host_memory
