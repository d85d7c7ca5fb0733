// The relay stand-in's rules, one table per stage of a profile's life, and a
// whole round of two devices through the real client.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay_fixture.hpp"
#include "tamsel/envelope.hpp"
#include "tamsel/types.hpp"

namespace {

using namespace tamsel_testing;
using tamsel::standin::Fault;
using tamsel::standin::Route;
using tamsel::types::Retention;

enum class Act { publish, pull, wait };

struct Case {
    std::string who;
    Act act;
    std::string channel;
    int status;
};

class RelayRulesTest : public RelayTest {
protected:
    // The status the relay answered: 200 for success.
    int status_of(const DeviceKey& key, Act act, const std::string& channel) {
        const auto c = client_for(key);
        // Starts as success. A publish overwrites it with its own result; the other two actions
        // replace it on failure alone.
        base::Result<void> answer;
        // The number rises with each attempt, refused ones included, and is shared by devices and
        // channels, so publishes made through this helper never repeat a number within a test.
        if (act == Act::publish) answer = c.publish(channel, ++seq_, Retention::retain, bytes_of("x"));
        if (act == Act::pull) {
            auto pulled = c.pull(channel, 0);
            if (!pulled) answer = base::failed(pulled);
        }
        if (act == Act::wait) {
            auto waited = c.wait(0, 0);
            if (!waited) answer = base::failed(waited);
        }
        if (answer) return 200;
        // A refusal has to carry a code; a zero is reported here with the client's message and
        // then returned, where it matches no row.
        EXPECT_NE(answer.error().code, 0) << answer.error().message;
        return answer.error().code;
    }

    void check(const std::vector<Case>& cases) {
        // A mismatch prints the action as its number: 0 is publish, 1 pull, 2 wait.
        for (const auto& [who, act, channel, status] : cases)
            EXPECT_EQ(status_of(keys_.at(who), act, channel), status)
                << who << " " << static_cast<int>(act) << " " << channel;
    }

    void registered(const std::string& who) {
        keys_.emplace(who, new_key());
        ASSERT_TRUE(client_for(keys_.at(who)).register_device());
    }
    // Uploads as the founder whatever the document says, so a test must register that name first:
    // at() throws without it.
    int put_membership(const roster::MembershipDoc& doc) {
        const auto put = client_for(keys_.at("founder")).put_membership(doc);
        return put ? 200 : put.error().code;
    }
    std::string catalog_of(const std::string& who) const { return "catalog." + keys_.at(who).device_id(); }

