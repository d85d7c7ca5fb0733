#include "korvex/db/archive_members.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "korvex/db/stored_text.hpp"

namespace korvex::db::archive_members {
namespace {

constexpr std::string_view current_device = "(SELECT id FROM devices WHERE is_current = 1)";

std::string displayed(const std::filesystem::path& path) { return base::to_valid_utf8(path.native()); }

}  // namespace

constinit const std::array<std::string_view, 10> archive_exts = {"zip",     "tar",  "gz",  "tgz", "tar.gz",
                                                                 "tar.bz2", "tbz2", "bz2", "rar", "7z"};
constinit const std::array<std::string_view, 11> member_doc_exts = {"pdf",  "doc",  "xls",  "ppt",  "rtf", "docx",
                                                                    "xlsx", "pptx", "epub", "mobi", "azw3"};

std::string address(const std::filesystem::path& archive, std::string_view member) {
    return std::string(scheme) + displayed(archive) + std::string(separator) + std::string(member);
}

MemberRange member_range(const std::filesystem::path& archive) {
    MemberRange range{address(archive, ""), {}};
    range.high = range.low;
    range.high.back() = '0';
    return range;
}

bool is_archive_path(std::string_view path) {
    const std::string lower = base::ascii_lower(path);
    return std::ranges::any_of(archive_exts, [&](std::string_view ext) {
        return lower.size() > ext.size() && lower.ends_with(ext) && lower[lower.size() - ext.size() - 1] == '.';
    });
}

std::optional<std::string> document_kind(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string ext = base::ascii_lower(name.substr(dot + 1));
    if (std::ranges::find(member_doc_exts, ext) == member_doc_exts.end()) return std::nullopt;
    return ext;
}

std::optional<Parts> parts(std::string_view address) {
    if (!address.starts_with(scheme)) return std::nullopt;
    const std::string_view rest = address.substr(scheme.size());
    for (auto at = rest.find(separator); at != std::string_view::npos; at = rest.find(separator, at + 1)) {
        const std::string_view archive = rest.substr(0, at);
        if (!is_archive_path(archive)) continue;
        const std::string_view member = rest.substr(at + separator.size());
        if (member.empty()) return std::nullopt;
        return Parts{std::string(archive), std::string(member)};
    }
    return std::nullopt;
}

std::filesystem::path place_of(std::string_view address) {
    if (auto split = parts(address)) return split->archive;
    return std::filesystem::path(address).parent_path();
}

std::filesystem::path revealed(std::string_view address) {
    if (auto split = parts(address)) return split->archive;
    return std::filesystem::path(address);
}

base::Result<std::optional<std::string>> member_id(base::sqlite::Connection& connection,
                                                   const std::filesystem::path& archive, std::string_view member) {
    return connection.query_row<std::string>(
        std::string("SELECT id FROM files WHERE uri = ?1 AND device_id = ") + std::string(current_device),
        address(archive, member));
}

base::Result<void> delete_member_row(base::sqlite::Connection& connection, std::string_view id) {
    auto entry = connection.execute(
        "DELETE FROM file_content_fts WHERE rowid = (SELECT rowid FROM file_content WHERE file_id = ?1)", id);
    if (!entry) return base::failed(entry);
    auto row = connection.execute("DELETE FROM files WHERE id = ?1", id);
    if (!row) return base::failed(row);
    return {};
}

base::Result<std::size_t> forget_members(base::sqlite::Connection& connection, const std::filesystem::path& path) {
    if (!is_archive_path(displayed(path))) return 0;
    auto device = connection.query_row<std::string>("SELECT id FROM devices WHERE is_current = 1");
    if (!device) return base::failed(device);
    if (!*device) return 0;

    const MemberRange range = member_range(path);
    std::vector<std::string> ids;
    auto selected = connection.for_each(
        "SELECT id, uri FROM files WHERE device_id = ?1 AND uri >= ?2 AND uri < ?3",
        [&ids](const base::sqlite::Statement& row) {
            if (auto id = row.get<std::string>(0)) ids.push_back(std::move(*id));
        },
        **device, range.low, range.high);
    if (!selected) return base::failed(selected);

    std::size_t deleted = 0;
    for (const auto& id : ids) {
        if (auto gone = delete_member_row(connection, id); !gone) return base::failed(gone);
        ++deleted;
    }
    return deleted;
}

base::Result<std::size_t> read_again_archives_naming(base::sqlite::Connection& connection, std::string_view file_name) {
    if (!document_kind(file_name)) return 0;
    // Texts are packed, so the listing lines are looked for here, not by SQL.
    const std::string listed = "File: " + std::string(file_name) + "\n";
    const std::string nested = "/" + std::string(file_name) + "\n";
    std::vector<std::int64_t> naming;
    auto walked = connection.for_each(
        std::string("SELECT rowid, full_text FROM file_content WHERE extraction_type = 'archive_extract' "
                    "AND indexed_at >= 0 AND file_id IN (SELECT id FROM files WHERE device_id = ") +
            std::string(current_device) + ")",
        [&](const base::sqlite::Statement& row) -> base::Result<void> {
            auto rowid = row.get<std::int64_t>(0);
            if (!rowid) return base::failed(rowid);
            auto text = stored_text::read(row, 1);
            if (!text) return base::failed(text);
            if (*text && ((*text)->find(listed) != std::string::npos || (*text)->find(nested) != std::string::npos)) {
                naming.push_back(*rowid);
            }
            return {};
        });
    if (!walked) return base::failed(walked);
    for (const std::int64_t rowid : naming) {
        auto marked = connection.execute("UPDATE file_content SET indexed_at = -1 WHERE rowid = ?1", rowid);
        if (!marked) return base::failed(marked);
    }
    return naming.size();
}

}  // namespace korvex::db::archive_members
