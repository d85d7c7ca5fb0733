/*
 * Creates a vault, proves who may open it and changes its master password. The password and a
 * stored salt give a Kek that unwraps one account key; that key checks the header's MAC and
 * unwraps the vault keys. Unlocking ends in a Session whose account handle shares the key with the
 * OpenVaults made from it, so locking the session takes the key from them as well. A password
 * change or reset wraps the same account key anew and leaves the vault rows as they are. Failures
 * travel as VaultError values, which carry a kind and, for some kinds, a payload.
 */
#include "drusk/vault.hpp"

#include <chrono>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "drusk/generator.hpp"
#include "drusk/recovery.hpp"
#include "store_failed.hpp"

namespace drusk::vault {
namespace {

constexpr std::string_view current_kdf_name = "argon2id";
constexpr std::size_t min_opaque_password_bytes = 32;
constexpr int min_strength_score = 3;

// Kinds that carry a payload fall to the default and give an empty text, because VaultError::text
// builds their message itself. A new kind with no case here or there would print nothing.
std::string_view plain_text(VaultErrorKind kind) {
    switch (kind) {
        case VaultErrorKind::not_initialized: return "vault is not initialized";
        case VaultErrorKind::already_initialized: return "vault is already initialized";
        case VaultErrorKind::wrong_password: return "incorrect master password";
        case VaultErrorKind::weak_password: return "master password is too weak";
        case VaultErrorKind::tampered_header: return "vault header failed integrity check";
        case VaultErrorKind::vault_not_found: return "no such vault";
        case VaultErrorKind::corrupt_vault: return "vault key failed to unwrap";
        case VaultErrorKind::entry_not_found: return "no such entry";
        case VaultErrorKind::corrupt_entry: return "entry failed to open";
        case VaultErrorKind::locked: return "session is locked";
        case VaultErrorKind::history_not_found: return "no such prior version";
        case VaultErrorKind::biometric_not_enrolled: return "no biometric unlock is enrolled on this device";
        case VaultErrorKind::foreign_session:
            return "the session does not belong to this vault: its account key does not open this header";
        case VaultErrorKind::wrong_recovery_key:
            return "the Recovery Key is not this vault's: it decodes, but it does not open this account";
        case VaultErrorKind::wrong_biometric_key: return "the biometric key does not open this vault; re-enrol it";
        case VaultErrorKind::destination_exists: return "migration destination already exists; choose a new path";
        case VaultErrorKind::foreign_batch: return "sync batch belongs to a different account";
        case VaultErrorKind::bad_change_batch: return "unreadable sync change batch";
        case VaultErrorKind::biometric_expired:
            return "biometric unlock has expired; unlock with your master password and re-enrol";
        default: return {};
    }
}

// The kind's numeric value is the index, so the names must stand in the enum's order, and a new
// kind needs its name at the same position.
std::string_view name_of(VaultErrorKind kind) {
    static constexpr std::string_view names[] = {
        "Store",          "Crypto",           "NotInitialized",    "AlreadyInitialized", "WrongPassword",
        "WeakPassword",   "TamperedHeader",   "VaultNotFound",     "CorruptVault",       "EntryNotFound",
        "CorruptEntry",   "Locked",           "BadRecoveryKey",    "HistoryNotFound",    "BiometricNotEnrolled",
        "ForeignSession", "WrongRecoveryKey", "WrongBiometricKey", "DestinationExists",  "UnsupportedFormat",
        "ForeignBatch",   "BadChangeBatch",   "BiometricExpired",  "NotSaveable"};
    return names[static_cast<std::size_t>(kind)];
}

crypto::Sealed sealed_of(const crypto::Bytes& ciphertext, const crypto::Nonce& nonce) {
    return crypto::Sealed{ciphertext, nonce};
}

crypto::Sealed password_slot(const db::VaultMeta& header) {
    return sealed_of(header.wrapped_account_key, header.wrapped_account_key_nonce);
}

// The MAC is keyed with the account key, so a failure means either a changed header or another
// account's key. The callers pick the error by where the key came from: out of this header in
// unlock, from a typed Recovery Key in the reset, from a session in session_may_reprove.
bool header_verifies(const db::VaultMeta& header, const crypto::AccountKey& account) {
    return crypto::header::verify_header_mac(account, header.canonical_header_bytes(), header.header_mac);
}

// The header with a new salt, Kek and wrap of the account key, the biometric
// slot emptied (a new Kek always ends biometric enrolment) and a new MAC.
VaultResult<db::VaultMeta> with_new_password(db::VaultMeta header, const crypto::AccountKey& account,
                                             ByteView new_password, const crypto::KdfParams& params) {
    const crypto::Salt salt = crypto::random::salt();
    auto kek = crypto::kdf::derive_kek(new_password, salt, params);
    if (!kek) return std::unexpected(VaultError::crypto(kek.error()));
    const crypto::Sealed wrapped =
        crypto::seal::seal_fresh(kek->bytes(), base::byte_span(crypto::labels::account_under_kek), account.bytes());
    header.kdf_name = std::string(current_kdf_name);
    header.kdf_salt = salt;
    // unlock has to repeat this derivation, so the costs are stored beside the salt.
    header.kdf_m_kib = params.m_kib;
    header.kdf_t_cost = params.t_cost;
    header.kdf_p_lanes = params.p_lanes;
    header.wrapped_account_key = wrapped.ciphertext;
    header.wrapped_account_key_nonce = wrapped.nonce;
    header.biometric.reset();
    header.updated_at = unix_now();
    // Sealed after the last change: the MAC covers the header's canonical bytes, and a covered
    // field set afterwards would make unlock report tampering.
    header.seal(account);
    return header;
}

}  // namespace

// ---- errors ----

VaultError VaultError::store(db::StoreError error) {
    // The factories pair a kind with its payload. text and to_error read a store or crypto payload
    // by kind without testing for it, so those two errors must be built here and not from the bare
    // kind.
    VaultError out(VaultErrorKind::store);
    out.store_ = std::move(error);
    return out;
}

VaultError VaultError::crypto(crypto::CryptoError error) {
    VaultError out(VaultErrorKind::crypto);
    out.crypto_ = error;
    return out;
}

VaultError VaultError::bad_recovery_key(std::string reason) {
    VaultError out(VaultErrorKind::bad_recovery_key);
    out.reason_ = std::move(reason);
    return out;
}

VaultError VaultError::not_saveable(std::string reason) {
    VaultError out(VaultErrorKind::not_saveable);
    out.reason_ = std::move(reason);
    return out;
}

VaultError VaultError::unsupported_format(std::uint32_t stored_version) {
    VaultError out(VaultErrorKind::unsupported_format);
    out.stored_version_ = stored_version;
    return out;
}

std::string VaultError::text() const {
    switch (kind_) {
        case VaultErrorKind::store: return store_->text();
        case VaultErrorKind::crypto: return std::string(crypto::error::to_text(*crypto_));
        case VaultErrorKind::bad_recovery_key: return "invalid recovery key: " + reason_;
        case VaultErrorKind::not_saveable: return "the login was not saved: " + reason_;
        case VaultErrorKind::unsupported_format:
            return fmt::format(
                "vault format v{} is not supported by this build (expected v{}): the file was written by a "
                "different build. drusk is pre-release and does not migrate formats — start a new vault, or open "
                "this file with the build that wrote it",
                stored_version_, db::vault_format_version);
        default: return std::string(plain_text(kind_));
    }
}

// Kinds with a payload show it, as in UnsupportedFormat(3); the others print the bare name.
std::string VaultError::debug() const {
    const std::string name(name_of(kind_));
    switch (kind_) {
        case VaultErrorKind::store:
        case VaultErrorKind::crypto:
        case VaultErrorKind::bad_recovery_key:
        case VaultErrorKind::not_saveable: return name + "(" + text() + ")";
        case VaultErrorKind::unsupported_format: return name + "(" + std::to_string(stored_version_) + ")";
        default: return name;
    }
}

base::Error VaultError::to_error() const {
    switch (kind_) {
        case VaultErrorKind::store: return store_->to_error();
        case VaultErrorKind::crypto: return crypto::error::to_error(*crypto_);
        case VaultErrorKind::not_initialized:
        case VaultErrorKind::vault_not_found:
        case VaultErrorKind::entry_not_found:
        case VaultErrorKind::history_not_found:
        case VaultErrorKind::biometric_not_enrolled: return base::Error{base::ErrorKind::not_found, text()};
        case VaultErrorKind::already_initialized:
        case VaultErrorKind::destination_exists: return base::Error{base::ErrorKind::already_exists, text()};
        case VaultErrorKind::corrupt_vault:
        case VaultErrorKind::corrupt_entry:
        case VaultErrorKind::tampered_header: return base::Error{base::ErrorKind::internal, text()};
        // The remaining kinds, among them wrong_password, locked and unsupported_format, count as
        // invalid input. A new kind lands here unless it gets a case.
        default: return base::Error{base::ErrorKind::invalid_input, text()};
    }
}

// ---- sessions ----

std::int64_t unix_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 reads as 0, so the times taken from here are not negative.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The key lives in a shared slot, so copies of a handle see one key, and clearing through one of
// them takes it from all.
AccountHandle::AccountHandle(crypto::AccountKey key) : slot_(std::make_shared<Slot>()) {
    slot_->key.emplace(std::move(key));
}

void AccountHandle::clear() const {
    const std::scoped_lock guard(slot_->mutex);
    slot_->key.reset();  // the key's destructor wipes it
}

VaultResult<crypto::VaultKey> AccountHandle::unwrap_vault(const crypto::Sealed& wrapped) const {
    auto opened = with_key([&](const crypto::AccountKey& account) {
        return crypto::unwrap_bytes<crypto::VaultKey>(account.bytes(),
                                                      base::byte_span(crypto::labels::vault_under_account), wrapped);
    });
    // Two failures are kept apart: the outer error means the handle gave no key, while an empty
    // inner result means the key did not open these bytes and becomes corrupt_vault.
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::unexpected(VaultErrorKind::corrupt_vault);
    return std::move(**opened);
}

Session Session::start(crypto::AccountKey key, ProofKind proof_kind) {
    const std::int64_t now = unix_now();
    return Session{.proven_at = now,
                   .proof_kind = proof_kind,
                   .account = AccountHandle(std::move(key)),
                   .auto_lock_secs = default_auto_lock_secs,
                   .last_active_at = now,
                   .started_at = now,
                   .max_lifetime_secs = default_max_lifetime_secs,
                   .locked = false};
}

// The flag belongs to this Session object alone, while the cleared slot is shared with copies of
// it.
void Session::lock() {
    account.clear();
    locked = true;
}

VaultResult<std::string> Session::export_recovery_key(const RecoveryCodec& codec) const {
    return account.with_key([&](const crypto::AccountKey& key) { return codec.encode(key); });
}

namespace {
// now - since < limit, false when now is before since; exact for every int64 pair.
bool elapsed_below(std::int64_t now, std::int64_t since, std::uint64_t limit) {
    if (now < since) return false;
    // Subtracting as unsigned avoids signed overflow: from -2^63 to 2^63-1 the gap is 2^64-1,
    // which still fits.
    const std::uint64_t elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since);
    return elapsed < limit;
}
}  // namespace

