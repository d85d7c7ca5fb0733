// velk-terminal's heap. A link that drops jemalloc, or settings it never
// reads, leave the program on glibc's malloc without an error: only its
// threads' memory and speed would tell.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ok;

TEST(ProgramHeap, VelkTerminalAllocatesFromJemallocWithItsOwnSettings) {
    // Asked to, jemalloc prints its statistics at exit, the options it runs with first.
    const auto run = ok(base::process::run({.program = VELK_TERMINAL_PROGRAM,
                                            .args = {"--version"},
                                            .env = std::vector<std::string>{"MALLOC_CONF=stats_print:true"},
                                            .time_limit = std::chrono::seconds(30)}));
    ASSERT_TRUE(run.success()) << run.stderr_data;
    for (const std::string_view setting : {"opt.narenas: 4", "opt.background_thread: true"}) {
        EXPECT_NE(run.stderr_data.find(setting), std::string::npos) << setting << " in\n" << run.stderr_data;
    }
}

}  // namespace
