// Facts about the machine that the engine sizes itself by.
#pragma once

#include <string>

namespace tavrin::system_info {

// Physical cores from the Linux CPU topology in sysfs: the performance cores on a hybrid
// processor (those listed by /sys/devices/cpu_core/cpus), else every core, counting each
// (package, core) pair once. 0 when the topology cannot be read. `sysfs_root` is for tests.
int physical_cores_from_sysfs(const std::string& sysfs_root = "/sys");

// The fallback when the topology is unreadable: 0 hardware threads give 4, more than 4 give
// half of them, otherwise the count itself.
int physical_cores_fallback(unsigned hardware_threads);

}  // namespace tavrin::system_info
