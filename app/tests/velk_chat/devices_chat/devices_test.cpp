/*
 * Checks how the service's list of signed-in devices turns into rows of plain words, and how
 * failures turn into sentences for the user. The first tests call the pure functions with a fixed
 * time, so ages can be worked out exactly. Those in the inner namespace run load through a client
 * against a test server, and also look at which requests it sent and how refusals or unexpected
 * answers come back.
 */
#include "velk_terminal/velk_chat/devices_chat/devices.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "velk_chat/chat_accounts.hpp"

namespace {

namespace devices = velk_terminal::velk_chat::devices_chat::devices;
namespace v0 = morva::proto::v0;
using morva::client::Error;
using Code = v0::Status::Code;

// In milliseconds, like all times here. Divided by the day below it gives 20833.3, which is why a
// time of 0 reads as 20833 days ago in several tests.
constexpr std::int64_t now = 1'800'000'000'000;
constexpr std::int64_t day = 86'400'000;

// Known platforms are matched in exact lower case. Anything else, including "MacOS" and the empty
// text, is shown as it was given.
TEST(ChatDevices, PlatformWords) {
    const struct {
        const char* platform;
        const char* want;
    } cases[] = {
        {"ios", "iPhone or iPad"},
        {"web", "Web browser"},
        {"macos", "Mac"},
        {"linux", "Linux"},
        {"android", "Android"},
        {"windows", "Windows"},
        {"development", "Development device"},
        {"MacOS", "MacOS"},
        {"Linux", "Linux"},
        {"beos", "beos"},
        {"", ""},
    };
    for (const auto& [platform, want] : cases) EXPECT_EQ(devices::what(platform), want) << platform;
}

// Ages count full spans of 24 hours, not calendar dates, and are rounded down: two days less one
// millisecond is still "yesterday". A time in the future reads as today.
TEST(ChatDevices, DaysAgo) {
    // The span from min to max does not fit in 64 bits. The expected 106751991167 is max divided
    // by a day, so the difference has to stop at max; plain subtraction would overflow, which is
    // undefined for signed integers.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t at;
        std::int64_t now;
        const char* want;
    } cases[] = {
        {now, now, "today"},
        {now - (day - 1), now, "today"},
        {now - day, now, "yesterday"},
        {now - 2 * day + 1, now, "yesterday"},
        {now - 2 * day, now, "2 days ago"},
        {now + day * 3, now, "today"},
        {0, now, "20833 days ago"},
        {min, max, "106751991167 days ago"},
        {max, min, "today"},
    };
    for (const auto& c : cases) EXPECT_EQ(devices::days_ago(c.at, c.now), c.want) << c.at << " at " << c.now;
}

