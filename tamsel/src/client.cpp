/*
 * Turns each relay call into one HTTP request and its reply into a typed result. Every public call
 * checks its names first, fills a Call with the path, body and limits, and hands it to send, which
 * signs if asked, fetches and sorts failures from replies. Nothing is retried, and the methods are
 * const, so a call leaves nothing behind for the next one.
 */
#include "tamsel/client.hpp"

#include <algorithm>
#include <optional>

#include "base/encoding.hpp"
#include "base/http.hpp"
#include "base/time.hpp"

namespace tamsel::client {
namespace {

using base::ErrorKind;
using base::Result;
namespace http = base::http;

// Far beyond any wait a relay holds, and small enough to add a margin to.
constexpr std::uint64_t longest_wait_secs = 24 * 60 * 60;

}  // namespace

// The limits default to zero, so each method must set time_limit and reply_bytes itself. The label
// is only a view; the callers pass literals, which outlive the call.
struct TamselClient::Call {
    std::string_view label;  // names the call in its errors
    http::Method method = http::Method::get;
    // Kept apart from the query because the signature covers the path and body alone; a query
    // appended here would be signed with it and no longer match what the relay checks.
    std::string path{};   // under the base address, without the query
    std::string query{};  // "?..." or empty
    std::string body{};   // sent as is; JSON when not empty
    bool signed_ = false;
    std::chrono::milliseconds time_limit{};
    std::uint64_t reply_bytes = 0;
};

// Names are not checked here, since a constructor has no Result to refuse with; a bad profile or
// device id shows up at the first call.
TamselClient::TamselClient(std::string base_url, std::string profile_id, auth::DeviceKey key, Limits limits)
    : base_url_(std::move(base_url)), profile_id_(std::move(profile_id)), key_(std::move(key)), limits_(limits) {}

// Runs before any request is built, because the profile and channel go into the path unescaped and
// the device id into a header. Calls that have no channel leave it out, and that test is skipped.
Result<void> TamselClient::check_names(std::string_view label, std::optional<std::string_view> channel) const {
    const auto refuse = [&](std::string what) {
        return base::fail(ErrorKind::invalid_input, std::string(label) + ": " + what);
    };
    if (!types::is_profile_id(profile_id_))
        return refuse("profile id " + base::debug_quoted(profile_id_) + " is not 32 lower-case hex digits");
    if (!types::is_device_id(key_.device_id()))
        return refuse("device id " + base::debug_quoted(key_.device_id()) + " is not 32 lower-case hex digits");
    if (channel && !types::is_channel(*channel))
        return refuse("channel " + base::debug_quoted(*channel) + " is not one the relay keeps");
    return {};
}

Result<std::string> TamselClient::send(const Call& call, std::stop_token stop) const {
    const std::string url = base_url_ + call.path + call.query;
    http::Request request{.method = call.method, .url = url};
    request.body = call.body;
    // A post is marked as JSON even with an empty body, while a get without one, such as pull or
    // wait, carries no content type.
    if (!call.body.empty() || call.method == http::Method::post)
        request.headers.emplace_back("Content-Type", "application/json");
    if (call.signed_) {
        // Read once per send, so the header and the signed message hold the same second, and read
        // late, because the relay refuses a timestamp outside its window.
        const std::int64_t ts = base::unix_seconds();
        request.headers.emplace_back("x-tamsel-device", key_.device_id());
        request.headers.emplace_back("x-tamsel-ts", std::to_string(ts));
        request.headers.emplace_back("x-tamsel-sig", key_.sign(call.path, call.body, ts));
    }
    request.max_body_bytes = call.reply_bytes;
    // A long-poll is silent by design, so only the whole call is timed.
    request.stall_limit = std::chrono::duration_cast<std::chrono::seconds>(call.time_limit) + std::chrono::seconds(1);
    // The stall limit above drops the fraction of a second and adds a whole one, so it is longer
    // than this limit: 2500 ms gives a stall limit of 3 s, and the call ends at 2.5 s first.
    request.time_limit = call.time_limit;
    request.connect_limit = limits_.connect;
    request.stop = std::move(stop);

    std::string reply;
    auto response = http::fetch(request, [&](std::string_view bytes) -> Result<void> {
        reply.append(bytes);
        return {};
    });
    // A failure with no usable response, as opposed to a refusal by the relay below: here the
    // error keeps its own kind and gains the URL in its message.
    if (!response) {
        auto error = std::move(response.error());
        error.message = url + ": " + error.message;
        return std::unexpected(std::move(error).context(call.label));
    }
    // The number is stored in the error as well as in its text, so a caller can tell a 409 from a
    // 403 without parsing. The body gathered for such an answer is dropped.
    if (response->status >= 400) {
        const int status = static_cast<int>(response->status);
        return std::unexpected(
            base::Error{ErrorKind::network, url + ": status code " + std::to_string(status), status}.context(
                call.label));
    }
    return reply;
}

Result<void> TamselClient::register_device(std::stop_token stop) const {
    if (auto names = check_names("register"); !names) return names;
    // Left unsigned: the relay takes only the profile and body here, and it is this call that
    // gives it the key later signatures are checked against.
    Call call{.label = "register", .method = http::Method::post, .path = "/v1/" + profile_id_ + "/register"};
    call.body = types::write_register({key_.device_id(), key_.pubkey_b64()});
    call.time_limit = limits_.call;
    call.reply_bytes = limits_.reply_bytes;
    auto sent = send(call, std::move(stop));
    if (!sent) return base::failed(sent);
    return {};
}

Result<void> TamselClient::put_membership(const identity::roster::MembershipDoc& doc, std::stop_token stop) const {
    if (auto names = check_names("put membership"); !names) return names;
    // Also unsigned as a request, since the document is what the relay verifies, under the
    // profile's root key.
    Call call{.label = "put membership", .method = http::Method::post, .path = "/v1/" + profile_id_ + "/membership"};
    call.body = identity::roster::write_membership(doc);
    call.time_limit = limits_.call;
    call.reply_bytes = limits_.reply_bytes;
    auto sent = send(call, std::move(stop));
    if (!sent) return base::failed(sent);
    return {};
}

Result<void> TamselClient::publish(std::string_view channel, std::uint64_t seq, types::Retention retention,
                                   std::span<const std::uint8_t> payload, std::stop_token stop) const {
    if (auto names = check_names("publish", channel); !names) return names;
    Call call{.label = "publish", .method = http::Method::post};
    call.path = "/v1/" + profile_id_ + "/channels/" + std::string(channel) + "/segments";
    call.body = types::write_publish({seq, retention, base::to_base64(payload)});
    call.signed_ = true;
    call.time_limit = limits_.call;
    call.reply_bytes = limits_.reply_bytes;
    auto sent = send(call, std::move(stop));
    if (!sent) return base::failed(sent);
    return {};
}

// Returns the segments in the order of the reply, with payloads decoded but still sealed or
// otherwise unread. A reply with no segments gives an empty vector, not an error.
Result<std::vector<Pulled>> TamselClient::pull(std::string_view channel, std::uint64_t after_seq,
                                               std::stop_token stop) const {
    if (auto names = check_names("pull", channel); !names) return base::failed(names);
    Call call{.label = "pull"};
    call.path = "/v1/" + profile_id_ + "/channels/" + std::string(channel) + "/segments";
    call.query = "?after_seq=" + std::to_string(after_seq);
    call.signed_ = true;
    call.time_limit = limits_.call;
    // A pull carries whole payloads, so it has a reply limit of its own.
    call.reply_bytes = limits_.pull_reply_bytes;
    auto reply = send(call, std::move(stop));
    if (!reply) return base::failed(reply);
    auto read = types::read_pull_response(*reply);
    if (!read) return base::failed(read);
    std::vector<Pulled> pulled;
    pulled.reserve(read->segments.size());
    for (auto& segment : read->segments) {
        auto payload = base::from_base64(segment.payload_b64);
        // One payload that does not decode fails the whole pull, so a caller never moves its
        // cursor past a segment it was not given.
        if (!payload) return std::unexpected(std::move(payload.error()).context("segment base64"));
        pulled.push_back({segment.seq, std::move(*payload)});
        // Swapping with a temporary releases the buffer at once, where clear() may keep the
        // capacity.
        std::string().swap(segment.payload_b64);  // no second copy of every payload at once
    }
    return pulled;
}

Result<types::WaitResponse> TamselClient::wait(std::uint64_t after_event, std::uint64_t wait_secs,
                                               std::stop_token stop) const {
    if (auto names = check_names("wait"); !names) return base::failed(names);
    Call call{.label = "wait", .path = "/v1/" + profile_id_ + "/wait"};
    call.query = "?after_event=" + std::to_string(after_event) + "&wait=" + std::to_string(wait_secs);
    call.signed_ = true;
    // The time limit has to outlast the wait asked for, hence the margin. Capping first keeps a
    // huge count from overflowing the signed duration: 100000 s is timed as 86400 s plus the
    // margin.
    call.time_limit = std::chrono::seconds(std::min(wait_secs, longest_wait_secs)) + limits_.wait_margin;
    call.reply_bytes = limits_.reply_bytes;
    auto reply = send(call, std::move(stop));
    if (!reply) return base::failed(reply);
    return types::read_wait_response(*reply);
}

}  // namespace tamsel::client
