/*
 * Checks the merge of change batches between devices of one account. A batch is built with
 * changes_since, passed through encode and decode, and applied with VaultManager::apply, which
 * returns a MergeReport of counters. Tests edit a batch or a row between those steps to force a
 * certain winner, then compare the counters with what the device can list, match and open. The
 * fixture's exchange builds both batches before applying either; the one-way tests call apply
 * directly. A repeated merge must count nothing as applied and leave the sync log's high water
 * mark where it was.
 */
#include "drusk/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "drusk/manager.hpp"
#include "vault_testing.hpp"

namespace drusk::sync {
namespace {

using base::byte_span;
using batch::ChangeBatch;
using drusk::testing::error_of;
using drusk::testing::ok;
using manager::VaultManager;
using vault::VaultErrorKind;

const crypto::KdfParams small{.m_kib = 8, .t_cost = 1, .p_lanes = 1};
constexpr std::string_view master_password = "correct horse battery staple";

// The password is built from url before url is moved away. Since it contains the address, two
// versions with different addresses also differ in password.
entries::Login login_at(std::string name, std::string url) {
    entries::Login login;
    login.name = std::move(name);
    login.username = "ada";
    login.password = "pw-" + url;
    login.urls = {std::move(url)};
    return login;
}

// The whole state of a device, through the wire bytes.
ChangeBatch everything(VaultManager& from) { return ok(ChangeBatch::decode(ok(from.changes_since(0)).encode())); }

// Finds the first record of one kind for a test to edit in place. The reference points into
// batch.records, so it holds only until that vector is resized. Throwing on no match stops a test
// that would otherwise edit nothing.
template <class Kind>
Kind& first(ChangeBatch& batch) {
    for (batch::ChangeRecord& change : batch.records) {
        if (auto* record = std::get_if<Kind>(&change)) return *record;
    }
    throw std::runtime_error("no such record in the batch");
}

std::vector<std::string> names_of(VaultManager& device) {
    std::vector<std::string> names;
    for (const auto& summary : ok(device.list_logins())) names.push_back(summary.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> matching(VaultManager& device, std::string_view url) {
    std::vector<std::string> ids;
    for (const auto& match : ok(device.match_origin(url))) ids.push_back(match.entry.id);
    return ids;
}

// Reads the stored row itself, so ciphertext can be compared without opening it. The first value()
// throws on a database error, the second when there is no such row.
db::EntryRow entry_row(VaultManager& device, std::string_view id) {
    return db::entry::get(device.engine().db(), id).value().value();
}

std::vector<db::HistoryRow> history_rows(VaultManager& device, std::string_view id) {
    return db::history::list_for_entry(device.engine().db(), id).value();
}

// Taken before and after an apply: the same number means the merge logged no change.
std::int64_t high_water(VaultManager& device) { return db::sync_log::high_water(device.engine().db()).value(); }

// Two devices of one account: the second set up from the first's Recovery Key.
class TwoDevices : public ::testing::Test {
protected:
    void SetUp() override {
        ok(a_.init(byte_span(master_password)));
        // b_ can only enroll once a_ has an account, because the key comes from a_.
        ok(b_.enroll(byte_span(master_password), ok(a_.export_recovery_key())));
    }

    VaultManager device(std::string_view file, std::string name) {
        return ok(VaultManager::open_as(dir_.path() / file, std::move(name), manager::Options{.kdf = small}));
    }

    // Both batches are built before either side applies, as when two
    // devices publish at the same time.
    std::pair<MergeReport, MergeReport> exchange() {
        const ChangeBatch from_a = everything(a_);
        const ChangeBatch from_b = everything(b_);
        // A braced list is evaluated left to right, so A applies first. The first report tells
        // what A took from B, the second what B took from A.
        return {ok(a_.apply(from_b)), ok(b_.apply(from_a))};
    }

    // Writes the time straight into the row, so revision and history stay as they were. Call it
    // before the batch is built, or the batch carries the old time.
    void set_updated_at(VaultManager& device, std::string_view id, std::int64_t updated_at) {
        velk_testing::ok(device.engine().db().connection().execute(
            "UPDATE vault_entry SET updated_at = ?1 WHERE id = ?2", updated_at, id));
    }

    // device() uses dir_, so dir_ has to be declared before a_ and b_.
    base::PrivateTempDir dir_ = velk_testing::ok(base::PrivateTempDir::create());
    VaultManager a_ = device("a.db", "device-a");
    VaultManager b_ = device("b.db", "device-b");
};

TEST_F(TwoDevices, ExchangeCarriesLoginsBothWaysAndSettlesAfterOnePass) {
    entries::Login several = login_at("alpha", "https://www.alpha.example/x");
    // Three of the four addresses share the domain alpha.example and one is no URL at all; the
    // login must still turn up exactly once in the match below.
    several.urls.insert(several.urls.end(), {"http://alpha.example:8080", "https://alpha.example", "not a url"});
    const std::string from_a = ok(a_.add_login(several));
    const std::string from_b = ok(b_.add_login(login_at("beta", "https://beta.example")));

    const auto [at_a, at_b] = exchange();
    EXPECT_EQ(at_a.entries_applied, 1U);
    EXPECT_EQ(at_b.entries_applied, 1U);
    EXPECT_EQ(at_a.vaults_applied + at_b.vaults_applied, 1U);  // one default-vault row wins on both
    for (VaultManager* device : {&a_, &b_}) {
        EXPECT_EQ(names_of(*device), (std::vector<std::string>{"alpha", "beta"}));
        EXPECT_EQ(matching(*device, "https://alpha.example/login"), std::vector<std::string>{from_a});
        EXPECT_EQ(matching(*device, "https://beta.example"), std::vector<std::string>{from_b});
        EXPECT_EQ(ok(device->get_login(from_b)).password, "pw-https://beta.example");
    }

    const std::int64_t settled_a = high_water(a_);
    const std::int64_t settled_b = high_water(b_);
    const auto [again_a, again_b] = exchange();
    for (const MergeReport& report : {again_a, again_b}) {
        EXPECT_EQ(report.vaults_applied + report.entries_applied + report.history_applied +
                      report.match_sets_applied + report.conflicts_preserved,
                  0U);
        EXPECT_EQ(report.entries_unchanged, 2U);
    }
    EXPECT_EQ(high_water(a_), settled_a);
    EXPECT_EQ(high_water(b_), settled_b);
}

// Both devices edit the same login at the same revision; the later edit wins
// everywhere, and the match rows follow the winning login's own address,
// not the sender's index of a version that lost.
TEST_F(TwoDevices, ConcurrentEditsConvergeWithMatchRowsOfTheWinner) {
    const std::string id = ok(a_.add_login(login_at("shared", "https://old.example")));
    exchange();
    ok(a_.update_login(id, login_at("shared", "https://x.example")));
    ok(b_.update_login(id, login_at("shared", "https://y.example")));
    // Each edit took revision 0 to 1, so the time decides: B's 1001 beats A's 1000.
    set_updated_at(a_, id, 1'000);
    set_updated_at(b_, id, 1'001);

    const auto [at_a, at_b] = exchange();
    EXPECT_EQ(at_a.entries_applied, 1U);
    EXPECT_EQ(at_a.conflicts_preserved, 1U);
    // A rebuilds its match rows because its entry was replaced. B kept its entry, so the set that
    // came with A's version is not used there.
    EXPECT_EQ(at_a.match_sets_applied, 1U);
    EXPECT_EQ(at_b.entries_kept_local, 1U);
    EXPECT_EQ(at_b.match_sets_applied, 0U);

    for (VaultManager* device : {&a_, &b_}) {
        EXPECT_EQ(ok(device->get_login(id)).urls, std::vector<std::string>{"https://y.example"});
        EXPECT_EQ(matching(*device, "https://y.example"), std::vector<std::string>{id});
        EXPECT_TRUE(matching(*device, "https://x.example").empty());
        EXPECT_TRUE(matching(*device, "https://old.example").empty());
    }
    // The losing edit is not lost: device A keeps it as a conflict version.
    const auto versions = ok(a_.entry_history(id));
    const auto conflict = std::find_if(versions.begin(), versions.end(),
                                       [](const auto& v) { return v.reason == "sync_conflict"; });
    ASSERT_NE(conflict, versions.end());
    // The conflict version is stamped with the winner's updated_at, not with the clock of the
    // device that merged.
    EXPECT_EQ(conflict->replaced_at, 1'001);
    EXPECT_EQ(ok(a_.history_version(id, conflict->id)).urls, std::vector<std::string>{"https://x.example"});

    const auto [again_a, again_b] = exchange();
    EXPECT_EQ(again_a.match_sets_applied + again_b.match_sets_applied, 0U);
    EXPECT_EQ(again_a.entries_applied + again_b.entries_applied, 0U);
}

TEST_F(TwoDevices, EqualRevisionAndTimeLetTheGreaterCiphertextWinEverywhere) {
    const std::string id = ok(a_.add_login(login_at("shared", "https://old.example")));
    exchange();
    ok(a_.update_login(id, login_at("shared", "https://x.example")));
    ok(b_.update_login(id, login_at("shared", "https://y.example")));
    set_updated_at(a_, id, 1'000);
    set_updated_at(b_, id, 1'000);
    // Has to be worked out before the exchange, since afterwards both rows are the same. Which
    // ciphertext is greater is not known in advance, so the test looks instead of assuming a side.
    const bool a_wins = entry_row(a_, id).ciphertext > entry_row(b_, id).ciphertext;

    exchange();
    EXPECT_EQ(entry_row(a_, id).ciphertext, entry_row(b_, id).ciphertext);
    VaultManager& loser = a_wins ? b_ : a_;
    VaultManager& winner = a_wins ? a_ : b_;
    const auto conflicts = [](VaultManager& device, std::string_view entry) {
        std::size_t count = 0;
        for (const auto& row : history_rows(device, entry)) count += row.reason == "sync_conflict";
        return count;
    };
    EXPECT_EQ(conflicts(loser, id), 1U);
    EXPECT_EQ(conflicts(winner, id), 0U);
}

TEST_F(TwoDevices, RemoteEditsAndDeletesKeepTheReplacedVersionOnce) {
    const std::string id = ok(a_.add_login(login_at("shared", "https://old.example")));
    exchange();

    ok(b_.update_login(id, login_at("shared", "https://new.example")));
    const MergeReport edit = ok(a_.apply(everything(b_)));
    EXPECT_EQ(edit.conflicts_preserved, 1U);  // A's live version ...
    EXPECT_EQ(edit.duplicates_skipped, 1U);   // ... is the one B's "edit" row holds
    EXPECT_EQ(edit.history_applied, 0U);
    // A's saved live version and B's history row hold the same content, so A stores one row, not
    // two.
    EXPECT_EQ(history_rows(a_, id).size(), 1U);
    EXPECT_EQ(matching(a_, "https://new.example"), std::vector<std::string>{id});

    ok(b_.delete_login(id));
    const MergeReport deleted = ok(a_.apply(everything(b_)));
    EXPECT_EQ(deleted.entries_applied, 1U);
    EXPECT_EQ(deleted.conflicts_preserved, 1U);
    EXPECT_EQ(deleted.match_sets_applied, 1U);
    EXPECT_TRUE(names_of(a_).empty());
    EXPECT_TRUE(matching(a_, "https://new.example").empty());
    EXPECT_EQ(history_rows(a_, id).size(), 2U);

    // A tombstone that loses to a later live revision keeps nothing.
    ChangeBatch revived = everything(a_);
    // Turns A's tombstone back into a live login: no deletion time, the next revision, and the
    // sealed content of the last history row, which is the new.example version.
    auto& entry = first<batch::record::Entry>(revived);
    entry.deleted_at.reset();
    entry.revision += 1;
    entry.sealed = batch::SealedBytes::of(crypto::Sealed{history_rows(a_, id).back().ciphertext,
                                                          history_rows(a_, id).back().nonce});
    const MergeReport back = ok(b_.apply(revived));
    EXPECT_EQ(back.entries_applied, 1U);
    EXPECT_EQ(back.conflicts_preserved, 0U);
    EXPECT_EQ(names_of(b_), std::vector<std::string>{"shared"});
    EXPECT_EQ(matching(b_, "https://new.example"), std::vector<std::string>{id});
}

TEST_F(TwoDevices, ApplyingTheSameBatchTwiceWritesNothingTheSecondTime) {
    const std::string shared = ok(a_.add_login(login_at("shared", "https://shared.example")));
    exchange();
    ok(b_.update_login(shared, login_at("shared", "https://edited.example")));
    ok(b_.add_login(login_at("fresh", "https://fresh.example")));
    ok(a_.add_login(login_at("local", "https://local.example")));
    const ChangeBatch from_b = everything(b_);

    const MergeReport once = ok(a_.apply(from_b));
    // The edited shared login and fresh; local exists on A alone and is not in the batch.
    EXPECT_EQ(once.entries_applied, 2U);
    const std::int64_t after_once = high_water(a_);
    const MergeReport twice = ok(a_.apply(from_b));
    EXPECT_EQ(twice.vaults_applied + twice.entries_applied + twice.history_applied + twice.match_sets_applied +
                  twice.conflicts_preserved,
              0U);
    // What was applied the first time is unchanged the second time: 2 + 0 here. In the same way,
    // history rows stored on the first pass come back as duplicates.
    EXPECT_EQ(twice.entries_unchanged, once.entries_applied + once.entries_unchanged);
    EXPECT_EQ(twice.entries_kept_local, once.entries_kept_local);
    EXPECT_EQ(twice.duplicates_skipped, once.history_applied + once.duplicates_skipped);
    EXPECT_EQ(twice.records_skipped, once.records_skipped);
    EXPECT_EQ(high_water(a_), after_once);
}

TEST_F(TwoDevices, MergeRuleComparesRevisionThenTimeThenBytes) {
    const std::string id = ok(a_.add_login(login_at("one", "https://one.example")));
    // Gives both devices the same starting version, revision 4 at time 100, with room for lower
    // and higher values on either side.
    velk_testing::ok(a_.engine().db().connection().execute(
        "UPDATE vault_entry SET revision = 4, updated_at = 100 WHERE id = ?1", id));
    exchange();
    struct Case {
        std::string what;
        std::int64_t revision;
        std::int64_t updated_at;
        int ciphertext_change;  // bytes added to (or, negative, cut from) the end
        // Names the one report field that has to be 1 for this case; the loop reads it through the
        // pointer to member.
        std::uint64_t MergeReport::*counter;
    };
    // In order: B's entry changes only in the last two cases.
    const Case cases[] = {
        {"same version", 4, 100, 0, &MergeReport::entries_unchanged},
        {"older time at the same revision", 4, 99, 0, &MergeReport::entries_kept_local},
        {"lower revision with a later time", 3, 5'000, 0, &MergeReport::entries_kept_local},
        {"ciphertext a prefix of the local one", 4, 100, -1, &MergeReport::entries_kept_local},
        {"ciphertext the local one and more", 4, 100, 1, &MergeReport::entries_applied},
        {"higher revision with an older time", 5, 1, 0, &MergeReport::entries_applied},
    };
    for (const Case& c : cases) {
        // The loop does not change A, so each batch starts from revision 4 at time 100. B also
        // holds that until the fifth case; the sixth then meets the longer ciphertext and still
        // wins, because revision 5 is compared before time 1.
        ChangeBatch batch = everything(a_);
        auto& entry = first<batch::record::Entry>(batch);
        entry.revision = c.revision;
        entry.updated_at = c.updated_at;
        crypto::Bytes& ciphertext = entry.sealed.ciphertext;
        if (c.ciphertext_change < 0) ciphertext.pop_back();
        // Bytes compare like strings, so a prefix is less than the longer value. The extended
        // ciphertext wins on its bytes; whether it still opens plays no part in the choice.
        if (c.ciphertext_change > 0) ciphertext.push_back(0x00);
        EXPECT_EQ(ok(b_.apply(batch)).*c.counter, 1U) << c.what;
        EXPECT_EQ(entry_row(b_, id).revision, c.counter == &MergeReport::entries_applied ? c.revision : 4)
            << c.what;
    }
}

TEST_F(TwoDevices, RefusedBatchesLeaveTheFileAsItWas) {
    ok(b_.add_login(login_at("one", "https://one.example")));
    // Same password but its own init, so a different account.
    VaultManager stranger = device("c.db", "device-c");
    ok(stranger.init(byte_span(master_password)));

    struct Case {
        std::string what;
        std::function<ChangeBatch()> make;
        VaultErrorKind expected;
    };
    const std::vector<Case> cases = {
        {"format version 2",
         [&] {
             ChangeBatch batch = everything(b_);
             batch.format_version = 2;
             return batch;
         },
         VaultErrorKind::bad_change_batch},
        {"12-byte entry nonce after a winning vault row",
         [&] {
             // If the merge stored records as it read them, the vault row at revision 99 would
             // already be written when the short nonce is reached. The unchanged row checked below
             // rules that out.
             ChangeBatch batch = everything(b_);
             first<batch::record::Vault>(batch).revision = 99;
             first<batch::record::Entry>(batch).sealed.nonce.resize(12);
             return batch;
         },
         VaultErrorKind::bad_change_batch},
        {"another account's vault, even at a winning revision",
         [&] {
             ChangeBatch batch = everything(stranger);
             first<batch::record::Vault>(batch).revision = 99;
             return batch;
         },
         VaultErrorKind::foreign_batch},
    };
    const auto vault_before = db::vault::load(a_.engine().db(), "default").value();
    const std::int64_t before = high_water(a_);
    for (const Case& c : cases) {
        const auto applied = a_.apply(c.make());
        EXPECT_EQ(error_of(applied), c.expected) << c.what;
        EXPECT_EQ(high_water(a_), before) << c.what;
        EXPECT_EQ(db::vault::load(a_.engine().db(), "default").value(), vault_before) << c.what;
    }
}

TEST_F(TwoDevices, RecordsWithoutTheirVaultOrEntryAreSkipped) {
    const std::string id = ok(b_.add_login(login_at("one", "https://one.example")));
    ok(b_.update_login(id, login_at("one", "https://two.example")));
    ChangeBatch batch = everything(b_);
    first<batch::record::Vault>(batch).revision = -1;  // B's vault row loses; A keeps its own
    // A has no vault called elsewhere, so the entry is skipped. Its history row and match set then
    // have no entry to belong to, which makes 1 + 1 + 1 = 3.
    first<batch::record::Entry>(batch).vault_id = "elsewhere";

    const MergeReport report = ok(a_.apply(batch));
    EXPECT_EQ(report.records_skipped, 3U);  // the entry, its history row, its match set
    EXPECT_EQ(report.entries_applied + report.history_applied + report.match_sets_applied, 0U);
    EXPECT_FALSE(db::entry::get(a_.engine().db(), id).value().has_value());
}

TEST_F(TwoDevices, OlderMatchSetsAndKnownHistoryIdsChangeNothing) {
    const std::string id = ok(a_.add_login(login_at("one", "https://one.example")));
    ChangeBatch stale = everything(a_);
    ok(a_.update_login(id, login_at("one", "https://two.example")));
    ok(a_.update_login(id, login_at("one", "https://three.example")));
    exchange();

    // A match set of revision 0 for an entry now at revision 2.
    std::erase_if(stale.records, [](const auto& change) { return change.index() != 3; });
    // The filter above keeps the alternative at index 3 of the record variant, the match set;
    // reordering the variant would break it. B's entry is at revision 2 after the exchange, so a
    // set made for revision 0 is counted as skipped.
    EXPECT_EQ(ok(b_.apply(stale)).records_skipped, 1U);

    // A history id already held here, with other sealed content.
    ChangeBatch changed = everything(a_);
    auto& history = first<batch::record::History>(changed);
    // The extra byte makes the content differ while the id stays the same. The id decides: the
    // stored row is kept as it is.
    history.sealed.ciphertext.push_back(0x00);
    const auto before = history_rows(b_, id);
    const MergeReport report = ok(b_.apply(changed));
    EXPECT_EQ(report.history_applied, 0U);
    EXPECT_EQ(history_rows(b_, id), before);
    EXPECT_EQ(matching(b_, "https://three.example"), std::vector<std::string>{id});
}

TEST_F(TwoDevices, AnUnreadableWinnerHidesNoOtherLogin) {
    const std::string bad = ok(a_.add_login(login_at("bad", "https://bad.example")));
    const std::string good = ok(a_.add_login(login_at("good", "https://good.example")));
    exchange();

    ChangeBatch batch = everything(a_);
    for (batch::ChangeRecord& change : batch.records) {
        auto* entry = std::get_if<batch::record::Entry>(&change);
        if (entry == nullptr || entry->id != bad) continue;
        // Revision 10 beats B's 0, so this entry wins although its bytes cannot be opened.
        // Refusing it instead would leave the two devices with different entries.
        entry->revision = 10;
        entry->sealed.ciphertext.assign(64, 0xAB);
    }
    const MergeReport report = ok(b_.apply(batch));
    EXPECT_EQ(report.entries_applied, 1U);
    // This counts in addition to entries_applied: the row is stored, but there is no readable
    // address to build match rows from.
    EXPECT_EQ(report.entries_unreadable, 1U);
    EXPECT_EQ(report.conflicts_preserved, 1U);  // the readable version stays in history

    // Listing passes over the entry that cannot be opened, while asking for it by id reports
    // corrupt_entry.
    EXPECT_EQ(names_of(b_), std::vector<std::string>{"good"});
    EXPECT_EQ(matching(b_, "https://good.example"), std::vector<std::string>{good});
    EXPECT_TRUE(matching(b_, "https://bad.example").empty());
    EXPECT_EQ(ok(b_.get_login(good)).password, "pw-https://good.example");
    EXPECT_EQ(error_of(b_.get_login(bad)), VaultErrorKind::corrupt_entry);
}

TEST_F(TwoDevices, ApplyNeedsAnOpenSessionAndAcceptsAnEmptyBatch) {
    EXPECT_EQ(ok(a_.apply(ChangeBatch{})), MergeReport{});
    a_.lock();
    // b_ stays unlocked, so building the batch works and the error comes from a_.
    EXPECT_EQ(error_of(a_.apply(everything(b_))), VaultErrorKind::locked);
}

TEST(SealedOf, TakesExactly24ByteNonces) {
    // 23 and 25 sit on either side of the accepted 24. Parentheses in Bytes(length, 1) give length
    // bytes of value 1; braces would give two elements.
    for (const std::size_t length : {0U, 12U, 23U, 25U}) {
        EXPECT_EQ(error_of(sealed_of(batch::SealedBytes{crypto::Bytes(length, 1), {2}})),
                  VaultErrorKind::bad_change_batch)
            << length;
    }
    const crypto::Sealed sealed = ok(sealed_of(batch::SealedBytes{crypto::Bytes(24, 1), {2, 3}}));
    EXPECT_EQ(sealed.ciphertext, (crypto::Bytes{2, 3}));
    EXPECT_EQ(sealed.nonce[23], 1);
}

}  // namespace
}  // namespace drusk::sync
