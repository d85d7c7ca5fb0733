#include "base/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

namespace base {

namespace detail {

using Task = std::move_only_function<void()>;

// The one pool behind Runtime and BlockingPool: `keep` threads start at once and
// stay; more, up to `max`, start when every thread is busy and leave after
// `idle_timeout` without work.
class WorkerPool {
public:
    WorkerPool(std::string name, std::size_t keep, std::size_t max, std::chrono::milliseconds idle_timeout)
        : name_(std::move(name)), keep_(keep), max_(std::max(max, keep)), idle_timeout_(idle_timeout) {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < keep_; ++i) start_thread();
    }

    ~WorkerPool() {
        std::vector<std::jthread> finished;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            work_ready_.notify_all();
            all_gone_.wait(lock, [this] { return threads_.empty(); });
            finished.swap(finished_);
        }
    }

    void spawn(Task task) {
        std::vector<std::jthread> finished;  // joined outside the lock
        const std::lock_guard lock(mutex_);
        if (stopping_) {
            spdlog::debug("{}: stopping, a task was dropped", name_);
            return;
        }
        queue_.push_back(std::move(task));
        if (idle_ < queue_.size() && threads_.size() < max_) {
            start_thread();
        } else {
            work_ready_.notify_one();
        }
        finished.swap(finished_);
    }

    std::size_t thread_count() const {
        const std::lock_guard lock(mutex_);
        return threads_.size();
    }

private:
    using Thread = std::list<std::jthread>::iterator;

    // With mutex_ held. A thread that cannot start leaves the task queued for the
    // threads there are.
    void start_thread() {
        const Thread self = threads_.emplace(threads_.end());
        try {
            *self = std::jthread([this, self] { work(self); });
        } catch (const std::system_error& error) {
            threads_.erase(self);
            spdlog::error("{}: cannot start a worker thread: {}", name_, error.what());
        }
    }

    void work(Thread self) {
        std::unique_lock lock(mutex_);
        while (auto task = next_task(lock)) {
            lock.unlock();
            run(*task);
            task.reset();  // its captures may be heavy or notify others: not under the lock
            lock.lock();
        }
        // Leaving: the handle goes to finished_, for the next spawn or the destructor to join.
        finished_.push_back(std::move(*self));
        threads_.erase(self);
        if (threads_.empty()) all_gone_.notify_all();
    }

    // The next task; nullopt when this thread should leave: stopping with nothing
    // queued, or idle too long while more than `keep` threads run.
    std::optional<Task> next_task(std::unique_lock<std::mutex>& lock) {
        const auto has_work = [this] { return stopping_ || !queue_.empty(); };
        while (queue_.empty()) {
            if (stopping_) return std::nullopt;
            ++idle_;
            bool woken = true;
            if (threads_.size() > keep_) {
                woken = work_ready_.wait_for(lock, idle_timeout_, has_work);
            } else {
                work_ready_.wait(lock, has_work);
            }
            --idle_;
            if (!woken && threads_.size() > keep_) return std::nullopt;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        return task;
    }

    void run(Task& task) const noexcept {
        try {
            task();
        } catch (const std::exception& error) {
            spdlog::error("{}: a task failed: {}", name_, error.what());
        } catch (...) {
            spdlog::error("{}: a task failed with an unknown exception", name_);
        }
    }

    const std::string name_;
    const std::size_t keep_;
    const std::size_t max_;
    const std::chrono::milliseconds idle_timeout_;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable all_gone_;
    std::deque<Task> queue_;
    std::list<std::jthread> threads_;
    std::vector<std::jthread> finished_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace detail

TaskPool::TaskPool(std::unique_ptr<detail::WorkerPool> pool) : pool_(std::move(pool)) {}

TaskPool::~TaskPool() = default;

void TaskPool::spawn(std::move_only_function<void()> task) { pool_->spawn(std::move(task)); }

std::size_t TaskPool::thread_count() const { return pool_->thread_count(); }

Runtime::Runtime(std::size_t threads)
    : TaskPool(std::make_unique<detail::WorkerPool>("base::runtime", std::max<std::size_t>(threads, 1),
                                                    std::max<std::size_t>(threads, 1),
                                                    std::chrono::milliseconds::zero())) {}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : TaskPool(std::make_unique<detail::WorkerPool>("base::blocking_pool", 0, std::max<std::size_t>(max_threads, 1),
                                                    idle_timeout)) {}

void name_this_thread(std::string_view name) {
    const std::string kept(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace base
