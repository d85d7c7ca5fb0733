#pragma once
// On-demand verification of a vault: the file's schema is exactly ours, every
// login and prior version opens, the primitives give their known answers, and
// no login value lies in the clear in the file or its journal companions.

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "drusk/crypto.hpp"
#include "drusk/entries.hpp"

namespace drusk::verify {

struct Check {
    std::string name;
    bool ok = false;
    std::string detail;
    bool operator==(const Check&) const = default;
};

// Always five checks: "schema", "entries open", "history opens",
// "crypto self-test", "no plaintext on disk".
struct Report {
    std::vector<Check> checks;

    bool ok() const;
    std::size_t failures() const;
};

// Values shorter than this are too common to mean anything when found.
inline constexpr std::size_t min_scanned_bytes = 8;

// (type, name, SQL text) of every schema object SQLite did not make itself.
using SchemaObject = std::tuple<std::string, std::string, std::string>;
db::StoreResult<std::vector<SchemaObject>> schema_fingerprint(db::Db& db);

Check check_crypto_self_test();

std::string hex_slice(crypto::ByteView bytes);

// Fails only when the vault key does not unwrap or the rows or schemas
// cannot be read.
vault::VaultResult<Report> verify(vault::Vault& vault, const vault::OpenVault& open);

}  // namespace drusk::verify
