#include "korvex/db/log_checkpointer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "db/log_bound.hpp"
#include "korvex/db/database.hpp"

namespace korvex::db {

using base::sqlite::Connection;

// The writer's commits only say how long the log is; this thread alone
// checkpoints for them, so the writer's and its own never wait on each other.
struct LogCheckpointer::State {
    State(Connection opened, std::intptr_t bound) : connection(std::move(opened)), frames_bound(bound) {}

    Connection connection;
    const std::intptr_t frames_bound;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int frames = 0;  // in the log at the last commit not yet served
    bool stopping = false;
    bool running = false;
    std::uint64_t passes = 0;
    std::thread thread;

    void committed(int log_frames) {
        {
            const std::scoped_lock held(mutex);
            frames = std::max(frames, log_frames);
        }
        changed.notify_all();
    }

    void run() {
        std::unique_lock held(mutex);
        while (true) {
            changed.wait(held, [this] { return frames > 0 || stopping; });
            if (stopping) return;
            const int seen = std::exchange(frames, 0);
            running = true;
            held.unlock();
            if (seen >= frames_bound) {
                empty_log(connection.raw(), nullptr);
            } else {
                sqlite3_wal_checkpoint_v2(connection.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            }
            held.lock();
            running = false;
            ++passes;
            changed.notify_all();
        }
    }
};

namespace {

int log_elsewhere(void* state, sqlite3*, const char*, int frames) {
    note_write_end();
    if (frames >= passive_frames) static_cast<LogCheckpointer::State*>(state)->committed(frames);
    return SQLITE_OK;
}

}  // namespace

base::Result<std::unique_ptr<LogCheckpointer>> LogCheckpointer::open(const std::filesystem::path& path) {
    auto connection = open_sync(path);
    if (!connection) return base::failed(connection);
    const auto bound = frames_bound_of(*connection);
    if (!bound) return base::failed(bound);
    auto state = std::make_unique<State>(std::move(*connection), *bound);
    state->thread = std::thread([raw = state.get()] { raw->run(); });
    return std::unique_ptr<LogCheckpointer>(new LogCheckpointer(std::move(state)));
}

LogCheckpointer::LogCheckpointer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LogCheckpointer::~LogCheckpointer() {
    {
        const std::scoped_lock held(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

void LogCheckpointer::take_over(Connection& writer) { sqlite3_wal_hook(writer.raw(), &log_elsewhere, state_.get()); }

std::uint64_t LogCheckpointer::passes() const {
    const std::scoped_lock held(state_->mutex);
    return state_->passes;
}

void LogCheckpointer::wait_until_idle() const {
    std::unique_lock held(state_->mutex);
    state_->changed.wait(held, [this] { return state_->frames == 0 && !state_->running; });
}

}  // namespace korvex::db
