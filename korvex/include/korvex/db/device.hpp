#pragma once
// This machine's device id: kept in the `device_id` file beside korvex.db,
// and its `devices` row kept current. Every query of "this device's files"
// filters on the id handed out here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db::device {

// A thin wrapper over a borrowed read-write connection.
class DeviceStore {
public:
    explicit DeviceStore(base::sqlite::Connection& connection) : connection_(connection) {}

    // Registers this machine as the current device, moving the files of any
    // earlier current device to it; answers the id.
    base::Result<std::string> register_current(const std::filesystem::path& db_path);

private:
    base::sqlite::Connection& connection_;
};

// How many files each device holds, by device id.
base::Result<std::map<std::string, std::int64_t, std::less<>>> file_counts(base::sqlite::Connection& connection);
// Drops every file row of `device`; answers how many.
base::Result<std::int64_t> drop_files_of(base::sqlite::Connection& connection, std::string_view device);

// The process's device id; made (not stored) when nothing registered yet.
std::string current_device_id();

// Gives this machine a new id in the database and the `device_id` file, and
// makes it the process's current id so later writes go to the new row.
base::Result<std::string> rotate_device_id(const std::filesystem::path& db_path);

// The pretty host name, else the host name, else "unnamed device".
std::string device_display_name();

// The `device_id` file beside the database.
std::filesystem::path device_id_file(const std::filesystem::path& db_path);

}  // namespace korvex::db::device
