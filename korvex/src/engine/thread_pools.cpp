/*
 * Sizes two process-wide pools from one optional thread count: the global thread pools of ONNX
 * Runtime and the parallel pool of base::compute. Without a count nothing happens. Failures are
 * logged and not returned, so a caller cannot tell from the call whether either pool took the
 * count.
 */
#include "korvex/engine/thread_pools.hpp"

#include "base/compute.hpp"
#include "base/log.hpp"
#include "korvex/ort_env.hpp"

namespace korvex::engine {

namespace {

constexpr const char* log_target = "korvex";

void init_inference_pool(unsigned threads) {
    const auto committed = ort_env::commit_global_thread_pools(static_cast<int>(threads), 1);
    if (!committed) {
        base::log::error(log_target, "[korvex] ORT global thread pool not applied: {}", committed.error().message);
    } else if (*committed == ort_env::Commit::committed) {
        base::log::info(log_target, "[korvex] ORT global thread pool initialised: intra={}, inter=1", threads);
    } else {
        base::log::warn(log_target,
                        "[korvex] ORT environment already initialised; global thread pool NOT applied. Ensure "
                        "init_thread_pools() is called before any Session is created.");
    }
}

void init_parallel_pool(unsigned threads) {
    if (auto built = base::compute::init_global(threads); !built) {
        base::log::warn(log_target, "[korvex] global parallel pool already initialised: {}", built.error().message);
        return;
    }
    base::log::info(log_target, "[korvex] global parallel pool initialised with {} threads", threads);
}

}  // namespace

void init_thread_pools(std::optional<unsigned> count) {
    if (!count) return;
    // Checked before either pool is touched, so both get the same count and the cast to int below
    // never sees 0 or a value above max_threads.
    if (*count == 0 || *count > base::compute::max_threads) {
        base::log::error(log_target, "[korvex] {} is not a valid thread count (1 to {}); thread pools left as they are",
                         *count, base::compute::max_threads);
        return;
    }
    // The two steps are independent: when ORT refuses the count, the parallel pool is still set
    // up.
    init_inference_pool(*count);
    init_parallel_pool(*count);
}

}  // namespace korvex::engine
