// A program that installs the crash hook and then fails the way its one
// argument names, for the tests that check the report it leaves behind.

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <latch>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velk_terminal/core/crash_hook.hpp"

namespace {

[[noreturn]] void fail_by(std::string_view route);

// Recurses until the stack runs out: never inlined, and the addition after
// the call keeps it from becoming a loop. The way out is never taken; it only
// keeps the compiler from calling the recursion endless.
[[gnu::noinline]] int descend(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (frame[0] == 127 && depth < 0) return 0;
    return descend(depth + 1) + frame[0];
}

void segfault() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Runs `route` on `count` threads of their own at once, named when `name` is
// not empty.
[[noreturn]] void on_threads(int count, const std::string& name, const std::string& route) {
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
            start.arrive_and_wait();
            fail_by(route);
        });
    }
    for (auto& thread : threads) thread.join();
    std::exit(3);
}

[[noreturn]] void fail_by(std::string_view route) {
    const char* home = std::getenv("HOME");
    if (route == "exception") throw std::runtime_error("disk gone at " + std::string(home ? home : "") + "/notes");
    if (route == "number") throw 42;
    if (route == "text") throw "fixed text";
    if (route == "no-exception") std::terminate();
    if (route == "segfault") segfault();
    if (route == "abort") std::abort();
    if (route == "stack-overflow") descend(0);
    if (route == "named-thread-segfault") on_threads(1, "velk-worker", "segfault");
    if (route == "unnamed-thread-exception") on_threads(1, "", "exception");
    if (route == "two-threads-segfault") on_threads(2, "velk-worker", "segfault");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    velk_terminal::crash_hook::install();
    // A second install must change nothing, or the hook would chain to itself.
    velk_terminal::crash_hook::install();
    fail_by(argv[1]);
}
