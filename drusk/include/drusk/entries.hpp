#pragma once
// Logins inside a vault: add, edit, delete, open and list them, their history
// of prior versions, and the blind site-match index they produce. Every seal
// binds the entry's own id and record version 1, so a prior version stays
// openable after the entry changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drusk/login.hpp"
#include "drusk/vault.hpp"

namespace drusk::entries {

using login::Login;
using vault::OpenVault;
using vault::Vault;
using vault::VaultResult;

inline constexpr std::uint32_t record_version = 1;

// A live login without its secrets.
struct EntrySummary {
    std::string id;
    std::string name;
    std::string username;
    std::vector<std::string> urls;
    bool operator==(const EntrySummary&) const = default;
};

enum class MatchKind { exact, domain };

struct OriginMatch {
    EntrySummary entry;
    MatchKind kind = MatchKind::domain;
    bool operator==(const OriginMatch&) const = default;
};

struct HistoryVersion {
    std::string id;
    std::string reason;  // "edit" or "sync_conflict"
    std::int64_t replaced_at = 0;
    bool operator==(const HistoryVersion&) const = default;
};

VaultResult<std::string> add_entry(Vault& vault, const OpenVault& open, const Login& login);
// The replaced version goes to history; a tombstoned entry is not edited.
VaultResult<void> update_entry(Vault& vault, const OpenVault& open, std::string_view id, const Login& login);
VaultResult<void> delete_entry(Vault& vault, const OpenVault& open, std::string_view id);
VaultResult<Login> get_entry(Vault& vault, const OpenVault& open, std::string_view id);
// Live entries, oldest first.
VaultResult<std::vector<EntrySummary>> list_entries(Vault& vault, const OpenVault& open);
VaultResult<void> require_live_entry(Vault& vault, std::string_view vault_id, std::string_view id);
// Newest first.
VaultResult<std::vector<HistoryVersion>> entry_history(Vault& vault, const OpenVault& open, std::string_view id);
VaultResult<Login> history_version(Vault& vault, const OpenVault& open, std::string_view id,
                                   std::string_view history_id);
// Exact-origin matches first, then domain-only ones; each entry once.
VaultResult<std::vector<OriginMatch>> match_origin(Vault& vault, const OpenVault& open, std::string_view page_url);

// Opens sealed bytes bound to the entry's id.
VaultResult<Login> open_sealed(const OpenVault& open, std::string_view entry_id, const crypto::Sealed& sealed);
// The blind match rows of these URLs, in the store's order (domain MAC, then
// exact-origin MAC); URLs without an origin give none.
VaultResult<std::vector<db::match_index::MatchRow>> index_rows(const OpenVault& open,
                                                               const std::vector<std::string>& urls);
// Rewrites the entry's match rows from its URLs; runs in the caller's transaction.
VaultResult<void> set_entry_index(Vault& vault, const OpenVault& open, std::string_view entry_id,
                                  const std::vector<std::string>& urls);
// Copies for a migration into another vault file: sealed afresh under the
// target vault's key, keeping the source's ids and times.
VaultResult<void> put_entry_verbatim(Vault& target, const OpenVault& open, const db::EntryRow& source,
                                     const Login& login);
VaultResult<void> put_history_verbatim(Vault& target, const OpenVault& open, const db::HistoryRow& source,
                                       const Login& login);
VaultResult<std::optional<EntrySummary>> load_summary(Vault& vault, const OpenVault& open, std::string_view id);

}  // namespace drusk::entries
