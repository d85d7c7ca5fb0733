#pragma once
// The exported CSV file behind the import commands: read it (never through a
// link), name the exporter from its header line, and wipe and remove it after
// a clean import, only if it is still the very file that was read.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "drusk/login.hpp"

namespace velk_terminal::commands::vault {

// An export larger than this is no password export.
inline constexpr std::size_t max_import_bytes = 64u << 20;
inline constexpr std::size_t wipe_chunk_bytes = 65'536;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

struct ImportFile {
    std::string source;  // from import_source_of
    std::vector<drusk::login::Login> logins;
    FileIdentity identity;
};

// "Bitwarden", "1Password or Safari", "Chrome, Edge or Brave" or "a CSV".
std::string import_source_of(std::string_view header_line);

// Errors are "read <path>: <reason>" or the CSV reader's own text.
std::expected<ImportFile, std::string> read_import_file(std::string_view path);

// Overwrites the file with zeros, syncs and removes it. Refuses a link, and a
// file that is no longer the one read. The error is the reason alone.
std::expected<void, std::string> wipe_and_remove(std::string_view path, FileIdentity identity);

}  // namespace velk_terminal::commands::vault
