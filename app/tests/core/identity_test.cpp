/*
 * Checks how a device identity is made, kept and read back, using a real database file in a
 * temporary directory and an in-memory keychain that can be told to fail. The fixture joins the
 * two under one identity object, and the tests look into both stores directly to see what a call
 * left behind. The seed belongs in the keychain while the database row holds just a marker, so
 * most cases compare the two after a first call, a move from an older row, a fault or malformed
 * input. Aliases live in the same preferences table.
 */
#include "velk_terminal/core/identity.hpp"

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace identity = velk_terminal::identity;
using Operation = platform::MemorySecretStore::Operation;
using velk_testing::ok;

// RFC 8032, section 7.1, test 1.
constexpr std::string_view rfc_seed = "9dc9aec51918ee9dba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to rfc_seed. Its first and last four digits, d75a and 511a, are what
// the shortened fingerprint shows.
constexpr std::string_view rfc_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Member order matters: path is built from temp, and id from path and keychain, so each is
// declared after what it uses. Destruction runs in reverse and takes id away before the keychain
// and the directory.
class SystemIdentity : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path path = temp.path() / "velk.db";
    platform::MemorySecretStore keychain;
    identity::SystemIdentity id{path, keychain, "Test Desk"};

    // The tables have to exist before an identity can be made;
    // ADatabaseWithoutItsTablesMakesNothing shows the failure otherwise.
    void SetUp() override { ok(velk_terminal::db::AppDatabase(path).init()); }

    base::sqlite::Connection open() const { return ok(korvex::db::open_sync(path)); }

    // Reads over a fresh connection, so it sees what reached the file and not state held by id. A
    // missing row comes back as nullopt, which keeps "no marker" apart from a wrong one.
    std::optional<std::string> preference(std::string_view key) const {
        auto connection = open();
        return ok(connection.query_row<std::string>("SELECT value FROM local_preferences WHERE key = ?1", key));
    }

    void set_preference(std::string_view key, std::string_view value) const {
        auto connection = open();
        ok(connection.execute("INSERT OR REPLACE INTO local_preferences (key, value) VALUES (?1, ?2)", key, value));
    }

    std::optional<std::string> kept_key() const {
        return keychain.peek(identity::keychain_service, identity::keychain_account);
    }
};

TEST_F(SystemIdentity, IsMadeOnceAndKeptInTheKeychain) {
    const auto secret = ok(id.initialize_or_get_identity());
    // A seed of 32 bytes written as hex gives 64 digits.
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_TRUE(base::from_hex(secret));
    EXPECT_EQ(preference("system_identity"), "keychain:v1") << "the row never holds the key";
    EXPECT_EQ(kept_key(), secret);
    EXPECT_EQ(ok(id.initialize_or_get_identity()), secret);

    const auto key = ok(id.get_signing_key());
    EXPECT_EQ(key.seed_hex(), secret);
    const auto fingerprint = ok(id.get_public_fingerprint());
    const auto public_hex = key.public_key_hex();
    // Three characters of prefix, four digits, three dots and the last four digits (from offset 60
    // of 64) add up to the 14 checked below.
    EXPECT_EQ(fingerprint, "pk_" + public_hex.substr(0, 4) + "..." + public_hex.substr(60));
    EXPECT_EQ(fingerprint.size(), 14u);
}

TEST_F(SystemIdentity, ConcurrentFirstCallsAgreeOnOneIdentity) {
    // The vector has its full size before the threads start and is not resized, so each thread can
    // write its own element by reference without a lock.
    std::vector<std::string> secrets(4);
    {
        // Leaving the inner scope joins the threads, so the secrets are complete before they are
        // compared.
        std::vector<std::jthread> callers;
        for (auto& secret : secrets) callers.emplace_back([&] { secret = ok(id.initialize_or_get_identity()); });
    }
    for (const auto& secret : secrets) EXPECT_EQ(secret, secrets.front());
    EXPECT_EQ(kept_key(), secrets.front());
}

TEST_F(SystemIdentity, AnEarlierReleasesKeyMovesIntoTheKeychain) {
    set_preference("system_identity", rfc_seed);
    EXPECT_EQ(ok(id.initialize_or_get_identity()), rfc_seed);
    EXPECT_EQ(ok(id.get_public_fingerprint()), "pk_d75a...511a");
    EXPECT_EQ(ok(id.get_signing_key()).public_key_hex(), rfc_public);
    EXPECT_EQ(preference("system_identity"), "keychain:v1");
    EXPECT_EQ(kept_key(), rfc_seed);
}

TEST_F(SystemIdentity, AFailedMoveKeepsTheRowForTheNextCall) {
    // The write fails, the read fails, or the store forgets what was put. In each case the row has
    // to keep the seed, because it may be the only copy left.
    const std::vector<std::function<void()>> faults = {
        [&] { keychain.fail(Operation::put, "keychain locked"); },
        [&] { keychain.fail(Operation::get, "keychain locked"); },
        [&] { keychain.forget_puts(true); },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(i);
        // The round before ended with the marker in the row, so the seed is put back first.
        set_preference("system_identity", rfc_seed);
        faults[i]();
        EXPECT_EQ(ok(id.initialize_or_get_identity()), rfc_seed) << "the identity is still answered";
        EXPECT_EQ(preference("system_identity"), rfc_seed);

        keychain.clear_faults();
        keychain.forget_puts(false);
        EXPECT_EQ(ok(id.initialize_or_get_identity()), rfc_seed);
        EXPECT_EQ(preference("system_identity"), "keychain:v1");
        // Empties the keychain so that the next round has a seed to move again.
        ok(keychain.remove(identity::keychain_service, identity::keychain_account));
    }
}

