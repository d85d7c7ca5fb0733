/*
 * Holds at most one unlocked session and runs vault operations against it. Unlocking, creating,
 * enrolling or resetting passes the engine's new session to adopt, which stamps it and puts it in
 * the slot. Operations that need a session go through with_session or with_default_vault, which
 * take the slot's mutex, release a session past its limits and either run the work or return a
 * locked error. The mutex stays held while the work runs. Work must therefore not call a method
 * that takes the guard again, since std::mutex is not recursive.
 */
#include "drusk/manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "drusk/biometric.hpp"
#include "drusk/save.hpp"

namespace drusk::manager {

using vault::Session;
using vault::VaultError;
using vault::VaultErrorKind;

namespace {

constexpr std::string_view broken_lock = "session mutex is never held across a panic";

[[noreturn]] void stop_broken() {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(broken_lock.size()), broken_lock.data());
    std::abort();
}

// now - since, or nothing when now is earlier; exact for every int64 pair.
std::optional<std::uint64_t> seconds_since(std::int64_t since, std::int64_t now) {
    // The unsigned subtraction wraps to the true distance where a signed one could overflow: since
    // -5 and now 3 gives 8.
    if (now < since) return std::nullopt;
    return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since);
}

void stamp(Session& session, std::int64_t now) {
    session.proven_at = now;
    session.last_active_at = now;
    session.started_at = now;
}

}  // namespace

// Kept behind a pointer because a std::mutex cannot be moved while the manager can. A moved-from
// manager has no slot, so it must be assigned again before its session is used.
struct VaultManager::SessionSlot {
    std::mutex mutex;
    std::optional<Session> session;  // empty means locked
    // std::mutex cannot be poisoned: an operation that fails by an exception
    // while holding the lock marks the slot instead, and every later guard stops.
    bool broken = false;
};

