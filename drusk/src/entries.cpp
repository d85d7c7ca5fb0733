#include "drusk/entries.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "drusk/matching.hpp"
#include "store_failed.hpp"

namespace drusk::entries {
namespace {

using vault::store_failed;
using vault::VaultError;
using vault::VaultErrorKind;

constexpr std::string_view login_kind = "login";

VaultResult<crypto::Sealed> seal_login(const OpenVault& open, std::string_view entry_id, const Login& login) {
    auto key = open.account.unwrap_vault(open.wrapped_vault_key);
    if (!key) return std::unexpected(key.error());
    crypto::Bytes record = login::to_cbor(login);
    crypto::Sealed sealed = crypto::seal::seal_entry(*key, entry_id, record_version, record);
    crypto::keys::wipe(record);
    return sealed;
}

EntrySummary summary_of(std::string id, const Login& login) {
    return EntrySummary{std::move(id), login.name, login.username, login.urls};
}

VaultResult<Login> open_row(const OpenVault& open, const db::EntryRow& row) {
    return open_sealed(open, row.id, crypto::Sealed{row.ciphertext, row.nonce});
}

VaultResult<db::EntryRow> live_row(Vault& vault, std::string_view vault_id, std::string_view id) {
    auto row = db::entry::get(vault.db(), id);
    if (!row) return store_failed(row);
    if (!*row || (*row)->deleted_at || (*row)->vault_id != vault_id) {
        return std::unexpected(VaultErrorKind::entry_not_found);
    }
    return std::move(**row);
}

// Runs the writes in one immediate transaction, committed only when all succeed.
template <class F>
VaultResult<void> in_transaction(Vault& vault, F&& writes) {
    auto transaction = vault.db().connection().begin_immediate();
    if (!transaction) return store_failed(transaction);
    if (auto written = writes(); !written) return written;
    if (auto committed = transaction->commit(); !committed) return store_failed(committed);
    return {};
}

void report_unreadable(std::size_t count) {
    if (count > 0) base::log::warn("drusk::entries", "skipped {} logins that do not open", count);
}

}  // namespace

VaultResult<Login> open_sealed(const OpenVault& open, std::string_view entry_id, const crypto::Sealed& sealed) {
    auto key = open.account.unwrap_vault(open.wrapped_vault_key);
    if (!key) return std::unexpected(key.error());
    auto record = crypto::aead::open(key->bytes(), sealed.nonce, crypto::seal::entry_aad(entry_id, record_version),
                                     sealed.ciphertext);
    if (!record) return std::unexpected(VaultErrorKind::corrupt_entry);
    auto login = login::from_cbor(*record);
    crypto::keys::wipe(*record);
    if (!login) return std::unexpected(VaultErrorKind::corrupt_entry);
    return std::move(*login);
}

VaultResult<std::vector<db::match_index::MatchRow>> index_rows(const OpenVault& open,
                                                               const std::vector<std::string>& urls) {
    auto key = open.account.unwrap_vault(open.wrapped_vault_key);
    if (!key) return std::unexpected(key.error());
    const crypto::MatchKey match_key = crypto::index::derive_match_key(*key);
    std::vector<db::match_index::MatchRow> rows;
    for (const std::string& url : urls) {
        const auto normalized = matching::normalize(url);
        if (!normalized) continue;  // stored in the login, but matches nothing
        const crypto::Mac domain =
            crypto::index::mac(match_key, crypto::labels::domain_prefix, base::byte_span(normalized->domain));
        const crypto::Mac exact =
            crypto::index::mac(match_key, crypto::labels::origin_prefix, base::byte_span(normalized->origin));
        rows.push_back({crypto::Bytes(domain.begin(), domain.end()), crypto::Bytes(exact.begin(), exact.end())});
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return std::tie(a.domain_mac, a.exact_origin_mac) < std::tie(b.domain_mac, b.exact_origin_mac);
    });
    return rows;
}

VaultResult<void> set_entry_index(Vault& vault, const OpenVault& open, std::string_view entry_id,
                                  const std::vector<std::string>& urls) {
    auto rows = index_rows(open, urls);
    if (!rows) return std::unexpected(rows.error());
    if (auto written = db::match_index::rewrite(vault.db(), entry_id, *rows); !written) return store_failed(written);
    return {};
}

