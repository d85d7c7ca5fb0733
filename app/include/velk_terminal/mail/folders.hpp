#pragma once
// Which of an account's folders are synced besides INBOX (not trash, junk,
// drafts or virtual folders), and their names on disk: decoded from IMAP
// modified UTF-7, one path component (slashes become U+FF0F), never hidden,
// at most 200 bytes, and unique without regard to case.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk_terminal/mail/imap.hpp"

namespace velk_terminal::mail::folders {

inline constexpr std::size_t max_local_bytes = 200;

// The folders to sync besides INBOX, as the server writes them, sorted by bytes.
imap::Outcome<std::vector<std::string>> others(imap::Session& session);

bool kept(std::string_view name, const std::vector<std::string>& attributes);

// Lenient: what does not decode stays as written.
std::string decode(std::string_view name);

std::string local_name(std::string_view name);

// (name, local name) in input order, local names unique case-insensitively
// and never "inbox".
std::vector<std::pair<std::string, std::string>> distinct(const std::vector<std::string>& names);

}  // namespace velk_terminal::mail::folders
