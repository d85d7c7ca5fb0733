#pragma once
// The account's devices chat read and written device by device: message
// bodies addressed to one device, and the passes that say of each message
// line which device sent it, whether that was this computer, and which
// device it was addressed to. Pure: no database, network or shared state.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morva/v0/entry.morva.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"

namespace velk_terminal::velk_chat::devices_chat::device_chat {

namespace v0 = morva::proto::v0;
using chats::messages::Line;

// The account's devices' names by device id.
using DeviceNames = std::map<std::string, std::string, std::less<>>;

// A line of the devices chat with the device that sent it and the one it
// was for; either is empty when unknown, `to` also for a message to all.
struct DeviceLine {
    Line line;
    std::string by;
    std::string to;
    bool operator==(const DeviceLine&) const = default;
};
// The Line object's members, then "by" and "to".
void to_json(nlohmann::ordered_json& out, const DeviceLine& device_line);

// The body addressed to `device_id` alone; nothing else changes.
v0::Body for_device(v0::Body body, std::string_view device_id);
// A text message for `device_id` and nothing more.
v0::Body text_for(std::string_view device_id, std::string text);

// Each line that is not a notice as the sending device of its entry (by seq)
// makes it: mine exactly when that is `this_device`, named from `names`
// otherwise ("Another device" in `language` for a device they lack), and
// editable or deletable only when mine.
std::vector<Line> by_device(std::vector<Line> lines, const std::vector<v0::Entry>& entries,
                            std::string_view this_device, const DeviceNames& names, chats::words::Language language);
// One DeviceLine per line, in order, notices included.
std::vector<DeviceLine> with_devices(std::vector<Line> lines, const std::vector<v0::Entry>& entries);

}  // namespace velk_terminal::velk_chat::devices_chat::device_chat
