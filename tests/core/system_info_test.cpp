#include "core/base/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "tavrin.h"

namespace fs = std::filesystem;
using tavrin::system_info::physical_cores_fallback;
using tavrin::system_info::physical_cores_from_sysfs;

namespace {
// A fake sysfs tree in root: each cpu with its (package, core) pair.
fs::path fake_sysfs(const fs::path& root, const std::vector<std::pair<int, int>>& cpus,
                    const std::string& performance_list = "") {
    for (size_t i = 0; i < cpus.size(); ++i) {
        fs::path topo = root / "devices/system/cpu" / ("cpu" + std::to_string(i)) / "topology";
        fs::create_directories(topo);
        std::ofstream(topo / "physical_package_id") << cpus[i].first << "\n";
        std::ofstream(topo / "core_id") << cpus[i].second << "\n";
    }
    fs::create_directories(root / "devices/system/cpu/cpufreq");  // not a cpu directory
    if (!performance_list.empty()) {
        fs::create_directories(root / "devices/cpu_core");
        std::ofstream(root / "devices/cpu_core/cpus") << performance_list << "\n";
    }
    return root;
}
}  // namespace

TEST(SystemInfo, CountsEachCoreOnce) {
    // Two packages, two cores each, two hardware threads per core.
    tavrin_test::TempDir dir("sysfs");
    const auto smt = fake_sysfs(dir.path() / "smt", {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}});
    EXPECT_EQ(physical_cores_from_sysfs(smt.string()), 4);
    // Hybrid: cpus 0-3 are two performance cores with two threads each, 4-7 efficiency cores.
    const auto hybrid =
        fake_sysfs(dir.path() / "hybrid", {{0, 0}, {0, 0}, {0, 4}, {0, 4}, {0, 8}, {0, 9}, {0, 10}, {0, 11}}, "0-3");
    EXPECT_EQ(physical_cores_from_sysfs(hybrid.string()), 2);
    EXPECT_EQ(physical_cores_from_sysfs("/nonexistent"), 0);
}

TEST(SystemInfo, FallbackAndLiveValue) {
    EXPECT_EQ(physical_cores_fallback(12), 6);
    EXPECT_EQ(physical_cores_fallback(3), 3);
    EXPECT_EQ(physical_cores_fallback(0), 4);
    EXPECT_GE(tavrin_get_num_physical_cores(), 1);
}
