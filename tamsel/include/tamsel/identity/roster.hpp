#pragma once
// The profile's roster as the relay is told it: the membership document,
// every enrolled device (revoked ones included) and every revocation, without
// the names and device types no signature covers. JSON text as the keys
// module writes and reads its offer; signatures, lengths and Base64 are the
// concern of whoever checks the document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tamsel::identity::roster {

struct MembershipDevice {
    std::string device_id;
    std::string pubkey_b64;  // the device's Ed25519 public key
    std::int64_t enrolled_at = 0;
    std::string sig_b64;  // the root key's signature over the enrolment
    bool operator==(const MembershipDevice&) const = default;
};

struct RosterRevocation {
    std::string device_id;
    std::int64_t revoked_at = 0;
    std::string sig_b64;
    bool operator==(const RosterRevocation&) const = default;
};

struct MembershipDoc {
    std::string profile_id;
    std::string root_pubkey_b64;
    std::uint64_t version = 0;
    std::vector<MembershipDevice> devices;      // roster order
    std::vector<RosterRevocation> revocations;  // in the order made
    bool operator==(const MembershipDoc&) const = default;
};

std::string write_membership(const MembershipDoc& doc);
// A refusal is invalid_input whose message ends with where reading stopped.
base::Result<MembershipDoc> read_membership(std::string_view text);

}  // namespace tamsel::identity::roster
