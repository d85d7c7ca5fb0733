#pragma once
// The JSON records that cross the relay's wire. Every listed field is
// required; a missing one, one given twice or one of the wrong JSON type
// makes the whole reply unreadable; unlisted keys are skipped. Writers give
// compact JSON with keys in table order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tamsel::types {

enum class Retention { compact, retain };

std::string_view to_string(Retention retention);
std::optional<Retention> retention_from(std::string_view word);

struct Segment {
    std::string channel;
    std::uint64_t seq = 0;
    std::string payload_b64;
    std::int64_t published_at = 0;
    bool operator==(const Segment&) const = default;
};

struct PullResponse {
    std::vector<Segment> segments;
    bool operator==(const PullResponse&) const = default;
};

struct ChannelHead {
    std::string channel;
    std::uint64_t head_seq = 0;
    bool operator==(const ChannelHead&) const = default;
};

struct WaitResponse {
    std::uint64_t event = 0;
    std::vector<ChannelHead> heads;
    bool operator==(const WaitResponse&) const = default;
};

struct RegisterBody {
    std::string device_id;
    std::string pubkey_b64;
};

struct PublishBody {
    std::uint64_t seq = 0;
    Retention retention = Retention::compact;
    std::string payload_b64;
};

std::string write_register(const RegisterBody& body);
std::string write_publish(const PublishBody& body);
std::string write_pull_response(const PullResponse& response);
std::string write_wait_response(const WaitResponse& response);

// Refusals are invalid_input whose message ends with where reading stopped.
base::Result<RegisterBody> read_register(std::string_view text);
base::Result<PublishBody> read_publish(std::string_view text);
base::Result<PullResponse> read_pull_response(std::string_view text);
base::Result<WaitResponse> read_wait_response(std::string_view text);

// Names that go into the relay's paths unescaped, so nothing else may:
// a profile or device id is 32 lower-case hex digits, an offer id 16; a
// channel is "roster", "keys", "escrow", "catalog." or "vault." and a device
// id, or "enroll." and an offer id.
bool is_profile_id(std::string_view text);
bool is_device_id(std::string_view text);
bool is_offer_id(std::string_view text);
bool is_channel(std::string_view text);

}  // namespace tamsel::types
