/*
 * Stores the members of an archive as rows in the same files table as ordinary files, and turns a
 * member address into a path that can be opened. A pass starts in keep_members, which reads the
 * archive's own row, writes each member through keep_member, and then has sweep_members delete
 * rows of that archive that the pass did not write. The set of written addresses links these
 * steps, so the sweep has to come last. hashes_beside reads the content hashes a member is
 * compared with, and to_open copies a single member out of its archive into a folder named after
 * its address and the archive's current stamp.
 */
#include "korvex/extractor/archive_member_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "korvex/db/content_store.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/extractor/archive.hpp"
#include "korvex/extractor/types.hpp"
#include "korvex/file_types.hpp"

namespace korvex::extractor::archive_member_files {

// The member rows this module keeps are the archive-members table's own.
using namespace db::archive_members;
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;

// The part of the archive's own row that its members inherit: they belong to the same device and
// carry the archive's modification time.
struct ArchiveRow {
    std::string device;
    // Fills both created_at and modified_at of a new member row; an absent value is stored as
    // NULL.
    std::optional<std::int64_t> modified_at;
};

// Inserts or refreshes the files row of one member. The address serves as both uri and path, and
// the archive's path becomes parent_dir. On a known id, the columns left out of the update, such
// as created_at, uri and source, keep their first values.
base::Result<void> write_file_row(Connection& connection, const std::string& id, const ArchiveRow& archive,
                                  const std::string& address, const std::string& archive_path, const Member& member,
                                  std::int64_t now) {
    const std::string_view name = member.name;
    // Member names use '/' between folders: "docs/a/Report.PDF" gives the filename "Report.PDF"
    // and the extension "pdf".
    const auto slash = name.rfind('/');
    const std::string filename(slash == std::string_view::npos ? name : name.substr(slash + 1));
    // Searched in the filename rather than the full name, so a dot in a folder does not count:
    // "v1.2/README" has an empty extension. Only the last dot matters, so "a.tar.gz" gives "gz".
    const auto dot = filename.rfind('.');
    const std::string extension =
        dot == std::string::npos ? std::string() : base::ascii_lower(filename.substr(dot + 1));
    const auto mime = file_types::mime_type_for_extension(extension);
    // A missing hash is stored as NULL, not as an empty string, so hashless members do not look
    // like equal content.
    const std::optional<std::string> hash =
        member.content_hash.empty() ? std::nullopt : std::optional<std::string>(member.content_hash);
    auto written = connection.execute(
        "INSERT INTO files (id, device_id, uri, path, parent_dir, filename, file_extension, mime_type, file_type, "
        "size_bytes, content_hash, created_at, modified_at, indexed_at, last_scanned_at, source, import_method, "
        "index_status, sync_state) "
        "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12, ?12, 'archive', 'archive', 'indexed', "
        "'local') "
        "ON CONFLICT(id) DO UPDATE SET filename = excluded.filename, file_extension = excluded.file_extension, "
        "mime_type = excluded.mime_type, file_type = excluded.file_type, size_bytes = excluded.size_bytes, "
        "content_hash = excluded.content_hash, modified_at = excluded.modified_at, indexed_at = excluded.indexed_at, "
        "last_scanned_at = excluded.last_scanned_at, index_status = 'indexed'",
        id, archive.device, address, archive_path, filename, extension,
        mime ? std::optional<std::string>(*mime) : std::nullopt,
        std::string(file_types::file_type_for_extension(extension)), static_cast<std::int64_t>(member.size), hash,
        archive.modified_at, now);
    if (!written) return base::failed(written);
    return {};
}

// Writes everything derived from a member's text: the content row, the secrets mark, the index
// entry and the word count. The first failure ends the call, leaving earlier statements to the
// surrounding transaction.
base::Result<void> write_content(Connection& connection, const std::string& id, std::string_view extension,
                                 const Member& member, std::int64_t now) {
    // From here on, the stored text, preview and word count all come from storable.text, not
    // member.text, so masked passages do not return through one of them.
    const auto storable = db::content_store::storable_marked(member.text);
    const db::stored_text::Packed packed = db::stored_text::pack(storable.text);
    // The packed text arrives as two parameters, and COALESCE takes the text form unless it is
    // NULL, then the blob. An update also clears the OCR columns, which would otherwise describe
    // the previous content.
    auto content = connection.execute(
        "INSERT INTO file_content (file_id, full_text, preview_text, extraction_type, indexed_at) "
        "VALUES (?1, COALESCE(?2, ?6), ?3, ?4, ?5) "
        "ON CONFLICT(file_id) DO UPDATE SET full_text = excluded.full_text, preview_text = excluded.preview_text, "
        "extraction_type = excluded.extraction_type, indexed_at = excluded.indexed_at, "
        "ocr_engine = NULL, ocr_blocks = NULL, ocr_confidence = NULL",
        id, packed.text(), db::content_store::preview_of(storable.text),
        std::string(extractor::extraction_type_for(extension)), now, packed.blob());
    if (!content) return base::failed(content);
    // The mark is removed as well as set, so a member whose new text needs no masking loses the
    // mark of an earlier pass.
    auto marker = storable.masked ? connection.execute(
                                        "INSERT INTO file_fields (file_id, key, value_num, extractor) "
                                        "VALUES (?1, 'holds_secrets', 1, 'secrets_v1') "
                                        "ON CONFLICT(file_id, key) DO UPDATE SET value_num = 1, "
                                        "value_text = NULL, extractor = 'secrets_v1'",
                                        id)
                                  : connection.execute("DELETE FROM file_fields WHERE file_id = ?1 AND key = ?2", id,
                                                       std::string("holds_secrets"));
    if (!marker) return base::failed(marker);
    // Gets only the id, so the content row has to be written before this call.
    if (auto entry = db::text_index::index_file(connection, id); !entry) return base::failed(entry);
    auto words = connection.execute(
        "INSERT INTO file_fields (file_id, key, value_num, extractor) VALUES (?1, 'word_count', ?2, 'extract_v1') "
        "ON CONFLICT(file_id, key) DO UPDATE SET value_num = excluded.value_num, value_text = NULL, "
        "extractor = 'extract_v1'",
        id, static_cast<double>(db::content_store::word_count(storable.text)));
    if (!words) return base::failed(words);
    return {};
}

// Writes one member; none when its content already lies outside archives.
base::Result<std::optional<std::string>> keep_member(Connection& connection, const ArchiveRow& archive,
                                                     const fs::path& archive_path, const Member& member,
                                                     std::int64_t now) {
    // A member without a hash cannot be compared, so it goes straight to being written.
    if (!member.content_hash.empty()) {
        auto outside = connection.query_row<std::int64_t>(
            "SELECT 1 FROM files WHERE device_id = ?1 AND content_hash = ?2 AND uri NOT LIKE 'archive://%' LIMIT 1",
            archive.device, member.content_hash);
        if (!outside) return base::failed(outside);
        // The address then stays out of the written set, so a row this member got in an earlier
        // pass is swept away. Equal content inside another archive does not count, since the query
        // excludes archive addresses.
        if (*outside) return std::nullopt;
    }
    std::string member_address = address(archive_path, member.name);
    // Reusing the id of a known address keeps other rows that refer to it attached. If two members
    // share a name, the second finds the first one's row and overwrites it.
    auto existing = connection.query_row<std::string>("SELECT id FROM files WHERE device_id = ?1 AND uri = ?2",
                                                      archive.device, member_address);
    if (!existing) return base::failed(existing);
    const std::string id = existing->value_or(base::uuid_v4());
    // Only the displayed path is converted to valid UTF-8; the address above is built from the
    // unconverted path.
    const std::string displayed_path = base::to_valid_utf8(archive_path.native());
    if (auto row = write_file_row(connection, id, archive, member_address, displayed_path, member, now); !row) {
        return base::failed(row);
    }
    const auto kind = document_kind(member.name);
    if (auto content = write_content(connection, id, kind.value_or(""), member, now); !content) {
        return base::failed(content);
    }
    return member_address;
}

// Deletes the rows in this archive's address range that the current pass did not write, and
// returns how many. If a, b and c were kept before and only a and c now, b goes and the result is
// 1. An empty written set clears the whole range.
base::Result<std::size_t> sweep_members(Connection& connection, const std::string& device, const fs::path& archive_path,
                                        const std::unordered_set<std::string>& written) {
    const MemberRange range = member_range(archive_path);
    // Ids are collected first and deleted after the walk, so the table does not change under the
    // running SELECT.
    std::vector<std::string> old_ids;
    auto selected = connection.for_each(
        "SELECT id, uri FROM files WHERE device_id = ?1 AND uri >= ?2 AND uri < ?3",
        [&](const base::sqlite::Statement& row) {
            auto id = row.get<std::string>(0);
            auto uri = row.get<std::string>(1);
            if (id && uri && !written.contains(*uri)) old_ids.push_back(std::move(*id));
        },
        device, range.low, range.high);
    if (!selected) return base::failed(selected);
    for (const auto& id : old_ids) {
        if (auto gone = delete_member_row(connection, id); !gone) return base::failed(gone);
    }
    return old_ids.size();
}

// "{size}:Some({seconds})", "{size}:None" without a usable time, "" when the
// archive cannot be examined.
std::string archive_stamp(const std::string& archive) {
    struct stat info {};
    if (::stat(archive.c_str(), &info) != 0) return {};
    // A time before 1970 counts as unusable. Otherwise 2048 bytes at second 1700000000 give
    // "2048:Some(1700000000)".
    if (info.st_mtim.tv_sec < 0) return fmt::format("{}:None", info.st_size);
    return fmt::format("{}:Some({})", info.st_size, info.st_mtim.tv_sec);
}

}  // namespace

