#pragma once
// A message's attachments, unpacked into the folder beside its file (the
// file's path with the extension "files") under names that are safe, at most
// 200 bytes, and unique without regard to case. Files are written once and
// never executable; each new one carries where it came from in the
// freedesktop extended attribute "user.xdg.origin.url".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/mail/reading.hpp"

namespace velk_terminal::mail::attachments {

inline constexpr std::size_t max_name_chars = 120;
inline constexpr std::size_t max_name_bytes = 200;
inline constexpr const char* origin_attribute = "user.xdg.origin.url";

// The last path part, without colons or control characters, trimmed of
// white space and leading dots, cut to 120 characters and 200 bytes with its
// extension kept through the cut; "attachment" when nothing is left.
std::string safe_name(std::string_view name);

// The safe names made unique by full lower-casing: "a.pdf", "A (2).PDF", ...
std::vector<std::string> kept_names(const std::vector<std::string>& safe_names);

std::filesystem::path folder_of(const std::filesystem::path& message);

// Where a message's attachments came from: its "mid:" URL (RFC 2392) when it
// has a Message-ID, which names the message wherever it is kept and stays
// true across folders, servers and UIDVALIDITY changes; else the "file:" URL
// of the message file kept here.
std::string origin_url(const std::optional<std::string>& message_id, const std::filesystem::path& message);

// Writes the attachments missing from the message's folder; answers every
// written or found attachment's path in order, or the first write error. An
// attachment whose data decodes to nothing is logged and never written: an
// empty file would pass for the whole one.
base::Result<std::vector<std::filesystem::path>> unpack(reading::MailReader& reader,
                                                        const std::filesystem::path& message);

struct Kept {
    std::string name;                           // as the mail gives it
    std::optional<std::filesystem::path> file;  // the unpacked file, when it is there
    bool unreadable = false;                    // its data decoded to nothing, so it is not kept
};

// Each attachment of the message, in order.
std::vector<Kept> kept(reading::MailReader& reader, const std::filesystem::path& message);

// Unpacks the recorded messages of the account that have attachments and no
// attachments folder yet; answers how many it unpacked.
base::Result<std::size_t> catch_up(base::sqlite::Connection& connection, reading::MailReader& reader,
                                   std::string_view address);

}  // namespace velk_terminal::mail::attachments