// Idle time and total lifetime must both be below their limits. With auto_lock_secs 300 and the
// last activity at 1000, 1299 passes and 1300 does not. The locked flag is not looked at here, so
// callers test it themselves.
bool within_limits(const Session& session, std::int64_t now) {
    return elapsed_below(now, session.last_active_at, session.auto_lock_secs) &&
           elapsed_below(now, session.started_at, session.max_lifetime_secs);
}

Collaborators standard_collaborators() {
    return Collaborators{
        .strength = generator::strength,
        .recovery = {.encode = recovery::encode,
                     .decode = [](std::string_view text) -> std::expected<crypto::AccountKey, std::string> {
                         // Turns the decoder's error into plain text, which becomes the reason in
                         // bad_recovery_key.
                         auto key = recovery::decode(text);
                         if (!key) return std::unexpected(key.error().text());
                         return std::move(*key);
                     }}};
}

// ---- engine ----

VaultResult<Vault> Vault::open_in_memory_as(std::string origin_device, Collaborators collaborators) {
    auto db = db::Db::open_in_memory();
    if (!db) return store_failed(db);
    return Vault(std::move(origin_device), std::move(*db), std::move(collaborators));
}

// Opening does not look for a header: a file without one still yields a Vault, and read_header
// reports not_initialized later. origin_device is kept for the default vault row that
// write_new_vault creates.
VaultResult<Vault> Vault::open_file_as(const std::filesystem::path& path, std::string origin_device,
                                       Collaborators collaborators) {
    auto db = db::Db::open(path);
    if (!db) return store_failed(db);
    return Vault(std::move(origin_device), std::move(*db), std::move(collaborators));
}

