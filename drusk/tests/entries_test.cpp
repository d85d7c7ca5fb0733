/*
 * Runs logins through their whole life in an unlocked in-memory vault: adding, reading, editing,
 * matching against page addresses, deleting and copying to a second vault. The fixture sets up a
 * vault, a session and an opened default vault, and the entry functions take the vault together
 * with that opened vault. Where the public functions do not show enough, tests look at the
 * database row beneath, for example to read the revision. One test also writes to the row directly
 * to produce a record that cannot be opened.
 */
#include "drusk/entries.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.hpp"
#include "drusk/cbor.hpp"
#include "velk_testing/support.hpp"
#include "vault_testing.hpp"

namespace drusk::entries {
namespace {

using drusk::testing::error_of;
using drusk::testing::ok;

using vault::VaultErrorKind;

// The password is derived from the name, so two logins with different names also differ in their
// secret. Tests can then tell versions apart by name alone.
Login login_for(std::string name, std::vector<std::string> urls) {
    Login login;
    login.name = std::move(name);
    login.username = "ana";
    login.password = "pw of " + login.name;
    login.urls = std::move(urls);
    return login;
}

// An unlocked in-memory vault with its default vault open.
class EntriesTest : public ::testing::Test {
protected:
    // Declaration order matters: the session comes from the vault and the opened vault from the
    // session. The strength callback returns 4 for any password, so the tests do not depend on how
    // a password is rated.
    vault::Vault vault_ = ok(vault::Vault::open_in_memory_as(
        "device-a", vault::Collaborators{.strength = [](std::string_view) { return 4; }, .recovery = {}}));
    vault::Session session_ = ok(vault_.init_with_kdf(base::byte_span("long enough"), {8, 1, 1}));
    OpenVault open_ = ok(vault_.open_default_vault(session_));
};

TEST_F(EntriesTest, AddsListsAndTombstones) {
    Login first = login_for("First", {"https://a.example"});
    first.totp = "JBSWY3DPEHPK3PXP";
    const std::string a = ok(add_entry(vault_, open_, first));
    const std::string b = ok(add_entry(vault_, open_, login_for("Second", {})));
    EXPECT_EQ(a.size(), 36U);
    EXPECT_EQ(ok(get_entry(vault_, open_, a)), first);
    const auto listed = ok(list_entries(vault_, open_));
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0], (EntrySummary{a, "First", "ana", {"https://a.example"}}));
    // A new entry starts at revision 0, and each later edit or deletion adds one.
    EXPECT_EQ(db::entry::get(vault_.db(), a).value()->revision, 0);

    ok(delete_entry(vault_, open_, a));
    // The row is still there after deletion, with a higher revision. The entry functions hide it,
    // though, and answer just as they do for an unknown id.
    EXPECT_EQ(db::entry::get(vault_.db(), a).value()->revision, 1);
    EXPECT_EQ(ok(list_entries(vault_, open_)).size(), 1U);
    EXPECT_EQ(error_of(get_entry(vault_, open_, a)), VaultErrorKind::entry_not_found);
    EXPECT_EQ(error_of(delete_entry(vault_, open_, a)), VaultErrorKind::entry_not_found);
    EXPECT_EQ(error_of(update_entry(vault_, open_, a, first)), VaultErrorKind::entry_not_found);
    EXPECT_EQ(error_of(entry_history(vault_, open_, a)), VaultErrorKind::entry_not_found);
    EXPECT_EQ(error_of(delete_entry(vault_, open_, "no-such-id")), VaultErrorKind::entry_not_found);
    // The match index must not bring a deleted login back for its old address.
    EXPECT_TRUE(ok(match_origin(vault_, open_, "https://a.example")).empty());
    EXPECT_EQ(ok(get_entry(vault_, open_, b)).name, "Second");
}

