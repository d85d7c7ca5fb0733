/*
 * Merges a batch of sync changes into the local vault inside one transaction. The apply function
 * at the end sends the records in batch order to the matching Applier overload, which checks them
 * against the local rows and writes, keeps or skips. Order matters: an entry needs its vault row
 * present, and history and match records need their entry, or they are counted as skipped. Changed
 * entries are collected on the way, and their match rows are rebuilt after the last record. An
 * error at any point returns before the commit, so the batch lands whole or not at all.
 */
#include "drusk/sync.hpp"

#include <algorithm>
#include <compare>
#include <set>
#include <tuple>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "drusk/entries.hpp"
#include "store_failed.hpp"

namespace drusk::sync {
namespace {

using vault::store_failed;
using vault::VaultError;
using vault::VaultErrorKind;

constexpr std::string_view conflict_reason = "sync_conflict";

// same means that all three compared values agree. Callers write nothing then, so a resent entry
// costs no write and no history row.
enum class Merge { incoming_wins, local_wins, same };

// Revision, then update time, then the ciphertext as unsigned bytes: every
// device compares the same sealed bytes, so every device picks the same row.
Merge merge(std::int64_t incoming_revision, std::int64_t incoming_updated_at, const crypto::Bytes& incoming_ciphertext,
            std::int64_t local_revision, std::int64_t local_updated_at, const crypto::Bytes& local_ciphertext) {
    // A later field counts only when the earlier ones tie: incoming (3, 100) beats local (2, 900)
    // because 3 > 2, though its time is older, while (3, 100) against (3, 900) loses on time.
    const auto order = std::tie(incoming_revision, incoming_updated_at, incoming_ciphertext) <=>
                       std::tie(local_revision, local_updated_at, local_ciphertext);
    if (order > 0) return Merge::incoming_wins;
    if (order < 0) return Merge::local_wins;
    return Merge::same;
}

// One apply call: the transaction's writes, its report and its memory.
class Applier {
public:
    // Keeps references to its arguments, which must outlive it. db_ is the vault's own handle, so
    // writes go through the connection whose transaction the caller opened.
    Applier(vault::Vault& vault, const vault::Session& session, const crypto::AccountKey& account)
        : vault_(vault), db_(vault.db()), session_(session), account_(account) {}

    VaultResult<void> apply(const batch::record::Vault& record);
    VaultResult<void> apply(const batch::record::Entry& record);
    VaultResult<void> apply(const batch::record::History& record);
    VaultResult<void> apply(const batch::record::MatchIndex& record);
    // Rebuilds the match rows of every entry the batch concerned.
    VaultResult<void> reindex_touched();

    const MergeReport& report() const { return report_; }

private:
    VaultResult<void> keep_local_version(const db::EntryRow& local, std::int64_t replaced_at);
    VaultResult<std::vector<db::match_index::MatchRow>> rows_for(const db::EntryRow& entry);
    VaultResult<const vault::OpenVault*> open_vault(const std::string& vault_id);