// The version is checked before the row is loaded, so a header of another format is not read as
// this one. A missing version and a missing row both count as not_initialized.
VaultResult<db::VaultMeta> Vault::read_header() {
    auto version = db::meta::stored_format_version(db_);
    if (!version) return store_failed(version);
    if (!*version) return std::unexpected(VaultErrorKind::not_initialized);
    if (**version != db::vault_format_version) return std::unexpected(VaultError::unsupported_format(**version));
    auto header = db::meta::load(db_);
    if (!header) return store_failed(header);
    if (!*header) return std::unexpected(VaultErrorKind::not_initialized);
    return std::move(**header);
}

VaultResult<void> Vault::check_strength(ByteView password) const {
    const std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
    // Only valid UTF-8 is given to the strength score; other bytes are judged by length alone, so
    // 31 bytes fail and 32 pass.
    const bool strong = base::is_valid_utf8(text) ? collaborators_.strength(text) >= min_strength_score
                                                  : password.size() >= min_opaque_password_bytes;
    if (!strong) return std::unexpected(VaultErrorKind::weak_password);
    return {};
}

VaultResult<void> Vault::write_header_update(const db::VaultMeta& header) {
    auto written = db::meta::update_password_slot(db_, header);
    if (!written) return store_failed(written);
    return {};
}

