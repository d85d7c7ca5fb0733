#pragma once
// Which chat is the account's devices chat, which device this computer is,
// and the names of all the account's devices: asked of the service once
// (OpenDevicesChat, then the device list) and kept for the process in one
// slot, reused for a minute for the same account only. Callers wait for one
// another, so a burst of devices-chat commands asks once per account and
// minute. Another device's sign-out empties the slot.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/device_words.hpp"
#include "velk_terminal/velk_chat/devices_chat/device_chat.hpp"

namespace velk_terminal::velk_chat::account_link::live {
struct Held;
}

namespace velk_terminal::velk_chat::devices_chat::known_devices {

// A kept answer younger than this (in ms, both ends included) is reused.
inline constexpr std::int64_t fresh_ms = 59'999;
inline const std::string not_among_text =
    std::string(base::device_words::this_device_title) + " is not among the account's devices.";

struct Known {
    std::string account_id;  // the live link's account
    std::string chat_id;     // the account's devices chat
    std::string this_device;
    device_chat::DeviceNames names;  // every device of the account by id
    std::int64_t at_ms = 0;          // when it was asked, Unix ms
    bool operator==(const Known&) const = default;
};

// The kept answer for the link's account while fresh at `now_ms()` (read once
// the slot is ours), else a new one asked through the link's client, which
// replaces it; a failure leaves the slot as it was.
std::expected<Known, std::string> known_devices(const account_link::live::Held& link,
                                                const std::function<std::int64_t()>& now_ms);

// Empties the slot.
void forget();

}  // namespace velk_terminal::velk_chat::devices_chat::known_devices
