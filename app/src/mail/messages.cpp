/*
 * Keeps a SQLite index of mail files laid out as root/address/folder/file, so listings and titles
 * need no parsing. Rows enter through record, either called directly for one parsed mail or by
 * catch_up, which walks an account's folders and adds the .eml files not yet indexed. list and
 * title answer from the table alone, while read and whose ignore it and work from the file's place
 * under the root. The functions share no state beyond the connection, and those using it create
 * the table first, so they can be called in any order.
 */
#include "velk_terminal/mail/messages.hpp"

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::mail::messages {
namespace {

namespace fs = std::filesystem;

// The path is the primary key, so a file has at most one row and record can insert the same one
// twice without duplicating it. The index follows the filter and leading sort key of list.
constexpr std::string_view create_tables = R"(CREATE TABLE IF NOT EXISTS velk_mail_messages (
    path TEXT PRIMARY KEY,
    address TEXT NOT NULL,
    folder TEXT NOT NULL,
    sender TEXT NOT NULL,
    subject TEXT NOT NULL,
    sent_s INTEGER NOT NULL,
    preview TEXT NOT NULL,
    attachments INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS velk_mail_messages_by_account ON velk_mail_messages (address, sent_s DESC);)";

// Message files are parsed in the reader; this cap only keeps a stray huge
// file from being read at all.
constexpr std::size_t max_message_bytes = std::size_t{256} << 20;

// This text is the table's key. record stores it and catch_up looks it up, so both must convert
// paths the same way or known files would seem new.
std::string text_of(const fs::path& path) { return base::to_valid_utf8(path.native()); }

base::Result<void> made(base::sqlite::Connection& connection) { return connection.execute_batch(create_tables); }

// The path below the resolved root, component by component; nothing outside.
std::optional<fs::path> below_root(const fs::path& root, const fs::path& path) {
    // canonical resolves symlinks and ".." and fails for a path that doesn't exist, so a missing
    // file also gives nullopt. With root /m, /m/a/../b/1.eml yields b/1.eml, while /m2/1.eml fails
    // because whole components are compared, not string prefixes.
    std::error_code error;
    const fs::path resolved_root = fs::canonical(root, error);
    if (error) return std::nullopt;
    const fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    auto r = resolved_root.begin();
    auto p = resolved.begin();
    for (; r != resolved_root.end(); ++r, ++p) {
        if (p == resolved.end() || *r != *p) return std::nullopt;
    }
    // Stays empty when path is the root itself; callers have to handle that case.
    fs::path rest;
    for (; p != resolved.end(); ++p) rest /= *p;
    return rest;
}

}  // namespace

nlohmann::ordered_json Line::to_json() const {
    return {{"path", path},       {"folder", folder},   {"from", sender},          {"subject", subject},
            {"sent_s", sent_s},   {"preview", preview}, {"attachments", attachments}};
}

// Collapses each run of whitespace to one space and stops at preview_chars decoded characters, not
// bytes. A space is only remembered until the next visible character arrives, so "  Hi \n there "
// becomes "Hi there".
std::string preview_of(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    bool space = false;
    for (std::size_t at = 0; at < text.size() && chars < preview_chars;) {
        const char32_t c = velk_text::next_char(text, at);
        if (velk_text::is_space(c)) {
            space = !out.empty();
            continue;
        }
        if (space) {
            out.push_back(' ');
            space = false;
            // The space counts too; without this break, c would take the result one character over
            // the limit.
            if (++chars == preview_chars) break;
        }
        velk_text::append_char(out, c);
        ++chars;
    }
    return out;
}

// A path already indexed keeps its old row and still reports success. A mail without a date is
// stored with sent_s 0.
base::Result<void> record(base::sqlite::Connection& connection, std::string_view address, std::string_view folder,
                          const fs::path& path, const reading::Mail& mail) {
    if (auto ready = made(connection); !ready) return ready;
    auto inserted = connection.execute(
        "INSERT OR IGNORE INTO velk_mail_messages (path, address, folder, sender, subject, sent_s, preview, "
        "attachments) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        text_of(path), address, folder, mail.from, mail.subject, mail.date.value_or(0), preview_of(mail.text),
        static_cast<std::int64_t>(mail.attachments.size()));
    if (!inserted) return base::failed(inserted);
    return {};
}

