#pragma once
// The accounts this computer treats as its own devices in the device chat:
// table velk_devices of velk.db, one row per paired account with the chat
// the two talk in, its shown name, when it was paired and the last facts it
// told. Every operation takes a connection the caller opened and creates the
// table first when it is missing; database errors pass on unchanged. Only
// the person's pairing writes and removes rows; `heard` changes the facts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"

namespace velk_terminal::velk_chat::devices_chat::paired {

using base::sqlite::Connection;

struct Device {
    std::string account_id;
    std::string chat_id;
    std::string name;
    std::int64_t paired_at_ms = 0;
    std::optional<facts::Facts> facts;  // absent until told, and when the kept text does not read
    std::int64_t heard_at_ms = 0;       // 0 until told
    bool operator==(const Device&) const = default;
};
// Keys in field order; facts as their object, or null.
nlohmann::ordered_json to_json(const Device& device);

base::Result<bool> is(Connection& connection, std::string_view account_id);
// Every row, the most recently heard first, ties by the latest pairing. A
// row that does not convert fails the whole list.
base::Result<std::vector<Device>> list(Connection& connection);
// Keeps what the device told and when; an account without a row changes nothing.
base::Result<void> heard(Connection& connection, std::string_view account_id, const facts::Facts& told,
                         std::int64_t at_ms);

// Pairs the account through `chat_id` under `name`. Pairing it again
// replaces chat and name and keeps when it was first paired and its facts.
// Answers the row as kept.
base::Result<Device> pair(Connection& connection, std::string_view account_id, std::string_view chat_id,
                          std::string_view name, std::int64_t at_ms);
// True when there was a row to remove.
base::Result<bool> unpair(Connection& connection, std::string_view account_id);

}  // namespace velk_terminal::velk_chat::devices_chat::paired
