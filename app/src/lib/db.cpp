#include "velk_terminal/db.hpp"

#include "korvex/db.hpp"
#include "velk_terminal/paths.hpp"

namespace velk_terminal::db {

std::filesystem::path get_db_path() { return paths::velk_db(); }

void init_data_root() { korvex::db::init_data_root(paths::data_root()); }

std::filesystem::path korvex_db_path() { return korvex::db::get_db_path(); }

}  // namespace velk_terminal::db
