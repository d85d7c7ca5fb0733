/*
 * Keeps JSON values in an SQLite table, one per account and key, as text. get, put and forget each
 * create the table first if it is missing, so no separate set-up call is needed and they work in
 * any order. Failures come back as message strings.
 */
#include "velk_terminal/velk_chat/account_link/kept.hpp"

#include "base/json.hpp"

namespace velk_terminal::velk_chat::account_link::kept {

namespace {

// The primary key over account and key is what lets put replace a value instead of adding a second
// row.
constexpr std::string_view create_table =
    "create table if not exists velk_kept (\n"
    "            account_id text not null,\n"
    "            key text not null,\n"
    "            value text not null,\n"
    "            kept_at integer not null,\n"
    "            primary key (account_id, key))";

}  // namespace

base::Result<void> ensure(base::sqlite::Connection& conn) { return conn.execute_batch(create_table); }

// Tells three cases apart: an error string when the database fails, an empty optional when nothing
// usable is kept, and otherwise the value.
std::expected<std::optional<nlohmann::json>, std::string> get(base::sqlite::Connection& conn, std::string_view account,
                                                              std::string_view key) {
    if (auto made = ensure(conn); !made) return std::unexpected(std::move(made.error().message));
    auto row =
        conn.query_row<std::string>("select value from velk_kept where account_id = ?1 and key = ?2", account, key);
    if (!row) return std::unexpected(std::move(row.error().message));
    if (!*row) return std::nullopt;
    auto value = base::parse_json(**row);
    // Text that does not parse counts as absent, so a damaged row does not block the caller and
    // the next put overwrites it.
    if (!value) return std::nullopt;
    return std::optional<nlohmann::json>(std::move(*value));
}

std::expected<void, std::string> put(base::sqlite::Connection& conn, std::string_view account, std::string_view key,
                                     const nlohmann::ordered_json& value, std::int64_t at_ms) {
    if (auto made = ensure(conn); !made) return std::unexpected(std::move(made.error().message));
    std::string text;
    try {
        // dump throws when a string is not valid UTF-8. It runs before the write, so the old row
        // survives such a failure.
        text = value.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(error.what());
    }
    // Replaces the whole row, so kept_at always belongs to the value beside it.
    auto written =
        conn.execute("insert or replace into velk_kept (account_id, key, value, kept_at) values (?1, ?2, ?3, ?4)",
                     account, key, text, at_ms);
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
}

// Chat id "42" gives "history:42"; the prefix sets histories apart from other keys of the same
// account.
std::string history_key(std::string_view chat_id) { return "history:" + std::string(chat_id); }

// Deletes every key of this account and leaves other accounts' rows alone. Having none to delete
// is also a success.
std::expected<void, std::string> forget(base::sqlite::Connection& conn, std::string_view account) {
    if (auto made = ensure(conn); !made) return std::unexpected(std::move(made.error().message));
    auto removed = conn.execute("delete from velk_kept where account_id = ?1", account);
    if (!removed) return std::unexpected(std::move(removed.error().message));
    return {};
}

}  // namespace velk_terminal::velk_chat::account_link::kept
