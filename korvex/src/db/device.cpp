#include "korvex/db/device.hpp"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "velk_text/chars.hpp"

namespace korvex::db::device {
namespace {

constexpr std::string_view log_target = "korvex::db::device";
constexpr std::string_view system_name = "linux";
constexpr std::size_t max_id_file_bytes = 4096;

// The process's current id: filled once by the first caller, replaced only
// by a rotation.
std::mutex current_id_lock;
std::optional<std::string> current_id;

// The trimmed content of the id file; none when missing, unreadable or empty.
std::optional<std::string> read_id_file(const std::filesystem::path& file) {
    auto content = base::read_file(file, max_id_file_bytes);
    if (!content) return std::nullopt;
    auto id = velk_text::trim_space(*content);
    if (id.empty()) return std::nullopt;
    return id;
}

std::string fill_current_id(std::optional<std::string> candidate) {
    std::lock_guard lock(current_id_lock);
    if (!current_id) current_id = candidate ? std::move(*candidate) : base::uuid_v4_simple();
    return *current_id;
}

// Runs `steps` inside the named savepoint, rolled back on any failure.
template <class Steps>
base::Result<void> in_savepoint(base::sqlite::Connection& connection, std::string_view name, Steps&& steps) {
    auto savepoint = connection.savepoint(name);
    if (!savepoint) return base::failed(savepoint);
    if (auto done = steps(); !done) {
        (void)savepoint->rollback();
        return done;
    }
    return savepoint->release();
}

// Moves `from`'s files to `to`, then deletes `from`'s row; in that order, as
// deleting the row first would delete the files through the foreign key.
base::Result<void> move_device(base::sqlite::Connection& connection, std::string_view to, std::string_view from) {
    if (auto moved = connection.execute("UPDATE files SET device_id = ?1 WHERE device_id = ?2", to, from); !moved) {
        return base::failed(moved);
    }
    if (auto deleted = connection.execute("DELETE FROM devices WHERE id = ?1", from); !deleted) {
        return base::failed(deleted);
    }
    return {};
}

// Pretty host name from machine-info, as desktops show it.
std::optional<std::string> pretty_host_name() {
    auto info = base::read_file("/etc/machine-info", 64 * 1024);
    if (!info) return std::nullopt;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    std::string_view rest = *info;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
            line = line.substr(1, line.size() - 2);
        }
        auto name = velk_text::trim_space(line);
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path device_id_file(const std::filesystem::path& db_path) {
    const auto folder = db_path.parent_path();
    return (folder.empty() ? std::filesystem::path(".") : folder) / "device_id";
}

std::string current_device_id() { return fill_current_id(std::nullopt); }

std::string device_display_name() {
    if (auto pretty = pretty_host_name()) return base::to_valid_utf8(*pretty);
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unnamed device";
    return base::to_valid_utf8(name);
}

base::Result<std::string> DeviceStore::register_current(const std::filesystem::path& db_path) {
    const auto file = device_id_file(db_path);
    bool unset = false;
    {
        std::lock_guard lock(current_id_lock);
        unset = !current_id.has_value();
    }
    const std::string id = fill_current_id(unset ? read_id_file(file) : std::nullopt);

    if (read_id_file(file) != id) {
        if (auto written = base::write_file_atomic(file, id); !written) {
            base::log::warn(log_target, "could not persist device id to {}: {}", file.string(),
                            written.error().message);
        }
    }

    const auto name = device_display_name();
    const auto now = base::unix_seconds();
    // The write comes first so the savepoint takes the write lock at once and
    // waits out the busy timeout; reading first would pin a snapshot that
    // another service's commit makes stale, and SQLite refuses that upgrade
    // without waiting ("database is locked").
    auto registered = in_savepoint(connection_, "device_register", [&]() -> base::Result<void> {
        auto upserted = connection_.execute(
            "INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
            "VALUES (?1, ?2, 'desktop', ?3, ?4, ?4, 1) "
            "ON CONFLICT(id) DO UPDATE SET last_seen_at = ?4, name = ?2, is_current = 1",
            id, name, system_name, now);
        if (!upserted) return base::failed(upserted);
        auto earlier =
            connection_.query_all<std::string>("SELECT id FROM devices WHERE is_current = 1 AND id != ?1", id);
        if (!earlier) return base::failed(earlier);
        for (const auto& old : *earlier) {
            if (auto moved = move_device(connection_, id, old); !moved) return moved;
        }
        return {};
    });
    if (!registered) return base::failed(registered);
    return id;
}

base::Result<std::string> rotate_device_id(const std::filesystem::path& db_path) {
    const auto old_id = current_device_id();
    const auto new_id = base::uuid_v4_simple();

    // SQLite's defaults on purpose: a database another connection is writing
    // makes the rotation fail at once instead of waiting.
    auto connection = base::sqlite::Connection::open(db_path);
    if (!connection) return base::failed(connection);
    auto rotated = in_savepoint(*connection, "rotate_device", [&]() -> base::Result<void> {
        auto copied = connection->execute(
            "INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
            "SELECT ?1, name, type, os, created_at, last_seen_at, 1 FROM devices WHERE id = ?2",
            new_id, old_id);
        if (!copied) return base::failed(copied);
        return move_device(*connection, new_id, old_id);
    });
    if (!rotated) return base::failed(rotated);

    {
        // The process writes under the new id from now on; the old row is gone.
        std::lock_guard lock(current_id_lock);
        current_id = new_id;
    }
    if (auto written = base::write_file_atomic(device_id_file(db_path), new_id); !written) return base::failed(written);
    return new_id;
}

base::Result<std::map<std::string, std::int64_t, std::less<>>> file_counts(base::sqlite::Connection& connection) {
    auto rows =
        connection.query_all<std::string, std::int64_t>("SELECT device_id, COUNT(*) FROM files GROUP BY device_id");
    if (!rows) return base::failed(rows);
    std::map<std::string, std::int64_t, std::less<>> counts;
    for (auto& [device, count] : *rows) counts[std::move(device)] = count;
    return counts;
}

base::Result<std::int64_t> drop_files_of(base::sqlite::Connection& connection, std::string_view device) {
    auto dropped = connection.execute("DELETE FROM files WHERE device_id = ?1", device);
    if (!dropped) return base::failed(dropped);
    return *dropped;
}

}  // namespace korvex::db::device
