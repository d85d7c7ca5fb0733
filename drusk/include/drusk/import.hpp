#pragma once
// Other managers' and browsers' CSV exports turned into logins, and filing
// them into an open vault. Parsing is pure text work; filing needs a session.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drusk/entries.hpp"

namespace drusk::import {

using login::Login;

struct ImportError {
    enum class Kind { empty, missing_column, malformed };
    Kind kind = Kind::empty;
    std::string detail;  // the column name (MissingColumn) or the description (Malformed)

    // The text shown to the person.
    std::string text() const;
    bool operator==(const ImportError&) const = default;
};

// The logins of the export (UTF-8 text) in row order. Cells are trimmed, except the
// password: leading and trailing spaces can be part of it. An address cell of
// absolute addresses joined by commas gives one URL each.
std::expected<std::vector<Login>, ImportError> parse_csv(std::string_view text);

struct ImportReport {
    std::vector<std::pair<std::uint64_t, std::string>> failed;  // row number, reason
    std::uint64_t imported = 0;
    std::uint64_t resembles_existing = 0;
    bool dry_run = false;
    bool operator==(const ImportReport&) const = default;
};

// Files the logins one by one; a dry run judges them the same way and writes
// nothing. A failed add ends the import with the logins before it kept.
vault::VaultResult<ImportReport> import_logins(vault::Vault& vault, const vault::OpenVault& open,
                                               const std::vector<Login>& logins, bool dry_run);

}  // namespace drusk::import
