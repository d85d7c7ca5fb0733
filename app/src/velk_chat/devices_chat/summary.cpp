/*
 * Counts what a device holds by format, kind, place and drive, and writes the counts as JSON text.
 * `of` gathers the numbers from the dashboard store and the database, and `text` turns them into
 * JSON. When the text would grow past its limit, the drives with the fewest files are left out
 * first, while the other counts stay.
 */
#include "velk_terminal/velk_chat/devices_chat/summary.hpp"

#include <algorithm>
#include <map>

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "velk_terminal/commands/dashboard_store.hpp"
#include "velk_terminal/commands/drives.hpp"
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"

namespace velk_terminal::velk_chat::devices_chat::summary {
namespace {

using commands::dashboard_store::CategoryCount;

// Category key to count; a key met twice keeps its later count.
std::map<std::string, std::uint64_t, std::less<>> by_key(const std::vector<CategoryCount>& entries) {
    std::map<std::string, std::uint64_t, std::less<>> out;
    for (const auto& entry : entries) out.insert_or_assign(entry.key, entry.count);
    return out;
}

// A key missing from the breakdown counts as 0. The map's std::less<> lets find take the
// string_view without building a string.
std::uint64_t count_of(const std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

// An empty root stands for the machine itself and gets no name. "/Volumes/Backup" becomes
// "Backup", while "/Volumes/Backup/" has no filename part and keeps the whole root as its name.
// The filename is made valid UTF-8 because it may hold other bytes on disk and goes into JSON.
DriveCount drive_of(const std::string& root, std::int64_t files) {
    if (root.empty()) return {.name = {}, .kind = "mac", .files = files};
    const std::filesystem::path path(root);
    return {.name = path.has_filename() ? base::to_valid_utf8(path.filename().native()) : root,
            .kind = "drive",
            .files = files};
}

void write_drive(base::record::Writer& out, const DriveCount& drive) {
    out.begin_object().key("name").text(drive.name).key("kind").text(drive.kind).key("files").i64(drive.files);
    out.end_object();
}

// Measures by writing with the same write_drive that `written` uses, so escaping and digits are
// counted exactly. The comma between drives is not included.
std::size_t drive_length(const DriveCount& drive) {
    base::record::Writer out;
    write_drive(out, drive);
    return out.written().size();
}

// The summary with the first `kept` of `drives` in place of its own.
std::string written(const Summary& summary, const std::vector<DriveCount>& drives, std::size_t kept) {
    base::record::Writer out;
    out.begin_object().key("v").u64(summary.v).key("photos").u64(summary.photos).key("papers").u64(summary.papers);
    out.key("receipts").u64(summary.receipts).key("ids").u64(summary.ids).key("songs").u64(summary.songs);
    out.key("places").u64(summary.places).key("drives").begin_array();
    // `kept` must not exceed drives.size(), since the index is not checked. With 0 the array is
    // empty, which gives `text` its starting length.
    for (std::size_t at = 0; at < kept; ++at) write_drive(out, drives[at]);
    return out.end_array().end_object().take();
}

}  // namespace

base::Result<Summary> of(base::sqlite::Connection& connection, std::string_view device,
                         const std::vector<std::filesystem::path>& volume_roots) {
    const std::optional<std::string> only(device);
    const commands::dashboard_store::DashboardStore store(connection);
    auto formats = store.format_breakdown(only);
    if (!formats) return base::failed(formats);
    auto kinds = store.tag_breakdown("kind", only);
    if (!kinds) return base::failed(kinds);
    // Unlike the other lookups, a failure here does not fail the summary; places becomes 0 below.
    auto places = facts::places(connection, device);
    auto roots = commands::drives::counts_of(connection, volume_roots, only);
    if (!roots) return base::failed(roots);

    const auto by_format = by_key(*formats);
    const auto by_kind = by_key(*kinds);
    // Photos, papers and songs come from the format breakdown, receipts and ids from the kind
    // tags, so one file can count in both and the numbers need not add up to a total. The test for
    // places above 0 also keeps a negative count from turning into a huge unsigned one.
    Summary out{.photos = count_of(by_format, "photos"),
                .papers = count_of(by_format, "documents"),
                .receipts = count_of(by_kind, "receipt"),
                .ids = count_of(by_kind, "id_card"),
                .songs = count_of(by_format, "audio"),
                .places = places && *places > 0 ? static_cast<std::uint64_t>(*places) : 0,
                .drives = {}};
    for (const auto& [root, files] : *roots) out.drives.push_back(drive_of(root, files));
    return out;
}

std::string text(const Summary& summary) {
    std::vector<DriveCount> drives = summary.drives;
    // Sorts a copy, leaving the summary as it was. Names settle equal counts, so the choice of
    // drives does not hang on the order they came in.
    std::ranges::stable_sort(drives, [](const DriveCount& a, const DriveCount& b) {
        return a.files != b.files ? a.files > b.files : a.name < b.name;
    });
    // Each drive adds its object and, after the first, a comma: the longest
    // prefix of the sorted drives that fits is found without writing each try.
    std::size_t length = written(summary, drives, 0).size();
    std::size_t kept = 0;
    while (kept < drives.size()) {
        // With an empty text of 100 bytes and drives of 40 and 38, the length goes to 140 and then
        // 140 + 38 + 1 = 179.
        const std::size_t longer = length + drive_length(drives[kept]) + (kept > 0 ? 1 : 0);
        // Stops at the first drive that does not fit instead of trying shorter ones after it, so
        // no drive left out has more files than one that is kept.
        if (longer > longest_text) break;
        length = longer;
        ++kept;
    }
    return written(summary, drives, kept);
}

}  // namespace velk_terminal::velk_chat::devices_chat::summary