base::Result<KeptMembers> keep_members(Connection& connection, std::string_view archive_id,
                                       const fs::path& archive_path, std::span<const Member> members,
                                       std::int64_t now) {
    // Immediate: this call writes, and taking the lock late could fail as busy
    // halfway. Inside the caller's transaction (a batch of readings) the lock
    // is held already and the caller keeps or drops everything.
    std::optional<base::sqlite::Transaction> transaction;
    // Non-zero means SQLite has no transaction open, so this call starts its own.
    if (sqlite3_get_autocommit(connection.raw()) != 0) {
        auto begun = connection.begin_immediate();
        if (!begun) return base::failed(begun);
        transaction.emplace(std::move(*begun));
    }
    auto row = connection.query_row<std::string, std::optional<std::int64_t>>(
        "SELECT device_id, modified_at FROM files WHERE id = ?1", archive_id);
    if (!row) return base::failed(row);
    // The outer result reports a failed query, the inner optional a missing row; without the row
    // there is no device to file members under.
    if (!*row) {
        return base::fail(base::ErrorKind::not_found, fmt::format("no file with id {}", archive_id));
    }
    const ArchiveRow archive{std::get<0>(**row), std::get<1>(**row)};

    std::unordered_set<std::string> written;
    for (const Member& member : members) {
        auto kept = keep_member(connection, archive, archive_path, member, now);
        if (!kept) return base::failed(kept);
        if (*kept) written.insert(std::move(**kept));
    }
    auto deleted = sweep_members(connection, archive.device, archive_path, written);
    if (!deleted) return base::failed(deleted);
    // Empty when the caller's transaction is in use, and committing is then left to the caller.
    if (transaction) {
        if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    }
    // The first number counts distinct addresses, so members skipped as duplicates are left out
    // and repeated names count once.
    return KeptMembers{written.size(), *deleted};
}