TEST(ChatDevices, RowsInTheServicesOrder) {
    // Each device sets up its own edge. The first is the current one although last seen five days
    // ago, the second has a name of nothing but blanks, and the last two have kinds outside the
    // known values. The fourth has no times at all.
    const std::vector<v0::Device> listed = {
        {.device_id = "d1",
         .name = " Desk ",
         .platform = "linux",
         .kind = v0::DeviceKind::DEVICE_KIND_DESKTOP,
         .signed_in_at_ms = now - 3 * day,
         .last_seen_at_ms = now - 5 * day,
         .current = true,
         .summary = R"({"files":3})",
         .summary_at_ms = now},
        {.device_id = "d2",
         .name = " \t\u3000",
         .platform = "MacOS",
         .kind = v0::DeviceKind::DEVICE_KIND_WEB,
         .signed_in_at_ms = 0,
         .last_seen_at_ms = 0},
        {.device_id = "d3",
         .name = "My  phone",
         .platform = "ios",
         .kind = v0::DeviceKind::DEVICE_KIND_PHONE,
         .signed_in_at_ms = now,
         .last_seen_at_ms = now - day},
        {.device_id = "d4", .name = "Dev", .platform = "macos", .kind = v0::DeviceKind::DEVICE_KIND_DEVELOPMENT},
        {.device_id = "d5", .name = "Odd", .kind = static_cast<v0::DeviceKind>(7), .last_seen_at_ms = now + day},
        {.device_id = "d6", .name = "Neg", .kind = static_cast<v0::DeviceKind>(-1)},
    };
    const auto rows = devices::rows(listed, now);
    // Names are trimmed at the ends, with inner spaces kept, and a blank one becomes "A device".
    // Being current outranks the last-seen time. A last-seen time of 0 leaves the text empty, but
    // a sign-in time of 0 is still counted as a date. The kind comes from the enum, with
    // development and unknown values falling back to "phone", while the wording in what comes from
    // the platform.
    const std::vector<devices::DeviceRow> want = {
        {"d1", "Desk", "Linux", "Signed in 3 days ago", "This computer", true, "computer", "linux", now - 3 * day,
         now - 5 * day, R"({"files":3})"},
        {"d2", "A device", "MacOS", "Signed in 20833 days ago", "", false, "web", "MacOS", 0, 0, ""},
        {"d3", "My  phone", "iPhone or iPad", "Signed in today", "Last seen yesterday", false, "phone", "ios", now,
         now - day, ""},
        {"d4", "Dev", "Mac", "Signed in 20833 days ago", "", false, "phone", "macos", 0, 0, ""},
        {"d5", "Odd", "", "Signed in 20833 days ago", "Last seen today", false, "phone", "", 0, now + day, ""},
        {"d6", "Neg", "", "Signed in 20833 days ago", "", false, "phone", "", 0, 0, ""},
    };
    EXPECT_EQ(rows, want);
    EXPECT_TRUE(devices::rows({}, now).empty());
    // The summary is passed on as a text, so its JSON is escaped inside the row and not nested as
    // an object. The first time can be checked by hand: 1800000000000 - 3 × 86400000 =
    // 1799740800000.
    EXPECT_EQ(nlohmann::ordered_json(rows[0]).dump(),
              R"({"device_id":"d1","name":"Desk","what":"Linux","signed_in":"Signed in 3 days ago",)"
              R"("seen":"This computer","current":true,"kind":"computer","platform":"linux",)"
              R"("signed_in_at_ms":1799740800000,"last_seen_at_ms":1799568000000,"summary":"{\"files\":3}"})");
}

TEST(ChatDevices, SaidForEachFailure) {
    const std::string first = "This computer signed in too recently to sign that device out.";
    // The leading space belongs to this text because it is appended directly after the first
    // sentence or after the waiting time.
    const std::string last = " A device that was signed in before this one can do it now.";
    // For a forbidden sign-out, the service's message is searched for its last "it can in", in
    // that exact case, and the rest of the message from there becomes a sentence of its own. With
    // two matches, "2 hours" wins over "1 day". The same words under another code are ignored, and
    // errors without a status share one sentence about the connection.
    const struct {
        Error error;
        std::string want;
    } cases[] = {
        {Error::status({.code = Code::CODE_FORBIDDEN, .message = "too new"}), first + last},
        {Error::status({.code = Code::CODE_FORBIDDEN, .message = "too new; it can in 3 days"}),
         first + " It can in 3 days." + last},
        {Error::status({.code = Code::CODE_FORBIDDEN, .message = "it can in 1 day, it can in 2 hours"}),
         first + " It can in 2 hours." + last},
        {Error::status({.code = Code::CODE_FORBIDDEN, .message = "It Can In 2 hours"}), first + last},
        {Error::status({.code = Code::CODE_FORBIDDEN, .message = "it can in "}), first + " It can in ." + last},
        {Error::status({.code = Code::CODE_NOT_FOUND, .message = "gone"}), "That device is already signed out."},
        {Error::status({.code = Code::CODE_INVALID, .message = "it can in 2 days"}),
         "That device couldn't be signed out. Try again."},
        {Error::timeout(), "Can't reach Velk. Check your connection and try again."},
        {Error::closed(), "Can't reach Velk. Check your connection and try again."},
        {Error::connect("refused"), "Can't reach Velk. Check your connection and try again."},
        {Error::protocol("odd"), "Can't reach Velk. Check your connection and try again."},
        {Error::store("full"), "Can't reach Velk. Check your connection and try again."},
    };
    for (const auto& [error, want] : cases) EXPECT_EQ(devices::said(error), want) << error.debug();
}

