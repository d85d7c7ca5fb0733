#pragma once
// The stored messages: one .eml file per message under the mail folder
// (account / mail folder / file) and one row per file in velk.db's
// velk_mail_messages (created here before use), from which the message list,
// the titles of mail files in search and the owner of a message file are
// answered without parsing a file again. Rows are only ever inserted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/mail/reading.hpp"

namespace velk_terminal::mail::messages {

struct Line {
    std::string path;
    std::string folder;
    std::string sender;
    std::string subject;
    std::int64_t sent_s = 0;
    std::string preview;
    std::uint32_t attachments = 0;

    // "path", "folder", "from", "subject", "sent_s", "preview", "attachments".
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const Line&, const Line&) = default;
};

inline constexpr std::size_t preview_chars = 140;

// The text's white-space runs made one space, cut after 140 characters.
std::string preview_of(std::string_view text);

// Inserts the file's row unless its path has one (the first row stays).
base::Result<void> record(base::sqlite::Connection& connection, std::string_view address, std::string_view folder,
                          const std::filesystem::path& path, const reading::Mail& mail);

// Records every .eml file of the account (one folder level deep) that has no
// row yet; unreadable folders and files that are not mail are skipped.
base::Result<std::size_t> catch_up(base::sqlite::Connection& connection, reading::MailReader& reader,
                                   const std::filesystem::path& root, std::string_view address);

// Newest first (sent_s, then path, descending).
base::Result<std::vector<Line>> list(base::sqlite::Connection& connection, std::string_view address,
                                     std::uint32_t offset, std::uint32_t limit);

// The file parsed, when it lies inside the mail folder (both resolved).
std::optional<reading::Mail> read(reading::MailReader& reader, const std::filesystem::path& root,
                                  const std::filesystem::path& path);

// "{subject} — {name}" of the stored row of `path`; nothing without one.
std::optional<std::string> title(base::sqlite::Connection& connection, std::string_view path);
// The title's rule alone: the sender's name before "<", trimmed, unquoted.
std::string title_of(std::string_view sender, std::string_view subject);

// The account folder of a message file exactly three levels below the mail
// folder (both resolved); nothing for any other path.
std::optional<std::string> whose(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace velk_terminal::mail::messages