TEST_F(EntriesTest, EditsKeepEveryPriorVersionNewestFirst) {
    const std::string id = ok(add_entry(vault_, open_, login_for("v1", {})));
    ok(update_entry(vault_, open_, id, login_for("v2", {})));
    ok(update_entry(vault_, open_, id, login_for("v3", {})));

    const auto versions = ok(entry_history(vault_, open_, id));
    // Two edits leave two history rows, because the current version is not part of the history.
    // The newest comes first here, while the store function list_for_entry returns the oldest
    // first.
    ASSERT_EQ(versions.size(), 2U);
    EXPECT_EQ(versions[0].reason, "edit");
    EXPECT_EQ(ok(history_version(vault_, open_, id, versions[0].id)).name, "v2");
    EXPECT_EQ(ok(history_version(vault_, open_, id, versions[1].id)).name, "v1");
    EXPECT_EQ(error_of(history_version(vault_, open_, id, "no-such-version")), VaultErrorKind::history_not_found);

    // Restoring is opening a prior version and editing it back in.
    ok(update_entry(vault_, open_, id, ok(history_version(vault_, open_, id, versions[1].id))));
    EXPECT_EQ(ok(get_entry(vault_, open_, id)).name, "v1");
    // The restore is an edit like the others: v3 moves into the history beside v1 and v2, and the
    // revision rises to 3. Nothing is removed from the history.
    EXPECT_EQ(ok(entry_history(vault_, open_, id)).size(), 3U);
    EXPECT_EQ(db::entry::get(vault_.db(), id).value()->revision, 3);
}

TEST_F(EntriesTest, MatchesExactOriginsFirstAndEachEntryOnce) {
    const std::string two_hosts =
        ok(add_entry(vault_, open_, login_for("two", {"https://a.example.com/login", "https://b.example.com"})));
    const std::string plain_http = ok(add_entry(vault_, open_, login_for("http", {"http://a.example.com"})));
    const std::string uk = ok(add_entry(vault_, open_, login_for("uk", {"https://shop.example.co.uk"})));
    const std::string router = ok(add_entry(vault_, open_, login_for("router", {"http://192.168.1.10:8080"})));
    // An address that cannot be parsed does not stop the login from being saved, and its other
    // address still matches.
    const std::string nas = ok(add_entry(vault_, open_, login_for("nas", {"http://nas", "not a url"})));

    struct Case {
        std::string page;
        std::map<std::string, MatchKind> expected;
        // Left empty where there are only domain matches, since no order among those is promised
        // here.
        std::optional<std::string> first;
    };
    const Case cases[] = {
        {"https://A.example.com:443/x", {{two_hosts, MatchKind::exact}, {plain_http, MatchKind::domain}}, two_hosts},
        {"https://c.example.com", {{two_hosts, MatchKind::domain}, {plain_http, MatchKind::domain}}, std::nullopt},
        {"http://a.example.com/", {{plain_http, MatchKind::exact}, {two_hosts, MatchKind::domain}}, plain_http},
        {"https://other.example.co.uk", {{uk, MatchKind::domain}}, uk},
        {"http://192.168.1.10:8080/admin", {{router, MatchKind::exact}}, router},
        {"http://192.168.1.10:9090/", {}, std::nullopt},
        {"http://nas:80/", {{nas, MatchKind::exact}}, nas},
        {"https://nas/", {}, std::nullopt},
        {"mailto:ana@example.com", {}, std::nullopt},
        {"not a url", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto matches = ok(match_origin(vault_, open_, c.page));
        std::map<std::string, MatchKind> got;
        for (const OriginMatch& match : matches) got[match.entry.id] = match.kind;
        // The map merges duplicate ids, so a smaller map than the result list means an entry was
        // returned twice. The login with two hosts is the one at risk: it matches the first page
        // exactly through one address and by domain through the other.
        EXPECT_EQ(got.size(), matches.size()) << c.page;  // no entry twice
        EXPECT_EQ(got, c.expected) << c.page;
        if (c.first) {
            ASSERT_FALSE(matches.empty()) << c.page;
            EXPECT_EQ(matches.front().entry.id, *c.first) << c.page;
        }
    }
}

TEST_F(EntriesTest, RecordsThatDoNotOpenAreCorrupt) {
    const std::string a = ok(add_entry(vault_, open_, login_for("a", {})));
    const std::string b = ok(add_entry(vault_, open_, login_for("b", {})));
    // b's ciphertext moved onto a's row: bound to b's id, it cannot open as a.
    velk_testing::ok(vault_.db().connection().execute(
        "UPDATE vault_entry SET ciphertext = (SELECT ciphertext FROM vault_entry WHERE id = ?2), "
        "nonce = (SELECT nonce FROM vault_entry WHERE id = ?2) WHERE id = ?1",
        a, b));
    // The nonce was moved together with the ciphertext, so the two still fit each other. What
    // fails is the binding to the entry id.
    EXPECT_EQ(error_of(get_entry(vault_, open_, a)), VaultErrorKind::corrupt_entry);
    // One bad row is skipped; it hides no other login.
    const auto listed = ok(list_entries(vault_, open_));
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].id, b);

    // A well-sealed record without a password is no login either.
    cbor::Writer record;
    // The count in the map header must equal the number of pairs written, here name and username.
    // The record is thus valid CBOR and lacks only the password.
    record.map_header(2).text("name").text("n").text("username").text("u");
    const auto key = ok(open_.account.unwrap_vault(open_.wrapped_vault_key));
    // Sealed with the real vault key, the right id and the current record version, so decryption
    // succeeds and the error can come only from decoding the record.
    const crypto::Sealed sealed = crypto::seal::seal_entry(key, b, record_version, record.bytes());
    EXPECT_EQ(error_of(open_sealed(open_, b, sealed)), VaultErrorKind::corrupt_entry);
}