VaultResult<std::string> add_entry(Vault& vault, const OpenVault& open, const Login& login) {
    std::string id = base::uuid_v4();
    auto sealed = seal_login(open, id, login);
    if (!sealed) return std::unexpected(sealed.error());
    const std::int64_t now = vault::unix_now();
    const db::EntryRow row{.id = id,
                           .vault_id = open.id,
                           .kind = std::string(login_kind),
                           .ciphertext = sealed->ciphertext,
                           .nonce = sealed->nonce,
                           .created_at = now,
                           .updated_at = now,
                           .deleted_at = std::nullopt,
                           .revision = 0,
                           .origin_device = vault.origin_device()};
    auto written = in_transaction(vault, [&]() -> VaultResult<void> {
        if (auto inserted = db::entry::insert(vault.db(), row); !inserted) return store_failed(inserted);
        return set_entry_index(vault, open, id, login.urls);
    });
    if (!written) return std::unexpected(written.error());
    return id;
}

VaultResult<void> update_entry(Vault& vault, const OpenVault& open, std::string_view id, const Login& login) {
    auto current = live_row(vault, open.id, id);
    if (!current) return std::unexpected(current.error());
    auto sealed = seal_login(open, id, login);
    if (!sealed) return std::unexpected(sealed.error());
    const std::int64_t now = vault::unix_now();
    const db::HistoryRow previous{.id = base::uuid_v4(),
                                  .entry_id = current->id,
                                  .ciphertext = current->ciphertext,
                                  .nonce = current->nonce,
                                  .replaced_at = now,
                                  .reason = "edit"};
    db::EntryRow next = *current;
    next.kind = std::string(login_kind);
    next.ciphertext = sealed->ciphertext;
    next.nonce = sealed->nonce;
    next.updated_at = now;
    next.revision = current->revision + 1;
    next.origin_device = vault.origin_device();
    return in_transaction(vault, [&]() -> VaultResult<void> {
        if (auto inserted = db::history::insert(vault.db(), previous); !inserted) return store_failed(inserted);
        if (auto updated = db::entry::update(vault.db(), next); !updated) return store_failed(updated);
        return set_entry_index(vault, open, id, login.urls);
    });
}

VaultResult<void> put_entry_verbatim(Vault& target, const OpenVault& open, const db::EntryRow& source,
                                     const Login& login) {
    auto sealed = seal_login(open, source.id, login);
    if (!sealed) return std::unexpected(sealed.error());
    const db::EntryRow row{.id = source.id,
                           .vault_id = open.id,
                           .kind = source.kind,
                           .ciphertext = sealed->ciphertext,
                           .nonce = sealed->nonce,
                           .created_at = source.created_at,
                           .updated_at = source.updated_at,
                           .deleted_at = std::nullopt,
                           .revision = 0,
                           .origin_device = target.origin_device()};
    return in_transaction(target, [&]() -> VaultResult<void> {
        if (auto inserted = db::entry::insert(target.db(), row); !inserted) return store_failed(inserted);
        return set_entry_index(target, open, row.id, login.urls);
    });
}

VaultResult<void> put_history_verbatim(Vault& target, const OpenVault& open, const db::HistoryRow& source,
                                       const Login& login) {
    auto sealed = seal_login(open, source.entry_id, login);
    if (!sealed) return std::unexpected(sealed.error());
    const db::HistoryRow row{.id = base::uuid_v4(),
                             .entry_id = source.entry_id,
                             .ciphertext = sealed->ciphertext,
                             .nonce = sealed->nonce,
                             .replaced_at = source.replaced_at,
                             .reason = source.reason};
    if (auto inserted = db::history::insert(target.db(), row); !inserted) return store_failed(inserted);
    return {};
}

VaultResult<void> delete_entry(Vault& vault, const OpenVault& open, std::string_view id) {
    auto changed = db::entry::tombstone(vault.db(), open.id, id, vault::unix_now(), vault.origin_device());
    if (!changed) return store_failed(changed);
    if (*changed == 0) return std::unexpected(VaultErrorKind::entry_not_found);
    if (auto cleared = db::match_index::rewrite(vault.db(), id, {}); !cleared) return store_failed(cleared);
    return {};
}

VaultResult<Login> get_entry(Vault& vault, const OpenVault& open, std::string_view id) {
    auto row = db::entry::get(vault.db(), id);
    if (!row) return store_failed(row);
    if (!*row || (*row)->deleted_at) return std::unexpected(VaultErrorKind::entry_not_found);
    return open_row(open, **row);
}