// Shared by init, which brings a fresh random account key, and enroll, which brings the one a
// Recovery Key decodes to. The checks that can refuse come before the key derivation, which is
// slow by design.
VaultResult<Session> Vault::write_new_vault(ByteView password, crypto::AccountKey account,
                                            const crypto::KdfParams& params, ProofKind proof_kind) {
    // An early look outside the transaction that spares the derivation when a vault exists. The
    // same question is asked again under the write lock below, and that answer decides.
    auto version = db::meta::stored_format_version(db_);
    if (!version) return store_failed(version);
    if (*version) return std::unexpected(VaultErrorKind::already_initialized);
    if (auto strong = check_strength(password); !strong) return std::unexpected(strong.error());

    const crypto::Salt salt = crypto::random::salt();
    auto kek = crypto::kdf::derive_kek(password, salt, params);
    if (!kek) return std::unexpected(VaultError::crypto(kek.error()));
    const crypto::Sealed wrapped =
        crypto::seal::seal_fresh(kek->bytes(), base::byte_span(crypto::labels::account_under_kek), account.bytes());
    // The Kek has done its one job, the wrap above, so it is wiped before the database work.
    kek->zeroize();

    const std::int64_t now = unix_now();
    db::VaultMeta header{.format_version = db::vault_format_version,
                         .kdf_name = std::string(current_kdf_name),
                         .kdf_salt = salt,
                         .kdf_m_kib = params.m_kib,
                         .kdf_t_cost = params.t_cost,
                         .kdf_p_lanes = params.p_lanes,
                         .wrapped_account_key = wrapped.ciphertext,
                         .wrapped_account_key_nonce = wrapped.nonce,
                         .biometric = std::nullopt,
                         .header_mac = {},
                         .created_at = now,
                         .updated_at = now};
    header.seal(account);
    const crypto::Sealed wrapped_vault =
        crypto::wrap::wrap_vault_under_account(account, crypto::wrap::derive_default_vault_key(account));
    // Revision 0 lets a row for this vault with a higher revision win when a sync batch is merged.
    const db::VaultRow default_vault{.id = std::string(default_vault_id),
                                     .name = "Personal",
                                     .wrapped_vault_key = wrapped_vault.ciphertext,
                                     .wrapped_vault_key_nonce = wrapped_vault.nonce,
                                     .created_at = now,
                                     .updated_at = now,
                                     .deleted_at = std::nullopt,
                                     .revision = 0,
                                     .origin_device = origin_device_};

    // Header and default vault land together: a failure leaves an empty file.
    auto transaction = db_.connection().begin_immediate();
    if (!transaction) return store_failed(transaction);
    auto raced = db::meta::stored_format_version(db_);  // another writer may have created it meanwhile
    if (!raced) return store_failed(raced);
    // Returning drops the transaction uncommitted, so the other writer's vault stays as it is.
    if (*raced) return std::unexpected(VaultErrorKind::already_initialized);
    if (auto inserted = db::meta::insert(db_, header); !inserted) return store_failed(inserted);
    if (auto inserted = db::vault::insert(db_, default_vault); !inserted) return store_failed(inserted);
    if (auto committed = transaction->commit(); !committed) {
        return store_failed(committed);
    }
    // Started after the commit has succeeded; a failed commit returns its error and no session.
    return Session::start(std::move(account), proof_kind);
}