TEST_F(SystemIdentity, AMarkerWithoutItsKeyGetsANewIdentity) {
    set_preference("system_identity", "keychain:v1");
    // With no key behind the marker the old identity cannot be answered, so a new one is made. The
    // repeated call below shows that it was kept and is not made afresh each time.
    const auto secret = ok(id.initialize_or_get_identity());
    EXPECT_EQ(kept_key(), secret);
    EXPECT_EQ(preference("system_identity"), "keychain:v1");
    EXPECT_EQ(ok(id.initialize_or_get_identity()), secret);
}

TEST_F(SystemIdentity, KeychainFailuresAreReturnedAndLeaveNoClaim) {
    keychain.fail(Operation::put, "keychain locked");
    auto made = id.initialize_or_get_identity();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "Failed to save new identity: keychain locked");
    EXPECT_EQ(preference("system_identity"), std::nullopt) << "no marker without its key";
    EXPECT_EQ(preference("device_alias"), std::nullopt);
    keychain.clear_faults();

    const auto secret = ok(id.initialize_or_get_identity());
    // Now the key exists but cannot be read. Treating that like a missing key would let a briefly
    // locked keychain replace the identity for good.
    keychain.fail(Operation::get, "keychain locked");
    auto read = id.initialize_or_get_identity();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "keychain locked");
    keychain.clear_faults();
    EXPECT_EQ(ok(id.initialize_or_get_identity()), secret) << "a failed read replaces nothing";
}

TEST_F(SystemIdentity, MalformedKeysFailEveryUse) {
    struct Case {
        std::string_view stored;
        std::string_view error;
    };
    // The first two do not decode: z is no hex digit, and five digits do not make whole bytes. The
    // third decodes, but to 8 bytes where a seed has 32.
    const Case cases[] = {
        {"zz61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", ""},
        {"9d61b", ""},
        {"9dc9aec51918ee9d", "Invalid secret key length"},
        {"", "Invalid secret key length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        set_preference("system_identity", c.stored);
        auto key = id.get_signing_key();
        auto fingerprint = id.get_public_fingerprint();
        ASSERT_FALSE(key);
        ASSERT_FALSE(fingerprint);
        EXPECT_EQ(key.error().message, fingerprint.error().message);
        // A case without its own text takes the expected one from the decoder, so a change of the
        // decoder's wording does not break this test.
        if (c.error.empty()) {
            EXPECT_EQ(key.error().message, base::from_hex(c.stored).error().message) << "the decoder's own text";
        } else {
            EXPECT_EQ(key.error().message, c.error);
        }
        ok(keychain.remove(identity::keychain_service, identity::keychain_account));
    }
}

TEST_F(SystemIdentity, AliasDefaultsToTheMachineNameAndIsStoredAsGiven) {
    set_preference("device_alias", "Kitchen laptop");
    ok(id.initialize_or_get_identity());
    EXPECT_EQ(ok(id.get_device_alias()), "Kitchen laptop") << "an existing alias is not overwritten";

    struct Case {
        std::string_view alias;
        std::string_view answered;
    };
    // The fallback is applied on reading, not on storing: the row keeps the blank text while the
    // getter answers "Test Desk". The ideographic space U+3000 counts as blank, and " Studio "
    // keeps its outer spaces because it is not blank as a whole.
    for (const auto& [alias, answered] : {Case{"  ", "Test Desk"}, Case{"", "Test Desk"},
                                          Case{" Studio ", " Studio "}, Case{"\u3000\t", "Test Desk"}}) {
        ok(id.set_device_alias(alias));
        EXPECT_EQ(preference("device_alias"), alias) << "stored unchanged";
        EXPECT_EQ(ok(id.get_device_alias()), answered);
    }
}

TEST(DeviceAlias, TypedAliasesAreTrimmedAndBlankOnesRefused) {
    for (const std::string_view blank : {"", "   ", "\t\n", "\u00a0\u3000"}) {
        auto refused = identity::normalize_alias(blank);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Alias cannot be empty");
    }
    EXPECT_EQ(ok(identity::normalize_alias(" \tKitchen laptop\u2003\n")), "Kitchen laptop");
    EXPECT_EQ(ok(identity::normalize_alias("Ann's  Mac")), "Ann's  Mac") << "inner white space stays";
}

TEST_F(SystemIdentity, ANewIdentityNamesTheDevice) {
    ok(id.initialize_or_get_identity());
    EXPECT_EQ(preference("device_alias"), "Test Desk");
    EXPECT_FALSE(identity::this_machine_name().empty());
    EXPECT_FALSE(identity::this_machine_name().ends_with(".local"));
}

TEST_F(SystemIdentity, ADatabaseWithoutItsTablesMakesNothing) {
    const struct {
        fs::path path;
        std::string_view error;
    } cases[] = {
        {temp.path() / "new.db", "no such table: local_preferences"},
        {temp.path() / "notes.db", "Failed to open app db: file is not a database"},
    };
    // The temporary stream closes at the end of this statement, so all 4096 bytes are on disk
    // before the loop opens the file.
    std::ofstream(temp.path() / "notes.db") << std::string(4096, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        identity::SystemIdentity elsewhere(c.path, keychain, "Test Desk");
        auto made = elsewhere.initialize_or_get_identity();
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message, c.error);
        // A database error must come before the keychain is written, or a key would stay behind
        // that no row refers to.
        EXPECT_EQ(keychain.size(), 0u);
    }
}

}  // namespace
