#include "base/compute.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace base::compute {

namespace {

struct GlobalPool {
    std::mutex mutex;
    std::optional<Runtime> pool;
};

GlobalPool& global_pool() {
    static GlobalPool instance;
    return instance;
}

std::size_t size_from_environment() {
    const char* text = std::getenv(threads_variable);
    if (text != nullptr) {
        if (const auto threads = parse_threads(text)) return *threads;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// One task per thread, each held until all have started: only then is every
// thread known to be running.
void wait_until_running(TaskPool& pool, std::size_t threads) {
    std::latch all_started(static_cast<std::ptrdiff_t>(threads));
    std::vector<OneshotReceiver<std::monostate>> done;
    done.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        done.push_back(pool.submit([&all_started] { all_started.arrive_and_wait(); }));
    }
    // Waiting for every task, not the latch, keeps the latch alive while in use.
    for (auto& task : done) (void)task.wait();
}

}  // namespace

std::optional<std::size_t> parse_threads(std::string_view text) {
    std::size_t threads = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [stop, error] = std::from_chars(text.data(), end, threads);
    if (error != std::errc{} || stop != end || threads == 0 || threads > max_threads) return std::nullopt;
    return threads;
}

Result<void> init_global(std::size_t threads) {
    if (threads == 0 || threads > max_threads) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("{} threads: a pool holds 1 to {} threads", threads, max_threads));
    }
    GlobalPool& global = global_pool();
    const std::lock_guard lock(global.mutex);
    if (global.pool) {
        return fail(ErrorKind::already_exists,
                    fmt::format("the global pool already runs {} threads", global.pool->thread_count()));
    }
    global.pool.emplace(threads);
    wait_until_running(*global.pool, threads);
    return {};
}

void cap_pool_on_load() {
    const char* text = std::getenv(threads_variable);
    if (text == nullptr) return;
    std::string_view value(text);
    if (value.starts_with('+')) value.remove_prefix(1);
    const auto threads = parse_threads(value);
    if (!threads) return;
    // A pool already built, or a thread that would not start, leaves sizing
    // to first use: nothing may end the process before its entry point.
    try {
        (void)init_global(*threads);
    } catch (const std::system_error&) {}
}

TaskPool& global() {
    GlobalPool& global = global_pool();
    const std::lock_guard lock(global.mutex);
    if (!global.pool) global.pool.emplace(size_from_environment());
    return *global.pool;
}

}  // namespace base::compute
