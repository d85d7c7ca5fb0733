// The courier state in a temp folder: its tables, each operation, the move
// of secrets out of older files, epoch keys kept across replacements, and
// the rule for publishers' sealed numbers.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "base/uuid.hpp"
#include "tamsel/state.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace tamsel::state;
using velk_testing::ok;
namespace keys = tamsel::identity::keys;
using Bytes = std::vector<std::uint8_t>;

// Items in memory, shared by every state a test opens, with faults on demand.
struct Items {
    // Taken by the store's methods, as two threads may open states at once; tests reach the map
    // directly while no other thread runs.
    std::mutex lock;
    std::map<std::string, Bytes, std::less<>> held;
    // While set, calls of that kind fail with this text as the error message and leave the map
    // alone.
    std::optional<std::string> failing_set, failing_remove;
};

// Each opened state owns a store object of its own, yet they refer to the same Items, so a secret
// outlives the state that saved it, as in a system keychain. The Items must outlive the states.
class SharedStore final : public SecretStore {
public:
    explicit SharedStore(Items& items) : items_(items) {}
    base::Result<std::optional<Bytes>> get(std::string_view name) override {
        const std::lock_guard guard(items_.lock);
        const auto found = items_.held.find(name);
        // A missing item is a success holding nothing; an error would mean that the store itself
        // failed.
        if (found == items_.held.end()) return std::optional<Bytes>{};
        return std::optional<Bytes>(found->second);
    }
    base::Result<void> set(std::string_view name, std::span<const std::uint8_t> value) override {
        const std::lock_guard guard(items_.lock);
        if (items_.failing_set) return base::fail(base::ErrorKind::io, *items_.failing_set);
        items_.held[std::string(name)] = Bytes(value.begin(), value.end());
        return {};
    }
    base::Result<void> remove(std::string_view name) override {
        const std::lock_guard guard(items_.lock);
        if (items_.failing_remove) return base::fail(base::ErrorKind::io, *items_.failing_remove);
        if (const auto found = items_.held.find(name); found != items_.held.end()) items_.held.erase(found);
        return {};
    }

private:
    Items& items_;
};

// A recognisable key: key_of(7) is key_size bytes of 7, and key_of(1, 16) one of the wrong length.
Bytes key_of(std::uint8_t fill, std::size_t size = keys::key_size) { return Bytes(size, fill); }

class CourierStateTest : public testing::Test, protected velk_testing::TempFiles {
protected:
    std::filesystem::path path() const { return temp.path() / "courier.db"; }
    base::Result<CourierState> open() {
        return CourierState::open_with_secrets(path(), std::make_unique<SharedStore>(items_));
    }
    base::sqlite::Connection raw() {
        return ok(base::sqlite::Connection::open(path(), {.busy_timeout = std::chrono::milliseconds(5000)}));
    }
    std::int64_t count(const std::string& table) {
        // A table name cannot be a bound parameter, so it is joined into the text. An empty answer
        // becomes -1, which no real count can equal.
        return ok(raw().query_row<std::int64_t>("SELECT count(*) FROM " + table)).value_or(-1);
    }
    // A file as an older build left it, with secrets in its own tables.
    void legacy_rows(const std::string& device_id, const Bytes& device_secret, const Bytes& segment) {
        // Opening once creates the tables, and the state is closed again at once. The secrets go
        // in afterwards, so it is the next open that finds them.
        ok(open());
        auto db = raw();
        ok(db.execute("INSERT INTO device_key (id, device_id, secret) VALUES (1, ?1, ?2)", device_id, device_secret));
        ok(db.execute("INSERT INTO key_epoch (profile, epoch, segment) VALUES ('p', 4, ?1)", segment));
        // An empty segment is also how a row looks once its key has moved, so q has nothing to
        // move.
        ok(db.execute("INSERT INTO key_epoch (profile, epoch, segment) VALUES ('q', 2, X'')"));
    }
    Bytes item(std::string_view name) { return items_.held.at(std::string(name)); }

    Items items_;
    const std::string device_id_ = base::uuid_v4_simple();
};

