/*
 * Takes a user profile from its key pair to its database row and back. The first tests cover plain
 * functions: colours, the identicon, fingerprints, hex keys and the JSON summary. The `Profiles`
 * tests then create, list, switch, update and delete against a real SQLite file, with an in-memory
 * store in place of the system keychain. A secret key belongs in the keychain while its row holds
 * a marker, and the two share no transaction, so the failure tests look at both sides. Keys still
 * lying in rows are moved by the first open, so a test of that move must plant its rows
 * beforehand.
 */
#include "velk_terminal/core/profile.hpp"

#include <cctype>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace profile = velk_terminal::profile;
namespace keystore = velk_terminal::profile::keystore;
namespace avatar = velk_terminal::profile::avatar;
using Operation = platform::MemorySecretStore::Operation;
using velk_testing::ok;

// RFC 8032, section 7.1, tests 1 and 2.
constexpr std::string_view seed_1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view public_1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Good hex, but the key of `public_2`. Next to `public_1` it serves as a well-formed key that
// belongs to another profile.
constexpr std::string_view seed_2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view public_2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// The picture is compared as text, so even a change of spacing or attribute order here would fail
// the tests.
constexpr std::string_view svg_open =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" shape-rendering="crispEdges">)";

// The grid is 5 by 5 with cells 20 units wide in a view box of 100, so `cell(4, 0)` starts at x =
// 80.
std::string cell(int column, int row, std::string_view colour) {
    return "<rect x=\"" + std::to_string(20 * column) + "\" y=\"" + std::to_string(20 * row) +
           "\" width=\"20\" height=\"20\" fill=\"" + std::string(colour) + "\"/>";
}

std::string background(std::string_view colour) {
    return "<rect width=\"100\" height=\"100\" fill=\"" + std::string(colour) + "\"/>";
}

