/*
 * Gives the device one lasting Ed25519 identity and a readable alias. The secret seed belongs in
 * the keychain, and the system_identity row in local_preferences then holds only a marker; a row
 * with any other value is the seed itself in hex, which is moved to the keychain when it is next
 * read. Signing keys and fingerprints are derived from that seed on request through
 * initialize_or_get_identity, which creates the identity if there is none. The free functions at
 * the end build a SystemIdentity for each call, so what lasts between calls is the database, the
 * keychain and one mutex. The local_preferences table must already exist.
 */
#include "velk_terminal/core/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/sodium.hpp"
#include "base/time.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::identity_store {
namespace {

base::Result<std::optional<std::string>> read_preference(base::sqlite::Connection& connection, std::string_view key) {
    return connection.query_row<std::string>("SELECT value FROM local_preferences WHERE key = ?1", key);
}

}  // namespace

base::Result<std::optional<std::string>> IdentityStore::get_identity() {
    return read_preference(connection_, "system_identity");
}

base::Result<std::optional<std::string>> IdentityStore::get_alias() {
    return read_preference(connection_, "device_alias");
}

}  // namespace velk_terminal::identity_store

namespace velk_terminal::identity {
namespace {

constexpr std::string_view log_target = "velk_terminal::identity";
constexpr std::size_t seed_bytes = crypto_sign_SEEDBYTES;
// from_seed and get_signing_key use spans of exactly 32 bytes, so a different size in libsodium
// should stop the build.
static_assert(seed_bytes == 32 && crypto_sign_PUBLICKEYBYTES == 32);

// Within the process, one caller at a time makes the identity, so two first
// calls cannot keep different keys under the one keychain item.
std::mutex making_identity;

bool is_blank(std::string_view text) { return velk_text::trim_space(velk_text::to_chars(text)).empty(); }

base::Result<void> write_preference(base::sqlite::Connection& connection, std::string_view key,
                                    std::string_view value) {
    // An upsert: a new key is inserted, an existing one gets the new value and time. Used where
    // replacing is intended, for the alias and for a marker.
    auto written = connection.execute(
        "INSERT INTO local_preferences (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value, base::unix_seconds());
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

base::Result<void> insert_preference(base::sqlite::Connection& connection, std::string_view key,
                                     std::string_view value) {
    // `key` is the primary key of the table, so this fails if the row exists instead of
    // overwriting an identity that is already recorded.
    auto written = connection.execute("INSERT INTO local_preferences (key, value, updated_at) VALUES (?1, ?2, ?3)",
                                      key, value, base::unix_seconds());
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

}  // namespace

// ---- SigningKey ----

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    base::ensure_sodium();
    SigningKey key;
    std::ranges::copy(seed, key.seed_.begin());
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded{};
    // libsodium derives the public key and a 64-byte secret key from the seed. The long form can
    // be derived again at any time, so only the seed and public key are kept and the buffer is
    // wiped.
    crypto_sign_seed_keypair(key.public_key_.data(), expanded.data(), key.seed_.data());
    sodium_memzero(expanded.data(), expanded.size());
    return key;
}

SigningKey SigningKey::generate() {
    base::ensure_sodium();
    Bytes seed{};
    randombytes_buf(seed.data(), seed.size());
    auto key = from_seed(seed);
    // from_seed has made its own copy, so this one is cleared. sodium_memzero is used because the
    // compiler may drop an ordinary memset on a buffer that is not read again.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SigningKey::~SigningKey() { sodium_memzero(seed_.data(), seed_.size()); }

std::string SigningKey::seed_hex() const { return base::to_hex(seed_); }

std::string SigningKey::public_key_hex() const { return base::to_hex(public_key_); }

std::string public_fingerprint(const SigningKey& key) {
    const auto hex = key.public_key_hex();
    // Shows the first and last four of the 64 hex digits, as in pk_1a2b...9f0e. That is enough to
    // recognise a key by eye but too short to serve as a unique id.
    return fmt::format("pk_{}...{}", hex.substr(0, 4), hex.substr(hex.size() - 4));
}

// ---- SystemIdentity ----

base::Result<base::sqlite::Connection> SystemIdentity::open() const {
    auto connection = korvex::db::open_sync(db_path_);
    if (!connection) return std::unexpected(connection.error().context("Failed to open app db"));
    return connection;
}

base::Result<std::string> SystemIdentity::initialize_or_get_identity() {
    // Held from reading the row to the end of any key creation, so a second caller finds the
    // finished identity instead of making another. make_identity and move_into_keychain rely on
    // this lock and do not take it themselves.
    std::lock_guard guard(making_identity);
    auto connection = open();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto stored = identity_store::IdentityStore(*connection).get_identity();
    if (!stored) return std::unexpected(std::move(stored.error()));

    if (!stored->has_value()) {
        base::log::info(log_target, "No system identity found. Generating new Ed25519 keypair...");
        return make_identity(*connection, false);
    }
    // Anything but the marker is the seed itself, in hex. The outcome of the move is not checked,
    // because the key in hand is valid either way and a failed move is tried again on the next
    // call.
    if (**stored != db::keychain_marker) {
        base::log::info(log_target, "Existing system identity found.");
        move_into_keychain(*connection, **stored);
        // Must come after the move into the keychain, since this empties the stored string.
        return std::move(**stored);
    }
    auto secret = keychain_.get(keychain_service, keychain_account);
    if (!secret) return std::unexpected(std::move(secret.error()));
    if (!secret->has_value()) {
        base::log::warn(log_target, "The system identity's key is not in the keychain; making a new identity.");
        // The marker row exists, so it has to be replaced: a plain insert would fail on the
        // primary key. The new key has a different fingerprint from the lost one.
        return make_identity(*connection, true);
    }
    base::log::info(log_target, "Existing system identity found.");
    return std::move(**secret);
}

// The key goes into the keychain before the row claims it, so a crash in
// between leaves no marker without a key.
base::Result<std::string> SystemIdentity::make_identity(base::sqlite::Connection& connection, bool replace_marker) {
    const auto key = SigningKey::generate();
    auto secret_hex = key.seed_hex();
    // If this fails, the function returns before touching the database, so no row points to a key
    // that was not kept.
    if (auto kept = keychain_.put(keychain_service, keychain_account, secret_hex); !kept) {
        return std::unexpected(kept.error().context("Failed to save new identity"));
    }
    // A plain insert claims a new identity; a marker without its key is replaced.
    auto claimed = replace_marker ? write_preference(connection, "system_identity", db::keychain_marker)
                                  : insert_preference(connection, "system_identity", db::keychain_marker);
    if (!claimed) return std::unexpected(claimed.error().context("Failed to save new identity"));
    (void)connection.execute(
        "INSERT OR IGNORE INTO local_preferences (key, value, updated_at) VALUES ('device_alias', ?1, ?2)",
        machine_name_, base::unix_seconds());
    // The alias written just above is only a default: OR IGNORE keeps a name that is already set.
    // Its result is dropped because get_device_alias falls back to the machine name when the row
    // is missing.
    return secret_hex;
}

// An identity of an earlier release sits in the row itself. It moves only when
// the keychain gives it back intact; otherwise the row stays for the next try.
void SystemIdentity::move_into_keychain(base::sqlite::Connection& connection, const std::string& secret_hex) {
    if (auto kept = keychain_.put(keychain_service, keychain_account, secret_hex); !kept) {
        base::log::warn(log_target, "The system identity stays in the database: {}", kept.error().message);
        return;
    }
    auto read_back = keychain_.get(keychain_service, keychain_account);
    // Reading the key back guards against a keychain that accepts the write but does not return
    // the same value. Only after a match is the row, until then the sole proven copy, overwritten
    // with the marker.
    if (!read_back || !read_back->has_value() || !base::constant_time_equal(**read_back, secret_hex)) {
        base::log::warn(log_target,
                        "The system identity stays in the database: the keychain did not give the key back");
        return;
    }
    if (auto marked = write_preference(connection, "system_identity", db::keychain_marker); !marked) {
        base::log::warn(log_target, "The system identity stays in the database: {}", marked.error().message);
    }
}

base::Result<SigningKey> SystemIdentity::get_signing_key() {
    auto secret_hex = initialize_or_get_identity();
    if (!secret_hex) return std::unexpected(std::move(secret_hex.error()));
    auto seed = base::from_hex(*secret_hex);
    // Wiped as soon as it is decoded and before the error check, so the hex text is cleared on
    // both paths.
    sodium_memzero(secret_hex->data(), secret_hex->size());
    if (!seed) return std::unexpected(std::move(seed.error()));
    // 64 hex digits give the 32 bytes needed. The check has to precede the fixed-size span below,
    // which would otherwise read past a shorter buffer.
    if (seed->size() != seed_bytes) {
        sodium_memzero(seed->data(), seed->size());
        return base::fail(base::ErrorKind::invalid_input, "Invalid secret key length");
    }
    auto key = SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed->data(), seed_bytes));
    sodium_memzero(seed->data(), seed->size());
    return key;
}

base::Result<std::string> SystemIdentity::get_public_fingerprint() {
    auto key = get_signing_key();
    if (!key) return std::unexpected(std::move(key.error()));
    return public_fingerprint(*key);
}

base::Result<std::string> SystemIdentity::get_device_alias() {
    auto connection = open();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto alias = identity_store::IdentityStore(*connection).get_alias();
    if (!alias) return std::unexpected(std::move(alias.error()));
    // A stored alias of nothing but spaces counts as unset, so the caller gets the machine name
    // instead.
    if (alias->has_value() && !is_blank(**alias)) return std::move(**alias);
    return machine_name_;
}

base::Result<void> SystemIdentity::set_device_alias(std::string_view alias) {
    auto connection = open();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Stores the text as given. Trimming and refusing empty names is the work of normalize_alias,
    // which callers apply beforehand if they want it.
    return write_preference(*connection, "device_alias", alias);
}

// ---- the process's identity ----

base::Result<std::string> normalize_alias(std::string_view alias) {
    const auto chars = velk_text::to_chars(alias);
    const auto trimmed = velk_text::trim_space(chars);
    if (trimmed.empty()) return base::fail(base::ErrorKind::invalid_input, "Alias cannot be empty");
    return velk_text::to_utf8(trimmed);
}

std::string this_machine_name() {
    const auto full = korvex::db::device::device_display_name();
    std::string name = velk_text::trim_space(full);
    while (name.ends_with(".local")) name = velk_text::trim_space(std::string_view(name).substr(0, name.size() - 6));
    // A name made up only of spaces or ".local" suffixes ends up empty and gets the fixed text.
    // "studio.local" becomes "studio".
    return name.empty() ? std::string("unnamed device") : name;
}

namespace {

// Cheap to build for each call, and the lock still works across these objects because
// making_identity belongs to the file rather than to the object.
SystemIdentity process_identity() { return SystemIdentity(db::get_db_path(), db::keychain(), this_machine_name()); }

}  // namespace

base::Result<std::string> initialize_or_get_identity() { return process_identity().initialize_or_get_identity(); }
base::Result<SigningKey> get_signing_key() { return process_identity().get_signing_key(); }
base::Result<std::string> get_public_fingerprint() { return process_identity().get_public_fingerprint(); }
base::Result<std::string> get_device_alias() { return process_identity().get_device_alias(); }
base::Result<void> set_device_alias(std::string_view alias) { return process_identity().set_device_alias(alias); }

}  // namespace velk_terminal::identity
