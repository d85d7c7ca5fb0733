/*
 * Tests the biometric slot of a vault: enrolling a key, opening the account with it, expiry and
 * removal. The fixture gives each of its tests a new in-memory vault, an open password session and
 * a generated key. Time is passed in as a number of seconds, so expiry can be tested without
 * waiting. The usual pattern is to enrol, change one thing (time, key, password, stored header or
 * session) and then check both the exact error kind and what remains in the slot.
 */
#include "drusk/biometric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include "vault_testing.hpp"

namespace drusk::vault::biometric {
namespace {

using drusk::testing::error_of;
using drusk::testing::ok;

// With one lane, 8 KiB is the least memory Argon2 accepts, so setting up and unlocking a vault
// stays cheap in these tests.
const crypto::KdfParams small{.m_kib = 8, .t_cost = 1, .p_lanes = 1};
constexpr std::string_view password = "correct horse battery staple";
constexpr std::int64_t enrolment_time = 1'700'000'000;

// The result only points into text, so the text must outlive it. The callers pass string literals
// or a constant.
crypto::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies the key out of the callback, so that the keys of two sessions can be compared by value
// afterwards.
std::vector<std::uint8_t> account_bytes(const Session& session) {
    return session.account
        .with_key([](const crypto::AccountKey& key) { return std::vector(key.bytes().begin(), key.bytes().end()); })
        .value();
}

class BiometricUnlock : public ::testing::Test {
protected:
    // Members are initialised in the order of declaration, and session_ is made by calling vault_.
    // Swapping the two lines would use the vault before it exists.
    Vault vault_ = Vault::open_in_memory_as("device-a", standard_collaborators()).value();
    Session session_ = vault_.init_with_kdf(bytes_of(password), small).value();
    crypto::SecretKey key_ = crypto::keys::generate_biometric_key();
};

TEST(BiometricExpiry, ValidForFourteenDaysFromEnrolment) {
    constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
    // Fourteen days are 14 * 86'400 = 1'209'600 seconds, and that second itself is already too
    // late. The int64 rows guard the arithmetic: int64_max - int64_min does not fit in an int64,
    // and in the last row adding 1'209'600 to the enrolment time would overflow although the
    // enrolment is only 5 seconds old.
    const std::vector<std::tuple<std::int64_t, std::int64_t, bool>> cases = {
        {enrolment_time, enrolment_time, true},
        {enrolment_time, enrolment_time + 1'209'599, true},
        {enrolment_time, enrolment_time + 1'209'600, false},
        {enrolment_time, enrolment_time - 1, false},  // dated in the future
        {int64_min, int64_max, false},
        {int64_max, int64_min, false},
        {int64_max - 5, int64_max, true},
    };
    for (const auto& [enrolled_at, now, valid] : cases) {
        EXPECT_EQ(enrolment_valid(enrolled_at, now), valid) << enrolled_at << " " << now;
    }
}

TEST_F(BiometricUnlock, OpensTheAccountUntilTheEnrolmentExpires) {
    EXPECT_FALSE(has_biometric(vault_).value());
    EXPECT_EQ(error_of(unlock_with_biometric(vault_, key_.bytes(), enrolment_time)),
              VaultErrorKind::biometric_not_enrolled);

    ASSERT_TRUE(enroll_biometric(vault_, session_, key_.bytes(), enrolment_time).has_value());
    EXPECT_EQ(biometric_enrolled_at(vault_).value(), enrolment_time);
    const Session unlocked = unlock_with_biometric(vault_, key_.bytes(), enrolment_time + 1'209'599).value();
    EXPECT_EQ(unlocked.proof_kind, ProofKind::biometric);
    // Both ways of unlocking must lead to the same account key; only the recorded proof kind tells
    // them apart.
    EXPECT_EQ(account_bytes(unlocked), account_bytes(session_));

    // Covers the first second after the window and a clock set before the enrolment. An expired
    // attempt empties the slot, so each round has to enrol again.
    for (const std::int64_t now : {enrolment_time + 1'209'600, enrolment_time - 1}) {
        ASSERT_TRUE(enroll_biometric(vault_, session_, key_.bytes(), enrolment_time).has_value());
        EXPECT_EQ(error_of(unlock_with_biometric(vault_, key_.bytes(), now)), VaultErrorKind::biometric_expired);
        EXPECT_FALSE(has_biometric(vault_).value());
        // This time lies inside the window, so the error shows that the slot is gone and not
        // merely expired.
        EXPECT_EQ(error_of(unlock_with_biometric(vault_, key_.bytes(), enrolment_time)),
                  VaultErrorKind::biometric_not_enrolled);
    }
    // Removal rewrote the header under the right key: the password still opens it.
    EXPECT_TRUE(vault_.unlock(bytes_of(password)).has_value());
}

TEST_F(BiometricUnlock, OnlyTheLatestKeyOpensTheSlot) {
    ASSERT_TRUE(enroll_biometric(vault_, session_, key_.bytes(), enrolment_time).has_value());
    const crypto::SecretKey second = crypto::keys::generate_biometric_key();
    // Enrolling again needs no removal first: the second key replaces the first. The old key then
    // gets wrong_biometric_key, since the slot is still filled, and that failed attempt does not
    // empty it for the second key.
    ASSERT_TRUE(enroll_biometric(vault_, session_, second.bytes(), enrolment_time).has_value());
    EXPECT_EQ(error_of(unlock_with_biometric(vault_, key_.bytes(), enrolment_time)),
              VaultErrorKind::wrong_biometric_key);
    EXPECT_TRUE(unlock_with_biometric(vault_, second.bytes(), enrolment_time).has_value());
}

TEST_F(BiometricUnlock, APasswordChangeEndsTheEnrolment) {
    ASSERT_TRUE(enroll_biometric(vault_, session_, key_.bytes(), enrolment_time).has_value());
    const auto changed =
        vault_.change_master_password_with_kdf(bytes_of(password), bytes_of("another long phrase here"), small);
    ASSERT_TRUE(changed.has_value());
    // The change clears the slot itself, so the old key gets biometric_not_enrolled and not
    // wrong_biometric_key.
    EXPECT_FALSE(has_biometric(vault_).value());
    EXPECT_EQ(error_of(unlock_with_biometric(vault_, key_.bytes(), enrolment_time)),
              VaultErrorKind::biometric_not_enrolled);
}

TEST_F(BiometricUnlock, AMovedEnrolmentTimeFailsTheHeaderCheck) {
    ASSERT_TRUE(enroll_biometric(vault_, session_, key_.bytes(), enrolment_time).has_value());
    // Moves the stored time one day later directly in the database, without renewing the header
    // check. At enrolment_time + 1'209'600 the moved enrolment would be only 1'123'200 seconds old
    // and so still valid, which means the refusal must come from the header.
    ASSERT_TRUE(vault_.db().connection().execute("UPDATE vault_meta SET bio_enrolled_at = bio_enrolled_at + 86400"));
    EXPECT_EQ(error_of(unlock_with_biometric(vault_, key_.bytes(), enrolment_time + 1'209'600)),
              VaultErrorKind::tampered_header);
}

TEST_F(BiometricUnlock, ChangesNeedAnOpenSessionOfThisVault) {
    ASSERT_TRUE(enroll_biometric(vault_, session_, key_.bytes(), enrolment_time).has_value());

    // The other vault has the same password and KDF parameters, so the refusal cannot be put down
    // to a different password.
    auto other = Vault::open_in_memory_as("device-b", standard_collaborators()).value();
    const Session foreign = other.init_with_kdf(bytes_of(password), small).value();
    EXPECT_EQ(error_of(disenroll_biometric(vault_, foreign)), VaultErrorKind::foreign_session);
    EXPECT_EQ(error_of(enroll_biometric(vault_, foreign, key_.bytes(), enrolment_time)),
              VaultErrorKind::foreign_session);

    // Locks a second session, because session_ must stay open for the removal at the end.
    Session locked = vault_.unlock(bytes_of(password)).value();
    locked.lock();
    EXPECT_EQ(error_of(disenroll_biometric(vault_, locked)), VaultErrorKind::locked);
    EXPECT_EQ(error_of(enroll_biometric(vault_, locked, key_.bytes(), enrolment_time)), VaultErrorKind::locked);

    // Every refusal left the slot as it was.
    EXPECT_TRUE(unlock_with_biometric(vault_, key_.bytes(), enrolment_time).has_value());
    ASSERT_TRUE(disenroll_biometric(vault_, session_).has_value());
    EXPECT_FALSE(has_biometric(vault_).value());
    EXPECT_TRUE(disenroll_biometric(vault_, session_).has_value());  // nothing to remove is fine
}

// Does without the fixture, which would initialise the vault. Before that step even the plain
// question whether a key is enrolled is an error, not false.
TEST(BiometricSlot, NeedsAnInitialisedVault) {
    auto vault = Vault::open_in_memory_as("device-a", standard_collaborators()).value();
    EXPECT_EQ(error_of(has_biometric(vault)), VaultErrorKind::not_initialized);
    const crypto::SecretKey key = crypto::keys::generate_biometric_key();
    EXPECT_EQ(error_of(unlock_with_biometric(vault, key.bytes(), enrolment_time)), VaultErrorKind::not_initialized);
}

}  // namespace
}  // namespace drusk::vault::biometric
