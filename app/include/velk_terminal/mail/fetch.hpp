#pragma once
// One mail folder copied one way from the server: the messages above the
// folder's last handled UID (the newest 500 on a first sync or after a
// UIDVALIDITY change), fetched 50 at a time and written once each as
// {uidvalidity}-{uid}.eml under mail/{address}/{local name}/, recorded and
// unpacked. The folder's progress (velk_mail_state) is written after every
// batch. Nothing is changed on the server and nothing on disk is deleted.
//
// After a UIDVALIDITY change the old files stay; a fetched message whose
// bytes equal a file kept in that folder under an earlier UIDVALIDITY is not
// written again (its UID still counts as handled), so it is kept, listed and
// found once.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/mail/imap.hpp"
#include "velk_terminal/mail/reading.hpp"

namespace velk_terminal::mail::fetch {

inline constexpr std::size_t batch_size = 50;
inline constexpr std::size_t first_sync_most = 500;

// The pass's one connection to velk.db, taken only around single calls.
struct PassDatabase {
    std::mutex lock;
    base::sqlite::Connection connection;
};

// Writes `bytes` at `path` unless anything is there: a unique hidden
// temporary name beside it (which the scanner skips), flushed, then renamed
// into place without replacing. False when something was there.
base::Result<bool> keep_once(const std::filesystem::path& path, std::string_view bytes);

std::filesystem::path message_path(const std::filesystem::path& mail_dir, std::string_view address,
                                   std::string_view local, std::uint32_t uid_validity, std::uint32_t uid);

// Whether the message is one this application sent: its Message-ID before
// the at sign names a file of the account's local "Sent" folder.
bool sent_from_velk(reading::MailReader& reader, const std::filesystem::path& mail_dir, std::string_view address,
                    std::string_view bytes);

base::Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> state(base::sqlite::Connection& connection,
                                                                           std::string_view address,
                                                                           std::string_view folder);
base::Result<void> set_state(base::sqlite::Connection& connection, std::string_view address, std::string_view folder,
                             std::uint32_t uid_validity, std::uint32_t last_uid);

struct Target {
    std::filesystem::path mail_dir;
    std::string address;
    std::string folder;  // as the server writes it
    std::string local;   // its name on disk; "INBOX" for INBOX
};

// The number of message files newly written, or why the folder stopped.
imap::Outcome<std::uint32_t> fetch_folder(imap::Session& session, PassDatabase& database,
                                          reading::MailReader& reader, const Target& target);

}  // namespace velk_terminal::mail::fetch