TEST_F(CourierStateTest, OpeningCreatesElevenEmptyTablesOnceAndTheFileIsPrivate) {
    ok(open());
    // Rows come in order of creation, so the comparison fixes the order of the tables as well as
    // their names.
    const auto tables =
        ok(raw().query_all<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"));
    EXPECT_EQ(tables, (std::vector<std::string>{"applied_cursors", "publish_seq", "device_key", "profile_identity",
                                                "home_server", "key_epoch", "roster_doc", "pending_membership",
                                                "published_mark", "unfinished_unlink", "accepted_seq"}));
    for (const auto& table : tables) EXPECT_EQ(count(table), 0) << table;
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto state = ok(open());
    ok(state.save_home_server("https://relay.example/"));
    // Opened again over saved data while the first state is still alive: the tables must be left
    // as they are, not made anew.
    ok(open());
    EXPECT_EQ(ok(ok(open()).home_server()), "https://relay.example/");
    EXPECT_TRUE(items_.held.empty());
}

TEST_F(CourierStateTest, CursorsSequencesMarksRostersAndQueuedDocuments) {
    auto state = ok(open());
    // Numbers are counted per profile and channel together: p with catalog.a gives 1 then 2, while
    // p with vault.a and q with catalog.a both begin at 1.
    EXPECT_EQ(ok(state.next_publish_seq("p", "catalog.a")), 1u);
    EXPECT_EQ(ok(state.next_publish_seq("p", "catalog.a")), 2u);
    EXPECT_EQ(ok(state.next_publish_seq("p", "vault.a")), 1u);
    EXPECT_EQ(ok(state.next_publish_seq("q", "catalog.a")), 1u);

    EXPECT_EQ(ok(state.applied_seq("p", "roster")), std::nullopt);
    ok(state.set_applied_seq("p", "roster", 9));
    ok(state.set_applied_seq("p", "roster", 3));
    EXPECT_EQ(ok(state.applied_seq("p", "roster")), 3u) << "a smaller cursor replaces a larger one";

    EXPECT_EQ(ok(state.published_mark("p", "catalog.a")), std::nullopt);
    ok(state.set_published_mark("p", "catalog.a", "abc:e1"));
    ok(state.set_published_mark("p", "catalog.a", "abd:e2"));
    EXPECT_EQ(ok(state.published_mark("p", "catalog.a")), "abd:e2");

    ok(state.save_pending_membership("p", "first"));
    ok(state.save_pending_membership("p", "second"));
    EXPECT_EQ(ok(state.pending_membership("p")), "second");
    // A profile has one queued document, and dropping names the text that was sent. Here second
    // has replaced first, so dropping first matches nothing and the newer document is still to be
    // sent.
    ok(state.drop_pending_membership("p", "first"));
    EXPECT_EQ(ok(state.pending_membership("p")), "second") << "queued after the one sent: kept";
    ok(state.drop_pending_membership("p", "second"));
    EXPECT_EQ(ok(state.pending_membership("p")), std::nullopt);

    EXPECT_FALSE(ok(state.unfinished_unlink("p")));
    ok(state.save_unfinished_unlink("p"));
    ok(state.save_unfinished_unlink("p"));
    EXPECT_TRUE(ok(state.unfinished_unlink("p")));
    EXPECT_FALSE(ok(state.unfinished_unlink("q")));
    EXPECT_TRUE(ok(state.take_unfinished_unlink("p")));
    EXPECT_FALSE(ok(state.take_unfinished_unlink("p"))) << "taken once";
    EXPECT_FALSE(ok(state.unfinished_unlink("p")));

    const auto identity = keys::ProfileIdentity::mint();
    auto roster = tamsel::identity::roster::Roster::make(identity);
    ok(roster.enroll(identity, device_id_, "Desk", "desktop", "key", 5));
    ok(state.save_roster("p", roster));
    EXPECT_EQ(ok(state.load_roster("p")), roster);
    EXPECT_EQ(ok(state.load_roster("q")), std::nullopt);
    // Well-formed JSON with a number where profile_id should be text, so loading fails on the type
    // and not on the parsing, and gives an error, not an empty roster.
    ok(raw().execute("UPDATE roster_doc SET json = '{\"profile_id\":1}'"));
    EXPECT_THAT(state.load_roster("p").error().message, testing::HasSubstr("invalid type"));
}

TEST(AcceptedNumbers, OnlyAGrowingSealedNumberIsNewer) {
    using Seq = std::optional<std::uint64_t>;
    // With nothing accepted yet, a number or its absence passes. After that the sealed number must
    // be present and strictly larger: after 4, 5 passes, while 4, 3 and none do not. An accepted 0
    // counts as a number, so none after 0 is refused, and the largest value does not wrap round to
    // 0.
    const struct {
        Seq accepted, sealed;
        bool newer;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, 0, true},
        {std::nullopt, 7, true},
        {4, 5, true},
        {4, 4, false},
        {4, 3, false},
        {4, std::nullopt, false},
        {0, std::nullopt, false},
        {0, 0, false},
        {UINT64_MAX - 1, UINT64_MAX, true},
        {UINT64_MAX, 0, false},
    };
    for (const auto& test : cases) {
        // A missing number is printed as 999, which no row uses as a real one.
        SCOPED_TRACE(testing::Message() << test.accepted.value_or(999) << " then " << test.sealed.value_or(999));
        EXPECT_EQ(newer_than_accepted(test.accepted, test.sealed), test.newer);
    }
}

