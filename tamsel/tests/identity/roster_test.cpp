// The roster's life: enrolment, revocation and enrolling again; which changes
// to its JSON still verify; and which received roster may replace the stored
// one.

#include <algorithm>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "tamsel/envelope.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/identity/roster.hpp"

namespace {

using namespace tamsel::identity;
using roster::Roster;
using testing::UnorderedElementsAre;

// Every device in these tests is enrolled with this one key, so the roster has to tell devices
// apart by id and not by key. It is 44 base64 characters, the length for 32 bytes; the signature
// test below cuts it at fixed offsets and depends on that length.
const std::string device_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Copies the ids out of the pointers that active_devices returns, so the caller can compare plain
// strings. Callers should not rely on the order.
std::vector<std::string> active_ids(const Roster& r) {
    std::vector<std::string> ids;
    for (const auto* device : r.active_devices()) ids.push_back(device->device_id);
    return ids;
}

// GoogleTest builds a new fixture for each test, so every test has its own root key and an empty
// roster.
class RosterTest : public testing::Test {
protected:
    const keys::ProfileIdentity identity = keys::ProfileIdentity::mint();
    // Must stay below identity: members are initialised in declaration order, and this one reads
    // it.
    Roster r = Roster::make(identity);

    // ASSERT_TRUE needs a function returning void and leaves only this helper when it fails. The
    // calling test then carries on, with the failure already recorded.
    void enroll(const std::string& id, std::int64_t at) {
        ASSERT_TRUE(r.enroll(identity, id, "Desk " + id, "desktop", device_key, at));
    }
};

TEST_F(RosterTest, ANewRosterIsEmptyAndVerifies) {
    EXPECT_EQ(r.profile_id, identity.profile_id());
    EXPECT_EQ(r.root_pubkey_b64, base::to_base64(identity.root_public_key()));
    EXPECT_EQ(r.version, 0u);
    EXPECT_TRUE(r.devices.empty() && r.revocations.empty());
    EXPECT_TRUE(r.verify());
    // An id that was never enrolled is neither active nor removed, so is_removed is not simply the
    // opposite of is_active.
    EXPECT_FALSE(r.is_active("a"));
    EXPECT_FALSE(r.is_removed("a"));
}

// Follows one device along a timeline: enrolled at 100, revoked at 200, enrolled again at 200 and
// at 300. The version goes up by one for each change that is recorded and stays put for a refused
// or empty one, which ends at 4.
TEST_F(RosterTest, ADeviceIsActiveFromItsLatestEnrolmentUntilARevocationAtOrAfterIt) {
    enroll("a", 100);
    // Enrolling is refused while the device is active, even with a later time, and the refusal
    // leaves both the version and the list as they were.
    auto again = r.enroll(identity, "a", "Desk a", "desktop", device_key, 150);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "device a is already enrolled");
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.devices.size(), 1u);

    ASSERT_TRUE(r.revoke(identity, "a", 200));
    EXPECT_FALSE(r.is_active("a"));
    EXPECT_TRUE(r.is_removed("a"));
    // Revoking twice succeeds without adding a second entry, unlike revoking an id the roster has
    // never held, which is an error further down.
    ASSERT_TRUE(r.revoke(identity, "a", 250));  // already revoked: nothing changes
    EXPECT_EQ(r.version, 2u);
    EXPECT_EQ(r.revocations.size(), 1u);

    // The enrolment is accepted because the device is inactive, and it raises the version to 3. It
    // does not bring the device back: a revocation wins a tie, so 200 against 200 stays revoked
    // and only 300 against 200 is active.
    enroll("a", 200);  // the same second as the revocation
    EXPECT_FALSE(r.is_active("a"));
    enroll("a", 300);
    EXPECT_TRUE(r.is_active("a"));
    EXPECT_FALSE(r.is_removed("a"));
    EXPECT_EQ(r.version, 4u);
    EXPECT_TRUE(r.verify());

    auto unknown = r.revoke(identity, "b", 400);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "device b is not on the roster");
    EXPECT_EQ(r.version, 4u);
}

