#pragma once
// What the engine database's commits do with the log, shared by the writers'
// own hook and the checkpointer's thread (database.cpp).

#include <cstdint>

#include <sqlite3.h>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db {

// A commit that leaves this many frames in the log copies them into the database.
inline constexpr int passive_frames = 1000;

// Wakes the process's writers waiting for the write lock.
void note_write_end();
// Waits a little for the readers in the log, then empties it.
void empty_log(sqlite3* db, const char* schema);
// Frames of half the limit: where a commit empties the log.
base::Result<std::intptr_t> frames_bound_of(base::sqlite::Connection& connection);

}  // namespace korvex::db