TEST_F(CourierStateTest, AnAcceptedNumberIsKeptWithItsCursorAndAnOlderFileStartsFromItsCatalogueCursors) {
    auto state = ok(open());
    EXPECT_EQ(ok(state.accepted_seq("p", "catalog.a")), std::nullopt);
    ok(state.set_accepted("p", "catalog.a", 12, 9));
    EXPECT_EQ(ok(state.applied_seq("p", "catalog.a")), 12u);
    EXPECT_EQ(ok(state.accepted_seq("p", "catalog.a")), 9u);
    ok(state.set_accepted("p", "catalog.a", 13, std::nullopt));
    EXPECT_EQ(ok(state.applied_seq("p", "catalog.a")), 13u);
    EXPECT_EQ(ok(state.accepted_seq("p", "catalog.a")), 9u) << "a batch without a number leaves the last";
    // SQLite integers are signed 64-bit, so the largest unsigned value shows that the upper half
    // of the range comes back unchanged.
    ok(state.set_accepted("p", "vault.a", 2, UINT64_MAX));
    EXPECT_EQ(ok(state.accepted_seq("p", "vault.a")), UINT64_MAX);
    EXPECT_EQ(ok(state.accepted_seq("q", "vault.a")), std::nullopt);

    // A file from before the numbers were kept: catalogue cursors seed them
    // (honest relays number a catalogue as its publisher does), vaults not.
    ok(raw().execute_batch("DROP TABLE accepted_seq;"));
    // The cursors are written after the table is gone and before the next open, which makes it
    // again and fills it from them. catalog.a thus gets 13, the cursor, in place of the 9 kept
    // before.
    ok(state.set_applied_seq("p", "catalog.a", 13));
    ok(state.set_applied_seq("p", "vault.a", 2));
    ok(state.set_applied_seq("p", "roster", 4));
    auto reopened = ok(open());
    EXPECT_EQ(ok(reopened.accepted_seq("p", "catalog.a")), 13u);
    EXPECT_EQ(ok(reopened.accepted_seq("p", "vault.a")), std::nullopt);
    EXPECT_EQ(ok(reopened.accepted_seq("p", "roster")), std::nullopt);
    // This cursor arrives when the table already exists, so the next open must not copy it.
    ok(reopened.set_applied_seq("p", "catalog.c", 5));
    EXPECT_EQ(ok(ok(open()).accepted_seq("p", "catalog.c")), std::nullopt) << "seeded once, when the table was made";
}

TEST_F(CourierStateTest, TwoConnectionsNeverShareAPublishNumber) {
    ok(open());
    constexpr int per_thread = 200;
    std::vector<std::uint64_t> first, second;
    // Each thread opens its own state, and so its own connection; the number must be taken in the
    // database, not from a count in memory.
    const auto take = [&](std::vector<std::uint64_t>& out) {
        auto state = ok(open());
        for (int i = 0; i < per_thread; ++i) out.push_back(ok(state.next_publish_seq("p", "catalog.a")));
    };
    {
        // Both threads are joined at the end of this block, so the vectors are complete when they
        // are read below.
        std::jthread a(take, std::ref(first));
        std::jthread b(take, std::ref(second));
    }
    std::set<std::uint64_t> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    // Two times 200 numbers: 400 distinct values from 1 to 400 leave no room for a repeat or a
    // gap.
    EXPECT_EQ(all.size(), 2u * per_thread);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 2u * per_thread);
}

TEST_F(CourierStateTest, ADatabaseLockedPastFiveSecondsIsABusyError) {
    auto state = ok(open());
    auto holder = raw();
    auto held = ok(holder.begin_exclusive());
    // The lock is held by this same thread, so it cannot be released while the call waits; the
    // call can end only in an error.
    const auto seq = state.next_publish_seq("p", "catalog.a");
    ASSERT_FALSE(seq);
    EXPECT_TRUE(base::sqlite::is_busy_or_locked(seq.error())) << seq.error().message;
    ok(held.rollback());
    EXPECT_EQ(ok(state.next_publish_seq("p", "catalog.a")), 1u) << "nothing was taken by the failed call";
}