TEST_F(RosterTest, ActiveDevicesHoldsTheLatestEntryOfEachActiveDevice) {
    enroll("a", 100);
    enroll("b", 100);
    enroll("c", 100);
    ASSERT_TRUE(r.revoke(identity, "b", 150));
    ASSERT_TRUE(r.revoke(identity, "c", 150));
    enroll("c", 100);  // revoked after this time: stays revoked
    // Appends a copy directly because enroll would refuse a device that is still active. Both
    // entries for a now carry the time 100, and the one later in the list must win the tie.
    r.devices.push_back(r.devices[0]);
    r.devices.back().name = "later, same second";
    EXPECT_THAT(active_ids(r), UnorderedElementsAre("a"));
    EXPECT_EQ(r.active_devices()[0]->name, "later, same second");

    const auto view = r.membership_view();
    EXPECT_EQ(view.version, r.version);
    // The view keeps revoked devices and superseded entries too, in the roster's order: a, b, c, c
    // and a again. The size is asserted first because the next lines index into the list.
    ASSERT_EQ(view.devices.size(), r.devices.size());
    EXPECT_EQ(view.devices[1].device_id, "b");
    EXPECT_EQ(view.devices[1].sig_b64, r.devices[1].sig_b64);
    EXPECT_EQ(view.revocations, r.revocations);
    EXPECT_EQ(roster::read_membership(roster::write_membership(view)).value(), view);
}

