#pragma once
// Small JSON values the chat side keeps in the application database, one per
// (account, key): an account's own values under its id, this machine's under
// "this-mac", the installation's under "". Every call makes the table first,
// so a fresh database needs no migration. No state and no lock: the caller's
// connection is the only thing touched. Errors are SQLite's own texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velk_terminal::velk_chat::account_link::kept {

inline constexpr std::string_view this_machine = "this-mac";
inline constexpr std::string_view installation = "";

// Creates the table when missing.
base::Result<void> ensure(base::sqlite::Connection& conn);

// The value kept under (account, key); nullopt when none is, and also when the
// stored text is not JSON (the row is left alone: a later put replaces it).
std::expected<std::optional<nlohmann::json>, std::string> get(base::sqlite::Connection& conn, std::string_view account,
                                                              std::string_view key);

// Keeps `value` as compact JSON in its own key order (a record's to_json
// into ordered_json gives it), replacing any earlier value. A value that
// cannot be written (text that is not UTF-8) is refused with the writer's
// text, and a failed write leaves the earlier one.
std::expected<void, std::string> put(base::sqlite::Connection& conn, std::string_view account, std::string_view key,
                                     const nlohmann::ordered_json& value, std::int64_t at_ms);

// The key of a chat's kept history: "history:" and the chat id.
std::string history_key(std::string_view chat_id);

// Drops every value of `account`; other accounts' values stay.
std::expected<void, std::string> forget(base::sqlite::Connection& conn, std::string_view account);

}  // namespace velk_terminal::velk_chat::account_link::kept
