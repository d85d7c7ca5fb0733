#pragma once
// The relay client: five blocking calls, each one HTTP exchange on the
// calling thread over base::http. register and put_membership go unsigned;
// publish, pull and wait carry the device, the second and the signature over
// the path and the exact body sent. An error names the call first; a refusal
// (status 400 or above) keeps the status in the error's code, so the sync
// loop can tell a removal (403) from anything else.
//
// Ids and channel names go into paths unescaped, so each call checks them
// first and refuses anything else before sending. Every call has a time
// limit (a long-poll its wait and a margin) and a cap on the reply, and ends
// early when its stop is asked. Nothing is retried here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tamsel/auth.hpp"
#include "tamsel/identity/roster.hpp"
#include "tamsel/types.hpp"

namespace tamsel::client {

struct Limits {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    std::chrono::milliseconds call{std::chrono::seconds(60)};         // every call but wait
    std::chrono::milliseconds wait_margin{std::chrono::seconds(30)};  // beyond the wait asked
    std::uint64_t pull_reply_bytes = std::uint64_t{1} << 30;
    std::uint64_t reply_bytes = std::uint64_t{1} << 20;
};

struct Pulled {
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const Pulled&) const = default;
};

class TamselClient {
public:
    // `base_url` is a prefix used as given: no slash is added or removed.
    TamselClient(std::string base_url, std::string profile_id, auth::DeviceKey key, Limits limits = {});

    // The relay's register call ("register" is a C++ keyword).
    base::Result<void> register_device(std::stop_token stop = {}) const;
    base::Result<void> put_membership(const identity::roster::MembershipDoc& doc, std::stop_token stop = {}) const;
    base::Result<void> publish(std::string_view channel, std::uint64_t seq, types::Retention retention,
                               std::span<const std::uint8_t> payload, std::stop_token stop = {}) const;
    // In the relay's order; one payload that is not Base64 fails the call.
    base::Result<std::vector<Pulled>> pull(std::string_view channel, std::uint64_t after_seq,
                                           std::stop_token stop = {}) const;
    base::Result<types::WaitResponse> wait(std::uint64_t after_event, std::uint64_t wait_secs,
                                           std::stop_token stop = {}) const;

    const std::string& base_url() const { return base_url_; }
    const std::string& profile_id() const { return profile_id_; }
    const auth::DeviceKey& key() const { return key_; }

private:
    struct Call;
    base::Result<std::string> send(const Call& call, std::stop_token stop) const;
    base::Result<void> check_names(std::string_view label,
                                   std::optional<std::string_view> channel = std::nullopt) const;

    std::string base_url_;
    std::string profile_id_;
    auth::DeviceKey key_;
    Limits limits_;
};

}  // namespace tamsel::client
