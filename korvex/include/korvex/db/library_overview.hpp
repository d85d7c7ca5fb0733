#pragma once
// What the library overview asks of the engine database: totals, breakdowns
// by format, file type, kind, origin, user tag and camera, the index's
// health, duplicates, the fullest folders, the newest files, the devices, and
// the files behind any one group. A stateless view over a borrowed
// connection: each call builds its SQL from fixed text, binds every outside
// value, and writes nothing. A device of "all" or none covers every device;
// the device list never narrows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db::library_overview {

using base::sqlite::Connection;
using Param = std::variant<std::string, std::int64_t>;

struct CategoryCount {
    std::string key;
    std::string label;
    std::uint64_t count = 0;
    std::uint64_t size_bytes = 0;
    bool operator==(const CategoryCount&) const = default;
    nlohmann::ordered_json to_json() const;
};

struct ErrorCount {
    std::string reason;
    std::uint64_t count = 0;
    bool operator==(const ErrorCount&) const = default;
};

// `pending` counts only this device's files waiting to be read: another
// device's rows are read there, never here.
struct IndexHealth {
    std::uint64_t total = 0, indexed = 0, pending = 0, failed = 0, unsupported = 0, with_content = 0, classified = 0,
                  unclassified = 0;
    std::vector<ErrorCount> top_errors;
    bool operator==(const IndexHealth&) const = default;
    nlohmann::ordered_json to_json() const;
};

struct DuplicateGroup {
    std::string content_hash;
    std::uint64_t copies = 0;
    std::uint64_t size_bytes = 0;  // the largest copy
    std::uint64_t wasted_bytes = 0;
    std::string sample_name;
    bool operator==(const DuplicateGroup&) const = default;
    nlohmann::ordered_json to_json() const;
};

struct Totals {
    std::uint64_t total_files = 0, total_size_bytes = 0, indexed_today = 0, device_count = 0;
    bool operator==(const Totals&) const = default;
    nlohmann::ordered_json to_json() const;
};

struct RecentFile {
    std::string id, path, name, file_type;
    std::uint64_t size_bytes = 0;
    std::int64_t indexed_at = 0;
    std::string shown;  // where the file lives, for display
    bool operator==(const RecentFile&) const = default;
    nlohmann::ordered_json to_json() const;
};

// (clause, parameters): " WHERE device_id = ?" and the id, or nothing for
// none and "all".
std::pair<std::string, std::vector<Param>> device_filter(const std::optional<std::string>& device);
std::pair<std::string, std::vector<Param>> device_filter_aliased(const std::optional<std::string>& device);
// " WHERE cond" after an empty filter, else "filter AND cond".
std::string where_clause(std::string_view filter, std::string_view condition);
// "Photos", "Videos", ... "Other" for any key outside the seven groups.
std::string pretty_format(std::string_view key);

// Where a file lives, in words, from its path.
using ShownPlace = std::function<std::string(std::string_view path)>;

class Overview {
public:
    Overview(Connection& connection, ShownPlace shown) : connection_(connection), shown_(std::move(shown)) {}

    base::Result<Totals> totals(const std::optional<std::string>& device, std::int64_t now_s) const;
    base::Result<std::vector<CategoryCount>> format_breakdown(const std::optional<std::string>& device) const;
    base::Result<std::vector<CategoryCount>> file_type_breakdown(const std::optional<std::string>& device) const;
    // Tags of one family ("kind", "origin"), keyed without the family prefix.
    base::Result<std::vector<CategoryCount>> tag_breakdown(std::string_view family,
                                                           const std::optional<std::string>& device) const;
    base::Result<std::vector<CategoryCount>> user_tag_breakdown(const std::optional<std::string>& device) const;
    base::Result<std::vector<CategoryCount>> camera_breakdown(const std::optional<std::string>& device) const;
    base::Result<std::vector<CategoryCount>> top_directories(const std::optional<std::string>& device,
                                                             std::uint64_t limit) const;
    base::Result<IndexHealth> index_health(const std::optional<std::string>& device) const;
    base::Result<std::vector<DuplicateGroup>> duplicates(const std::optional<std::string>& device,
                                                         std::uint64_t limit) const;
    base::Result<std::vector<RecentFile>> recent_files(const std::optional<std::string>& device,
                                                       std::uint64_t limit) const;
    // The files behind one group on the axis "tag", "camera", "format",
    // "file_type", "directory" or "duplicate"; another axis is refused with
    // "unknown group axis: {axis}" before any query.
    base::Result<std::vector<RecentFile>> group_files(std::string_view axis, std::string_view key,
                                                      const std::optional<std::string>& device,
                                                      std::uint64_t limit) const;
    // (id, name), the most recently seen first.
    base::Result<std::vector<std::pair<std::string, std::string>>> list_devices() const;

private:
    template <class Label>
    base::Result<std::vector<CategoryCount>> category_rows(std::string_view sql, const std::vector<Param>& params,
                                                           Label label) const;
    base::Result<std::vector<RecentFile>> file_rows(std::string_view sql, const std::vector<Param>& params) const;
    base::Result<std::uint64_t> count(std::string_view sql, const std::vector<Param>& params) const;

    Connection& connection_;
    ShownPlace shown_;
};

}  // namespace korvex::db::library_overview
