// Prints "<threads running at main's start> <the pool's size>": the first
// is read before anything here uses the pool, so it counts only threads the
// load-time cap started.

#include <cstdio>
#include <filesystem>
#include <iterator>

#include "base/compute.hpp"

int main() {
    const auto running =
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
    std::printf("%td %zu\n", running, base::compute::global().thread_count());
    return 0;
}
