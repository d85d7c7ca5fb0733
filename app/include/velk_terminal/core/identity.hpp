#pragma once
// This installation's long-lived Ed25519 identity and its device alias.
// The secret lives in the keychain (service "velk-identity", account
// "system_identity"); velk.db's local_preferences row only says it exists.
//
// initialize_or_get_identity() answers the secret's hex text: callers must
// never log it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "platform/secret_store.hpp"

namespace velk_terminal::identity_store {

// Reads of the identity's rows over a borrowed velk.db connection.
class IdentityStore {
public:
    explicit IdentityStore(base::sqlite::Connection& connection) : connection_(connection) {}

    base::Result<std::optional<std::string>> get_identity();
    base::Result<std::optional<std::string>> get_alias();

private:
    base::sqlite::Connection& connection_;
};

}  // namespace velk_terminal::identity_store

namespace velk_terminal::identity {

inline constexpr std::string_view keychain_service = "velk-identity";
inline constexpr std::string_view keychain_account = "system_identity";

// An Ed25519 key pair made from its 32-byte seed; the seed is wiped when the
// key goes.
class SigningKey {
public:
    using Bytes = std::array<std::uint8_t, 32>;

    static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
    // A new seed from the system's secure random source.
    static SigningKey generate();

    SigningKey(const SigningKey& other) = default;
    SigningKey& operator=(const SigningKey& other) = default;
    ~SigningKey();

    const Bytes& seed() const { return seed_; }
    const Bytes& public_key() const { return public_key_; }
    std::string seed_hex() const;
    std::string public_key_hex() const;

private:
    SigningKey() = default;
    Bytes seed_{};
    Bytes public_key_{};
};

// "pk_" + the first four and last four hex digits of the public key, joined
// by three full stops.
std::string public_fingerprint(const SigningKey& key);

// The identity kept in the velk.db at `db_path` and in `keychain`. Each call
// opens its own connection and closes it before returning.
class SystemIdentity {
public:
    // `machine_name` is the alias's default.
    SystemIdentity(std::filesystem::path db_path, platform::SecretStore& keychain, std::string machine_name)
        : db_path_(std::move(db_path)), keychain_(keychain), machine_name_(std::move(machine_name)) {}

    // The secret's 64 hex digits, made and kept on first use. A marker whose
    // key the keychain lost is replaced by a new identity, as nothing else can
    // bring it back.
    base::Result<std::string> initialize_or_get_identity();
    base::Result<SigningKey> get_signing_key();
    base::Result<std::string> get_public_fingerprint();
    // The stored alias unchanged, or the machine's name when it is blank.
    base::Result<std::string> get_device_alias();
    // Stores the alias exactly as given, empty included.
    base::Result<void> set_device_alias(std::string_view alias);

private:
    base::Result<base::sqlite::Connection> open() const;
    base::Result<std::string> make_identity(base::sqlite::Connection& connection, bool replace_marker);
    void move_into_keychain(base::sqlite::Connection& connection, const std::string& secret_hex);

    std::filesystem::path db_path_;
    platform::SecretStore& keychain_;
    std::string machine_name_;
};

// An alias the person typed, trimmed of white space at both ends; a blank one
// is refused with "Alias cannot be empty" before anything is stored.
base::Result<std::string> normalize_alias(std::string_view alias);

// This machine's name as people know it: the pretty host name (else the host
// name) without a trailing ".local"; never empty.
std::string this_machine_name();

// The same operations on the process's velk.db and keychain.
base::Result<std::string> initialize_or_get_identity();
base::Result<SigningKey> get_signing_key();
base::Result<std::string> get_public_fingerprint();
base::Result<std::string> get_device_alias();
base::Result<void> set_device_alias(std::string_view alias);

}  // namespace velk_terminal::identity
