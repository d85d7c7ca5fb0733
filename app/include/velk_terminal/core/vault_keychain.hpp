#pragma once
// The biometric unlock key: 32 bytes kept as one keychain item, released only
// after a presence check (a finger on the sensor). Linux has no system-wide
// presence check, so on this platform biometric unlock is reported as not
// supported; the store below works with any check it is given, which is how
// the commands are tested.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "drusk/crypto.hpp"
#include "platform/secret_store.hpp"

namespace velk_terminal::vault_keychain {

inline constexpr std::string_view keychain_service = "velk-drusk-vault";
inline constexpr std::string_view keychain_account = "biometric-unlock-key";

struct KeychainError {
    enum class Kind { biometry_changed, cancelled, not_recognised, other };
    Kind kind = Kind::other;
    std::string message;  // for Other

    static KeychainError other(std::string message) { return {Kind::other, std::move(message)}; }
    // What the commands answer.
    std::string text() const;
};

// Asks the person to prove they are present before the key is released.
class PresenceCheck {
public:
    virtual ~PresenceCheck() = default;
    virtual std::expected<void, KeychainError> confirm() = 0;
};

// The presence checks this machine offers: none on Linux.
std::unique_ptr<PresenceCheck> system_presence_check();

struct Identity {
    std::string_view service;
    std::string_view account;
};

class BiometricKeyStore {
public:
    BiometricKeyStore(platform::SecretStore& store, PresenceCheck& presence) : store_(store), presence_(presence) {}

    static Identity identity() { return {keychain_service, keychain_account}; }

    // Checks presence first; a missing item is BiometryChanged.
    std::expected<drusk::crypto::SecretKey, KeychainError> load();
    // Replaces any earlier key.
    std::expected<void, KeychainError> store(drusk::crypto::KeyView key);
    // A missing item is success.
    std::expected<void, KeychainError> delete_in();

private:
    platform::SecretStore& store_;
    PresenceCheck& presence_;
};

}  // namespace velk_terminal::vault_keychain