TEST(ProfileAvatar, ColoursFollowTheHslSectors) {
    struct Case {
        float hue, saturation, lightness;
        std::string_view hex;
    };
    // For hue 0, saturation 0.55 and lightness 0.52 the chroma is 0.96 * 0.55 = 0.528 and the
    // lowest channel 0.52 - 0.264 = 0.256. Red is then 0.784 * 255, rounded to 200 or c8, and the
    // other two are 65 or 41. Hue 360 has to come round to the same red as hue 0.
    const Case cases[] = {
        {0, 0, 0, "#000000"},        {0, 0, 1, "#ffffff"},        {60, 1, 0.5f, "#ffff00"},
        {120, 1, 0.5f, "#00ff00"},   {240, 1, 0.5f, "#0000ff"},   {300, 1, 0.5f, "#ff00ff"},
        {360, 1, 0.5f, "#ff0000"},   {15, 0.55f, 0.52f, "#c86341"}, {15, 0.30f, 0.94f, "#f4edeb"},
        {0, 0.55f, 0.52f, "#c84141"}, {0, 0.30f, 0.94f, "#f4ebeb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(avatar::hsl_to_hex(c.hue, c.saturation, c.lightness), c.hex)
            << c.hue << " " << c.saturation << " " << c.lightness;
    }
}

TEST(ProfileAvatar, IdenticonIsExactToTheByte) {
    // This and the background `#f4ebeb` are the two hue 0 colours from the table above, since
    // these seeds start with zero bytes or cannot be read.
    const std::string fg0 = "#c84141";
    const std::string plain = std::string(svg_open) + background("#f4ebeb");
    struct Case {
        std::string_view seed;
        std::string svg;
    };
    // The third and fourth bytes of the seed, low byte first, give 15 cell bits, where bit = 5 *
    // column + row for columns 0 to 2. Columns 0 and 1 are mirrored to 4 and 3. So bit 8 is column
    // 1, row 3, and its twin is column 3. A seed that is not hex, is too short or is empty gets
    // the background alone.
    const Case cases[] = {
        {"not hex", plain + "</svg>"},
        {"abc", plain + "</svg>"},
        {"", plain + "</svg>"},
        {"00000080", plain + "</svg>"},  // bit 15 draws nothing
        {"00000100", plain + cell(0, 0, fg0) + cell(4, 0, fg0) + "</svg>"},
        {"00000004", plain + cell(2, 0, fg0) + "</svg>"},  // the middle column is drawn once
        {"00000001", plain + cell(1, 3, fg0) + cell(3, 3, fg0) + "</svg>"},  // bit 8: row 3, columns 1 and 3
    };
    for (const auto& c : cases) EXPECT_EQ(avatar::identicon_svg(c.seed), c.svg) << c.seed;

    // The first two bytes set the hue: 65535 modulo 360 is 15, the other hue in the colour table.
    // The cells come out row by row from the left, so column 1 of row 0 follows column 0 although
    // its bit is number 5.
    const auto full = avatar::identicon_svg("ffffffff");
    EXPECT_TRUE(full.starts_with(std::string(svg_open) + background("#f4edeb") + cell(0, 0, "#c86341") +
                                 cell(1, 0, "#c86341")));
    std::size_t cells = 0;
    // Each cell names the foreground colour once and the background uses another, so counting the
    // colour counts the cells: five rows of 2 + 2 + 1.
    for (auto at = full.find("#c86341"); at != std::string::npos; at = full.find("#c86341", at + 1)) ++cells;
    EXPECT_EQ(cells, 25u);
    EXPECT_EQ(avatar::identicon_svg("FFFFFFFF"), full);
}

TEST(ProfileKeys, FingerprintsAndHexKeys) {
    EXPECT_EQ(profile::short_fingerprint(public_1), "pk_d75a\u2026511a");
    // Eight characters are the shortest key that is split, four on each side. With seven the
    // halves would overlap, so the key is shown whole.
    EXPECT_EQ(profile::short_fingerprint("abcdefgh"), "pk_abcd\u2026efgh");
    EXPECT_EQ(profile::short_fingerprint("abcdefg"), "pk_abcdefg");
    EXPECT_EQ(profile::short_fingerprint(""), "pk_");

    const auto secret = keystore::secret_from_hex(seed_1);
    ASSERT_TRUE(secret);
    EXPECT_EQ(keystore::secret_from_hex(" \t" + std::string(seed_1) + "\n"), secret);
    // A secret is 64 hex digits. These have 62, 65 and 66 digits, then the right length with two
    // letters that are not hex, then nothing at all.
    for (const std::string& bad : {std::string(seed_1.substr(2)), std::string(seed_1) + "0", std::string(seed_1) + "00",
                                  "zz" + std::string(seed_1.substr(2)), std::string()}) {
        EXPECT_FALSE(keystore::secret_from_hex(bad)) << bad;
    }
    // `belongs` works out the public key from the secret and compares the hex text, so public keys
    // must be stored in lower case.
    EXPECT_TRUE(keystore::belongs(*secret, public_1));
    EXPECT_FALSE(keystore::belongs(*secret, public_2));
    std::string upper(public_1);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(keystore::belongs(*secret, upper)) << "compared byte for byte";
}

TEST(ProfileKeys, SummaryJsonKeepsTheInterfaceOrder) {
    // The record holds the keychain marker, and the JSON below shows that it is not passed on to
    // the interface.
    const profile::store::ProfileRecord record{std::string(public_1), "keychain:v1", "Ann", std::nullopt,
                                               "+41 44 000 00 00",    std::string(public_1), 1700000000, std::nullopt};
    const auto summary = profile::ProfileSummary::from_record(record, std::string(public_1));
    // The whole text is compared, so key order counts. Missing values are written as null and not
    // left out, and the ellipsis stays as plain UTF-8.
    EXPECT_EQ(summary.to_json().dump(),
              R"({"pubkey":")" + std::string(public_1) + R"(","fingerprint":"pk_d75a…511a","display_name":"Ann",)" +
                  R"("email":null,"phone":"+41 44 000 00 00","avatar_svg":)" +
                  nlohmann::json(avatar::identicon_svg(public_1)).dump() +
                  R"(,"created_at":1700000000,"last_used_at":null,"is_active":true})");
    // Being active is not part of the record. It comes from comparing its public key with the
    // active one passed in, and with none given nobody is active.
    EXPECT_FALSE(profile::ProfileSummary::from_record(record, std::nullopt).is_active);
    EXPECT_FALSE(profile::ProfileSummary::from_record(record, std::string(public_2)).is_active);
}

class Profiles : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path path = temp.path() / "velk.db";
    platform::MemorySecretStore secrets;
    // `keychain` is built on `secrets`, and `profiles` on `keychain` and `path`, so the order of
    // these members matters.
    keystore::Keychain keychain{secrets};
    profile::Profiles profiles{path, keychain};

    // The tables must exist before a test opens its own connection or plants a row.
    void SetUp() override { ok(velk_terminal::db::AppDatabase(path).init()); }

    base::sqlite::Connection open() const { return ok(korvex::db::open_sync(path)); }

    std::optional<std::string> kept(std::string_view pubkey) const {
        // Looks into the store itself, because `Keychain::get` turns down items that are not keys.
        return secrets.peek(keystore::keychain_service, pubkey);
    }

    // A row as an earlier release or another writer left it.
    void insert_row(std::string_view pubkey, std::string_view secret_key, std::int64_t created_at,
                    std::optional<std::int64_t> last_used_at = std::nullopt) const {
        auto connection = open();
        // The public key doubles as the avatar seed. No keychain item is made, so a planted row
        // with the marker has no key behind it, which is enough for tests of order and activation.
        ok(connection.execute("INSERT INTO user_profiles (pubkey, secret_key, avatar_seed, created_at, last_used_at) "
                              "VALUES (?1, ?2, ?1, ?3, ?4)",
                              pubkey, secret_key, created_at, last_used_at));
    }

    std::vector<std::string> listed_pubkeys() {
        std::vector<std::string> pubkeys;
        for (const auto& summary : ok(profiles.list_profiles())) pubkeys.push_back(summary.pubkey);
        return pubkeys;
    }

    std::optional<std::string> active_pubkey() {
        // Goes through `Profiles`, so it sees the active profile as the interface would; none
        // active is an answer and not an error.
        auto active = ok(profiles.get_active_profile());
        return active ? std::optional(active->pubkey) : std::nullopt;
    }
};