// Collects the hashes of files outside archives on the archive's device, under the same conditions
// keep_member tests. For an unknown id the subquery yields NULL, which equals nothing, so the
// result is an empty set, not an error.
base::Result<Hashes> hashes_beside(Connection& connection, std::string_view archive_id) {
    Hashes hashes;
    auto walked = connection.for_each(
        "SELECT content_hash FROM files WHERE device_id = (SELECT device_id FROM files WHERE id = ?1) "
        "AND content_hash IS NOT NULL AND content_hash != '' AND uri NOT LIKE 'archive://%'",
        [&hashes](const base::sqlite::Statement& row) -> base::Result<void> {
            auto hash = row.get<std::string>(0);
            if (!hash) return base::failed(hash);
            hashes.insert(std::move(*hash));
            return {};
        },
        archive_id);
    if (!walked) return base::failed(walked);
    return hashes;
}

// 64-bit FNV-1a over the key's bytes, written as 16 hex digits with leading zeros: a hash of 0xab
// would become "00000000000000ab".
std::string copy_folder_name(std::string_view key) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : key) {
        // Without the cast, bytes above 0x7f would be sign-extended where char is signed and flip
        // the upper bits, giving other names for the same key.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

// An address that does not split into archive and member is returned unchanged as a path, with
// nothing copied.
base::Result<fs::path> to_open(std::string_view address, const fs::path& opened) {
    const auto split = parts(address);
    if (!split) return fs::path(address);
    // With the stamp in the key, a change in the archive's size or modification second leads to a
    // new folder, so an older copy is not mistaken for the current member.
    const std::string key = std::string(address) + "\n" + archive_stamp(split->archive);
    return extractor::archive::copy_entry_out(split->archive, split->member, opened / copy_folder_name(key));
}

}  // namespace korvex::extractor::archive_member_files