// Holds the slot's mutex for its whole lifetime and gives access to the session meanwhile.
// Pointers and references taken from it must not be used after it is gone.
class VaultManager::Guard {
public:
    // With a clock, the live pass: a session outside its limits is released.
    Guard(SessionSlot& slot, const UnixClock* clock)
        : slot_(slot), lock_(slot.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {
        if (slot_.broken) stop_broken();
        if (clock == nullptr) return;
        // A destructor does not run for an object whose constructor threw, so a clock that throws
        // has to mark the slot here.
        try {
            if (Session* held = session(); held && !vault::within_limits(*held, (*clock)())) slot_.session.reset();
        } catch (...) {
            slot_.broken = true;
            throw;
        }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
        // Compared with the count at entry, not with zero, so a guard made during another
        // unwinding is not blamed for it: 1 at entry and 1 here is a normal exit, 2 is a failure.
        // The lock is a member and is released after this body, so the flag is written under it.
        if (std::uncaught_exceptions() > exceptions_at_entry_) slot_.broken = true;
    }

    // The held session, unless it was locked in place.
    Session* session() { return slot_.session && !slot_.session->locked ? &*slot_.session : nullptr; }
    std::optional<Session>& slot() { return slot_.session; }

private:
    SessionSlot& slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

VaultManager::VaultManager(vault::Vault engine, UnixClock clock, crypto::KdfParams kdf)
    : vault_(std::move(engine)), clock_(std::move(clock)), kdf_(kdf), slot_(std::make_unique<SessionSlot>()) {}

VaultManager::VaultManager(VaultManager&&) noexcept = default;
VaultManager& VaultManager::operator=(VaultManager&&) noexcept = default;
VaultManager::~VaultManager() = default;

VaultResult<VaultManager> VaultManager::open_as(const std::filesystem::path& path, std::string device_id,
                                                Options options) {
    auto engine = vault::Vault::open_file_as(path, std::move(device_id), std::move(options.collaborators));
    if (!engine) return std::unexpected(engine.error());
    return VaultManager(std::move(*engine), std::move(options.clock), options.kdf);
}

VaultResult<VaultManager> VaultManager::open_in_memory(Options options) {
    auto engine = vault::Vault::open_in_memory_as("local", std::move(options.collaborators));
    if (!engine) return std::unexpected(engine.error());
    return VaultManager(std::move(*engine), std::move(options.clock), options.kdf);
}

VaultManager::Guard VaultManager::guard_live() { return Guard(*slot_, &clock_); }

// Runs work under the lock with the live session. Its return type must be a VaultResult, since the
// locked error is returned through the same type, and it must not keep the reference past the
// call.
template <class F>
auto VaultManager::with_session(F&& work) -> decltype(work(std::declval<Session&>())) {
    Guard guard = guard_live();
    Session* session = guard.session();
    if (session == nullptr) return std::unexpected(VaultError(VaultErrorKind::locked));
    return work(*session);
}

// Opens the default vault anew for each call and lets it go when work returns. The return type is
// spelled out because the lambda returns both an error wrapper and work's own result, which
// deduction would reject.
template <class F>
auto VaultManager::with_default_vault(F&& work) -> decltype(work(std::declval<const vault::OpenVault&>())) {
    return with_session([&](Session& session) -> decltype(work(std::declval<const vault::OpenVault&>())) {
        auto open = vault_.open_default_vault(session);
        if (!open) return std::unexpected(open.error());
        return work(*open);
    });
}

// ---- state and proofs ----

VaultResult<bool> VaultManager::is_initialized() {
    auto version = db::meta::stored_format_version(vault_.db());
    if (!version) return std::unexpected(VaultError::store(version.error()));
    return version->has_value();
}

bool VaultManager::is_unlocked() {
    // The live pass runs first, so asking about an expired session also releases it.
    Guard guard = guard_live();
    return guard.session() != nullptr;
}

// A failed result returns before the slot is touched, so a session already held survives a failed
// unlock. A success replaces it.
VaultResult<void> VaultManager::adopt(VaultResult<Session> made) {
    if (!made) return std::unexpected(made.error());
    const std::int64_t now = clock_();
    stamp(*made, now);
    // Limits start from the defaults, so ones armed on an earlier session do not carry over and
    // have to be armed again.
    made->auto_lock_secs = vault::default_auto_lock_secs;
    made->max_lifetime_secs = vault::default_max_lifetime_secs;
    Guard guard(*slot_, nullptr);
    guard.slot() = std::move(*made);
    return {};
}

// The engine call is evaluated as adopt's argument, before the mutex is taken, so other callers
// are not held up by it here. enroll, unlock and reset_master_password work the same way.
VaultResult<void> VaultManager::init(ByteView password) {
    return adopt(vault_.init_with_kdf(password, kdf_));
}

VaultResult<void> VaultManager::enroll(ByteView password, std::string_view recovery_key) {
    return adopt(vault_.enroll_with_kdf(recovery_key, password, kdf_));
}

VaultResult<void> VaultManager::unlock(ByteView password) { return adopt(vault_.unlock(password)); }

VaultResult<void> VaultManager::unlock_with_biometric(KeyView biometric_key) {
    return adopt(vault::biometric::unlock_with_biometric(vault_, biometric_key, clock_()));
}

VaultResult<void> VaultManager::reset_master_password(std::string_view recovery_key, ByteView new_password) {
    return adopt(vault_.reset_master_password_with_kdf(recovery_key, new_password, kdf_));
}

VaultResult<void> VaultManager::change_master_password(ByteView old_password, ByteView new_password) {
    return vault_.change_master_password_with_kdf(old_password, new_password, kdf_);
}

void VaultManager::lock() {
    Guard guard(*slot_, nullptr);
    guard.slot().reset();
}

// ---- limits and step-up ----

void VaultManager::touch(std::int64_t now) {
    // An expired session is released here first, so a late touch cannot revive it.
    Guard guard = guard_live();
    if (Session* session = guard.session()) session->last_active_at = now;
}

VaultResult<void> VaultManager::arm_auto_lock(std::uint64_t idle_secs, std::int64_t now) {
    return with_session([&](Session& session) -> VaultResult<void> {
        session.auto_lock_secs = idle_secs;
        session.last_active_at = now;
        return {};
    });
}

VaultResult<void> VaultManager::arm_max_lifetime(std::uint64_t lifetime_secs) {
    return with_session([&](Session& session) -> VaultResult<void> {
        // No time is moved here, unlike in arm_auto_lock, so a short limit may already be exceeded
        // at the next guarded call.
        session.max_lifetime_secs = lifetime_secs;
        return {};
    });
}

bool VaultManager::enforce_auto_lock(std::int64_t now) {
    // No clock: the caller's now decides. A live pass could release the session first, and the
    // call would then return false although a lock had just taken place.
    Guard guard(*slot_, nullptr);
    Session* session = guard.session();
    if (session == nullptr || vault::within_limits(*session, now)) return false;
    session->lock();  // wipes the shared key for every holder
    guard.slot().reset();
    return true;
}

bool VaultManager::authenticated_within(std::uint64_t window_secs) {
    Guard guard = guard_live();
    const Session* session = guard.session();
    if (session == nullptr) return false;
    const std::int64_t now = clock_();
    if (!vault::within_limits(*session, now)) return false;
    // A clock set back before the proof yields no age and so false. The comparison is strict: with
    // a window of 300, an age of 299 passes and 300 does not, and a window of 0 never passes.
    const auto age = seconds_since(session->proven_at, now);
    return age && *age < window_secs;
}

std::optional<Proof> VaultManager::last_proof() {
    Guard guard = guard_live();
    const Session* session = guard.session();
    if (session == nullptr) return std::nullopt;
    return Proof{session->proven_at, session->proof_kind};
}

// prove runs under the session lock and only after the engine has allowed the attempt. If either
// step fails, the held session keeps its old proof and times. On success the session that prove
// returned is discarded and the held one is updated in place.
VaultResult<void> VaultManager::reprove_with(ProofKind kind, const std::function<VaultResult<Session>(std::int64_t)>& prove) {
    return with_session([&](Session& session) -> VaultResult<void> {
        const std::int64_t now = clock_();
        if (auto may = vault_.session_may_reprove(session, now); !may) return may;
        auto proven = prove(now);
        if (!proven) return std::unexpected(proven.error());
        proven->account.clear();  // only the proof was wanted
        session.proof_kind = kind;
        stamp(session, now);
        return {};
    });
}

VaultResult<void> VaultManager::reprove(ByteView password) {
    return reprove_with(ProofKind::password, [&](std::int64_t) { return vault_.unlock(password); });
}

VaultResult<void> VaultManager::reprove_with_biometric(KeyView biometric_key) {
    return reprove_with(ProofKind::biometric, [&](std::int64_t now) {
        return vault::biometric::unlock_with_biometric(vault_, biometric_key, now);
    });
}

VaultResult<std::string> VaultManager::export_recovery_key() {
    return with_session([&](Session& session) {
        return session.export_recovery_key(vault_.collaborators().recovery);
    });
}

// ---- biometric ----

VaultResult<bool> VaultManager::has_biometric() { return vault::biometric::has_biometric(vault_); }

VaultResult<void> VaultManager::enroll_biometric(KeyView biometric_key) {
    return with_session([&](Session& session) {
        return vault::biometric::enroll_biometric(vault_, session, biometric_key, clock_());
    });
}

VaultResult<void> VaultManager::disenroll_biometric() {
    return with_session([&](Session& session) { return vault::biometric::disenroll_biometric(vault_, session); });
}

// ---- logins ----

VaultResult<std::string> VaultManager::add_login(const Login& login) {
    return with_default_vault([&](const vault::OpenVault& open) { return entries::add_entry(vault_, open, login); });
}

VaultResult<Login> VaultManager::get_login(std::string_view id) {
    return with_default_vault([&](const vault::OpenVault& open) { return entries::get_entry(vault_, open, id); });
}

VaultResult<void> VaultManager::update_login(std::string_view id, const Login& login) {
    return with_default_vault(
        [&](const vault::OpenVault& open) { return entries::update_entry(vault_, open, id, login); });
}

VaultResult<void> VaultManager::delete_login(std::string_view id) {
    return with_default_vault([&](const vault::OpenVault& open) { return entries::delete_entry(vault_, open, id); });
}

VaultResult<std::vector<EntrySummary>> VaultManager::list_logins() {
    return with_default_vault([&](const vault::OpenVault& open) { return entries::list_entries(vault_, open); });
}

VaultResult<std::vector<OriginMatch>> VaultManager::match_origin(std::string_view page_url) {
    return with_default_vault(
        [&](const vault::OpenVault& open) { return entries::match_origin(vault_, open, page_url); });
}

VaultResult<SaveOutcome> VaultManager::save_login(std::string_view url, std::string_view username,
                                                  std::string_view password, std::optional<std::string_view> name) {
    // Checked before the guard, so bad input is reported as such even while locked.
    const auto checked = save::check(url, username, password, name);
    if (!checked) return std::unexpected(VaultError::not_saveable(std::string(save::to_text(checked.error()))));
    // Search and insert share one lock, so two saves of the same login through this manager cannot
    // both add it.
    return with_default_vault([&](const vault::OpenVault& open) -> VaultResult<SaveOutcome> {
        auto matches = entries::match_origin(vault_, open, checked->url);
        if (!matches) return std::unexpected(matches.error());
        for (OriginMatch& match : *matches) {
            // Only an exact match with the same trimmed username counts as held. The password is
            // not compared, so a held login with a different one is returned in AlreadyHeld and
            // left unchanged.
            if (match.kind == entries::MatchKind::exact && match.entry.username == checked->username) {
                return AlreadyHeld{std::move(match)};
            }
        }
        Login login;
        login.name = checked->name;
        login.username = checked->username;
        // Filed as given, spaces included, while the other fields come trimmed from check.
        login.password = std::string(password);
        login.urls = {checked->url};
        auto id = entries::add_entry(vault_, open, login);
        if (!id) return std::unexpected(id.error());
        return Added{std::move(*id), checked->name};
    });
}

VaultResult<std::vector<HistoryVersion>> VaultManager::entry_history(std::string_view id) {
    return with_default_vault([&](const vault::OpenVault& open) { return entries::entry_history(vault_, open, id); });
}

VaultResult<Login> VaultManager::history_version(std::string_view id, std::string_view history_id) {
    return with_default_vault(
        [&](const vault::OpenVault& open) { return entries::history_version(vault_, open, id, history_id); });
}

VaultResult<void> VaultManager::restore_history(std::string_view id, std::string_view history_id) {
    return with_default_vault([&](const vault::OpenVault& open) -> VaultResult<void> {
        // The old version is read back in full before the update, so one that cannot be opened
        // leaves the entry as it is.
        auto prior = entries::history_version(vault_, open, id, history_id);
        if (!prior) return std::unexpected(prior.error());
        return entries::update_entry(vault_, open, id, *prior);
    });
}

// ---- sync ----

VaultResult<import::ImportReport> VaultManager::import_logins(const std::vector<Login>& logins, bool dry_run) {
    return with_default_vault(
        [&](const vault::OpenVault& open) { return import::import_logins(vault_, open, logins, dry_run); });
}

VaultResult<audit::AuditReport> VaultManager::audit(std::int64_t now) {
    return with_default_vault([&](const vault::OpenVault& open) { return audit::audit(vault_, open, now); });
}

VaultResult<verify::Report> VaultManager::verify() {
    return with_default_vault([&](const vault::OpenVault& open) { return verify::verify(vault_, open); });
}

VaultResult<migrate::MigrationReport> VaultManager::migrate_to(const std::filesystem::path& dest,
                                                               ByteView new_password) {
    // Only the session is passed on, as the migration opens the default vault itself. The new file
    // gets this manager's KDF parameters.
    return with_session([&](Session& session) {
        return migrate::migrate_to_with_kdf(vault_, session, dest, new_password, kdf_);
    });
}

VaultResult<batch::ChangeBatch> VaultManager::changes_since(batch::Cursor since) {
    // Takes no guard and needs no held session, unlike apply, which runs under one.
    return batch::changes_since(vault_, since);
}

VaultResult<sync::MergeReport> VaultManager::apply(const batch::ChangeBatch& batch) {
    return with_session([&](Session& session) { return sync::apply(vault_, session, batch); });
}

}  // namespace drusk::manager
