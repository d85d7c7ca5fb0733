#pragma once
// Sizing of the engine's compute threads: the inference runtime's global
// thread pool and the process-wide parallel work pool (base::compute).

#include <optional>

namespace korvex::engine {

// Without a count nothing changes: the runtime keeps its own defaults and the
// parallel pool the size it gets at first use. With a count n, both get n
// threads (the runtime n within an operator, 1 across), unless they already
// exist, which is logged as a warning. Call before any session or parallel
// work starts. Never fails: a count outside 1 to base::compute::max_threads
// is logged and leaves both as they are.
void init_thread_pools(std::optional<unsigned> count);

}  // namespace korvex::engine