TEST_F(EntriesTest, VerbatimCopiesOpenUnderTheTargetVault) {
    const std::string id = ok(add_entry(vault_, open_, login_for("v1", {"https://a.example"})));
    ok(update_entry(vault_, open_, id, login_for("v2", {"https://a.example"})));
    const db::EntryRow source = db::entry::get(vault_.db(), id).value().value();
    // There was one edit, so the history holds one row and at(0) is v1.
    const db::HistoryRow prior = db::history::list_for_entry(vault_.db(), id).value().at(0);

    vault::Vault target = ok(vault::Vault::open_in_memory_as(
        "device-b", vault::Collaborators{.strength = [](std::string_view) { return 4; }, .recovery = {}}));
    const vault::Session session = ok(target.init_with_kdf(base::byte_span("another one"), {8, 1, 1}));
    const OpenVault target_open = ok(target.open_default_vault(session));
    // The target has its own keys, so the source ciphertext would be useless there. The login is
    // opened in the source vault and passed in next to its row, which supplies the metadata. The
    // entry goes in before its history, which depends on it.
    ok(put_entry_verbatim(target, target_open, source, ok(get_entry(vault_, open_, id))));
    ok(put_history_verbatim(target, target_open, prior, ok(history_version(vault_, open_, id, prior.id))));

    const db::EntryRow copied = db::entry::get(target.db(), id).value().value();
    EXPECT_EQ(copied.created_at, source.created_at);
    // Id and creation time are carried over, but the revision starts again at 0 and the device is
    // the target's own.
    EXPECT_EQ(copied.revision, 0);
    EXPECT_EQ(copied.origin_device, "device-b");
    EXPECT_EQ(ok(get_entry(target, target_open, id)).name, "v2");
    const auto versions = ok(entry_history(target, target_open, id));
    ASSERT_EQ(versions.size(), 1U);
    // The copied version gets a new id and keeps the time it was replaced.
    EXPECT_NE(versions[0].id, prior.id);
    EXPECT_EQ(versions[0].replaced_at, prior.replaced_at);
    EXPECT_EQ(ok(history_version(target, target_open, id, versions[0].id)).name, "v1");
    // Shows that the copy also wrote match rows that the target can look up with its own keys.
    EXPECT_EQ(ok(match_origin(target, target_open, "https://a.example")).size(), 1U);
    // An id that already exists in the target is refused as a store error; the copy never
    // overwrites.
    EXPECT_EQ(error_of(put_entry_verbatim(target, target_open, source, login_for("again", {}))), VaultErrorKind::store);
}

TEST_F(EntriesTest, ALockedSessionCanNeitherReadNorWrite) {
    const std::string id = ok(add_entry(vault_, open_, login_for("a", {"https://a.example"})));
    // The opened vault was obtained before the lock and still stops working, so holding on to it
    // does not outlast the session. The entry exists already, which means the errors below cannot
    // be mistaken for a missing id.
    session_.lock();
    EXPECT_EQ(error_of(add_entry(vault_, open_, login_for("b", {}))), VaultErrorKind::locked);
    EXPECT_EQ(error_of(get_entry(vault_, open_, id)), VaultErrorKind::locked);
    EXPECT_EQ(error_of(match_origin(vault_, open_, "https://a.example")), VaultErrorKind::locked);
}

}  // namespace
}  // namespace drusk::entries
