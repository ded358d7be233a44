/*
 * Counts physical cores by gathering logical CPU numbers from sysfs and reducing them to distinct
 * (package, core) pairs. The numbers come from the performance-core list when it yields at least
 * one, otherwise from a scan of the cpu directories. The C entry point uses that count if it is
 * positive, else an estimate from the thread count. Nothing is cached, so a new call reads sysfs
 * again.
 */
#include "core/base/system_info.h"

#include <dirent.h>

#include <fstream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/util.h"
#include "tavrin.h"

namespace tavrin::system_info {

namespace {

bool read_int(const std::string& path, long& out) {
    std::ifstream in(path);
    return static_cast<bool>(in >> out);
}

// "0-3,8,10-11" -> {0, 1, 2, 3, 8, 10, 11}; empty on a malformed list.
std::vector<int> parse_cpu_list(const std::string& text) {
    std::vector<int> cpus;
    for (const std::string& raw : split_string(trim(text), ',')) {
        const std::string item = trim(raw);
        if (item.empty()) {
            continue;
        }
        const size_t dash = item.find('-');
        int lo = 0;
        if (!parse_strict_int(item.substr(0, dash), lo)) {
            return {};
        }
        int hi = lo;
        if (dash != std::string::npos && !parse_strict_int(item.substr(dash + 1), hi)) {
            return {};
        }
        // One bad item drops the whole list, and the caller then scans the directories instead.
        // The width limit keeps a range such as 0-2000000000 from filling memory.
        if (lo < 0 || hi < lo || hi - lo > 65536) {
            return {};
        }
        for (int c = lo; c <= hi; ++c) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

std::vector<int> all_cpus(const std::string& root) {
    std::vector<int> cpus;
    DIR* dir = opendir((root + "/devices/system/cpu").c_str());
    if (dir == nullptr) {
        return cpus;
    }
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        int index = 0;
        // Entries such as cpufreq fail the number parse. The digit search also turns away forms
        // like cpu+3, which the parser alone would accept.
        if (starts_with(name, "cpu") && name.size() > 3 && parse_strict_int(name.substr(3), index) && index >= 0 &&
            name.find_first_not_of("0123456789", 3) == std::string::npos) {
            cpus.push_back(index);
        }
    }
    closedir(dir);
    return cpus;
}

}  // namespace

int physical_cores_from_sysfs(const std::string& sysfs_root) {
    std::vector<int> cpus;
    std::ifstream performance(sysfs_root + "/devices/cpu_core/cpus");
    if (performance) {
        std::string list;
        std::getline(performance, list);
        cpus = parse_cpu_list(list);
    }
    if (cpus.empty()) {
        cpus = all_cpus(sysfs_root);
    }
    std::set<std::pair<long, long>> cores;
    for (int cpu : cpus) {
        const std::string topo = sysfs_root + "/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        long package = 0;
        long core = 0;
        if (!read_int(topo + "physical_package_id", package) || !read_int(topo + "core_id", core)) {
            continue;  // offline CPUs have no topology
        }
        // Hardware threads of one core report the same pair, so they count once. The package
        // belongs in the key because core ids can repeat between packages.
        cores.insert({package, core});
    }
    return static_cast<int>(cores.size());
}

int physical_cores_fallback(unsigned hardware_threads) {
    if (hardware_threads == 0) {
        return 4;
    }
    return hardware_threads > 4 ? static_cast<int>(hardware_threads >> 1) : static_cast<int>(hardware_threads);
}

}  // namespace tavrin::system_info

extern "C" int32_t tavrin_get_num_physical_cores(void) {
    const int cores = tavrin::system_info::physical_cores_from_sysfs();
    if (cores > 0) {
        return cores;
    }
    // hardware_concurrency may return 0 when the count is unknown, which the fallback turns into
    // 4.
    return tavrin::system_info::physical_cores_fallback(std::thread::hardware_concurrency());
}
