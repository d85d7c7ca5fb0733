#include "velk_terminal/core/vault_keychain.hpp"

#include <array>
#include <vector>

#include <sodium.h>

#include "base/encoding.hpp"

namespace velk_terminal::vault_keychain {

namespace {

// Secret stores keep text; the key is kept as hex and every copy wiped.
struct WipedText {
    std::string text;
    ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

struct WipedBytes {
    std::vector<std::uint8_t> bytes;
    ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

class NoPresenceCheck final : public PresenceCheck {
public:
    std::expected<void, KeychainError> confirm() override {
        return std::unexpected(KeychainError::other("biometric unlock is not available on this system"));
    }
};

}  // namespace

std::string KeychainError::text() const {
    switch (kind) {
        case Kind::biometry_changed:
            return "biometric unlock is no longer available on this device (the enrolled fingerprints changed); "
                   "unlock with your master password and enrol again";
        case Kind::cancelled: return "biometric prompt was cancelled";
        case Kind::not_recognised: return "fingerprint not recognised; try again, or unlock with your master password";
        case Kind::other: break;
    }
    return "keychain error: " + message;
}

std::unique_ptr<PresenceCheck> system_presence_check() {
    return std::make_unique<NoPresenceCheck>();
}

std::expected<drusk::crypto::SecretKey, KeychainError> BiometricKeyStore::load() {
    if (auto present = presence_.confirm(); !present) return std::unexpected(std::move(present.error()));
    auto kept = store_.get(keychain_service, keychain_account);
    if (!kept) return std::unexpected(KeychainError::other(kept.error().message));
    if (!*kept) return std::unexpected(KeychainError{KeychainError::Kind::biometry_changed, {}});
    const WipedText hex{std::move(**kept)};
    if (hex.text.empty()) return std::unexpected(KeychainError::other("the keychain returned no data"));
    auto decoded = base::from_hex(hex.text);
    if (!decoded || decoded->size() != drusk::crypto::key_len) {
        if (decoded) sodium_memzero(decoded->data(), decoded->size());
        return std::unexpected(KeychainError::other("stored key is not 32 bytes"));
    }
    const WipedBytes bytes{std::move(*decoded)};
    return drusk::crypto::SecretKey::from_bytes(drusk::crypto::KeyView(bytes.bytes.data(), drusk::crypto::key_len));
}

std::expected<void, KeychainError> BiometricKeyStore::store(drusk::crypto::KeyView key) {
    (void)delete_in();
    const WipedText hex{base::to_hex(key)};
    if (auto put = store_.put(keychain_service, keychain_account, hex.text); !put) {
        return std::unexpected(KeychainError::other(put.error().message));
    }
    return {};
}

std::expected<void, KeychainError> BiometricKeyStore::delete_in() {
    if (auto removed = store_.remove(keychain_service, keychain_account); !removed) {
        return std::unexpected(KeychainError::other(removed.error().message));
    }
    return {};
}

}  // namespace velk_terminal::vault_keychain
