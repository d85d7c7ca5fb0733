/*
 * Fetches the account's devices and words them for display. load sends the request and hands the
 * answer to rows, which builds a row per device with its platform, sign-in and last-seen texts,
 * all measured against the one now_ms passed in. said stands apart from that path and words the
 * error of a failed sign-out.
 */
#include "velk_terminal/velk_chat/devices_chat/devices.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "morva/client/answer.hpp"
#include "velk_terminal/velk_chat/account_link/failure.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::devices_chat::devices {
namespace {

namespace v0 = morva::proto::v0;

constexpr std::int64_t day_ms = 86'400'000;
// The phrase forbidden looks for in the service's message. Its closing blank makes the text behind
// it start with the waiting time itself.
constexpr std::string_view can_in = "it can in ";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> platforms = {{
    {"ios", "iPhone or iPad"},
    {"web", "Web browser"},
    {"macos", "Mac"},
    {"linux", "Linux"},
    {"android", "Android"},
    {"windows", "Windows"},
    {"development", "Development device"},
}};

std::string_view kind_word(v0::DeviceKind kind) {
    switch (kind) {
        case v0::DeviceKind::DEVICE_KIND_DESKTOP: return "computer";
        case v0::DeviceKind::DEVICE_KIND_WEB: return "web";
        // Every other kind, an unspecified one included, is called a phone.
        default: return "phone";
    }
}

std::string forbidden(std::string_view message) {
    std::string words = fmt::format("{} signed in too recently to sign that device out.", this_computer);
    // The last occurrence counts, and everything behind it is taken as the wait: a message ending
    // in "it can in 3 days" adds "It can in 3 days." Without the phrase that sentence is left out
    // and the rest still reads well.
    if (const auto at = message.rfind(can_in); at != std::string_view::npos)
        words += fmt::format(" It can in {}.", message.substr(at + can_in.size()));
    return words + " A device that was signed in before this one can do it now.";
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const DeviceRow& row) {
    out = nlohmann::ordered_json::object();
    out["device_id"] = row.device_id;
    out["name"] = row.name;
    out["what"] = row.what;
    out["signed_in"] = row.signed_in;
    out["seen"] = row.seen;
    out["current"] = row.current;
    out["kind"] = row.kind;
    out["platform"] = row.platform;
    out["signed_in_at_ms"] = row.signed_in_at_ms;
    out["last_seen_at_ms"] = row.last_seen_at_ms;
    out["summary"] = row.summary;
}

std::string what(std::string_view platform) {
    for (const auto& [word, words] : platforms)
        if (word == platform) return std::string(words);
    // The match is exact, capitals included. A platform that isn't in the table is shown under its
    // own id instead of being dropped.
    return std::string(platform);
}

std::string days_ago(std::int64_t at_ms, std::int64_t now_ms) {
    std::int64_t age = 0;
    // Past the int64 ends the age is held at the largest.
    if (__builtin_sub_overflow(now_ms, at_ms, &age))
        age = now_ms > at_ms ? std::numeric_limits<std::int64_t>::max() : 0;
    // Days are full spans of 24 hours, not calendar days: 23 hours ago is "today", 47 hours
    // "yesterday" and 48 hours "2 days ago". A time ahead of now_ms, as from a clock that runs
    // fast, is raised to 0 and reads "today".
    const auto days = std::max<std::int64_t>(age, 0) / day_ms;
    if (days == 0) return "today";
    if (days == 1) return "yesterday";
    return fmt::format("{} days ago", days);
}

std::vector<DeviceRow> rows(const std::vector<v0::Device>& devices, std::int64_t now_ms) {
    std::vector<DeviceRow> out;
    out.reserve(devices.size());
    for (const auto& device : devices) {
        auto name = velk_text::trim_space(device.name);
        std::string seen;
        // The current device shows this_computer in place of a time. For the others, a time of
        // zero or less counts as unknown and leaves seen empty, where it would otherwise read as
        // thousands of days ago.
        if (device.current)
            seen = this_computer;
        else if (device.last_seen_at_ms > 0)
            seen = "Last seen " + days_ago(device.last_seen_at_ms, now_ms);
        out.push_back({.device_id = device.device_id,
                       .name = name.empty() ? "A device" : std::move(name),
                       .what = what(device.platform),
                       .signed_in = "Signed in " + days_ago(device.signed_in_at_ms, now_ms),
                       .seen = std::move(seen),
                       .current = device.current,
                       .kind = std::string(kind_word(device.kind)),
                       .platform = device.platform,
                       .signed_in_at_ms = device.signed_in_at_ms,
                       .last_seen_at_ms = device.last_seen_at_ms,
                       .summary = device.summary});
    }
    return out;
}

std::string said(const morva::client::Error& error) {
    const auto* status = error.service_status();
    // Without a status from the service, the error is worded as a connection problem.
    if (status == nullptr) return "Can't reach Velk. Check your connection and try again.";
    switch (status->code) {
        case v0::Status::Code::CODE_FORBIDDEN: return forbidden(status->message);
        // The device is gone already, so this is worded as a state reached, not as a failure to
        // try again.
        case v0::Status::Code::CODE_NOT_FOUND: return "That device is already signed out.";
        default: return "That device couldn't be signed out. Try again.";
    }
}

base::Result<std::vector<DeviceRow>> load(const morva::client::Client& client, std::int64_t now_ms) {
    v0::Request::Kind ask;
    ask.set_list_devices();
    auto answer = client.request(std::move(ask));
    if (!answer) return account_link::failure::failed(answer);
    const auto* listed = answer->devices();
    // An answer of another kind is reported as a failure, which keeps it apart from an empty
    // device list.
    if (listed == nullptr)
        return std::unexpected(account_link::failure::of(morva::client::unexpected("Devices", *answer)));
    return rows(listed->devices, now_ms);
}

}  // namespace velk_terminal::velk_chat::devices_chat::devices
