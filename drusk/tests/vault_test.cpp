/*
 * Drives the vault engine through its life: creation, unlocking, enrolment from a recovery key,
 * password change and reset, and session limits. Strength scoring and recovery text are replaced
 * by simple fakes, and nearly all tests use a very cheap key derivation. Tests that need stored
 * state use a file in a private folder, and the rest run in memory. Many cases pass two bad inputs
 * at once, to fix which error wins. Keys are compared by unwrapping the default vault's key
 * through a session.
 */
#include "drusk/vault.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "velk_testing/support.hpp"
#include "vault_testing.hpp"

namespace drusk::vault {
namespace {

using drusk::testing::error_of;
using drusk::testing::ok;

using base::byte_span;

// 8 KiB is the least memory Argon2 allows for one lane, which keeps the many derivations here
// quick.
const crypto::KdfParams small{.m_kib = 8, .t_cost = 1, .p_lanes = 1};
// Not in fake_strength's table, so it scores 4 and is accepted.
constexpr std::string_view good = "correct horse battery";

// Scores a few known texts; anything else is strong. The real estimator is
// tested with its own module.
int fake_strength(std::string_view text) {
    static const std::map<std::string_view, int> scores = {
        {"password", 0}, {"scores-two", 2}, {"scores-three", 3}};
    const auto found = scores.find(text);
    return found == scores.end() ? 4 : found->second;
}

// Recovery Key text is the key's hex here: enough to drive the seam.
Collaborators fakes() {
    return Collaborators{
        .strength = fake_strength,
        .recovery = {.encode = [](const crypto::AccountKey& key) { return base::to_hex(key.bytes()); },
                     .decode = [](std::string_view text) -> std::expected<crypto::AccountKey, std::string> {
                         // A fixed input with a fixed message, so a test can check that the
                         // decoder's wording reaches the vault's error text.
                         if (text == "twenty-three words") return std::unexpected("expected 24 words, got 23");
                         auto bytes = base::from_hex(text);
                         if (!bytes || bytes->size() != crypto::key_len) return std::unexpected("unknown word");
                         return crypto::AccountKey::from_bytes(crypto::KeyView(bytes->data(), crypto::key_len));
                     }}};
}

Vault in_memory() { return ok(Vault::open_in_memory_as("device-a", fakes())); }

// Unwraps the default vault's key with the session's account key. Equal hex from two sessions
// means that both reach the same vault key, whatever their passwords.
std::string default_vault_key_hex(Vault& vault, const Session& session) {
    const OpenVault open = ok(vault.open_default_vault(session));
    return base::to_hex(ok(open.account.unwrap_vault(open.wrapped_vault_key)).bytes());
}

// Edits the database directly, past the engine's own checks, to imitate a changed file.
void sql(Vault& vault, const std::string& statement) {
    velk_testing::ok(vault.db().connection().execute(statement));
}

db::VaultMeta header_of(Vault& vault) { return db::meta::load(vault.db()).value().value(); }

class VaultEngineFileTest : public ::testing::Test {
protected:
    // Must stay above path_: members are initialised in declaration order, and path_ is built from
    // dir_.
    base::PrivateTempDir dir_ = velk_testing::ok(base::PrivateTempDir::create());
    std::filesystem::path path_ = dir_.path() / "vault.db";
};

TEST_F(VaultEngineFileTest, CreationWritesOneHeaderAndTheDefaultVaultOnce) {
    Vault vault = ok(Vault::open_file_as(path_, "device-a", fakes()));
    // A refused password must leave no header behind, which the unlock on the next line confirms.
    EXPECT_EQ(error_of(vault.init_with_kdf(byte_span("password"), small)), VaultErrorKind::weak_password);
    EXPECT_EQ(error_of(vault.unlock(byte_span(good))), VaultErrorKind::not_initialized);  // nothing was written

    const Session session = ok(vault.init_with_kdf(byte_span(good), small));
    EXPECT_EQ(session.proof_kind, ProofKind::password);
    EXPECT_FALSE(session.locked);

    // A second handle on the same file, so the checks below read what was stored and not the first
    // handle's state.
    Vault reopened = ok(Vault::open_file_as(path_, "device-a", fakes()));
    const auto row = db::vault::load(reopened.db(), "default").value().value();
    EXPECT_EQ(row.name, "Personal");
    EXPECT_EQ(row.revision, 0);
    EXPECT_EQ(row.origin_device, "device-a");
    EXPECT_EQ(header_of(reopened).format_version, 2U);
    EXPECT_EQ(header_of(reopened).kdf_name, "argon2id");

    const db::VaultMeta before = header_of(reopened);
    // The password is weak as well, so this also fixes the order: an existing vault is reported
    // before strength is judged.
    EXPECT_EQ(error_of(reopened.init_with_kdf(byte_span("password"), small)), VaultErrorKind::already_initialized);
    EXPECT_EQ(header_of(reopened), before);
}

TEST(VaultStrengthRule, ScoresTextAndMeasuresOpaqueBytes) {
    // The byte 0xff never occurs in UTF-8, so this password can't be scored as text and is judged
    // by length: 32 bytes pass and 31 don't. The fake would score either one 4, so the refusal at
    // 31 can only come from the length rule.
    const std::string opaque(32, '\xff');
    struct Case {
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"scores-two", false},
        {"scores-three", true},
        {opaque, true},
        {opaque.substr(0, 31), false},
    };
    for (const Case& c : cases) {
        Vault vault = in_memory();
        const auto created = vault.init_with_kdf(byte_span(c.password), small);
        EXPECT_EQ(created.has_value(), c.accepted) << c.password.size();
        if (!c.accepted) {
            EXPECT_EQ(created.error().text(), "master password is too weak");
        }
    }
}

TEST_F(VaultEngineFileTest, UnlockRefusesWrongPasswordsAndEditedHeaders) {
    {
        // The block ends this handle's life before the file is copied below.
        Vault vault = ok(Vault::open_file_as(path_, "device-a", fakes()));
        EXPECT_EQ(error_of(vault.unlock(byte_span(good))), VaultErrorKind::not_initialized);
        ok(vault.init_with_kdf(byte_span(good), small));
    }
    struct Case {
        std::string edit;
        VaultErrorKind expected;
    };
    // Salt and cost feed the derived key, and the nonce is needed to open the wrapped account key,
    // so changing one looks just like a wrong password. The name and the biometric columns leave
    // that unwrapping intact. They are caught afterwards by the header's seal, which needs the
    // account key to check.
    const Case cases[] = {
        {"kdf_salt = x'00112233445566778899aabbccddeeff'", VaultErrorKind::wrong_password},
        {"kdf_t_cost = 2", VaultErrorKind::wrong_password},
        {"wrapped_account_key_nonce = zeroblob(24)", VaultErrorKind::wrong_password},
        {"kdf_name = 'argon2i'", VaultErrorKind::tampered_header},
        {"bio_wrapped_account_key = zeroblob(48), bio_wrapped_account_key_nonce = zeroblob(24), bio_enrolled_at = 9",
         VaultErrorKind::tampered_header},
        {"updated_at = 5", VaultErrorKind::store},  // not covered: still unlocks
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the edits from adding up and leaves the original intact
        // for the checks after the loop.
        const auto copy = dir_.path() / "copy.db";
        std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
        Vault vault = ok(Vault::open_file_as(copy, "device-a", fakes()));
        sql(vault, "UPDATE vault_meta SET " + c.edit);
        const auto unlocked = vault.unlock(byte_span(good));
        // In this table the store kind is a marker for an edit that must not stop the unlock.
        if (c.expected == VaultErrorKind::store) {
            EXPECT_TRUE(unlocked.has_value()) << c.edit;
        } else {
            EXPECT_EQ(error_of(unlocked), c.expected) << c.edit;
        }
    }

    Vault vault = ok(Vault::open_file_as(path_, "device-a", fakes()));
    EXPECT_EQ(error_of(vault.unlock(byte_span("correct horse battery!"))), VaultErrorKind::wrong_password);
    EXPECT_TRUE(vault.unlock(byte_span(good)).has_value());
    // The salt is broken too, so the answer shows that the version is judged first: the other
    // fields of an unknown format are not interpreted.
    sql(vault, "UPDATE vault_meta SET format_version = 3, kdf_salt = x'00'");
    const auto unsupported = vault.unlock(byte_span(good));
    ASSERT_EQ(error_of(unsupported), VaultErrorKind::unsupported_format);
    EXPECT_EQ(unsupported.error().text(),
              "vault format v3 is not supported by this build (expected v2): the file was written by a different "
              "build. drusk is pre-release and does not migrate formats — start a new vault, or open this file with "
              "the build that wrote it");
    EXPECT_EQ(unsupported.error().debug(), "UnsupportedFormat(3)");
}

TEST(VaultRecoveryKey, DevicesSetUpFromOneKeyShareTheDefaultVaultKey) {
    Vault first = in_memory();
    const Session original = ok(first.init_with_kdf(byte_span(good), small));
    // These words are all that passes from the first vault to the others.
    const std::string words = ok(original.export_recovery_key(fakes().recovery));

    Vault second = in_memory();
    Vault third = in_memory();
    const Session on_second = ok(second.enroll_with_kdf(words, byte_span(good), small));
    const Session on_third = ok(third.enroll_with_kdf(words, byte_span("another good phrase"), small));
    EXPECT_EQ(on_second.proof_kind, ProofKind::recovery_key);
    // Same key, yet salt and wrapping are made anew for each vault, so the two headers differ.
    EXPECT_NE(header_of(second).kdf_salt, header_of(third).kdf_salt);
    EXPECT_NE(header_of(second).wrapped_account_key, header_of(third).wrapped_account_key);
    // The second vault shares the first one's password and the third doesn't, yet all three reach
    // one key. It must therefore follow from the account key and not from the password or salt.
    EXPECT_EQ(default_vault_key_hex(second, on_second), default_vault_key_hex(first, original));
    EXPECT_EQ(default_vault_key_hex(third, on_third), default_vault_key_hex(first, original));

    Vault fourth = in_memory();
    const auto refused = fourth.enroll_with_kdf("twenty-three words", byte_span(good), small);
    ASSERT_EQ(error_of(refused), VaultErrorKind::bad_recovery_key);
    EXPECT_EQ(refused.error().text(), "invalid recovery key: expected 24 words, got 23");
}

TEST(VaultMasterPassword, ChangeKeepsTheAccountKeyAndDropsBiometricEnrolment) {
    Vault vault = in_memory();
    const Session session = ok(vault.init_with_kdf(byte_span(good), small));
    const std::string vault_key = default_vault_key_hex(vault, session);

    db::VaultMeta enrolled = header_of(vault);
    // The slot holds filler bytes: only its presence and its removal matter here.
    enrolled.biometric = db::meta::BiometricSlot{crypto::Bytes(48, 1), crypto::Nonce{}, 100};
    // The seal covers the biometric columns, so it has to be recomputed before the slot is stored.
    // Without this the unlock below would answer tampered_header.
    ok(session.account.with_key([&](const crypto::AccountKey& key) { enrolled.seal(key); }));
    ASSERT_TRUE(db::meta::update_biometric_slot(vault.db(), enrolled).has_value());
    ASSERT_TRUE(vault.unlock(byte_span(good)).has_value());

    const db::VaultMeta before = header_of(vault);
    // Both passwords are bad here, and the current one is judged first.
    EXPECT_EQ(error_of(vault.change_master_password_with_kdf(byte_span("wrong"), byte_span("password"), small)),
              VaultErrorKind::wrong_password);
    EXPECT_EQ(error_of(vault.change_master_password_with_kdf(byte_span(good), byte_span("password"), small)),
              VaultErrorKind::weak_password);
    // Neither refusal may have changed the header.
    EXPECT_EQ(header_of(vault), before);

    ok(vault.change_master_password_with_kdf(byte_span(good), byte_span("a new long phrase"), small));
    EXPECT_EQ(error_of(vault.unlock(byte_span(good))), VaultErrorKind::wrong_password);
    const Session after = ok(vault.unlock(byte_span("a new long phrase")));
    // The change wraps the same account key under the new password, so the vault key, and what it
    // encrypts, stays reachable.
    EXPECT_EQ(default_vault_key_hex(vault, after), vault_key);
    EXPECT_FALSE(header_of(vault).biometric.has_value());
    EXPECT_EQ(header_of(vault).created_at, before.created_at);
    ok(vault.session_may_reprove(session, session.last_active_at));  // the held session stays valid
}

TEST(VaultMasterPassword, ResetJudgesTheRecoveryKeyBeforeTheNewPassword) {
    Vault vault = in_memory();
    const Session session = ok(vault.init_with_kdf(byte_span(good), small));
    const std::string words = ok(session.export_recovery_key(fakes().recovery));
    // Well formed, so it decodes, but it belongs to no vault here.
    const std::string foreign = base::to_hex(crypto::random::account_key().bytes());

    // The new password is weak in all three calls. The errors show the order: the key must decode,
    // then match this vault, and only then is the password judged.
    EXPECT_EQ(error_of(vault.reset_master_password_with_kdf("twenty-three words", byte_span("password"), small)),
              VaultErrorKind::bad_recovery_key);
    EXPECT_EQ(error_of(vault.reset_master_password_with_kdf(foreign, byte_span("password"), small)),
              VaultErrorKind::wrong_recovery_key);
    EXPECT_EQ(error_of(vault.reset_master_password_with_kdf(words, byte_span("password"), small)),
              VaultErrorKind::weak_password);

    const Session reset = ok(vault.reset_master_password_with_kdf(words, byte_span("fresh start phrase"), small));
    EXPECT_EQ(reset.proof_kind, ProofKind::recovery_key);
    // The reset replaces the old password and doesn't add a second one.
    EXPECT_TRUE(vault.unlock(byte_span("fresh start phrase")).has_value());
    EXPECT_EQ(error_of(vault.unlock(byte_span(good))), VaultErrorKind::wrong_password);
}

TEST(VaultSession, LockingDisablesTheSessionAndEveryOpenVault) {
    Vault vault = in_memory();
    Session session = ok(vault.init_with_kdf(byte_span(good), small));
    // Opened before the lock, to show below that an OpenVault already handed out stops working
    // too.
    const OpenVault open = ok(vault.open_default_vault(session));
    EXPECT_EQ(error_of(vault.open_vault(session, "no-such")), VaultErrorKind::vault_not_found);

    session.lock();
    EXPECT_TRUE(session.locked);
    EXPECT_EQ(error_of(session.export_recovery_key(fakes().recovery)), VaultErrorKind::locked);
    EXPECT_EQ(error_of(vault.open_default_vault(session)), VaultErrorKind::locked);
    // The open vault's account shares the session's lock state, so holding it doesn't outlast the
    // session.
    EXPECT_EQ(error_of(open.account.unwrap_vault(open.wrapped_vault_key)), VaultErrorKind::locked);
    EXPECT_EQ(error_of(vault.session_may_reprove(session, session.last_active_at)), VaultErrorKind::locked);
}

TEST(VaultSession, MayReproveOnlyWithinLimitsAndForItsOwnFile) {
    Vault vault = in_memory();
    Session session = ok(vault.init_with_kdf(byte_span(good), small));
    session.last_active_at = 1'000'000;
    // Sets the session's age to 40,000 seconds at its last activity. Over the first table it
    // reaches at most 40,900, below the lifetime limit, so only the idle rule and the clock check
    // decide there.
    session.started_at = 1'000'000 - 40'000;
    struct Case {
        std::int64_t now;
        bool allowed;
    };
    // With the default idle limit, 899 seconds pass and 900 are refused, so the limit itself is
    // already outside.
    const Case cases[] = {
        {1'000'000, true},
        {1'000'899, true},
        {1'000'900, false},  // idle limit reached exactly
        {999'999, false},    // clock gone back
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vault.session_may_reprove(session, c.now).has_value(), c.allowed) << c.now;
    }
    // Lifts the idle limit out of the way so that the lifetime decides: 40,000 + 3,199 = 43,199
    // seconds pass, and 43,200, which is 12 hours, is refused.
    session.auto_lock_secs = 10'000;
    EXPECT_TRUE(vault.session_may_reprove(session, 1'000'000 + 3'199).has_value());
    EXPECT_FALSE(vault.session_may_reprove(session, 1'000'000 + 3'200).has_value());  // lifetime reached

    Vault other = in_memory();
    // Same password and well within its limits, so only its origin in another vault can get it
    // refused.
    const Session foreign = ok(other.init_with_kdf(byte_span(good), small));
    EXPECT_EQ(error_of(vault.session_may_reprove(foreign, foreign.last_active_at)), VaultErrorKind::foreign_session);

    Session extreme = ok(vault.unlock(byte_span(good)));
    // The gap from the smallest to the largest value is 2^64 - 1, more than a signed 64-bit
    // integer holds, so a plain signed subtraction would overflow here.
    extreme.last_active_at = std::numeric_limits<std::int64_t>::min();
    extreme.auto_lock_secs = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(within_limits(extreme, std::numeric_limits<std::int64_t>::max()));  // lifetime still applies
}

// The other tests use the small cost. This one runs at the cost meant for new vaults, 65,536 KiB
// or 64 MiB, and is slower for it. Since unlock is given no parameters, it also shows that they
// are read back from the header.
TEST_F(VaultEngineFileTest, CreatesAndUnlocksAtTheNewVaultCost) {
    Vault vault = ok(Vault::open_file_as(path_, "device-a", fakes()));
    const Session created = ok(vault.init_with_kdf(byte_span(good), crypto::kdf::new_vault_params));
    const Session unlocked = ok(vault.unlock(byte_span(good)));
    EXPECT_EQ(header_of(vault).kdf_m_kib, 65'536U);
    EXPECT_EQ(default_vault_key_hex(vault, unlocked), default_vault_key_hex(vault, created));
}

}  // namespace
}  // namespace drusk::vault
