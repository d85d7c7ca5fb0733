#pragma once
// Multicast and listeners on every interface stay inside a network namespace
// of the test's own: such a test runs again as itself inside one
// (testing/scripts/private_mdns.sh, whose v0 is 10.77.0.1/24 with multicast
// on and the 224.0.0.0/4 route), and the outer run passes on its status.
// Leaving the process namespace ends everything the inner run started; its
// /proc is its own, so process ids inside are found there.
//
//     TEST(Suite, Name) {
//         RUN_INSIDE_A_PRIVATE_NETWORK();
//         ... the body, inside ...
//     }

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing::private_network {

inline constexpr const char* inside_flag = "VELK_PRIVATE_NETWORK_INSIDE";

inline bool namespaces_allowed() {
    auto tried = base::process::run({.program = "/usr/bin/unshare",
                                     .args = {"-n", "-m", "-p", "-f", "/bin/sh", "-c",
                                              "ip link add v0 type veth peer name v1 && mount -t tmpfs tmpfs /run"},
                                     .time_limit = std::chrono::seconds(10)});
    return tried && tried->success();
}

enum class Where { inside, done, refused };

// Inside the namespace the test's body runs; outside, the inner run is
// started and checked.
inline Where run_inside(bool with_avahi = false, std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (std::getenv(inside_flag)) return Where::inside;
    if (!namespaces_allowed()) return Where::refused;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const TempFiles folder;
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto ran =
        base::process::run({.program = "/usr/bin/env",
                            .args = {std::string("PRIVATE_MDNS_AVAHI=") + (with_avahi ? "yes" : "no"),
                                     "/usr/bin/unshare", "-n", "-m", "-p", "-f", "--mount-proc", "--propagation",
                                     "private", "/bin/bash", VELK_SOURCE_DIR "/testing/scripts/private_mdns.sh",
                                     folder.temp.path().string(), "/usr/bin/env", std::string(inside_flag) + "=1", self,
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                            .time_limit = limit});
    if (!ran) {
        ADD_FAILURE() << ran.error().message;
    } else {
        EXPECT_TRUE(ran->success()) << ran->stdout_data << ran->stderr_data;
        // A filter that matched nothing would pass as well.
        EXPECT_NE(ran->stdout_data.find("[  PASSED  ] 1 test."), std::string::npos) << ran->stdout_data;
    }
    return Where::done;
}

}  // namespace velk_testing::private_network

#define RUN_INSIDE_A_PRIVATE_NETWORK(...)                                                                            \
    switch (::velk_testing::private_network::run_inside(__VA_ARGS__)) {                                              \
        case ::velk_testing::private_network::Where::refused: GTEST_SKIP() << "network namespaces are refused here"; \
        case ::velk_testing::private_network::Where::done: return;                                                   \
        case ::velk_testing::private_network::Where::inside: break;                                                  \
    }
