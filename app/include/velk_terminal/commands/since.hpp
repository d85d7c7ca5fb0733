#pragma once
// What reached the library since home was last opened: counts per category
// and the newest items of one. The last opening lives in velk.db's one-row
// velk_home_opened; each run reads it once, moves it to that moment, and
// keeps the earlier value for the rest of the run, so "since" stays anchored
// while only the seven-day floor moves with the clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::since {

using base::sqlite::Connection;
using OpenDb = std::function<base::Result<Connection>()>;

inline constexpr std::int64_t floor_s = 604'800;  // seven days
inline constexpr std::int64_t items_limit = 50;

struct Arrived {
    std::string what;
    std::int64_t count = 0;
    bool operator==(const Arrived&) const = default;
};

struct Item {
    std::string path;
    std::string name;
    std::int64_t at_s = 0;
    bool operator==(const Item&) const = default;
    nlohmann::ordered_json to_json() const;  // "path", "name", "at_s"
};

// The run's remembered opening. The first get() reads the stored time and
// stores `now_s` in its place; every later one answers that first read
// without touching the database. Any failure there reads as no time.
class LastOpened {
public:
    explicit LastOpened(OpenDb open_app_db) : open_app_db_(std::move(open_app_db)) {}
    std::optional<std::int64_t> get(std::int64_t now_s);

private:
    std::optional<std::int64_t> read_and_move(std::int64_t now_s) const;

    OpenDb open_app_db_;
    std::once_flag once_;
    std::optional<std::int64_t> last_;
};

// The later of the remembered time and seven days back.
std::int64_t from_when(std::optional<std::int64_t> remembered, std::int64_t now_s);
// Categories with items after `since_s`, in the fixed order, zero counts left out.
base::Result<std::vector<Arrived>> arrived(Connection& engine, std::int64_t since_s);
// One category's newest items; an unknown name gives none without a query.
base::Result<std::vector<Item>> items(Connection& engine, std::int64_t since_s, std::string_view what,
                                      std::int64_t limit);

struct Services {
    OpenDb open_korvex_db_ro;
    std::shared_ptr<LastOpened> last_opened;
    std::function<std::int64_t()> now_s;
    // A stored message's title by its file's path; none leaves the file name.
    std::function<std::optional<std::string>(std::string_view path)> mail_title = [](std::string_view) {
        return std::optional<std::string>();
    };
};

// home_since and home_since_items {what}.
base::Result<void> register_since_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::since
