#pragma once
// The application's two databases as the shell sees them.

#include <filesystem>

namespace velk_terminal::db {

// velk.db in the data folder, fixed for the process on first use.
std::filesystem::path get_db_path();
// Fixes the engine database's folder as the data folder; once, at start-up.
void init_data_root();
// The engine database's path; init_data_root must have run.
std::filesystem::path korvex_db_path();

}  // namespace velk_terminal::db
