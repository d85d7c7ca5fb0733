#pragma once
// The password audit: logins that share a password, weak passwords and
// logins left unchanged for a year or more. It changes nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "drusk/entries.hpp"

namespace drusk::audit {

// Unchanged for at least 366 days.
inline constexpr std::int64_t stale_after_secs = 31'622'399;
inline constexpr int weak_below = 3;

struct ReusedGroup {
    std::vector<std::string> entry_ids;  // at least two
    bool operator==(const ReusedGroup&) const = default;
};

struct WeakEntry {
    std::string id;
    std::uint8_t score = 0;
    bool operator==(const WeakEntry&) const = default;
};

struct StaleEntry {
    std::string id;
    std::int64_t days = 0;
    bool operator==(const StaleEntry&) const = default;
};

struct AuditReport {
    std::vector<ReusedGroup> reused;  // largest group first
    std::vector<WeakEntry> weak;      // oldest login first
    std::vector<StaleEntry> stale;    // oldest login first
    std::uint64_t examined = 0;
    std::uint64_t unreadable = 0;
    bool operator==(const AuditReport&) const = default;
};

// Only listing the rows can fail; a login that does not open is counted.
vault::VaultResult<AuditReport> audit(vault::Vault& vault, const vault::OpenVault& open, std::int64_t now);

}  // namespace drusk::audit
