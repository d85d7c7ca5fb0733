#pragma once
// Change batches: the sealed rows of every vault, entry, history version and
// match set that changed after a cursor in the change log, and their CBOR
// bytes. A batch carries only bookkeeping and sealed data; building one opens
// nothing and needs no session. The device-local header never travels.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drusk/crypto.hpp"
#include "drusk/db.hpp"
#include "drusk/vault.hpp"

namespace drusk::batch {

using crypto::Bytes;
using crypto::ByteView;
using vault::VaultResult;

// The highest change-log sequence number a batch covers; 0 is the start. Its
// JSON form is the bare integer.
using Cursor = std::int64_t;

inline constexpr std::uint32_t batch_format_version = 1;

struct SealedBytes {
    Bytes nonce;
    Bytes ciphertext;

    static SealedBytes of(const crypto::Sealed& sealed);
    bool operator==(const SealedBytes&) const = default;
};

using MatchRow = db::match_index::MatchRow;

namespace record {
struct Vault {
    std::string id;
    std::string name;
    SealedBytes wrapped_vault_key;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;
    std::int64_t revision = 0;
    std::string origin_device;
    bool operator==(const Vault&) const = default;
};

struct Entry {
    std::string id;
    std::string vault_id;
    std::string kind;
    SealedBytes sealed;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;
    std::int64_t revision = 0;
    std::string origin_device;
    bool operator==(const Entry&) const = default;
};

struct History {
    std::string id;
    std::string entry_id;
    SealedBytes sealed;
    std::int64_t replaced_at = 0;
    std::string reason;
    bool operator==(const History&) const = default;
};

// The whole blind-index set of one entry.
struct MatchIndex {
    std::string entry_id;
    std::int64_t entry_revision = 0;  // 0 when the sender has no such entry
    std::vector<MatchRow> rows;
    bool operator==(const MatchIndex&) const = default;
};
}  // namespace record

// The alternatives' order is the kind order batches are sorted by.
using ChangeRecord = std::variant<record::Vault, record::Entry, record::History, record::MatchIndex>;

struct ChangeBatch {
    std::uint32_t format_version = batch_format_version;
    Cursor cursor = 0;
    std::vector<ChangeRecord> records;

    // Shortest-form definite CBOR, keys in their fixed order, byte sequences
    // as arrays of unsigned integers.
    Bytes encode() const;
    // Accepts the writer's form and the general CBOR alternatives, within
    // bounds on depth and lengths; anything else is BadChangeBatch.
    static VaultResult<ChangeBatch> decode(ByteView bytes);

    bool operator==(const ChangeBatch&) const = default;
};

// Every row logged after `since`, once each with its current content, sorted
// by kind and then row key; the cursor is the log's high-water mark.
VaultResult<ChangeBatch> changes_since(vault::Vault& vault, Cursor since);

}  // namespace drusk::batch
