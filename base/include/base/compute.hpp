#pragma once
// The process-wide pool for CPU-bound parallel work (walking folders, per-file
// tests). It is sized once: by init_global() when start-up names a size before
// anything used the pool, otherwise on first use from VELK_COMPUTE_THREADS,
// otherwise one thread per core. Its threads live until the process ends.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace base::compute {

inline constexpr const char* threads_variable = "VELK_COMPUTE_THREADS";
// More threads than this is a typing slip, not a machine.
inline constexpr std::size_t max_threads = 1024;

// A thread count as the variable may give it: decimal digits only, 1 to max_threads.
std::optional<std::size_t> parse_threads(std::string_view text);

// Builds the pool with `threads` threads and returns once every one of them
// runs. already_exists when the pool was built before (its size stays);
// invalid_input for a count outside 1 to max_threads.
Result<void> init_global(std::size_t threads);

// The pool, built on first use when init_global() was not called.
TaskPool& global();

// Sizes the pool from the variable before the program's entry point: an
// optional single "+" and a count parse_threads() takes, else nothing
// happens. It returns once every thread runs and never logs or fails;
// programs run it as their image's first initialiser (base_compute_cap).
void cap_pool_on_load();

}  // namespace base::compute