TEST_F(CourierStateTest, TheDeviceKeyIsMadeOnceAndTheStoredIdWins) {
    auto state = ok(open());
    const auto made = ok(state.device_key(device_id_));
    EXPECT_EQ(made.device_id(), device_id_);
    EXPECT_EQ(ok(state.device_key(device_id_)).pubkey_b64(), made.pubkey_b64());
    const auto asked_otherwise = ok(state.device_key(base::uuid_v4_simple()));
    EXPECT_EQ(asked_otherwise.device_id(), device_id_);
    EXPECT_EQ(item(device_key_item), make_blob(device_id_, made.secret()));

    // A key that could not be stored is not handed out.
    items_.held.clear();
    // With the item cleared a new key has to be made, and storing it fails. The caller gets the
    // store's error, since a key lost at the next start must not be used now.
    items_.failing_set = "the keychain is locked";
    const auto unstored = state.device_key(device_id_);
    ASSERT_FALSE(unstored);
    EXPECT_EQ(unstored.error().message, "the keychain is locked");
}

TEST_F(CourierStateTest, StoredBlobsThatAreNotIdZeroSecretAreRefused) {
    struct Case {
        std::string name;
        Bytes blob;
        std::string says;
    };
    Bytes bad_utf8 = {0xff, 0xfe, 0};
    // The id is the two bytes before the zero; 35 bytes in all leave 2 + 1 + 32, so the secret has
    // the right length and the id alone is wrong.
    bad_utf8.resize(35, 1);
    for (const auto& [name, blob, says] : std::vector<Case>{
             {"no zero byte", Bytes(40, 'a'), "malformed keychain entry"},
             {"nothing after the zero", {'i', 'd', 0}, "device key secret must be 32 bytes"},
             {"a short secret", make_blob("id", key_of(1, 31)), "device key secret must be 32 bytes"},
             {"an id that is not UTF-8", bad_utf8, "keychain entry id is not valid UTF-8"},
         }) {
        items_.held[std::string(device_key_item)] = blob;
        auto state = ok(open());
        const auto key = state.device_key(device_id_);
        ASSERT_FALSE(key) << name;
        EXPECT_EQ(key.error().message, says) << name;
        EXPECT_EQ(item(device_key_item), blob) << name << ": a bad item is left as it is";
    }
    // An id p with a secret of two bytes: refused on loading, and not taken for a missing
    // identity.
    items_.held[std::string(profile_identity_item)] = {'p', 0, 1, 2};
    EXPECT_FALSE(ok(open()).load_profile_identity());
}

TEST_F(CourierStateTest, LegacySecretsMoveIntoTheStoreOnce) {
    const auto identity = keys::ProfileIdentity::mint();
    legacy_rows(device_id_, key_of(7), key_of(9));
    ok(raw().execute("INSERT INTO profile_identity (profile_id, secret) VALUES (?1, ?2)", identity.profile_id(),
                     identity.to_secret_bytes().bytes));

    auto state = ok(open());
    EXPECT_EQ(item(device_key_item), make_blob(device_id_, key_of(7)));
    EXPECT_EQ(item(key_epoch_item), make_blob("p", key_of(9)));
    EXPECT_EQ(count("device_key"), 0);
    EXPECT_EQ(count("profile_identity"), 0);
    // The epoch rows stay, as they hold the epoch number; just the segment is blanked, and q,
    // empty from the start, is unchanged.
    EXPECT_EQ(ok(raw().query_all<std::string, std::int64_t, Bytes>(
                  "SELECT profile, epoch, segment FROM key_epoch ORDER BY profile")),
              (std::vector<std::tuple<std::string, std::int64_t, Bytes>>{{"p", 4, {}}, {"q", 2, {}}}));
    // Put together from two places: the number 4 from the row and the key from the store.
    const auto epoch = ok(state.load_key_epoch("p"));
    ASSERT_TRUE(epoch);
    EXPECT_EQ(epoch->epoch, 4u);
    EXPECT_EQ(Bytes(epoch->segment_key.bytes.begin(), epoch->segment_key.bytes.end()), key_of(9));
    EXPECT_EQ(ok(state.load_profile_identity())->root_public_key(), identity.root_public_key());
    EXPECT_EQ(ok(state.device_key("ignored")).secret()[0], 7);
}

TEST_F(CourierStateTest, AnItemAlreadyInTheStoreWinsOverTheFilesCopy) {
    const Bytes kept = make_blob("kept-id", key_of(3));
    items_.held[std::string(device_key_item)] = kept;
    legacy_rows(device_id_, key_of(7), key_of(9));
    ok(open());
    EXPECT_EQ(item(device_key_item), kept);
    // The file's copy is deleted though it was not used, so the secret does not linger in the
    // table.
    EXPECT_EQ(count("device_key"), 0);
}

