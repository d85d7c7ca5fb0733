#pragma once
// Checkpoints of the engine database's log on a thread of their own. A writer
// handed over no longer copies the log into the database inside its commits:
// a commit that leaves 1000 frames or more wakes this thread, which copies
// them through a connection of its own while the writer goes on, and past
// half the limit waits for the readers in the log and empties it, as a
// writer's commit would. The writer's connection must be closed before this goes.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db {

class LogCheckpointer {
public:
    static base::Result<std::unique_ptr<LogCheckpointer>> open(const std::filesystem::path& path);
    ~LogCheckpointer();
    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // One writer at a time: a second takes the first one's place.
    void take_over(base::sqlite::Connection& writer);
    // Checkpoints run so far.
    std::uint64_t passes() const;
    // Until no commit waits for a checkpoint and none runs: another
    // connection's checkpoint meeting this one's fails at once.
    void wait_until_idle() const;

    struct State;

private:
    explicit LogCheckpointer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvex::db