    vault::Vault& vault_;
    db::Db& db_;
    const vault::Session& session_;
    const crypto::AccountKey& account_;
    MergeReport report_;
    HeldVersions held_;
    std::set<std::string> touched_;
    // Vaults already opened, by id. open_vault hands out pointers into this map; they survive
    // later inserts because std::map does not move its nodes, and end when a vault record erases
    // the element.
    std::map<std::string, vault::OpenVault> open_vaults_;
};

VaultResult<void> Applier::apply(const batch::record::Vault& record) {
    auto sealed = sealed_of(record.wrapped_vault_key);
    if (!sealed) return std::unexpected(sealed.error());
    // Opening proves the row is this account's; the key itself is not kept.
    if (!crypto::unwrap_bytes<crypto::VaultKey>(account_.bytes(), base::byte_span(crypto::labels::vault_under_account),
                                                *sealed)) {
        return std::unexpected(VaultErrorKind::foreign_batch);
    }
    const db::VaultRow row{.id = record.id,
                           .name = record.name,
                           .wrapped_vault_key = sealed->ciphertext,
                           .wrapped_vault_key_nonce = sealed->nonce,
                           .created_at = record.created_at,
                           .updated_at = record.updated_at,
                           .deleted_at = record.deleted_at,
                           .revision = record.revision,
                           .origin_device = record.origin_device};
    auto local = db::vault::load(db_, row.id);
    if (!local) return store_failed(local);
    // With no local row there is nothing to compare and the record is written. On a tie the local
    // row stays and nothing is counted.
    if (*local && merge(row.revision, row.updated_at, row.wrapped_vault_key, (*local)->revision, (*local)->updated_at,
                        (*local)->wrapped_vault_key) != Merge::incoming_wins) {
        return {};
    }
    if (auto written = db::vault::upsert(db_, row); !written) return store_failed(written);
    ++report_.vaults_applied;
    // A cached OpenVault would still carry the old wrapped key. Once it is gone, the next
    // open_vault reads the row just written.
    open_vaults_.erase(row.id);
    return {};
}

// Saves the local row's sealed bytes as history before an incoming row overwrites them.
// replaced_at is the incoming row's update time, not the time of this call.
VaultResult<void> Applier::keep_local_version(const db::EntryRow& local, std::int64_t replaced_at) {
    const crypto::Sealed version{local.ciphertext, local.nonce};
    auto held = held_.holds(db_, local.id, version);
    if (!held) return store_failed(held);
    if (*held) {
        ++report_.duplicates_skipped;
        return {};
    }
    const db::HistoryRow kept{.id = base::uuid_v4(),
                              .entry_id = local.id,
                              .ciphertext = local.ciphertext,
                              .nonce = local.nonce,
                              .replaced_at = replaced_at,
                              .reason = std::string(conflict_reason)};
    if (auto inserted = db::history::insert_if_absent(db_, kept); !inserted) return store_failed(inserted);
    // Remembered after the insert, so a later history record in the batch that brings this same
    // version is seen as a duplicate.
    held_.record(local.id, version);
    ++report_.conflicts_preserved;
    return {};
}

VaultResult<void> Applier::apply(const batch::record::Entry& record) {
    auto sealed = sealed_of(record.sealed);
    if (!sealed) return std::unexpected(sealed.error());
    const db::EntryRow row{.id = record.id,
                           .vault_id = record.vault_id,
                           .kind = record.kind,
                           .ciphertext = sealed->ciphertext,
                           .nonce = sealed->nonce,
                           .created_at = record.created_at,
                           .updated_at = record.updated_at,
                           .deleted_at = record.deleted_at,
                           .revision = record.revision,
                           .origin_device = record.origin_device};
    auto owner = db::vault::load(db_, row.vault_id);
    if (!owner) return store_failed(owner);
    if (!*owner) {
        ++report_.records_skipped;
        return {};
    }
    auto local = db::entry::get(db_, row.id);
    if (!local) return store_failed(local);
    if (*local) {
        const db::EntryRow& current = **local;
        switch (merge(row.revision, row.updated_at, row.ciphertext, current.revision, current.updated_at,
                      current.ciphertext)) {
            case Merge::same: ++report_.entries_unchanged; return {};
            case Merge::local_wins: ++report_.entries_kept_local; return {};
            case Merge::incoming_wins: break;
        }
        // A live local row that loses is kept even when the incoming one is just the next
        // revision: local 4 against incoming 5 puts 4 into history, unless it is there already,
        // and then writes 5. A local tombstone is overwritten without a copy.
        if (!current.deleted_at) {
            if (auto kept = keep_local_version(current, row.updated_at); !kept) return kept;
        }
    }
    if (auto written = db::entry::upsert(db_, row); !written) return store_failed(written);
    ++report_.entries_applied;
    // Queued rather than rebuilt now, because a later record may change this entry again.
    touched_.insert(row.id);
    return {};
}

VaultResult<void> Applier::apply(const batch::record::History& record) {
    auto sealed = sealed_of(record.sealed);
    if (!sealed) return std::unexpected(sealed.error());
    auto entry = db::entry::get(db_, record.entry_id);
    if (!entry) return store_failed(entry);
    if (!*entry) {
        ++report_.records_skipped;
        return {};
    }
    // Matched by content, not by record id: two devices that keep the same losing version give it
    // different random ids.
    auto held = held_.holds(db_, record.entry_id, *sealed);
    if (!held) return store_failed(held);
    if (*held) {
        ++report_.duplicates_skipped;
        return {};
    }
    const db::HistoryRow row{.id = record.id,
                             .entry_id = record.entry_id,
                             .ciphertext = sealed->ciphertext,
                             .nonce = sealed->nonce,
                             .replaced_at = record.replaced_at,
                             .reason = record.reason};
    auto inserted = db::history::insert_if_absent(db_, row);
    if (!inserted) return store_failed(inserted);
    if (*inserted) {
        held_.record(row.entry_id, *sealed);
        ++report_.history_applied;
    }
    return {};
}

// The sender's rows are not copied: they may describe a version that lost
// here. The set only asks for the entry's rows to be rebuilt.
VaultResult<void> Applier::apply(const batch::record::MatchIndex& record) {
    auto entry = db::entry::get(db_, record.entry_id);
    if (!entry) return store_failed(entry);
    // A record made for an older revision says nothing about the row held here: local 6 against
    // record 5 is skipped, while local 5 against record 5 or 6 asks for a rebuild.
    if (!*entry || (*entry)->revision > record.entry_revision) {
        ++report_.records_skipped;
        return {};
    }
    touched_.insert(record.entry_id);
    return {};
}

VaultResult<const vault::OpenVault*> Applier::open_vault(const std::string& vault_id) {
    if (const auto found = open_vaults_.find(vault_id); found != open_vaults_.end()) return &found->second;
    auto opened = vault_.open_vault(session_, vault_id);
    if (!opened) return std::unexpected(opened.error());
    return &open_vaults_.emplace(vault_id, std::move(*opened)).first->second;
}

// The rows the entry's own URLs give: none for a tombstone, and none (counted)
// for a live entry that does not open here.
VaultResult<std::vector<db::match_index::MatchRow>> Applier::rows_for(const db::EntryRow& entry) {
    using Rows = std::vector<db::match_index::MatchRow>;
    if (entry.deleted_at) return Rows();
    const auto unreadable = [&]() -> VaultResult<Rows> {
        ++report_.entries_unreadable;
        return Rows();
    };
    auto open = open_vault(entry.vault_id);
    // Only a vault key that will not unwrap makes the entry unreadable. Other failures, such as a
    // missing vault row or a store error, end the whole batch.
    if (!open && open.error().kind() == VaultErrorKind::corrupt_vault) return unreadable();
    if (!open) return std::unexpected(open.error());
    auto login = entries::open_sealed(**open, entry.id, crypto::Sealed{entry.ciphertext, entry.nonce});
    if (!login && login.error().kind() == VaultErrorKind::corrupt_entry) return unreadable();
    if (!login) return std::unexpected(login.error());
    return entries::index_rows(**open, login->urls);
}

// Must run after the last record, because the wanted rows come from the final stored ciphertexts
// and vault keys.
VaultResult<void> Applier::reindex_touched() {
    if (touched_.empty()) return {};
    auto stored = db::match_index::all_by_entry(db_);
    if (!stored) return store_failed(stored);
    const db::match_index::StoredRows none;
    for (const std::string& id : touched_) {
        auto entry = db::entry::get(db_, id);
        if (!entry) return store_failed(entry);
        if (!*entry) continue;
        auto wanted = rows_for(**entry);
        if (!wanted) return std::unexpected(wanted.error());
        const auto found = stored->find(id);
        const db::match_index::StoredRows& current = found == stored->end() ? none : found->second;
        if (current.rows == *wanted) continue;  // rewriting equal rows would echo back
        // A deleted or unreadable entry has an empty wanted set, so its old rows are replaced with
        // none.
        if (auto written = db::match_index::replace(db_, id, current, *wanted); !written) return store_failed(written);
        ++report_.match_sets_applied;
    }
    return {};
}

}  // namespace

// The first question about an entry loads its history and later ones are answered from memory, so
// a row inserted in between has to be reported through record.
db::StoreResult<bool> HeldVersions::holds(db::Db& db, std::string_view entry_id, const crypto::Sealed& sealed) {
    auto versions = versions_.find(entry_id);
    if (versions == versions_.end()) {
        auto rows = db::history::list_for_entry(db, entry_id);
        if (!rows) return std::unexpected(rows.error());
        // Cached even when there are no rows, so an empty history is not queried again. A failed
        // read caches nothing.
        versions = versions_.emplace(std::string(entry_id), std::map<crypto::Nonce, crypto::Bytes>()).first;
        for (const db::HistoryRow& row : *rows) versions->second.insert_or_assign(row.nonce, row.ciphertext);
    }
    // Both parts must agree: an equal nonce with another ciphertext is a different version.
    const auto held = versions->second.find(sealed.nonce);
    return held != versions->second.end() && held->second == sealed.ciphertext;
}

// Call holds for the entry first, as both callers do. A map created here has just the one version,
// and holds would then take it for the full history and not read the store.
void HeldVersions::record(std::string_view entry_id, const crypto::Sealed& sealed) {
    auto versions = versions_.find(entry_id);
    if (versions == versions_.end()) {
        versions = versions_.emplace(std::string(entry_id), std::map<crypto::Nonce, crypto::Bytes>()).first;
    }
    versions->second.insert_or_assign(sealed.nonce, sealed.ciphertext);
}

VaultResult<crypto::Sealed> sealed_of(const batch::SealedBytes& bytes) {
    crypto::Sealed sealed;
    // Checked before the copy because the target nonce has a fixed size: a longer one would
    // overrun it and a shorter one leave part of it unset.
    if (bytes.nonce.size() != sealed.nonce.size()) return std::unexpected(VaultErrorKind::bad_change_batch);
    std::copy(bytes.nonce.begin(), bytes.nonce.end(), sealed.nonce.begin());
    sealed.ciphertext = bytes.ciphertext;
    return sealed;
}

VaultResult<MergeReport> apply(vault::Vault& vault, const vault::Session& session, const batch::ChangeBatch& batch) {
    // Refused before any key or row is touched, since records of another format cannot be read as
    // these.
    if (batch.format_version != batch::batch_format_version) return std::unexpected(VaultErrorKind::bad_change_batch);
    // A copy, so the handle's lock is not held through the whole apply; wiped on return.
    auto account = session.account.with_key(
        [](const crypto::AccountKey& key) { return crypto::AccountKey::from_bytes(key.bytes()); });
    if (!account) return std::unexpected(account.error());

    // BEGIN IMMEDIATE takes SQLite's write lock up front, so the rows compared during the merge
    // cannot be changed by another connection before the commit.
    auto transaction = vault.db().connection().begin_immediate();
    if (!transaction) return store_failed(transaction);
    Applier applier(vault, session, *account);
    for (const batch::ChangeRecord& change : batch.records) {
        auto applied = std::visit([&](const auto& record) { return applier.apply(record); }, change);
        if (!applied) return std::unexpected(applied.error());  // the transaction rolls back
    }
    if (auto reindexed = applier.reindex_touched(); !reindexed) return std::unexpected(reindexed.error());
    if (auto committed = transaction->commit(); !committed) return store_failed(committed);
    return applier.report();
}

}  // namespace drusk::sync
