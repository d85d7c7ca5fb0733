#pragma once
// The vault engine over one vault file: creation, set-up from a Recovery Key,
// unlock with the master password, opening a vault for work, re-proof checks
// and master-password change and reset. The engine keeps no session: every
// operation that needs the account key takes the caller's Session.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "drusk/crypto.hpp"
#include "drusk/db.hpp"

namespace drusk::vault {

using crypto::ByteView;

enum class VaultErrorKind {
    store,
    crypto,
    not_initialized,
    already_initialized,
    wrong_password,
    weak_password,
    tampered_header,
    vault_not_found,
    corrupt_vault,
    entry_not_found,
    corrupt_entry,
    locked,
    bad_recovery_key,
    history_not_found,
    biometric_not_enrolled,
    foreign_session,
    wrong_recovery_key,
    wrong_biometric_key,
    destination_exists,
    unsupported_format,
    foreign_batch,
    bad_change_batch,
    biometric_expired,
    not_saveable,
};

class VaultError {
public:
    VaultError(VaultErrorKind kind) : kind_(kind) {}  // NOLINT: the plain variants convert
    static VaultError store(db::StoreError error);
    static VaultError crypto(crypto::CryptoError error);
    static VaultError bad_recovery_key(std::string reason);
    static VaultError not_saveable(std::string reason);
    static VaultError unsupported_format(std::uint32_t stored_version);

    VaultErrorKind kind() const { return kind_; }
    // The text shown to the person, unchanged by every layer above.
    std::string text() const;
    // The variant's name, with its carried value in parentheses where it has one.
    std::string debug() const;
    base::Error to_error() const;
    const std::optional<db::StoreError>& store_error() const { return store_; }
    std::optional<crypto::CryptoError> crypto_error() const { return crypto_; }

private:
    VaultErrorKind kind_;
    std::optional<db::StoreError> store_;
    std::optional<crypto::CryptoError> crypto_;
    std::string reason_;  // BadRecoveryKey, NotSaveable
    std::uint32_t stored_version_ = 0;
};

template <class T>
using VaultResult = std::expected<T, VaultError>;

enum class ProofKind : std::uint8_t { password = 0, biometric = 1, recovery_key = 2 };

// The account key of one session, shared by the session and every vault it
// opened. Emptying it (Session::lock) disables them all at once.
class AccountHandle {
public:
    explicit AccountHandle(crypto::AccountKey key);

    // Runs read(key) under the handle's lock; an empty slot is Locked.
    template <class F>
    auto with_key(F&& read) const -> VaultResult<std::invoke_result_t<F, const crypto::AccountKey&>> {
        const std::scoped_lock guard(slot_->mutex);
        if (!slot_->key) return std::unexpected(VaultErrorKind::locked);
        if constexpr (std::is_void_v<std::invoke_result_t<F, const crypto::AccountKey&>>) {
            read(*slot_->key);
            return {};
        } else {
            return read(*slot_->key);
        }
    }

    // Wipes the key and empties the slot.
    void clear() const;
    VaultResult<crypto::VaultKey> unwrap_vault(const crypto::Sealed& wrapped) const;

private:
    struct Slot {
        std::mutex mutex;
        std::optional<crypto::AccountKey> key;  // wiped when the last holder goes
    };
    std::shared_ptr<Slot> slot_;
};

// Turns account keys into Recovery Key text and back. The 24-word codec
// plugs in here; decode answers the reason a text is refused.
struct RecoveryCodec {
    std::function<std::string(const crypto::AccountKey&)> encode;
    std::function<std::expected<crypto::AccountKey, std::string>(std::string_view)> decode;
};

// What the engine asks of the password and Recovery Key modules.
struct Collaborators {
    std::function<int(std::string_view)> strength;  // 0 to 4
    RecoveryCodec recovery;
};

// The 24-word BIP-39 codec and the zxcvbn score.
Collaborators standard_collaborators();

inline constexpr std::uint64_t default_auto_lock_secs = 900;
inline constexpr std::uint64_t default_max_lifetime_secs = 43'200;
inline constexpr std::string_view default_vault_id = "default";

struct Session {
    std::int64_t proven_at = 0;
    ProofKind proof_kind = ProofKind::password;
    AccountHandle account;
    std::uint64_t auto_lock_secs = default_auto_lock_secs;
    std::int64_t last_active_at = 0;
    std::int64_t started_at = 0;
    std::uint64_t max_lifetime_secs = default_max_lifetime_secs;
    bool locked = false;

    // A fresh session stamped with the system clock.
    static Session start(crypto::AccountKey key, ProofKind proof_kind);
    void lock();
    VaultResult<std::string> export_recovery_key(const RecoveryCodec& codec) const;
};

// Within the idle and lifetime limits at `now`; a limit reached exactly, or a
// clock gone back before the window, is outside.
bool within_limits(const Session& session, std::int64_t now);

// A vault opened within a session. It keeps only the wrapped vault key and
// unwraps it for each operation.
struct OpenVault {
    std::string id;
    crypto::Sealed wrapped_vault_key;
    AccountHandle account;
};

class Vault {
public:
    static VaultResult<Vault> open_in_memory_as(std::string origin_device, Collaborators collaborators);
    static VaultResult<Vault> open_file_as(const std::filesystem::path& path, std::string origin_device,
                                           Collaborators collaborators);

    // Creates the vault in an empty file around the given account key.
    VaultResult<Session> write_new_vault(ByteView password, crypto::AccountKey account,
                                         const crypto::KdfParams& params, ProofKind proof_kind);
    // Creates a vault with a new random account key.
    VaultResult<Session> init_with_kdf(ByteView password, const crypto::KdfParams& params);
    // Sets up this device's header around the account key a Recovery Key holds.
    VaultResult<Session> enroll_with_kdf(std::string_view recovery_key, ByteView password,
                                         const crypto::KdfParams& params);
    VaultResult<Session> unlock(ByteView password);
    VaultResult<OpenVault> open_vault(const Session& session, std::string_view vault_id);
    VaultResult<OpenVault> open_default_vault(const Session& session);
    VaultResult<void> session_may_reprove(const Session& session, std::int64_t now);
    VaultResult<void> change_master_password_with_kdf(ByteView old_password, ByteView new_password,
                                                      const crypto::KdfParams& params);
    VaultResult<Session> reset_master_password_with_kdf(std::string_view recovery_key, ByteView new_password,
                                                        const crypto::KdfParams& params);

    const std::string& origin_device() const { return origin_device_; }
    db::Db& db() { return db_; }
    const Collaborators& collaborators() const { return collaborators_; }
    // The header row: Store, NotInitialized or UnsupportedFormat when unusable.
    VaultResult<db::VaultMeta> read_header();

private:
    Vault(std::string origin_device, db::Db db, Collaborators collaborators)
        : origin_device_(std::move(origin_device)), db_(std::move(db)), collaborators_(std::move(collaborators)) {}

    VaultResult<void> check_strength(ByteView password) const;
    VaultResult<void> write_header_update(const db::VaultMeta& header);

    std::string origin_device_;
    db::Db db_;
    Collaborators collaborators_;
};

// Unix seconds now; 0 for a clock before 1970.
std::int64_t unix_now();

}  // namespace drusk::vault
