/*
 * Checks how chat lines are joined with the stream's entries to tell which device sent each line
 * and which it was meant for. Lines and entries are matched by seq, not by position, so entries
 * may be missing or repeated. One function rewords the lines from this device's point of view,
 * another attaches the raw device ids and leaves the lines alone, and the rest cover the JSON form
 * and message bodies addressed to a single device.
 */
#include "velk_terminal/velk_chat/devices_chat/device_chat.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace device_chat = velk_terminal::velk_chat::devices_chat::device_chat;
namespace words = velk_terminal::velk_chat::chats::words;
namespace v0 = morva::proto::v0;
using device_chat::DeviceLine;
using device_chat::Line;

// An empty to_device gives a body addressed to no device, while nullopt gives an entry with no
// body at all. The two must stay distinct to test both ways of having no destination.
v0::Entry entry(std::uint64_t seq, std::string producer, std::optional<std::string> to_device = "") {
    v0::Entry out{.seq = seq, .producer_id = std::move(producer)};
    if (to_device) {
        out.body.emplace();
        out.body->kind.set_text().text = "hello";
        out.body->to_device = std::move(*to_device);
    }
    return out;
}

// An ordinary line starts as not mine, so a later true must come from by_device. A notice starts
// as mine with "as loaded" in from, so overwriting it would show.
Line line(std::uint64_t seq, bool notice = false) {
    Line out;
    out.seq = seq;
    out.mine = notice;
    out.from = "as loaded";
    out.notice = notice;
    out.can_edit = true;
    out.can_delete = true;
    return out;
}

const device_chat::DeviceNames names = {{"dev-phone", "Ann's phone"}, {"dev-tablet", "Tablet"}};

TEST(DeviceChat, EachLineSaysWhichDeviceSentIt) {
    // Seq 5 has no entry, and "dev-gone" has an entry but no name in the map; both end up as
    // "Another device". Seq 6 is listed first for this device and then for the tablet, so reading
    // the first match would turn mine to true.
    const std::vector<v0::Entry> entries = {
        entry(1, "dev-here"),  entry(2, "dev-phone"), entry(3, "dev-gone"),
        entry(4, "dev-phone"), entry(6, "dev-here"),  entry(6, "dev-tablet"),  // the later entry of a seq counts
    };
    const std::vector<Line> lines = {line(1), line(2), line(3), line(4, true), line(5), line(6)};
    // A line from this device becomes mine and loses its from text. A line from another device
    // gets that device's name and loses the right to edit and delete.
    const struct Case {
        std::uint64_t seq;
        bool mine;
        std::string from;
        bool can_change;
    } cases[] = {
        {1, true, "", true},
        {2, false, "Ann's phone", false},
        {3, false, "Another device", false},
        {4, true, "as loaded", true},  // a notice is left as it was
        {5, false, "Another device", false},
        {6, false, "Tablet", false},
    };
    const auto shown = device_chat::by_device(lines, entries, "dev-here", names, words::Language::english);
    ASSERT_EQ(shown.size(), std::size(cases));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(shown[i].seq, c.seq);
        EXPECT_EQ(shown[i].mine, c.mine) << c.seq;
        EXPECT_EQ(shown[i].from, c.from) << c.seq;
        EXPECT_EQ(shown[i].can_edit, c.can_change) << c.seq;
        EXPECT_EQ(shown[i].can_delete, c.can_change) << c.seq;
    }
    // A line that was not editable does not become so by being this device's.
    Line fixed = line(1);
    // The flags can be taken away but not granted: the entry for seq 1 is this device's, yet
    // can_edit stays false.
    fixed.can_edit = false;
    EXPECT_FALSE(device_chat::by_device({fixed}, entries, "dev-here", names, words::Language::english)[0].can_edit);
    // The substitute for an unnamed device is worded in the language passed in, whereas known
    // names are shown as given.
    EXPECT_EQ(device_chat::by_device({line(3)}, entries, "dev-here", names, words::Language::chinese)[0].from,
              "另一台设备");
    // Without an id of its own, a line of no known entry is this device's.
    EXPECT_TRUE(device_chat::by_device({line(9)}, entries, "", names, words::Language::english)[0].mine);
}

TEST(DeviceChat, EachLineSaysWhereItCameFromAndWhereItWent) {
    // Seq 3 has no body and seq 5 has no entry. The first still knows its sender and has an empty
    // destination; the second has both ends empty.
    const std::vector<v0::Entry> entries = {entry(1, "dev-phone", "dev-here"), entry(2, "dev-here", ""),
                                            entry(3, "dev-phone", std::nullopt), entry(4, "dev-tablet", "dev-phone")};
    // Unlike by_device, this function makes no exception for notices: seq 4 gets its two ends like
    // the others.
    const std::vector<Line> lines = {line(1), line(2), line(3), line(4, true), line(5)};
    const auto device_lines = device_chat::with_devices(lines, entries);
    const std::vector<std::pair<std::string, std::string>> ends = {
        {"dev-phone", "dev-here"}, {"dev-here", ""}, {"dev-phone", ""}, {"dev-tablet", "dev-phone"}, {"", ""}};
    ASSERT_EQ(device_lines.size(), ends.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        EXPECT_EQ(device_lines[i].line, lines[i]);
        EXPECT_EQ(device_lines[i].by, ends[i].first) << i;
        EXPECT_EQ(device_lines[i].to, ends[i].second) << i;
    }
}

TEST(DeviceChat, ADeviceLineIsTheLineObjectThenByAndTo) {
    const DeviceLine device_line{.line = line(3), .by = "dev-phone", .to = "dev-here"};
    nlohmann::ordered_json as_line;
    // The plain line's own serializer supplies the expected value. Adding by and to after it shows
    // that a device line is a flat object with two more keys at its end, not a nested one;
    // ordered_json keeps the order of insertion.
    velk_terminal::velk_chat::chats::messages::to_json(as_line, device_line.line);
    nlohmann::ordered_json written;
    device_chat::to_json(written, device_line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "mine", "from", "text", "at_ms", "notice", "edited", "buttons",
                                              "tapped", "approval", "attachment", "quote", "can_edit", "can_delete",
                                              "reactions", "can_react", "names_me", "by", "to"}));
    as_line["by"] = "dev-phone";
    as_line["to"] = "dev-here";
    EXPECT_EQ(written, as_line);
}

TEST(DeviceChat, BodiesForOneDevice) {
    v0::Body expected;
    expected.kind.set_text().text = "the scan is on its way";
    expected.to_device = "dev-phone";
    EXPECT_EQ(device_chat::text_for("dev-phone", "the scan is on its way"), expected);

    // The earlier address is replaced, while the file and reply_to have to survive. An empty
    // device id clears the address.
    v0::Body reply;
    reply.kind.set_file().name = "scan.pdf";
    reply.reply_to = 12;
    reply.to_device = "dev-tablet";
    v0::Body addressed = reply;
    addressed.to_device = "dev-phone";
    EXPECT_EQ(device_chat::for_device(reply, "dev-phone"), addressed);
    EXPECT_EQ(device_chat::for_device(reply, "").to_device, "");
}

}  // namespace
