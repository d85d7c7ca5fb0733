// The native-messaging host carries the compute pool's load-time size too:
// with the variable set, the pool's threads run while it waits for its
// first message, though nothing in it uses the pool.

#include <filesystem>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/compute.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t threads_of(pid_t pid) {
    std::error_code error;
    const fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    return error ? 0 : static_cast<std::size_t>(std::distance(tasks, fs::directory_iterator{}));
}

TEST(ComputeCap, TheNativeHostStartsThePoolsThreadsBeforeMain) {
    constexpr std::size_t asked = 40;
    auto host = velk_testing::ok(base::process::Child::spawn(
        {.program = fs::path(VELK_BINARY_DIR) / "app" / "velk-drusk-host",
         .env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                         std::string(base::compute::threads_variable) + "=" + std::to_string(asked)},
         .discard_stderr = true}));
    EXPECT_TRUE(velk_testing::eventually([&] { return threads_of(host.pid()) > asked; }))
        << threads_of(host.pid()) << " threads";
    host.kill_group(SIGKILL);
    (void)host.wait();
}

}  // namespace
