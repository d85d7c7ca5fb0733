#pragma once
// The one writer the chat commands keep their last fetched lists through:
// the value goes under (account, key) of velk.db's kept values, on a
// connection of its own, with the current time. It never fails a command: a
// failure is one warning, "[velk] {key} not kept: {why}", and nothing more.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velk_terminal::commands::velk_chat {

using OpenAppDb = std::function<base::Result<base::sqlite::Connection>()>;

// Through the process's velk.db, now.
void keep(std::string_view account, std::string_view key, const nlohmann::ordered_json& value);
// Through `open_app_db`, with `at_ms` as the time kept.
void keep(const OpenAppDb& open_app_db, std::int64_t at_ms, std::string_view account, std::string_view key,
          const nlohmann::ordered_json& value);

}  // namespace velk_terminal::commands::velk_chat
