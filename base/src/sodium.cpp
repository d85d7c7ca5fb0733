#include "base/sodium.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "base/log.hpp"

namespace base {

void ensure_sodium() {
    // 1 (started before, by anyone) is as good as 0.
    static const bool started = [] {
        if (sodium_init() >= 0) return true;
        constexpr const char* why = "libsodium could not start (no secure random source): stopping";
        log::error("base::sodium", "{}", why);
        // The log may go to a file; the reason has to reach whoever sees the process end.
        std::fprintf(stderr, "%s\n", why);
        log::flush();
        std::abort();
    }();
    (void)started;
}

}  // namespace base
