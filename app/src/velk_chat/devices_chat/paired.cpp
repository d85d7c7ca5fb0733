/*
 * Keeps one SQLite row per paired account: its chat, its name, when it was paired, and the last
 * facts it reported with the time of that report. Each call that takes a connection first creates
 * the table if it is missing, so callers need no setup step. Listing and pairing share one column
 * list and one row reader, so a device looks the same from both. Database failures travel up as
 * Result values.
 */
#include "velk_terminal/velk_chat/devices_chat/paired.hpp"

namespace velk_terminal::velk_chat::devices_chat::paired {
namespace {

// The primary key on account_id is what the upsert in pair relies on to spot a repeat. A device
// not yet heard from has NULL facts and a heard_at_ms of 0. IF NOT EXISTS leaves an existing table
// as it is, so a column added to this text does not reach a database that already has the table.
constexpr std::string_view table_sql =
    "CREATE TABLE IF NOT EXISTS velk_devices (account_id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, name TEXT NOT NULL, "
    "paired_at_ms INTEGER NOT NULL, facts TEXT, heard_at_ms INTEGER NOT NULL DEFAULT 0)";
// device_of reads by position, so this order must match its type list and its structured binding.
constexpr std::string_view columns = "account_id, chat_id, name, paired_at_ms, facts, heard_at_ms";

base::Result<void> table(Connection& connection) { return connection.execute_batch(table_sql); }

base::Result<Device> device_of(const base::sqlite::Statement& row) {
    auto read =
        row.row<std::string, std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>();
    if (!read) return base::failed(read);
    auto& [account_id, chat_id, name, paired_at_ms, kept_facts, heard_at_ms] = *read;
    std::optional<facts::Facts> told;
    // NULL facts and facts that read_facts rejects both leave `told` empty, so one unreadable text
    // does not fail the whole listing.
    if (kept_facts) {
        if (auto facts = facts::read_facts(*kept_facts)) told = *facts;
    }
    return Device{std::move(account_id), std::move(chat_id), std::move(name), paired_at_ms, told, heard_at_ms};
}

}  // namespace

// The facts text is parsed back so that it nests as JSON rather than as a quoted string. Without
// facts the key is still written, with null.
nlohmann::ordered_json to_json(const Device& device) {
    return {{"account_id", device.account_id},
            {"chat_id", device.chat_id},
            {"name", device.name},
            {"paired_at_ms", device.paired_at_ms},
            {"facts", device.facts ? nlohmann::ordered_json::parse(facts::json_of(*device.facts))
                                   : nlohmann::ordered_json(nullptr)},
            {"heard_at_ms", device.heard_at_ms}};
}

base::Result<bool> is(Connection& connection, std::string_view account_id) {
    if (auto made = table(connection); !made) return base::failed(made);
    auto row = connection.query_row<std::int64_t>("SELECT 1 FROM velk_devices WHERE account_id = ?1", account_id);
    if (!row) return base::failed(row);
    // The Result tells whether the query ran, the optional inside it whether a row was found, so
    // an unknown account is false and not an error.
    return row->has_value();
}

// Latest heard comes first, and the newer pairing wins a tie. Devices with heard_at_ms 0 sort
// after those heard at a positive time: (heard 0, paired 10), (0, 20), (500, 5) come back as 500,
// then 20, then 10.
base::Result<std::vector<Device>> list(Connection& connection) {
    if (auto made = table(connection); !made) return base::failed(made);
    std::vector<Device> devices;
    auto walked = connection.for_each(std::string("SELECT ") + std::string(columns) +
                                          " FROM velk_devices ORDER BY heard_at_ms DESC, paired_at_ms DESC",
                                      [&devices](const base::sqlite::Statement& row) -> base::Result<void> {
                                          auto device = device_of(row);
                                          if (!device) return base::failed(device);
                                          devices.push_back(std::move(*device));
                                          return {};
                                      });
    if (!walked) return base::failed(walked);
    return devices;
}

// A plain UPDATE, so a report from an account that is not paired changes no row, creates none, and
// still counts as success.
base::Result<void> heard(Connection& connection, std::string_view account_id, const facts::Facts& told,
                         std::int64_t at_ms) {
    if (auto made = table(connection); !made) return base::failed(made);
    auto changed = connection.execute("UPDATE velk_devices SET facts = ?2, heard_at_ms = ?3 WHERE account_id = ?1",
                                      account_id, facts::json_of(told), at_ms);
    if (!changed) return base::failed(changed);
    return {};
}

// Pairing again replaces the chat and the name but keeps the first pairing time, the facts and the
// last heard time. An account paired at 1000 and again at 5000 still has paired_at_ms 1000.
base::Result<Device> pair(Connection& connection, std::string_view account_id, std::string_view chat_id,
                          std::string_view name, std::int64_t at_ms) {
    if (auto made = table(connection); !made) return base::failed(made);
    std::optional<Device> device;
    // RETURNING hands back the row as stored, so the kept pairing time and facts are known without
    // a second query.
    auto kept = connection.for_each(
        "INSERT INTO velk_devices (account_id, chat_id, name, paired_at_ms) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (account_id) DO UPDATE SET chat_id = excluded.chat_id, name = excluded.name RETURNING " +
            std::string(columns),
        [&device](const base::sqlite::Statement& row) -> base::Result<void> {
            auto read = device_of(row);
            if (!read) return base::failed(read);
            device = std::move(*read);
            return {};
        },
        account_id, chat_id, name, at_ms);
    if (!kept) return base::failed(kept);
    // `device` is set in the row callback alone, so a statement that yields no row must be caught
    // before the dereference below.
    if (!device) return base::fail(base::ErrorKind::database, "the paired device was not kept");
    return std::move(*device);
}

// True when a row was there to delete; a second call gives false. The facts go with the row, so a
// later pairing starts afresh with a new time.
base::Result<bool> unpair(Connection& connection, std::string_view account_id) {
    if (auto made = table(connection); !made) return base::failed(made);
    auto removed = connection.execute("DELETE FROM velk_devices WHERE account_id = ?1", account_id);
    if (!removed) return base::failed(removed);
    return *removed > 0;
}

}  // namespace velk_terminal::velk_chat::devices_chat::paired
