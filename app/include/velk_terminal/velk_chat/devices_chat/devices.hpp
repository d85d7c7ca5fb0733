#pragma once
// The account's signed-in devices as the page shows them, each already
// worded (platform, sign-in age, last sighting), and the words for a failed
// sign-out of another device. Only `load` talks to the service.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "morva/client/client.hpp"
#include "morva/v0/account.morva.hpp"

namespace velk_terminal::velk_chat::devices_chat::devices {

// What the current device's row says it is.
inline constexpr std::string_view this_computer = "This computer";

struct DeviceRow {
    std::string device_id;
    std::string name;
    std::string what;
    std::string signed_in;
    std::string seen;
    bool current = false;
    std::string kind;  // "computer", "web" or "phone"
    std::string platform;
    std::int64_t signed_in_at_ms = 0;
    std::int64_t last_seen_at_ms = 0;
    std::string summary;
    bool operator==(const DeviceRow&) const = default;
};
void to_json(nlohmann::ordered_json& out, const DeviceRow& row);

// The platform word in words; an unknown word is shown unchanged.
std::string what(std::string_view platform);
// "today", "yesterday" or "N days ago"; a time ahead of now is today.
std::string days_ago(std::int64_t at_ms, std::int64_t now_ms);
std::vector<DeviceRow> rows(const std::vector<morva::proto::v0::Device>& devices, std::int64_t now_ms);
// The words for a failed sign-out of another device.
std::string said(const morva::client::Error& error);

// The rows in the service's order, the asking device first.
base::Result<std::vector<DeviceRow>> load(const morva::client::Client& client, std::int64_t now_ms);

}  // namespace velk_terminal::velk_chat::devices_chat::devices