TEST_F(Profiles, TheFirstProfileBecomesActiveAndKeepsItsKeyInTheKeychain) {
    const auto first = ok(profiles.create_profile(std::nullopt));
    EXPECT_TRUE(first.is_active);
    EXPECT_EQ(first.last_used_at, std::nullopt) << "the answer is the row as inserted";
    EXPECT_EQ(first.display_name, std::nullopt);
    EXPECT_EQ(first.avatar_svg, avatar::identicon_svg(first.pubkey));

    const auto key = kept(first.pubkey);
    ASSERT_TRUE(key);
    // The store holds the secret as hex under the public key, and it must lead back to that same
    // public key. The row is checked next and holds the marker alone.
    EXPECT_TRUE(keystore::belongs(*keystore::secret_from_hex(*key), first.pubkey));
    auto connection = open();
    EXPECT_EQ(ok(connection.query_row<std::string>("SELECT secret_key FROM user_profiles")), "keychain:v1");

    // Spaces and tabs around a name are trimmed, and a name with nothing left is stored as none. A
    // further profile does not take over from the active one.
    const auto second = ok(profiles.create_profile("  Ann Lee \t"));
    EXPECT_FALSE(second.is_active);
    EXPECT_EQ(second.display_name, "Ann Lee");
    EXPECT_EQ(ok(profiles.create_profile("   ")).display_name, std::nullopt);
    EXPECT_EQ(active_pubkey(), first.pubkey);
    const auto active = ok(profiles.get_active_profile());
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->last_used_at) << "activation touched it";
}

TEST_F(Profiles, ListPutsRecentUseFirstThenNewest) {
    // Recent use comes first, ties go to the later creation, and rows without any use come last:
    // `used-100` was created at 1 and still stands before `never-60`. The rows are planted in
    // another order than the expected one, so the order of insertion cannot pass for sorting.
    insert_row("used-100", "keychain:v1", 1, 100);
    insert_row("used-200-older", "keychain:v1", 10, 200);
    insert_row("used-200-newer", "keychain:v1", 20, 200);
    insert_row("never-50", "keychain:v1", 50);
    insert_row("never-60", "keychain:v1", 60);
    EXPECT_EQ(listed_pubkeys(),
              (std::vector<std::string>{"used-200-newer", "used-200-older", "used-100", "never-60", "never-50"}));
}