namespace load {

using Case = v0::Request::Kind::Case;

// Lists the kinds of request the server has received from the given index on. Frames that are not
// requests are skipped, and so is get_updates, which is not part of what these tests count. The
// received frames are copied once, so the loop's bounds hold even if more arrive meanwhile.
std::vector<Case> asked_since(morva::standin::Server& server, std::size_t from) {
    std::vector<Case> out;
    const auto frames = server.received();
    for (std::size_t i = from; i < frames.size(); ++i)
        if (const auto* request = std::get_if<v0::Request>(&frames[i].body.value);
            request != nullptr && request->kind.which() != Case::get_updates)
            out.push_back(request->kind.which());
    return out;
}

// One account signed in on three computers, each listing its own first.
TEST(ChatDevices, LoadAsksOnceAndWordsTheServicesList) {
    // Signing in three times with the same number gives one account with three devices. The check
    // on the ids confirms this before the list is judged.
    velk_testing::ChatAccounts service;
    auto& first = service.sign_in("+447700900101");
    service.sign_in("+447700900101");
    auto& third = service.sign_in("+447700900101");
    ASSERT_EQ(first.id, third.id);

    // Taken after the sign-ins, so that their requests do not count towards what load sent.
    const auto from = service.server()->received().size();
    // The real clock is used here instead of the fixed now, because the devices have just signed
    // in and should read as signed in today.
    const auto now_ms = base::unix_millis();
    const auto rows = velk_testing::ok(devices::load(*third.client, now_ms));
    EXPECT_EQ(asked_since(*service.server(), from), std::vector<Case>{Case::list_devices});
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].current, i == 0);
        EXPECT_EQ(rows[i].name, "desk");
        EXPECT_EQ(rows[i].what, "Linux");
        EXPECT_EQ(rows[i].kind, "computer");
        EXPECT_EQ(rows[i].signed_in, "Signed in today");
    }
    EXPECT_EQ(rows[0].seen, "This computer");
    // Another device's view lists itself first.
    const auto other = velk_testing::ok(devices::load(*first.client, now_ms));
    ASSERT_EQ(other.size(), 3u);
    // Which device is current depends on the client that asks, so the first row differs between
    // the two views of the same account.
    EXPECT_NE(other[0].device_id, rows[0].device_id);
}

TEST(ChatDevices, LoadFailuresAreTexts) {
    velk_testing::ChatAccounts service;
    auto& account = service.sign_in("+447700900102");
    // An answer that is valid but of another kind than Devices must become a protocol error naming
    // both kinds, not an empty list.
    v0::Response other_arm;
    other_arm.kind.set_ok();
    service.server()->arm(Case::list_devices, {.answer = other_arm});
    const auto wrong = devices::load(*account.client, now);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message.starts_with("protocol: expected Devices, got Ok")) << wrong.error().message;

    // A refusal by the service keeps its details on the way through load: the code's name goes in
    // front of the message, its number is kept, and a conflict maps to the already_exists kind.
    v0::Response refused;
    refused.kind.set_error(v0::Status{.code = Code::CODE_CONFLICT, .message = "not now"});
    service.server()->arm(Case::list_devices, {.answer = refused});
    EXPECT_EQ(devices::load(*account.client, now),
              std::unexpected(base::Error{base::ErrorKind::already_exists, "CODE_CONFLICT: not now",
                                          static_cast<int>(Code::CODE_CONFLICT)}));
}

}  // namespace load

}  // namespace
