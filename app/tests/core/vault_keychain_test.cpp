/*
 * Checks a store that keeps one 32-byte vault key as hex text in a secret store and releases it
 * after a presence check. An in-memory secret store and a scripted presence check stand behind it,
 * so a test can set what the user answers and what is kept, then compare the message that load or
 * store gives back.
 */
#include "velk_terminal/core/vault_keychain.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace {

namespace keychain = velk_terminal::vault_keychain;
using Kind = keychain::KeychainError::Kind;

// answer stays set until a test changes it, so the same refusal repeats on later calls; nullopt
// lets the check succeed. asked counts refused checks too.
class ScriptedPresence final : public keychain::PresenceCheck {
public:
    std::expected<void, keychain::KeychainError> confirm() override {
        ++asked;
        if (answer) return std::unexpected(*answer);
        return {};
    }
    std::optional<keychain::KeychainError> answer;
    int asked = 0;
};

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return key;
}

class VaultKeychainTest : public ::testing::Test {
protected:
    platform::MemorySecretStore secrets_;
    ScriptedPresence presence_;
    keychain::BiometricKeyStore store_{secrets_, presence_};
};

TEST_F(VaultKeychainTest, StoreReplacesAndLoadReleasesAfterThePresenceCheck) {
    ASSERT_TRUE(store_.store(key_of(1)));
    ASSERT_TRUE(store_.store(key_of(2)));
    EXPECT_EQ(secrets_.size(), 1u);
    const auto loaded = store_.load();
    ASSERT_TRUE(loaded);
    const auto expected = key_of(2);
    EXPECT_TRUE(std::ranges::equal(loaded->bytes(), expected));
    // The one load asked once; the two stores before it asked nothing.
    EXPECT_EQ(presence_.asked, 1);

    ASSERT_TRUE(store_.delete_in());
    ASSERT_TRUE(store_.delete_in());  // nothing left: still success
    EXPECT_EQ(store_.load().error().text(),
              "biometric unlock is no longer available on this device (the enrolled fingerprints changed); unlock "
              "with your master password and enrol again");
}

TEST_F(VaultKeychainTest, FailuresAnswerTheirTexts) {
    struct Case {
        std::string name;
        std::optional<keychain::KeychainError> presence;
        std::optional<std::string> kept;
        std::string text;
    };
    // A key of 32 bytes is 64 hex digits. 32 times 'a' is valid hex for 16 bytes, and 64 times 'z'
    // has the right length but no hex digits; both get the same text. The two refused checks have
    // a well-formed key behind them, so the refusal is the reason for the failure.
    const std::vector<Case> cases = {
        {"cancelled", keychain::KeychainError{Kind::cancelled, {}}, base::to_hex(key_of(3)),
         "biometric prompt was cancelled"},
        {"not recognised", keychain::KeychainError{Kind::not_recognised, {}}, base::to_hex(key_of(3)),
         "fingerprint not recognised; try again, or unlock with your master password"},
        {"16 bytes", std::nullopt, std::string(32, 'a'), "keychain error: stored key is not 32 bytes"},
        {"not hex", std::nullopt, std::string(64, 'z'), "keychain error: stored key is not 32 bytes"},
        {"empty", std::nullopt, std::string(), "keychain error: the keychain returned no data"},
    };
    for (const auto& c : cases) {
        presence_.answer = c.presence;
        if (c.kept) {
            ASSERT_TRUE(secrets_.put(keychain::keychain_service, keychain::keychain_account, *c.kept));
        }
        const auto loaded = store_.load();
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().text(), c.text) << c.name;
        // A refused check leaves the kept key alone.
        EXPECT_EQ(secrets_.peek(keychain::keychain_service, keychain::keychain_account), c.kept) << c.name;
    }
}

TEST_F(VaultKeychainTest, StoreFailuresAndThisSystemsMissingCheckAreReported) {
    secrets_.fail(platform::MemorySecretStore::Operation::put, "collection is locked");
    EXPECT_EQ(store_.store(key_of(4)).error().text(), "keychain error: collection is locked");

    auto none = keychain::system_presence_check();
    // none owns the check that this store is given, so it is declared first and destroyed after
    // it.
    keychain::BiometricKeyStore on_linux(secrets_, *none);
    EXPECT_EQ(on_linux.load().error().kind, Kind::other);
}

}  // namespace
