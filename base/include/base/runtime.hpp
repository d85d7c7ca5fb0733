#pragma once
// Worker threads. Runtime is a fixed pool sized to the cores, for short tasks and
// asynchronous commands; BlockingPool holds threads for work that blocks (files,
// child processes, SQLite), started on demand and let go when idle. A task that
// throws is logged and its submit() receiver sees closed; the worker lives on.

#include "base/oneshot.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// What submit() hands back for f(): its result, or std::monostate when it returns void.
template <class F>
using TaskResult = std::conditional_t<std::is_void_v<std::invoke_result_t<std::decay_t<F>>>, std::monostate,
                                      std::invoke_result_t<std::decay_t<F>>>;

namespace detail {

class WorkerPool;

template <class Pool, class F>
OneshotReceiver<TaskResult<F>> submit_to(Pool& pool, F&& f) {
    auto [reply, result] = oneshot<TaskResult<F>>();
    // If f throws, or the pool drops the task, `reply` goes unsent: the receiver sees closed.
    pool.spawn([reply = std::move(reply), f = std::forward<F>(f)]() mutable {
        if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>>>) {
            std::invoke(std::move(f));
            std::move(reply).send(std::monostate{});
        } else {
            std::move(reply).send(std::invoke(std::move(f)));
        }
    });
    return std::move(result);
}

}  // namespace detail

// What both pools share: tasks in, results out through a oneshot.
class TaskPool {
public:
    // Stops taking tasks, runs those already queued, then joins the workers.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // A task spawned once the pool is stopping is dropped unrun.
    void spawn(std::move_only_function<void()> task);

    template <class F>
    auto submit(F&& f) -> OneshotReceiver<TaskResult<F>> {
        return detail::submit_to(*this, std::forward<F>(f));
    }

    // Threads alive now, busy or idle.
    std::size_t thread_count() const;

protected:
    explicit TaskPool(std::unique_ptr<detail::WorkerPool> pool);

private:
    std::unique_ptr<detail::WorkerPool> pool_;
};

class Runtime : public TaskPool {
public:
    // At least one thread, also when the core count is unknown (0).
    explicit Runtime(std::size_t threads = std::thread::hardware_concurrency());
};

// Starts a thread when every thread is busy and fewer than max_threads run;
// otherwise a task waits its turn.
class BlockingPool : public TaskPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512,
                          std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
};

// Names the calling thread for debuggers and `top -H`; Linux keeps the first
// 15 bytes ("vector-clip-text" shows as "vector-clip-tex").
void name_this_thread(std::string_view name);

}  // namespace base