VaultResult<Session> Vault::init_with_kdf(ByteView password, const crypto::KdfParams& params) {
    return write_new_vault(password, crypto::random::account_key(), params, ProofKind::password);
}

VaultResult<Session> Vault::enroll_with_kdf(std::string_view recovery_key, ByteView password,
                                            const crypto::KdfParams& params) {
    auto account = collaborators_.recovery.decode(recovery_key);
    // There is no header yet to test the key against, so decoding is the one check made on it
    // here.
    if (!account) return std::unexpected(VaultError::bad_recovery_key(account.error()));
    return write_new_vault(password, std::move(*account), params, ProofKind::recovery_key);
}

// The order is forced: the account key is also the MAC key, so the header can be verified only
// after the unwrap. A failed unwrap is reported as a wrong password, and a failed MAC after a good
// unwrap as a tampered header.
VaultResult<Session> Vault::unlock(ByteView password) {
    auto header = read_header();
    if (!header) return std::unexpected(header.error());
    // Uses the costs stored in the header, so a vault keeps opening with the numbers its password
    // was set with.
    auto kek = crypto::kdf::derive_kek(
        password, header->kdf_salt,
        crypto::KdfParams{.m_kib = header->kdf_m_kib, .t_cost = header->kdf_t_cost, .p_lanes = header->kdf_p_lanes});
    if (!kek) return std::unexpected(VaultError::crypto(kek.error()));
    // The label must be the one used for wrapping in write_new_vault and with_new_password, or the
    // right password would fail here too.
    auto account = crypto::unwrap_bytes<crypto::AccountKey>(
        kek->bytes(), base::byte_span(crypto::labels::account_under_kek), password_slot(*header));
    if (!account) return std::unexpected(VaultErrorKind::wrong_password);
    if (!header_verifies(*header, *account)) return std::unexpected(VaultErrorKind::tampered_header);
    return Session::start(std::move(*account), ProofKind::password);
}

