/*
 * Keeps the account key, sealed under a biometric key, in an optional slot of the vault header and
 * starts sessions from it. Enrolling and disenrolling share one path: check the session's key
 * against the stored header MAC, change the slot, seal the header again, then write it. Unlocking
 * unwraps the account key, proves it against that same MAC and only then judges the enrolment's
 * age. An expired slot is removed with the key it has just yielded.
 */
#include "drusk/biometric.hpp"

#include <functional>

#include "base/encoding.hpp"

namespace drusk::vault::biometric {
namespace {

VaultResult<void> write_slot(Vault& vault, const db::VaultMeta& header) {
    auto written = db::meta::update_biometric_slot(vault.db(), header);
    if (!written) return std::unexpected(VaultError::store(written.error()));
    return {};
}

bool header_verifies(const db::VaultMeta& header, const crypto::AccountKey& account) {
    return crypto::header::verify_header_mac(account, header.canonical_header_bytes(), header.header_mac);
}

// Fills or empties the slot and re-MACs the header under the session's key.
// A session of another vault would re-MAC this header under a foreign key and
// break every later unlock, so it is refused first.
using SlotMaker = std::function<std::optional<db::meta::BiometricSlot>(const crypto::AccountKey&)>;

VaultResult<void> rewrite_slot(Vault& vault, const Session& session, const SlotMaker& slot_of) {
    auto header = vault.read_header();
    if (!header) return std::unexpected(header.error());
    auto sealed = session.account.with_key([&](const crypto::AccountKey& account) -> VaultResult<void> {
        // The MAC must be checked on the header as it was read, before the slot and time change
        // below; sealing comes last so that it covers both.
        if (!header_verifies(*header, account)) return std::unexpected(VaultErrorKind::foreign_session);
        header->biometric = slot_of(account);
        header->updated_at = unix_now();
        header->seal(account);
        return {};
    });
    // A result inside a result: the outer error comes from with_key itself, the inner one from the
    // callback. Either way nothing is written.
    if (!sealed) return std::unexpected(sealed.error());
    if (!*sealed) return *sealed;
    return write_slot(vault, *header);
}

}  // namespace

// An enrolment dated after now counts as invalid, so a clock set back behind it ends the enrolment
// rather than extending it.
bool enrolment_valid(std::int64_t enrolled_at, std::int64_t now) {
    if (now < enrolled_at) return false;
    // Unsigned subtraction holds even the widest gap, from the lowest to the highest int64, where
    // a signed one would overflow. An age of exactly validity_secs is already expired.
    return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(enrolled_at) <
           static_cast<std::uint64_t>(validity_secs);
}

// Reports presence only: an expired enrolment still counts until an unlock attempt or a
// disenrolment clears it.
VaultResult<bool> has_biometric(Vault& vault) {
    auto enrolled_at = biometric_enrolled_at(vault);
    if (!enrolled_at) return std::unexpected(enrolled_at.error());
    return enrolled_at->has_value();
}

VaultResult<std::optional<std::int64_t>> biometric_enrolled_at(Vault& vault) {
    auto header = vault.read_header();
    if (!header) return std::unexpected(header.error());
    if (!header->biometric) return std::nullopt;
    return header->biometric->bio_enrolled_at;
}

VaultResult<void> enroll_biometric(Vault& vault, const Session& session, crypto::KeyView biometric_key,
                                   std::int64_t enrolled_at) {
    return rewrite_slot(vault, session, [&](const crypto::AccountKey& account) {
        // The label is authenticated with the ciphertext, so unlock_with_biometric must pass the
        // same one or the unwrap fails.
        const crypto::Sealed wrapped = crypto::seal::seal_fresh(
            biometric_key, base::byte_span(crypto::labels::account_under_biometric), account.bytes());
        return std::optional(db::meta::BiometricSlot{.bio_wrapped_account_key = wrapped.ciphertext,
                                                     .bio_wrapped_account_key_nonce = wrapped.nonce,
                                                     .bio_enrolled_at = enrolled_at});
    });
}

VaultResult<void> disenroll_biometric(Vault& vault, const Session& session) {
    return rewrite_slot(vault, session,
                        [](const crypto::AccountKey&) { return std::optional<db::meta::BiometricSlot>(); });
}

VaultResult<Session> unlock_with_biometric(Vault& vault, crypto::KeyView biometric_key, std::int64_t now) {
    auto header = vault.read_header();
    if (!header) return std::unexpected(header.error());
    if (!header->biometric) return std::unexpected(VaultErrorKind::biometric_not_enrolled);
    const db::meta::BiometricSlot& slot = *header->biometric;
    auto account = crypto::unwrap_bytes<crypto::AccountKey>(
        biometric_key, base::byte_span(crypto::labels::account_under_biometric),
        crypto::Sealed{slot.bio_wrapped_account_key, slot.bio_wrapped_account_key_nonce});
    if (!account) return std::unexpected(VaultErrorKind::wrong_biometric_key);
    if (!header_verifies(*header, *account)) return std::unexpected(VaultErrorKind::tampered_header);
    // Judged after the MAC, so the enrolment time is authenticated.
    const bool valid = enrolment_valid(slot.bio_enrolled_at, now);
    // Even an expired enrolment needs a session here, because disenroll_biometric takes the
    // account key from one to seal the header again.
    Session session = Session::start(std::move(*account), ProofKind::biometric);
    if (valid) return session;
    auto removed = disenroll_biometric(vault, session);
    // Locked before either error return; a failed removal is reported in place of the expiry.
    session.lock();
    if (!removed) return std::unexpected(removed.error());
    return std::unexpected(VaultErrorKind::biometric_expired);
}

}  // namespace drusk::vault::biometric
