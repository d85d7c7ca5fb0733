// velk-terminal: the application.

#include <malloc.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "velk_terminal/startup.hpp"

int main(int argc, char** argv) {
    // Each of the hundred threads that allocate would get a heap of its own,
    // each keeping what it freed: the peak grew with the corpus. A few
    // shared heaps keep it flat.
    ::mallopt(M_ARENA_MAX, 2);
    // A long text's buffers are mapped apart and go back to the system when
    // freed. glibc would otherwise raise this threshold to the largest block
    // freed so far, and every later long text would stay in the heaps. Above
    // the hashers' 1 MiB buffers, which are taken for every file.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Fixing that threshold also fixes this one at 128 KiB, and the heaps
    // would then give back and take again their tops at nearly every free:
    // twice the threshold, as glibc itself keeps it.
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("velk-terminal %s\n", VELK_VERSION);
        return 0;
    }
    const auto options = velk_terminal::startup::parse_arguments(arguments);
    if (!options) {
        std::fprintf(stderr, "velk-terminal: %s\n", options.error().c_str());
        return 2;
    }
    return velk_terminal::startup::run(*options);
}
