#include "drusk/audit.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <sodium.h>

#include "drusk/generator.hpp"

namespace drusk::audit {
namespace {

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

// Exact bytes: case and white space count.
Digest password_digest(const std::string& password) {
    Digest digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(password.data()), password.size());
    return digest;
}

std::vector<ReusedGroup> reused_groups(std::map<Digest, std::vector<std::string>>& by_digest) {
    std::vector<ReusedGroup> groups;
    for (auto& [digest, ids] : by_digest)
        if (ids.size() >= 2) groups.push_back(ReusedGroup{std::move(ids)});
    std::ranges::stable_sort(groups, [](const ReusedGroup& a, const ReusedGroup& b) {
        if (a.entry_ids.size() != b.entry_ids.size()) return a.entry_ids.size() > b.entry_ids.size();
        return a.entry_ids < b.entry_ids;
    });
    return groups;
}

}  // namespace

vault::VaultResult<AuditReport> audit(vault::Vault& vault, const vault::OpenVault& open, std::int64_t now) {
    auto rows = db::entry::list_live(vault.db(), open.id);
    if (!rows) return std::unexpected(vault::VaultError::store(rows.error()));
    AuditReport report;
    report.examined = rows->size();
    std::map<Digest, std::vector<std::string>> by_digest;
    for (const db::EntryRow& row : *rows) {
        auto login = entries::open_sealed(open, row.id, crypto::Sealed{row.ciphertext, row.nonce});
        if (!login) {
            ++report.unreadable;
            continue;
        }
        by_digest[password_digest(login->password)].push_back(row.id);
        const int score = generator::strength(login->password);
        if (score < weak_below) report.weak.push_back(WeakEntry{row.id, static_cast<std::uint8_t>(score)});
        const std::int64_t age = now - row.updated_at;
        if (age > stale_after_secs) report.stale.push_back(StaleEntry{row.id, age / 86'400});
    }
    report.reused = reused_groups(by_digest);
    return report;
}

}  // namespace drusk::audit