    std::map<std::string, DeviceKey> keys_;
    std::uint64_t seq_ = 0;
};

TEST_F(RelayRulesTest, FoundingJoiningMembersAndRevokedKeys) {
    const std::string offer = "enroll.0123456789abcdef";
    registered("founder");
    registered("second");
    keys_.emplace("stranger", new_key());  // never registered

    // Founding: before any membership every registered key may act.
    check({{"founder", Act::publish, "roster", 200},
           {"second", Act::publish, offer, 200},
           {"second", Act::wait, "", 200},
           {"stranger", Act::pull, "roster", 401},
           {"stranger", Act::wait, "", 401}});

    enroll(keys_.at("founder"));
    enroll(keys_.at("second"));
    ASSERT_EQ(put_membership(roster_.membership_view()), 200);
    // Registered once a membership is in force and never enrolled: the relay knows the key, but
    // the roster does not.
    registered("joiner");

    // Members act; a registered non-member may only read the roster and an offer.
    check({{"founder", Act::publish, catalog_of("founder"), 200},
           {"second", Act::pull, catalog_of("founder"), 200},
           {"second", Act::wait, "", 200},
           {"joiner", Act::pull, "roster", 200},
           {"joiner", Act::pull, offer, 200},
           {"joiner", Act::pull, "keys", 403},
           {"joiner", Act::publish, catalog_of("joiner"), 403},
           {"joiner", Act::publish, "roster", 403},
           {"joiner", Act::wait, "", 403}});

    revoke(keys_.at("second"));
    ASSERT_EQ(put_membership(roster_.membership_view()), 200);

    // Revoked for good: only the roster can still be read.
    const std::vector<Case> revoked = {
        {"second", Act::pull, "roster", 200}, {"second", Act::pull, catalog_of("founder"), 403},
        {"second", Act::pull, offer, 403},    {"second", Act::publish, catalog_of("second"), 403},
        {"second", Act::wait, "", 403},       {"founder", Act::wait, "", 200}};
    // The founder's row guards the other side: removing one device must not stop the rest.
    check(revoked);
    // Enrolled again with the same key, it stays refused.
    ASSERT_TRUE(roster_.enroll(identity_, keys_.at("second").device_id(), "Desk", "desktop",
                               keys_.at("second").pubkey_b64(), static_cast<std::int64_t>(roster_.version) + 1));
    // The upload itself must succeed, so the refusals that follow come from the relay remembering
    // the revoked key and not from an old roster still being in force.
    ASSERT_EQ(put_membership(roster_.membership_view()), 200);
    check(revoked);
}

TEST_F(RelayRulesTest, MembershipDocumentsAndRegistrations) {
    registered("founder");
    enroll(keys_.at("founder"));
    // Kept as uploaded, to be sent again below: a correctly signed document whose version the
    // relay already has.
    const auto first = roster_.membership_view();
    ASSERT_EQ(put_membership(first), 200);
    registered("second");
    enroll(keys_.at("second"));
    const auto second = roster_.membership_view();

    const auto other_identity = keys::ProfileIdentity::mint();
    auto foreign_root = roster::Roster::make(other_identity);
    // The id is overwritten before the enrolment, so the document names the profile under test
    // while another identity's root signs it.
    foreign_root.profile_id = identity_.profile_id();
    ASSERT_TRUE(foreign_root.enroll(other_identity, keys_.at("founder").device_id(), "Desk", "desktop",
                                    keys_.at("founder").pubkey_b64(), 9));
    auto forged = second;
    // Changed after signing: the last device now carries the founder's public key, which the
    // signature taken over from second does not cover.
    forged.devices.back().pubkey_b64 = keys_.at("founder").pubkey_b64();

    struct DocCase {
        std::string name;
        roster::MembershipDoc doc;
        int status;
    };
    // Order matters, as one relay sees the rows in turn. The first three must be refused without
    // effect for the fourth to be accepted, and the fifth repeats the fourth, which by then is no
    // longer newer.
    for (const auto& [name, doc, status] : std::vector<DocCase>{
             {"replayed", first, 409},
             {"another root key", foreign_root.membership_view(), 409},
             {"a changed key under the old signature", forged, 409},
             {"newer and signed", second, 200},
             {"the same again", second, 409},
         })
        EXPECT_EQ(put_membership(doc), status) << name;

    // A membership for another profile's path, and bodies that are no document.
    TamselClient elsewhere(server_->address(), std::string(32, 'a'), keys_.at("founder"));
    // The client's path names a profile of 32 letters a while the document names the fixture's
    // profile. That mismatch is a bad request, 400, and not the 409 of a conflict with the stored
    // membership.
    EXPECT_EQ(elsewhere.put_membership(second).error().code, 400);

    // A device id keeps its first key.
    const auto stolen = velk_testing::ok(DeviceKey::from_bytes(keys_.at("founder").device_id(), new_key().secret()));
    EXPECT_EQ(client_for(stolen).register_device().error().code, 409);
    EXPECT_TRUE(client_for(keys_.at("founder")).register_device()) << "registering the same key again is fine";
}

TEST_F(RelayRulesTest, EverythingOutlivesARestart) {
    registered("founder");
    enroll(keys_.at("founder"));
    const auto doc = roster_.membership_view();
    ASSERT_EQ(put_membership(doc), 200);
    ASSERT_EQ(status_of(keys_.at("founder"), Act::publish, "keys"), 200);
    start({});  // the same database file
    EXPECT_EQ(put_membership(doc), 409) << "the pinned root and version stay";
    EXPECT_EQ(client_for(keys_.at("founder")).pull("keys", 0)->size(), 1u);
    // One publish came before the restart, and its event number 1 is still reported, so the count
    // is read from the file and not begun anew.
    EXPECT_EQ(client_for(keys_.at("founder")).wait(0, 0)->event, 1u);
}

TEST_F(RelayRulesTest, AnOfferIsReadOnceOrUntilItsLifetime) {
    const std::string offer = "enroll.fedcba9876543210";
    registered("founder");
    ASSERT_EQ(status_of(keys_.at("founder"), Act::publish, offer), 200);
    const auto c = client_for(keys_.at("founder"));
    // A read of the offer takes it off the relay, so the order of these three checks matters.
    EXPECT_EQ(c.pull(offer, 0)->size(), 1u);
    EXPECT_TRUE(c.pull(offer, 0)->empty()) << "pulled twice";
    EXPECT_TRUE(c.wait(0, 0)->heads.empty()) << "its head went with it";

    // With no lifetime left, an offer is gone before anyone reads it.
    tamsel::standin::ServerOptions options;
    // A lifetime of minus one second puts the expiry before the moment of publishing, so the test
    // needs no sleep.
    options.relay.enroll_lifetime = std::chrono::seconds(-1);
    start(std::move(options));
    // No new registration is needed after the restart, since the founder's key is in the same
    // database file.
    ASSERT_EQ(status_of(keys_.at("founder"), Act::publish, "enroll.1111111111111111"), 200);
    EXPECT_TRUE(client_for(keys_.at("founder")).pull("enroll.1111111111111111", 0)->empty());
}

TEST_F(RelayRulesTest, TwoDevicesShareASealedSegmentUntilOneIsRemoved) {
    registered("founder");
    registered("second");
    enroll(keys_.at("founder"));
    enroll(keys_.at("second"));
    ASSERT_EQ(put_membership(roster_.membership_view()), 200);
    const auto founder = client_for(keys_.at("founder"));
    const auto second = client_for(keys_.at("second"));

    const std::string snapshot = R"({"files":[]})";
    const auto sealed = velk_testing::ok(
        tamsel::envelope::seal_epoch("catalog", 1, 0, identity_.profile_key(), base::byte_span(snapshot)));
    ASSERT_TRUE(founder.publish(catalog_of("founder"), 1, Retention::compact, bytes_of(sealed)));
    const auto heads = velk_testing::ok(second.wait(0, 0)).heads;
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].head_seq, 1u);
    const auto pulled = velk_testing::ok(second.pull(heads[0].channel, 0));
    ASSERT_EQ(pulled.size(), 1u);
    const std::string text(pulled[0].payload.begin(), pulled[0].payload.end());
    const auto opened = velk_testing::ok(tamsel::envelope::open_epoch(text, identity_.profile_key()));
    EXPECT_EQ(std::string(opened.payload.begin(), opened.payload.end()), snapshot);

    revoke(keys_.at("second"));
    ASSERT_EQ(put_membership(roster_.membership_view()), 200);
    // The membership document is what the relay enforces; the sealed roster is published besides,
    // numbered by its version, so that the removed device can find out that it was removed.
    ASSERT_TRUE(founder.publish("roster", roster_.version, Retention::retain,
                                bytes_of(velk_testing::ok(roster_.seal(identity_.profile_key())))));
    EXPECT_EQ(second.wait(0, 0).error().code, 403);
    EXPECT_EQ(second.pull(catalog_of("founder"), 0).error().code, 403);
    const auto roster_segments = second.pull("roster", 0);
    ASSERT_TRUE(roster_segments);
    ASSERT_EQ(roster_segments->size(), 1u);
    const std::string roster_text(roster_segments->front().payload.begin(), roster_segments->front().payload.end());
    // The removed device still holds the profile key, so it can open the roster and find its own
    // id among the removed.
    EXPECT_TRUE(roster::Roster::open(roster_text, identity_.profile_key())->is_removed(keys_.at("second").device_id()));

    server_->set_fault(Route::wait, Fault::stall);
    tamsel::client::Limits quick;
    // With a margin of one second the client gives up on the stalled wait soon, and reports a
    // timeout instead of a status.
    quick.wait_margin = std::chrono::seconds(1);
    const auto stalled = client_for(keys_.at("founder"), quick).wait(1, 0);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, base::ErrorKind::timeout);
}

}  // namespace
