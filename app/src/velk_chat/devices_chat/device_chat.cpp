/*
 * Presents a chat in which the devices, not the accounts, are the ones talking. for_device and
 * text_for address an outgoing body to one device. by_device rewrites who sent each line and what
 * may be done with it, and with_devices adds the ids of both ends; each matches lines to entries
 * by seq to learn the producing device.
 */
#include "velk_terminal/velk_chat/devices_chat/device_chat.hpp"

#include <cstdint>
#include <utility>

namespace velk_terminal::velk_chat::devices_chat::device_chat {

void to_json(nlohmann::ordered_json& out, const DeviceLine& device_line) {
    chats::messages::to_json(out, device_line.line);
    out["by"] = device_line.by;
    out["to"] = device_line.to;
}

v0::Body for_device(v0::Body body, std::string_view device_id) {
    body.to_device = std::string(device_id);
    return body;
}

v0::Body text_for(std::string_view device_id, std::string text) {
    v0::Body body;
    body.kind.set_text().text = std::move(text);
    return for_device(std::move(body), device_id);
}

std::vector<Line> by_device(std::vector<Line> lines, const std::vector<v0::Entry>& entries,
                            std::string_view this_device, const DeviceNames& names, chats::words::Language language) {
    std::map<std::uint64_t, std::string_view> producers;
    // If a seq occurs twice, the later entry wins. The map borrows its ids from entries, which
    // outlives it.
    for (const auto& entry : entries) producers.insert_or_assign(entry.seq, entry.producer_id);
    for (Line& line : lines) {
        // Notices keep their sender and rights as they came.
        if (line.notice) continue;
        const auto found = producers.find(line.seq);
        // A line without an entry gets an empty sender, so it normally counts as coming from
        // another device.
        const std::string_view sender = found == producers.end() ? std::string_view() : found->second;
        line.mine = sender == this_device;
        if (line.mine) {
            line.from.clear();
        } else {
            const auto named = names.find(sender);
            line.from = named != names.end()
                            ? named->second
                            : std::string(chats::words::say(language, chats::words::Word::another_device));
        }
        // Rights are only ever taken away here: a line that could not be edited before stays so
        // even on the device that sent it.
        line.can_edit = line.can_edit && line.mine;
        line.can_delete = line.can_delete && line.mine;
    }
    return lines;
}

std::vector<DeviceLine> with_devices(std::vector<Line> lines, const std::vector<v0::Entry>& entries) {
    std::map<std::uint64_t, std::pair<std::string_view, std::string_view>> ends;
    for (const auto& entry : entries)
        ends.insert_or_assign(entry.seq,
                              std::pair<std::string_view, std::string_view>(
                                  entry.producer_id, entry.body ? entry.body->to_device : std::string_view()));
    std::vector<DeviceLine> out;
    out.reserve(lines.size());
    for (Line& line : lines) {
        // The lookup reads line.seq, so it comes before the line is moved away.
        const auto found = ends.find(line.seq);
        DeviceLine device_line{.line = std::move(line), .by = {}, .to = {}};
        // A line without an entry keeps both ids empty, and an entry without a body fills in only
        // by.
        if (found != ends.end()) {
            device_line.by = std::string(found->second.first);
            device_line.to = std::string(found->second.second);
        }
        out.push_back(std::move(device_line));
    }
    return out;
}

}  // namespace velk_terminal::velk_chat::devices_chat::device_chat