VaultResult<OpenVault> Vault::open_vault(const Session& session, std::string_view vault_id) {
    auto row = db::vault::load(db_, vault_id);
    if (!row) return store_failed(row);
    if (!*row) return std::unexpected(VaultErrorKind::vault_not_found);
    crypto::Sealed wrapped = sealed_of((*row)->wrapped_vault_key, (*row)->wrapped_vault_key_nonce);
    // Only proves the session can open the vault; the key is wiped at once.
    if (auto key = session.account.unwrap_vault(wrapped); !key) return std::unexpected(key.error());
    // Carries the wrapped key and a handle instead of the open key, so the vault key has to be
    // unwrapped again through the handle, which locking the session empties.
    return OpenVault{std::string(vault_id), std::move(wrapped), session.account};
}

VaultResult<OpenVault> Vault::open_default_vault(const Session& session) {
    return open_vault(session, default_vault_id);
}

// Asks whether a session still counts as proof for this vault: neither locked nor expired at the
// caller's now, and holding the key that verifies this header. A handle that gives no key and a
// failed MAC both end as foreign_session.
VaultResult<void> Vault::session_may_reprove(const Session& session, std::int64_t now) {
    if (session.locked || !within_limits(session, now)) return std::unexpected(VaultErrorKind::locked);
    auto header = read_header();
    if (!header) return std::unexpected(header.error());
    auto verified =
        session.account.with_key([&](const crypto::AccountKey& account) { return header_verifies(*header, account); });
    if (!verified || !*verified) return std::unexpected(VaultErrorKind::foreign_session);
    return {};
}

VaultResult<void> Vault::change_master_password_with_kdf(ByteView old_password, ByteView new_password,
                                                         const crypto::KdfParams& params) {
    // A full unlock proves the old password and supplies the account key, so a wrong old password
    // is reported before the new one is judged.
    auto session = unlock(old_password);
    if (!session) return std::unexpected(session.error());
    if (auto strong = check_strength(new_password); !strong) return strong;
    // unlock returns a session without the header, so it is read again to be edited.
    auto header = read_header();
    if (!header) return std::unexpected(header.error());
    auto updated = session->account.with_key([&](const crypto::AccountKey& account) {
        return with_new_password(std::move(*header), account, new_password, params);
    });
    // Locked before the results are examined, so a failed derivation also leaves no account key in
    // this session.
    session->lock();
    if (!updated) return std::unexpected(updated.error());
    if (!*updated) return std::unexpected(updated->error());
    return write_header_update(**updated);
}

// The Recovery Key takes the old password's place and must verify the stored header. It is tested
// before the new password's strength, so a wrong key is reported first. Once the new header is
// written, the old password no longer unwraps the account key.
VaultResult<Session> Vault::reset_master_password_with_kdf(std::string_view recovery_key, ByteView new_password,
                                                           const crypto::KdfParams& params) {
    auto header = read_header();
    if (!header) return std::unexpected(header.error());
    auto account = collaborators_.recovery.decode(recovery_key);
    if (!account) return std::unexpected(VaultError::bad_recovery_key(account.error()));
    if (!header_verifies(*header, *account)) return std::unexpected(VaultErrorKind::wrong_recovery_key);
    if (auto strong = check_strength(new_password); !strong) return std::unexpected(strong.error());
    auto updated = with_new_password(std::move(*header), *account, new_password, params);
    if (!updated) return std::unexpected(updated.error());
    if (auto written = write_header_update(*updated); !written) return std::unexpected(written.error());
    // Built after the write, so the caller gets no session for a password that was not stored.
    return Session::start(std::move(*account), ProofKind::recovery_key);
}

}  // namespace drusk::vault
