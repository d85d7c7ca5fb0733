#pragma once
// The profile's identity as devices hand it on. For now: the enrolment offer
// that invites a new device, and its JSON text (compact, keys in table order;
// read from an object in any key order or an array of the five values).
// Nothing here checks lengths, Base64 or expiry: those belong to whoever
// uses the offer.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tamsel::identity::keys {

struct EnrollOffer {
    std::string server;           // the relay that holds the offer
    std::string profile_id;       // 32 lower-case hex characters
    std::string offer_id;         // 16 lower-case hex characters; names the offer's channel
    std::string secret_b64;       // the 32-byte offer secret, Base64
    std::int64_t expires_at = 0;  // Unix seconds
    bool operator==(const EnrollOffer&) const = default;
};

std::string write_offer(const EnrollOffer& offer);
// A refusal is invalid_input whose message ends with where reading stopped.
base::Result<EnrollOffer> read_offer(std::string_view text);

}  // namespace tamsel::identity::keys
