#pragma once
// The profile's roster: the append-only list of its devices, each enrolment
// and revocation signed by the root key, and the membership document the
// relay is told (the same list without the names and device types no
// signature covers). JSON texts as the keys module writes and reads its offer;
// the membership document's reader leaves signatures to whoever checks it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tamsel/identity/keys.hpp"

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

struct RosterDevice {
    std::string device_id;
    std::string name;         // shown to people; no signature covers it
    std::string device_type;  // likewise
    std::string pubkey_b64;
    std::int64_t enrolled_at = 0;
    std::string sig_b64;
    bool operator==(const RosterDevice&) const = default;
};

struct Roster {
    std::string profile_id;
    std::string root_pubkey_b64;
    std::uint64_t version = 0;  // one more per enrolment and per revocation that took effect
    std::vector<RosterDevice> devices;
    std::vector<RosterRevocation> revocations;
    bool operator==(const Roster&) const = default;

    static Roster make(const keys::ProfileIdentity& identity);
    // A failed change leaves the roster as it was.
    base::Result<void> enroll(const keys::ProfileIdentity& identity, std::string device_id, std::string name,
                              std::string device_type, std::string pubkey_b64, std::int64_t enrolled_at);
    // Revoking a device that is no longer active changes nothing.
    base::Result<void> revoke(const keys::ProfileIdentity& identity, std::string device_id, std::int64_t revoked_at);

    bool is_active(std::string_view device_id) const;
    bool is_removed(std::string_view device_id) const;  // enrolled once, not active now
    // The latest entry of each active device, in no particular order.
    std::vector<const RosterDevice*> active_devices() const;
    MembershipDoc membership_view() const;
    // The root key against the profile id, then every signature in order.
    base::Result<void> verify() const;
    // Whether this verified roster may take the place of the stored one: a
    // relay that replays an older roster must not bring a revoked device
    // back, so only a later version that keeps every stored entry and
    // revocation, in order, replaces it.
    bool supersedes(const Roster& stored) const;

    // Sealed under the profile key at epoch 0, as the relay's "roster"
    // channel carries it; only a roster that verifies comes out of open.
    base::Result<std::string> seal(keys::Key profile_key) const;
    static base::Result<Roster> open(std::string_view envelope, keys::Key profile_key);
};

std::string enrolment_message(std::string_view profile_id, const RosterDevice& device);
std::string revocation_message(std::string_view profile_id, const RosterRevocation& revocation);

std::string write_roster(const Roster& roster);
// A refusal is invalid_input whose message ends with where reading stopped.
base::Result<Roster> read_roster(std::string_view text);

}  // namespace tamsel::identity::roster