TEST_F(Profiles, SwitchAndUpdate) {
    const auto first = ok(profiles.create_profile("First"));
    const auto second = ok(profiles.create_profile("Second"));

    auto unknown = profiles.switch_profile("feed");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Profile not found");

    const auto switched = ok(profiles.switch_profile(second.pubkey));
    EXPECT_TRUE(switched.is_active);
    EXPECT_EQ(switched.last_used_at, std::nullopt) << "the value before this switch";
    EXPECT_EQ(active_pubkey(), second.pubkey);

    // Filled in first so that the next call has something to clear. An update replaces all three
    // fields: a missing phone removes the old one and does not mean "leave it".
    ok(profiles.update_profile(first.pubkey, "First", "ann@example.org", "123"));
    const auto updated = ok(profiles.update_profile(first.pubkey, " Ann ", "   ", std::nullopt));
    EXPECT_EQ(updated.display_name, "Ann");
    EXPECT_EQ(updated.email, std::nullopt) << "blank clears";
    EXPECT_EQ(updated.phone, std::nullopt);
    EXPECT_FALSE(updated.is_active);

    // An update of an unknown key passes on the database's own message, while switching and the
    // avatar say "Profile not found". Both texts are compared in full. The count below shows that
    // no row was added.
    auto missing = profiles.update_profile("feed", "x", std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Query returned no rows");
    EXPECT_EQ(ok(profiles.list_profiles()).size(), 2u);

    auto avatar_of_unknown = profiles.get_profile_avatar("feed");
    ASSERT_FALSE(avatar_of_unknown);
    EXPECT_EQ(avatar_of_unknown.error().message, "Profile not found");
    EXPECT_EQ(ok(profiles.get_profile_avatar(first.pubkey)), avatar::identicon_svg(first.pubkey));
}

TEST_F(Profiles, DeletingTheActiveProfilePromotesTheNextOne) {
    struct Case {
        std::string_view name;
        std::vector<std::tuple<std::string, std::int64_t, std::optional<std::int64_t>>> others;
        std::optional<std::string> promoted;
    };
    // In the first case a last use at 300 beats one at 100, and the unused row loses in spite of
    // being created latest, at 500. Creation time decides once none of them has been used.
    const Case cases[] = {
        {"most recently used",
         {{"used-old", 90, 100}, {"used-new", 10, 300}, {"never", 500, std::nullopt}},
         "used-new"},
        {"newest when none was used", {{"never-old", 10, std::nullopt}, {"never-new", 20, std::nullopt}}, "never-new"},
        {"none left", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto connection = open();
            // The table is emptied for each case, so the profile created next is the first again
            // and becomes active. Without that, deleting it would promote nobody.
            ok(connection.execute("DELETE FROM user_profiles"));
        }
        const auto active = ok(profiles.create_profile("Active"));
        for (const auto& [pubkey, created, used] : c.others) insert_row(pubkey, "keychain:v1", created, used);

        ok(profiles.delete_profile(active.pubkey));
        EXPECT_EQ(kept(active.pubkey), std::nullopt) << "its key goes after its row";
        EXPECT_EQ(active_pubkey(), c.promoted);
        if (c.promoted) {
            // Promotion counts as use: `never-new` had no time of last use before it.
            EXPECT_TRUE(ok(profiles.get_active_profile())->last_used_at);
        }
    }
    // Deleting a key that has no row is not an error.
    ok(profiles.delete_profile("never-was"));
}

TEST_F(Profiles, KeychainFailuresWhileCreatingOrDeleting) {
    // The key goes into the keychain before the row is written, so a failure at this point leaves
    // nothing behind.
    secrets.fail(Operation::put, "keychain locked");
    auto refused = profiles.create_profile("Ann");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Failed to keep the profile's key in the keychain: keychain locked");
    EXPECT_TRUE(ok(profiles.list_profiles()).empty()) << "no row without its key";
    secrets.clear_faults();

    {
        auto connection = open();
        // The trigger makes the insert fail after the key has been stored. Creation then has to
        // undo its first step, or a key without a profile would stay in the keychain.
        ok(connection.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON user_profiles "
                                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
    }
    auto failed_insert = profiles.create_profile("Ann");
    ASSERT_FALSE(failed_insert);
    EXPECT_EQ(failed_insert.error().message, "disk full");
    EXPECT_EQ(secrets.size(), 0u) << "the key of a row never written is taken back";
    ok(open().execute_batch("DROP TRIGGER refuse;"));

    const auto made = ok(profiles.create_profile("Ann"));
    // Deletion runs the other way round, row first and key second. A locked keychain therefore
    // cannot keep a profile alive, and the call still succeeds with the key left over.
    secrets.fail(Operation::remove, "keychain locked");
    ok(profiles.delete_profile(made.pubkey));
    EXPECT_TRUE(ok(profiles.list_profiles()).empty()) << "the row goes all the same";
    EXPECT_TRUE(kept(made.pubkey)) << "the key stays where it was";
}

TEST_F(Profiles, KeysLeftInRowsMoveOnlyWhenTheKeychainGivesThemBack) {
    struct Case {
        std::string_view name;
        std::string_view stored;
        // Run after the row is planted and just before the move, so the fault strikes the move
        // alone.
        std::function<void()> fault;
        std::string_view reason;  // empty: moved
    };
    const std::string padded = " " + std::string(seed_1) + "\n";
    // A key is stored, read back and compared before the row gives it up. In the last case the put
    // succeeds but the item is not there afterwards, which just the reading back can tell.
    const Case cases[] = {
        {"its own key", seed_1, [] {}, ""},
        {"its own key, padded", padded, [] {}, ""},
        {"another profile's key", seed_2, [] {}, "what is stored is not this profile's key"},
        {"not hex", "zz", [] {}, "what is stored is not this profile's key"},
        {"put fails", seed_1, [&] { secrets.fail(Operation::put, "keychain locked"); }, "keychain locked"},
        {"get fails", seed_1, [&] { secrets.fail(Operation::get, "keychain locked"); }, "keychain locked"},
        {"lost item", seed_1, [&] { secrets.forget_puts(true); }, "the keychain did not give the key back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = open();
        ok(connection.execute("DELETE FROM user_profiles"));
        insert_row(public_1, c.stored, 1);
        c.fault();
        // Called directly on a connection, because `Profiles` makes this move on its first open
        // and would leave the later cases untouched.
        const auto wrapped = ok(keystore::wrap_plain(connection, keychain));
        secrets.clear_faults();
        secrets.forget_puts(false);

        const auto row = ok(connection.query_row<std::string>("SELECT secret_key FROM user_profiles"));
        if (c.reason.empty()) {
            EXPECT_EQ(wrapped.moved, 1u);
            EXPECT_TRUE(wrapped.kept.empty());
            EXPECT_EQ(row, "keychain:v1");
            // The padded key is also stored in its trimmed form, so both good cases end with the
            // same item.
            EXPECT_EQ(kept(public_1), seed_1);
        } else {
            EXPECT_EQ(wrapped.moved, 0u);
            EXPECT_EQ(wrapped.kept, (std::vector<std::pair<std::string, std::string>>{
                                        {std::string(public_1), std::string(c.reason)}}));
            EXPECT_EQ(row, c.stored) << "the row is left as it was";
        }
        // A key left over from one case would let the "lost item" case read it back and pass for a
        // good move.
        ok(secrets.remove(keystore::keychain_service, public_1));
    }
}

TEST_F(Profiles, TheFirstOpenMovesKeysOnce) {
    // Planted before the first call on `profiles`, because that call opens the database and makes
    // the move.
    insert_row(public_1, seed_1, 1);
    insert_row(public_2, seed_1, 2);  // not its key: stays
    // A key that cannot be moved does not hide its profile or stop the listing: both rows are
    // still there, and the second has no keychain item.
    EXPECT_EQ(listed_pubkeys().size(), 2u);
    EXPECT_EQ(kept(public_1), seed_1);
    EXPECT_EQ(kept(public_2), std::nullopt);

    insert_row("later", seed_2, 3);
    EXPECT_EQ(listed_pubkeys().size(), 3u);
    auto connection = open();
    EXPECT_EQ(ok(connection.query_row<std::string>("SELECT secret_key FROM user_profiles WHERE pubkey = 'later'")),
              seed_2)
        << "the move runs once per process";
}

TEST_F(Profiles, KeychainItemsThatAreNotKeysAreRefused) {
    // Put straight into the store, as the keychain's own way in takes a key and not free text.
    ok(secrets.put(keystore::keychain_service, public_1, "not a key"));
    auto read = keychain.get(public_1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "the keychain holds something that is not a profile key");
    // An item that is not there is a success with no value, while an unreadable one is an error.
    // Callers can tell a lost key from a spoilt one.
    EXPECT_EQ(ok(keychain.get(public_2)), std::nullopt);
}

}  // namespace