VaultResult<std::vector<EntrySummary>> list_entries(Vault& vault, const OpenVault& open) {
    auto rows = db::entry::list_live(vault.db(), open.id);
    if (!rows) return store_failed(rows);
    std::vector<EntrySummary> out;
    out.reserve(rows->size());
    std::size_t unreadable = 0;
    for (const db::EntryRow& row : *rows) {
        auto login = open_row(open, row);
        if (!login && login.error().kind() == VaultErrorKind::corrupt_entry) {
            ++unreadable;  // one bad row must not hide every other login
            continue;
        }
        if (!login) return std::unexpected(login.error());
        out.push_back(summary_of(row.id, *login));
    }
    report_unreadable(unreadable);
    return out;
}

VaultResult<void> require_live_entry(Vault& vault, std::string_view vault_id, std::string_view id) {
    auto row = live_row(vault, vault_id, id);
    if (!row) return std::unexpected(row.error());
    return {};
}

VaultResult<std::vector<HistoryVersion>> entry_history(Vault& vault, const OpenVault& open, std::string_view id) {
    if (auto live = require_live_entry(vault, open.id, id); !live) return std::unexpected(live.error());
    auto rows = db::history::list_for_entry(vault.db(), id);
    if (!rows) return store_failed(rows);
    std::vector<HistoryVersion> out;
    for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
        out.push_back(HistoryVersion{row->id, row->reason, row->replaced_at});
    }
    return out;
}

VaultResult<Login> history_version(Vault& vault, const OpenVault& open, std::string_view id,
                                   std::string_view history_id) {
    if (auto live = require_live_entry(vault, open.id, id); !live) return std::unexpected(live.error());
    auto rows = db::history::list_for_entry(vault.db(), id);
    if (!rows) return store_failed(rows);
    for (const db::HistoryRow& row : *rows) {
        if (row.id == history_id) return open_sealed(open, id, crypto::Sealed{row.ciphertext, row.nonce});
    }
    return std::unexpected(VaultErrorKind::history_not_found);
}

VaultResult<std::optional<EntrySummary>> load_summary(Vault& vault, const OpenVault& open, std::string_view id) {
    auto row = db::entry::get(vault.db(), id);
    if (!row) return store_failed(row);
    if (!*row || (*row)->deleted_at || (*row)->vault_id != open.id) return std::optional<EntrySummary>();
    auto login = open_row(open, **row);
    if (!login) return std::unexpected(login.error());
    return std::optional(summary_of((*row)->id, *login));
}

VaultResult<std::vector<OriginMatch>> match_origin(Vault& vault, const OpenVault& open, std::string_view page_url) {
    const auto page = matching::normalize(page_url);
    if (!page) return std::vector<OriginMatch>();
    auto key = open.account.unwrap_vault(open.wrapped_vault_key);
    if (!key) return std::unexpected(key.error());
    const crypto::MatchKey match_key = crypto::index::derive_match_key(*key);
    const crypto::Mac exact_mac =
        crypto::index::mac(match_key, crypto::labels::origin_prefix, base::byte_span(page->origin));
    const crypto::Mac domain_mac =
        crypto::index::mac(match_key, crypto::labels::domain_prefix, base::byte_span(page->domain));
    auto exact = db::match_index::find_by(vault.db(), db::match_index::Query::exact_origin, exact_mac);
    if (!exact) return store_failed(exact);
    auto domain = db::match_index::find_by(vault.db(), db::match_index::Query::domain, domain_mac);
    if (!domain) return store_failed(domain);

    std::vector<OriginMatch> out;
    std::set<std::string> seen;
    std::size_t unreadable = 0;
    auto walk = [&](const std::vector<std::string>& ids, MatchKind kind) -> VaultResult<void> {
        for (const std::string& id : ids) {
            if (!seen.insert(id).second) continue;
            auto summary = load_summary(vault, open, id);
            if (!summary && summary.error().kind() == VaultErrorKind::corrupt_entry) {
                ++unreadable;
                continue;
            }
            if (!summary) return std::unexpected(summary.error());
            if (*summary) out.push_back(OriginMatch{std::move(**summary), kind});
        }
        return {};
    };
    if (auto walked = walk(*exact, MatchKind::exact); !walked) return std::unexpected(walked.error());
    if (auto walked = walk(*domain, MatchKind::domain); !walked) return std::unexpected(walked.error());
    report_unreadable(unreadable);
    return out;
}

}  // namespace drusk::entries