base::Result<std::size_t> catch_up(base::sqlite::Connection& connection, reading::MailReader& reader,
                                   const fs::path& root, std::string_view address) {
    if (auto ready = made(connection); !ready) return base::failed(ready);
    std::error_code error;
    fs::directory_iterator folders(root / address, error);
    // An account with no readable directory counts as nothing to add, not as a failure.
    if (error) return std::size_t{0};
    std::size_t added = 0;
    for (const auto& folder : folders) {
        if (!folder.is_directory(error)) continue;
        const std::string local = base::to_valid_utf8(folder.path().filename().native());
        fs::directory_iterator files(folder.path(), error);
        if (error) continue;
        for (const auto& file : files) {
            if (file.path().extension() != ".eml") continue;
            const std::string path = text_of(file.path());
            // Asked before parsing, so repeated runs don't parse indexed files again.
            auto known = connection.query_row<std::int64_t>("SELECT EXISTS(SELECT 1 FROM velk_mail_messages WHERE path = ?1)", path);
            if (!known) return base::failed(known);
            if (*known && **known != 0) continue;
            const auto mail = reader.parse(file.path());
            // An unparsable file gets no row, so the next run tries it again.
            if (!mail) continue;
            if (auto recorded = record(connection, address, local, file.path(), *mail); !recorded)
                return base::failed(recorded);
            ++added;
        }
    }
    return added;
}

// Newest first; path breaks ties between equal times so that pages don't overlap. Offset 50 with
// limit 50 returns rows 51 to 100.
base::Result<std::vector<Line>> list(base::sqlite::Connection& connection, std::string_view address,
                                     std::uint32_t offset, std::uint32_t limit) {
    if (auto ready = made(connection); !ready) return base::failed(ready);
    auto rows = connection.query_all<std::string, std::string, std::string, std::string, std::int64_t, std::string,
                                     std::uint32_t>(
        "SELECT path, folder, sender, subject, sent_s, preview, attachments FROM velk_mail_messages "
        "WHERE address = ?1 ORDER BY sent_s DESC, path DESC LIMIT ?2 OFFSET ?3",
        address, std::int64_t{limit}, std::int64_t{offset});
    if (!rows) return base::failed(rows);
    std::vector<Line> lines;
    lines.reserve(rows->size());
    // Matched by position: the SELECT columns, the template types and these names must change
    // together.
    for (auto& [path, folder, sender, subject, sent_s, preview, attachments] : *rows) {
        lines.push_back(Line{std::move(path), std::move(folder), std::move(sender), std::move(subject), sent_s,
                             std::move(preview), attachments});
    }
    return lines;
}

// Gives nullopt for a path outside the root, the root itself or a failed parse. The reader
// receives the resolved path, not the caller's spelling.
std::optional<reading::Mail> read(reading::MailReader& reader, const fs::path& root, const fs::path& path) {
    const auto inside = below_root(root, path);
    if (!inside || inside->empty()) return std::nullopt;
    return reader.parse(root / *inside);
}

// Takes the display name before "<" and strips its outer quotes: "Billing" <x> with subject "
// Invoice " gives Invoice — Billing. If either part is empty the other stands alone.
std::string title_of(std::string_view sender, std::string_view subject) {
    std::string name = velk_text::trim_space(sender.substr(0, sender.find('<')));
    const auto first = name.find_first_not_of('"');
    // With nothing but quotes or blanks before "<", the whole sender serves as the name.
    name = first == std::string::npos ? std::string(sender) : name.substr(first, name.find_last_not_of('"') - first + 1);
    const std::string trimmed = velk_text::trim_space(subject);
    if (trimmed.empty()) return name;
    if (name.empty()) return trimmed;
    return fmt::format("{} \u2014 {}", trimmed, name);
}

// The path must be spelled as text_of stored it. An unknown path and a database error both give
// nullopt.
std::optional<std::string> title(base::sqlite::Connection& connection, std::string_view path) {
    if (!made(connection)) return std::nullopt;
    auto row = connection.query_row<std::string, std::string>(
        "SELECT sender, subject FROM velk_mail_messages WHERE path = ?1", path);
    if (!row || !*row) return std::nullopt;
    const auto& [sender, subject] = **row;
    return title_of(sender, subject);
}

// The account is the first of exactly three components, as in address/folder/1.eml; a directory at
// that depth is refused.
std::optional<std::string> whose(const fs::path& root, const fs::path& path) {
    const auto inside = below_root(root, path);
    if (!inside || std::distance(inside->begin(), inside->end()) != 3) return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(root / *inside, error)) return std::nullopt;
    return base::to_valid_utf8(inside->begin()->native());
}

}  // namespace velk_terminal::mail::messages