TEST_F(CourierStateTest, AFailedMoveIsRepeatedAtTheNextOpen) {
    legacy_rows(device_id_, key_of(7), key_of(9));
    // Set after the rows are in, because writing them opens the state once and that open must
    // succeed.
    items_.failing_set = "Platform secure storage failure: locked";
    const auto failed = open();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Platform secure storage failure: locked");
    EXPECT_EQ(count("device_key"), 1) << "a row goes only once its secret is stored";
    // The epoch key too is still in the file, so the failed move leaves no secret missing from
    // both places.
    EXPECT_EQ(ok(raw().query_row<Bytes>("SELECT segment FROM key_epoch WHERE profile = 'p'")), key_of(9));

    items_.failing_set.reset();
    ok(open());
    EXPECT_EQ(count("device_key"), 0);
    EXPECT_EQ(item(device_key_item), make_blob(device_id_, key_of(7)));
    EXPECT_EQ(item(key_epoch_item), make_blob("p", key_of(9)));
}

TEST_F(CourierStateTest, EpochKeysAreKeptAcrossReplacementsUntilTheIdentityIsCleared) {
    auto state = ok(open());
    ok(state.device_key(device_id_));
    ok(state.save_profile_identity(keys::ProfileIdentity::mint()));
    for (std::uint8_t epoch = 1; epoch <= 3; ++epoch)
        ok(state.save_key_epoch("p", epoch, keys::Key(key_of(epoch).data(), 32)));
    ok(state.save_key_epoch("q", 1, keys::Key(key_of(0x51).data(), 32)));
    ok(state.save_key_epoch("p", 3, keys::Key(key_of(0x33).data(), 32)));

    const auto key = [&](std::string_view profile, std::uint64_t epoch) -> std::optional<Bytes> {
        auto found = ok(state.epoch_key(profile, epoch));
        if (!found) return std::nullopt;
        return Bytes(found->bytes.begin(), found->bytes.end());
    };
    EXPECT_EQ(key("p", 1), key_of(1));
    EXPECT_EQ(key("p", 2), key_of(2));
    EXPECT_EQ(key("p", 3), key_of(0x33));
    EXPECT_EQ(key("p", 4), std::nullopt);
    EXPECT_EQ(ok(state.load_key_epoch("p"))->epoch, 3u);
    EXPECT_EQ(ok(raw().query_row<Bytes>("SELECT segment FROM key_epoch WHERE profile = 'p'")), Bytes{});

    // Cleared: the identity and every epoch go, the device key and the rest stay.
    ok(state.set_applied_seq("p", "roster", 2));
    items_.failing_remove = "refused";
    EXPECT_FALSE(state.clear_identity());
    // Four epochs were saved, yet there are two rows, one each for p and q, as a row carries the
    // latest epoch. The store goes first: if it refuses, the rows remain and the clearing can be
    // repeated.
    EXPECT_EQ(count("key_epoch"), 2) << "a store refusal touches no row";
    items_.failing_remove.reset();
    ok(state.clear_identity());
    EXPECT_EQ(count("key_epoch"), 0);
    EXPECT_EQ(key("p", 1), std::nullopt);
    EXPECT_EQ(ok(state.load_profile_identity()), std::nullopt);
    EXPECT_FALSE(items_.held.contains(key_epoch_item));
    EXPECT_FALSE(items_.held.contains(key_epochs_item));
    EXPECT_TRUE(items_.held.contains(device_key_item));
    EXPECT_EQ(ok(state.applied_seq("p", "roster")), 2u);
}

TEST_F(CourierStateTest, ASegmentKeyOfAnotherSizeOrProfileIsRefused) {
    auto state = ok(open());
    ok(state.save_key_epoch("p", 1, keys::Key(key_of(1).data(), 32)));
    items_.held[std::string(key_epoch_item)] = make_blob("p", key_of(1, 16));
    EXPECT_EQ(state.load_key_epoch("p").error().message, "segment must be 32 bytes");
    // The right size under another profile's name does not count as p's key and gives the same
    // message.
    items_.held[std::string(key_epoch_item)] = make_blob("other", key_of(1));
    EXPECT_EQ(state.load_key_epoch("p").error().message, "segment must be 32 bytes");
    // Without a row for the profile the answer is empty, whatever the item in the store holds.
    EXPECT_EQ(ok(state.load_key_epoch("none")), std::nullopt);
}

}  // namespace
