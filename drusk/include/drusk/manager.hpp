#pragma once
// The one face of the vault the application uses: the engine of one vault
// file, a Unix-seconds clock and the application's one session. Sessions
// expire without timers: every guarded operation first checks the held
// session against its idle and lifetime limits at the clock's time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drusk/audit.hpp"
#include "drusk/batch.hpp"
#include "drusk/entries.hpp"
#include "drusk/import.hpp"
#include "drusk/migrate.hpp"
#include "drusk/sync.hpp"
#include "drusk/vault.hpp"
#include "drusk/verify.hpp"

namespace drusk::manager {

using crypto::ByteView;
using crypto::KeyView;
using entries::EntrySummary;
using entries::HistoryVersion;
using entries::Login;
using entries::OriginMatch;
using vault::ProofKind;
using vault::VaultResult;

// Wall-clock Unix seconds; 0 before 1970.
using UnixClock = std::function<std::int64_t()>;

struct Options {
    UnixClock clock = vault::unix_now;
    // Creation, set-up, password change and reset derive with these.
    crypto::KdfParams kdf = crypto::kdf::new_vault_params;
    vault::Collaborators collaborators = vault::standard_collaborators();
};

struct Added {
    std::string id;
    std::string name;
    bool operator==(const Added&) const = default;
};

struct AlreadyHeld {
    OriginMatch match;
    bool operator==(const AlreadyHeld&) const = default;
};

using SaveOutcome = std::variant<Added, AlreadyHeld>;

struct Proof {
    std::int64_t proven_at = 0;
    ProofKind kind = ProofKind::password;
    bool operator==(const Proof&) const = default;
};

class VaultManager {
public:
    static VaultResult<VaultManager> open_as(const std::filesystem::path& path, std::string device_id,
                                             Options options = {});
    // Device id "local": the fallback when the file cannot be opened.
    static VaultResult<VaultManager> open_in_memory(Options options = {});

    VaultManager(VaultManager&&) noexcept;
    VaultManager& operator=(VaultManager&&) noexcept;
    ~VaultManager();

    // ---- state and proofs ----
    VaultResult<bool> is_initialized();
    bool is_unlocked();
    VaultResult<void> init(ByteView password);
    VaultResult<void> enroll(ByteView password, std::string_view recovery_key);
    VaultResult<void> unlock(ByteView password);
    VaultResult<void> unlock_with_biometric(KeyView biometric_key);
    VaultResult<void> reset_master_password(std::string_view recovery_key, ByteView new_password);
    // Needs no session and leaves a held one held.
    VaultResult<void> change_master_password(ByteView old_password, ByteView new_password);
    void lock();

    // ---- limits and step-up ----
    void touch(std::int64_t now);
    VaultResult<void> arm_auto_lock(std::uint64_t idle_secs, std::int64_t now);
    VaultResult<void> arm_max_lifetime(std::uint64_t lifetime_secs);
    // Locks a session outside its limits at `now`; true when it did.
    bool enforce_auto_lock(std::int64_t now);
    // A proof younger than `window_secs`; a window of 0 is never met.
    bool authenticated_within(std::uint64_t window_secs);
    std::optional<Proof> last_proof();
    // A fresh proof restarts both the idle and the lifetime window.
    VaultResult<void> reprove(ByteView password);
    VaultResult<void> reprove_with_biometric(KeyView biometric_key);
    VaultResult<std::string> export_recovery_key();

    // ---- biometric ----
    VaultResult<bool> has_biometric();
    VaultResult<void> enroll_biometric(KeyView biometric_key);
    VaultResult<void> disenroll_biometric();

    // ---- logins ----
    VaultResult<std::string> add_login(const Login& login);
    VaultResult<Login> get_login(std::string_view id);
    VaultResult<void> update_login(std::string_view id, const Login& login);
    VaultResult<void> delete_login(std::string_view id);
    VaultResult<std::vector<EntrySummary>> list_logins();
    VaultResult<std::vector<OriginMatch>> match_origin(std::string_view page_url);
    // The page check runs before the session is looked at.
    VaultResult<SaveOutcome> save_login(std::string_view url, std::string_view username, std::string_view password,
                                        std::optional<std::string_view> name);
    VaultResult<std::vector<HistoryVersion>> entry_history(std::string_view id);
    VaultResult<Login> history_version(std::string_view id, std::string_view history_id);
    VaultResult<void> restore_history(std::string_view id, std::string_view history_id);

    // ---- whole-vault work ----
    VaultResult<import::ImportReport> import_logins(const std::vector<Login>& logins, bool dry_run);
    VaultResult<audit::AuditReport> audit(std::int64_t now);
    VaultResult<verify::Report> verify();
    // Copies into a new file with the manager's key-derivation settings; the
    // manager stays on its own file.
    VaultResult<migrate::MigrationReport> migrate_to(const std::filesystem::path& dest, ByteView new_password);

    // ---- sync ----
    // Works while locked: a batch holds only sealed rows.
    VaultResult<batch::ChangeBatch> changes_since(batch::Cursor since);
    VaultResult<sync::MergeReport> apply(const batch::ChangeBatch& batch);

    // The engine itself, for maintenance work that brings its own guard.
    vault::Vault& engine() { return vault_; }

private:
    struct SessionSlot;
    class Guard;

    VaultManager(vault::Vault engine, UnixClock clock, crypto::KdfParams kdf);

    VaultResult<void> adopt(VaultResult<vault::Session> made);
    // Takes the lock and drops a session that is past its limits.
    Guard guard_live();
    VaultResult<void> reprove_with(ProofKind kind, const std::function<VaultResult<vault::Session>(std::int64_t now)>& prove);
    // Runs work(session) under the live pass; Locked without a session.
    template <class F>
    auto with_session(F&& work) -> decltype(work(std::declval<vault::Session&>()));
    // Runs work(open default vault) under the live pass.
    template <class F>
    auto with_default_vault(F&& work) -> decltype(work(std::declval<const vault::OpenVault&>()));

    vault::Vault vault_;
    UnixClock clock_;
    crypto::KdfParams kdf_;
    std::unique_ptr<SessionSlot> slot_;
};

}  // namespace drusk::manager