// Each case changes one thing in a copy of a roster that verifies. Name, device type and version
// are outside the signatures, so anyone holding the roster can alter them without verify noticing;
// code that relies on them cannot count on the root key vouching for them.
TEST_F(RosterTest, VerifyCatchesEverySignedFieldAndOnlyThose) {
    enroll("a", 100);
    enroll("b", 100);
    ASSERT_TRUE(r.revoke(identity, "b", 200));
    ASSERT_EQ(roster::read_roster(roster::write_roster(r)).value(), r);
    const auto other = keys::ProfileIdentity::mint();
    struct Case {
        std::string what;
        std::function<void(Roster&)> change;
        // Matched as a prefix, since the base64 errors go on with details that are not pinned
        // here.
        std::string message;  // empty: still verifies
    };
    // Several cases stay well formed so that they reach the signature check. The changed pubkey
    // replaces only the 43rd character with A, which still decodes to 32 bytes but with another
    // last byte. The revocation case borrows a genuine enrolment signature, so one kind of
    // signature must not pass for the other. By contrast, QR== is refused as base64 because the
    // bits left over after its single byte are not zero.
    const Case cases[] = {
        {"name", [](Roster& x) { x.devices[0].name = "renamed"; }, ""},
        {"device type", [](Roster& x) { x.devices[0].device_type = "laptop"; }, ""},
        {"version", [](Roster& x) { x.version = 9; }, ""},
        {"pubkey", [](Roster& x) { x.devices[1].pubkey_b64 = x.devices[1].pubkey_b64.substr(0, 42) + "A="; },
         "device entry b failed verification: root signature verification failed"},
        {"enrolled at", [](Roster& x) { x.devices[0].enrolled_at = 101; },
         "device entry a failed verification: root signature verification failed"},
        {"device id", [](Roster& x) { x.devices[0].device_id = "c"; },
         "device entry c failed verification: root signature verification failed"},
        {"entry signature", [](Roster& x) { x.devices[0].sig_b64 = x.devices[1].sig_b64; },
         "device entry a failed verification: root signature verification failed"},
        {"short signature", [](Roster& x) { x.devices[0].sig_b64 = "AAAA"; },
         "device entry a failed verification: signature must be 64 bytes"},
        {"signature base64", [](Roster& x) { x.devices[0].sig_b64 = "QR=="; }, "base64: "},
        {"revoked at", [](Roster& x) { x.revocations[0].revoked_at = 199; },
         "revocation b failed verification: root signature verification failed"},
        {"revocation signature", [](Roster& x) { x.revocations[0].sig_b64 = x.devices[0].sig_b64; },
         "revocation b failed verification: root signature verification failed"},
        {"profile id", [](Roster& x) { x.profile_id[0] = x.profile_id[0] == 'a' ? 'b' : 'a'; },
         "roster root key does not match the profile id"},
        {"root key of another profile",
         [&](Roster& x) { x.root_pubkey_b64 = base::to_base64(other.root_public_key()); },
         "roster root key does not match the profile id"},
        {"root key length", [](Roster& x) { x.root_pubkey_b64 = "AAAA"; }, "root pubkey must be 32 bytes"},
        {"root key base64", [](Roster& x) { x.root_pubkey_b64.pop_back(); }, "base64: "},
        {"root key off the curve",
         [](Roster& x) { x.root_pubkey_b64 = base::to_base64(std::vector<std::uint8_t>(32, 0xff)); },
         "root pubkey: not a valid Ed25519 point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so changes do not add up from one case to the next.
        auto changed = r;
        c.change(changed);
        const auto verified = changed.verify();
        if (c.message.empty()) {
            EXPECT_TRUE(verified) << verified.error().message;
        } else {
            ASSERT_FALSE(verified);
            EXPECT_TRUE(verified.error().message.starts_with(c.message)) << verified.error().message;
        }
    }
}

// Here the entry's signature matches the root key that the roster carries. Only the link between
// the profile id and that root key exposes the roster, so verify has to check it as well as the
// signatures.
TEST_F(RosterTest, ARosterSignedThroughAnotherProfilesKeyFailsTheProfileCheck) {
    const auto other = keys::ProfileIdentity::mint();
    auto foreign = Roster::make(other);
    ASSERT_TRUE(foreign.enroll(other, "a", "Desk", "desktop", device_key, 100));
    foreign.profile_id = identity.profile_id();
    EXPECT_EQ(foreign.verify().error().message, "roster root key does not match the profile id");
}

TEST_F(RosterTest, OnlyALaterRosterThatKeepsEveryStoredEntryReplacesIt) {
    enroll("a", 100);
    enroll("b", 100);
    // Copies are taken as the roster grows: version 2 here, version 3 once b is revoked (stored),
    // and version 4 with c added (later).
    const Roster before_revoke = r;
    ASSERT_TRUE(r.revoke(identity, "b", 200));
    const Roster stored = r;
    enroll("c", 300);
    const Roster later = r;

    auto dropped_entry = Roster::make(identity);
    ASSERT_TRUE(dropped_entry.enroll(identity, "a", "Desk", "desktop", device_key, 100));
    // Three more devices bring this roster to version 4, above the stored 3. With the two checks
    // below it also verifies, so its refusal can only come from the missing entries of b.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(dropped_entry.enroll(identity, "d" + std::to_string(i), "Desk", "desktop", device_key, 100));
    ASSERT_TRUE(dropped_entry.verify());
    ASSERT_GT(dropped_entry.version, stored.version);

    auto dropped_revocation = later;
    dropped_revocation.revocations.clear();
    // Raised to 5 so that the version cannot be the reason for refusal. The next two rosters get
    // the same number for the same reason.
    dropped_revocation.version = later.version + 1;

    // As many entries as stored, every one signed, but one of them another:
    // only comparing the stored ones in order tells these from a later roster.
    auto replaced_revocation = before_revoke;
    ASSERT_TRUE(replaced_revocation.revoke(identity, "a", 200));
    replaced_revocation.version = later.version + 1;
    // Signed by the same identity, so the entry for e is genuine. Put in b's place, it leaves two
    // devices and one revocation, the same counts as in the stored roster.
    auto signed_elsewhere = Roster::make(identity);
    ASSERT_TRUE(signed_elsewhere.enroll(identity, "e", "Desk e", "desktop", device_key, 100));
    auto replaced_device = stored;
    replaced_device.devices[1] = signed_elsewhere.devices[0];
    replaced_device.version = later.version + 1;

    const auto other = keys::ProfileIdentity::mint();
    // At version 1 against an empty roster at version 0, this one is later and drops nothing. The
    // profile is all that can rule it out.
    auto foreign = Roster::make(other);
    ASSERT_TRUE(foreign.enroll(other, "a", "Desk", "desktop", device_key, 100));

    struct Case {
        const char* what;
        // Both rosters are held by reference, so every roster named in the table has to be
        // declared before it and live as long as the loop.
        const Roster& received;
        const Roster& held;
        bool replaces;
    };
    const Roster empty_here = Roster::make(identity);
    const Case cases[] = {
        {"a later roster with one more device", later, stored, true},
        {"a replayed roster brings b back", before_revoke, stored, false},
        {"the stored roster again", stored, stored, false},
        {"b's entry and revocation are gone", dropped_entry, stored, false},
        {"the revocation is gone", dropped_revocation, stored, false},
        {"b's revocation swapped for a's", replaced_revocation, stored, false},
        {"b's entry swapped for another device's", replaced_device, stored, false},
        {"another profile's roster", foreign, empty_here, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.received.supersedes(c.held), c.replaces);
    }
}

// Opening has several gates: the key must decrypt the payload, its kind and schema must match, the
// body must decode, and the roster must verify. Each part below fails at one gate while passing
// those before it.
TEST_F(RosterTest, SealedRostersOpenOnlyUnderTheirProfileKeyAndOnlyWhenTheyVerify) {
    enroll("a", 100);
    const auto sealed = r.seal(identity.profile_key()).value();
    const auto opened = Roster::open(sealed, identity.profile_key());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, r);

    const auto other = keys::ProfileIdentity::mint();
    EXPECT_EQ(Roster::open(sealed, other.profile_key()).error().message,
              "decryption failed — wrong key or tampered payload");

    // Sealed with the right profile key, so it decrypts and decodes, yet the signature was made
    // for time 100 and not 99. Holding the profile key is therefore not enough to alter the
    // roster; that takes the root key.
    auto forged = r;
    forged.devices[0].enrolled_at = 99;
    EXPECT_EQ(Roster::open(forged.seal(identity.profile_key()).value(), identity.profile_key()).error().message,
              "device entry a failed verification: root signature verification failed");

    struct Case {
        std::string kind;
        std::int64_t schema;
        std::string message;
    };
    // Kind and schema are each wrong on their own in some row, and schema 0 is refused as well as
    // 2. The last row shows that the kind is quoted with escapes, so a quote or newline in it
    // cannot break up the message.
    const Case cases[] = {
        {"tamsel.roster", 2, R"(expected a tamsel.roster v1 payload, got "tamsel.roster" v2)"},
        {"tamsel.roster", 0, R"(expected a tamsel.roster v1 payload, got "tamsel.roster" v0)"},
        {"vault.snapshot", 1, R"(expected a tamsel.roster v1 payload, got "vault.snapshot" v1)"},
        {"a\"b\n", 1, R"(expected a tamsel.roster v1 payload, got "a\"b\n" v1)"},
    };
    const auto text = roster::write_roster(r);
    for (const auto& c : cases) {
        // The body is a valid roster under the right key, which leaves the kind or schema as the
        // only ground for refusal.
        const auto other_kind =
            tamsel::envelope::seal_epoch(c.kind, c.schema, 0, identity.profile_key(), base::byte_span(text)).value();
        EXPECT_EQ(Roster::open(other_kind, identity.profile_key()).error().message, c.message);
    }
    // Kind, schema and key are right, and only the body is not a roster. The prefix tells this
    // failure from a failed decryption or signature.
    const auto not_roster =
        tamsel::envelope::seal_epoch("tamsel.roster", 1, 0, identity.profile_key(), base::byte_span("[]")).value();
    EXPECT_TRUE(Roster::open(not_roster, identity.profile_key()).error().message.starts_with("decode roster: "));
}

}  // namespace
