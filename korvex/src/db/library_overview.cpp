#include "korvex/db/library_overview.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/core.h>

namespace korvex::db::library_overview {
namespace {

struct FormatGroup {
    std::string_view key;
    std::string_view label;
    std::string_view types;  // the SQL list of its file types
};

constexpr std::array format_groups{
    FormatGroup{"photos", "Photos", "'photo'"},
    FormatGroup{"videos", "Videos", "'video'"},
    FormatGroup{"audio", "Audio", "'audio'"},
    FormatGroup{"books", "Books", "'epub', 'mobi'"},
    FormatGroup{"documents", "Documents", "'pdf', 'docx', 'xlsx', 'pptx', 'txt'"},
    FormatGroup{"code", "Code", "'code'"},
    FormatGroup{"archives", "Archives", "'archive'"},
};

// "CASE {column} WHEN ... THEN 'photos' ... ELSE 'other' END": the groups
// evaluated in SQL, from the constants above only.
std::string format_case(std::string_view column) {
    std::string out = fmt::format("CASE {}", column);
    for (const auto& group : format_groups) {
        std::string_view types = group.types;
        while (!types.empty()) {
            const auto comma = types.find(", ");
            out += fmt::format(" WHEN {} THEN '{}'", types.substr(0, comma), group.key);
            types = comma == std::string_view::npos ? std::string_view() : types.substr(comma + 2);
        }
    }
    return out + " ELSE 'other' END";
}

// The aliased clause joined to a query's own WHERE.
std::pair<std::string, std::vector<Param>> device_and(const std::optional<std::string>& device) {
    auto [clause, params] = device_filter_aliased(device);
    if (!clause.empty()) clause = " AND" + clause.substr(std::string_view(" WHERE").size());
    return {std::move(clause), std::move(params)};
}

std::vector<Param> joined(std::vector<Param> first, const std::vector<Param>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

base::Result<base::sqlite::Statement> bound(Connection& connection, std::string_view sql,
                                            const std::vector<Param>& params) {
    auto statement = connection.prepare(sql);
    if (!statement) return base::failed(statement);
    for (std::size_t i = 0; i < params.size(); ++i) {
        auto done =
            std::visit([&](const auto& value) { return statement->bind(static_cast<int>(i + 1), value); }, params[i]);
        if (!done) return base::failed(done);
    }
    return statement;
}

std::string same(std::string_view key) { return std::string(key); }

const std::string file_columns = "f.id, f.path, f.filename, f.file_type, COALESCE(f.size_bytes, 0), f.indexed_at";

}  // namespace

nlohmann::ordered_json CategoryCount::to_json() const {
    return {{"key", key}, {"label", label}, {"count", count}, {"size_bytes", size_bytes}};
}

nlohmann::ordered_json IndexHealth::to_json() const {
    auto errors = nlohmann::ordered_json::array();
    for (const auto& e : top_errors) errors.push_back({{"reason", e.reason}, {"count", e.count}});
    return {{"total", total},           {"indexed", indexed},           {"pending", pending},
            {"failed", failed},         {"unsupported", unsupported},   {"with_content", with_content},
            {"classified", classified}, {"unclassified", unclassified}, {"top_errors", std::move(errors)}};
}

nlohmann::ordered_json DuplicateGroup::to_json() const {
    return {{"content_hash", content_hash},
            {"copies", copies},
            {"size_bytes", size_bytes},
            {"wasted_bytes", wasted_bytes},
            {"sample_name", sample_name}};
}

nlohmann::ordered_json Totals::to_json() const {
    return {{"total_files", total_files},
            {"total_size_bytes", total_size_bytes},
            {"indexed_today", indexed_today},
            {"device_count", device_count}};
}

nlohmann::ordered_json RecentFile::to_json() const {
    return {{"id", id},
            {"path", path},
            {"name", name},
            {"file_type", file_type},
            {"size_bytes", size_bytes},
            {"indexed_at", indexed_at},
            {"shown", shown}};
}

std::pair<std::string, std::vector<Param>> device_filter(const std::optional<std::string>& device) {
    if (!device || *device == "all") return {};
    return {" WHERE device_id = ?", {*device}};
}

std::pair<std::string, std::vector<Param>> device_filter_aliased(const std::optional<std::string>& device) {
    if (!device || *device == "all") return {};
    return {std::string(" WHERE ") + "f" + ".device_id = ?", {*device}};
}

std::string where_clause(std::string_view filter, std::string_view condition) {
    if (filter.empty()) return fmt::format(" WHERE {}", condition);
    return fmt::format("{} AND {}", filter, condition);
}

std::string pretty_format(std::string_view key) {
    const auto group = std::ranges::find(format_groups, key, &FormatGroup::key);
    return std::string(group == format_groups.end() ? "Other" : group->label);
}

template <class Label>
base::Result<std::vector<CategoryCount>> Overview::category_rows(std::string_view sql, const std::vector<Param>& params,
                                                                 Label label) const {
    auto statement = bound(connection_, sql, params);
    if (!statement) return base::failed(statement);
    std::vector<CategoryCount> out;
    auto walked = statement->for_each_row([&](const base::sqlite::Statement& s) -> base::Result<void> {
        auto row = s.row<std::string, std::uint64_t, std::uint64_t>();
        if (!row) return base::failed(row);
        auto& [key, count, size] = *row;
        std::string shown = label(key);
        out.push_back({std::move(key), std::move(shown), count, size});
        return {};
    });
    if (!walked) return base::failed(walked);
    return out;
}

base::Result<std::vector<RecentFile>> Overview::file_rows(std::string_view sql,
                                                          const std::vector<Param>& params) const {
    auto statement = bound(connection_, sql, params);
    if (!statement) return base::failed(statement);
    std::vector<RecentFile> out;
    auto walked = statement->for_each_row([&](const base::sqlite::Statement& s) -> base::Result<void> {
        auto row = s.row<std::string, std::string, std::string, std::string, std::uint64_t, std::int64_t>();
        if (!row) return base::failed(row);
        auto& [id, path, name, type, size, indexed] = *row;
        std::string shown = shown_(path);
        out.push_back(
            {std::move(id), std::move(path), std::move(name), std::move(type), size, indexed, std::move(shown)});
        return {};
    });
    if (!walked) return base::failed(walked);
    return out;
}

base::Result<std::uint64_t> Overview::count(std::string_view sql, const std::vector<Param>& params) const {
    auto statement = bound(connection_, sql, params);
    if (!statement) return base::failed(statement);
    auto stepped = statement->step();
    if (!stepped) return base::failed(stepped);
    return statement->get<std::uint64_t>(0);
}

base::Result<Totals> Overview::totals(const std::optional<std::string>& device, std::int64_t now_s) const {
    const auto [filter, params] = device_filter(device);
    auto statement = bound(connection_, "SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files" + filter, params);
    if (!statement) return base::failed(statement);
    if (auto stepped = statement->step(); !stepped) return base::failed(stepped);
    auto sums = statement->row<std::uint64_t, std::uint64_t>();
    if (!sums) return base::failed(sums);
    const std::int64_t cutoff = std::max<std::int64_t>(now_s, 0) - 86'400;
    auto today =
        count("SELECT COUNT(*) FROM files" + where_clause(filter, "indexed_at > ?"), joined(params, {Param(cutoff)}));
    if (!today) return base::failed(today);
    auto devices = count("SELECT COUNT(*) FROM devices", {});
    if (!devices) return base::failed(devices);
    return Totals{std::get<0>(*sums), std::get<1>(*sums), *today, *devices};
}

base::Result<std::vector<CategoryCount>> Overview::format_breakdown(const std::optional<std::string>& device) const {
    const auto [filter, params] = device_filter(device);
    return category_rows("SELECT " + format_case("file_type") +
                             " AS k, COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files" + filter +
                             " GROUP BY k ORDER BY 2 DESC",
                         params, pretty_format);
}

base::Result<std::vector<CategoryCount>> Overview::file_type_breakdown(const std::optional<std::string>& device) const {
    const auto [filter, params] = device_filter(device);
    return category_rows("SELECT file_type, COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files" + filter +
                             " GROUP BY file_type ORDER BY 2 DESC",
                         params, same);
}

base::Result<std::vector<CategoryCount>> Overview::tag_breakdown(std::string_view family,
                                                                 const std::optional<std::string>& device) const {
    const auto [clause, params] = device_and(device);
    return category_rows(
        "SELECT substr(td.name, length(td.family) + 2) AS k, COUNT(DISTINCT ft.file_id), COALESCE(SUM(f.size_bytes), "
        "0) FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id JOIN files f ON f.id = ft.file_id WHERE "
        "td.family = ?" +
            clause + " GROUP BY td.id ORDER BY 2 DESC",
        joined({Param(std::string(family))}, params), [](std::string_view key) {
            std::string label(key);
            std::ranges::replace(label, '_', ' ');
            return label;
        });
}

base::Result<std::vector<CategoryCount>> Overview::user_tag_breakdown(const std::optional<std::string>& device) const {
    const auto [clause, params] = device_and(device);
    return category_rows(
        "SELECT td.name AS k, COUNT(DISTINCT ft.file_id), COALESCE(SUM(f.size_bytes), 0) FROM file_tags ft JOIN "
        "tag_defs td ON td.id = ft.tag_id JOIN files f ON f.id = ft.file_id WHERE ft.source = 'user'" +
            clause + " GROUP BY td.id ORDER BY 2 DESC",
        params, same);
}

base::Result<std::vector<CategoryCount>> Overview::camera_breakdown(const std::optional<std::string>& device) const {
    const auto [clause, params] = device_and(device);
    return category_rows(
        "SELECT ff.value_text AS k, COUNT(*), COALESCE(SUM(f.size_bytes), 0) FROM file_fields ff JOIN files f ON "
        "f.id = ff.file_id WHERE ff.key = 'camera_model' AND ff.value_text IS NOT NULL" +
            clause + " GROUP BY ff.value_text ORDER BY 2 DESC LIMIT 20",
        params, same);
}

base::Result<std::vector<CategoryCount>> Overview::top_directories(const std::optional<std::string>& device,
                                                                   std::uint64_t limit) const {
    const auto [filter, params] = device_filter(device);
    return category_rows(
        "SELECT COALESCE(parent_dir, '(unknown)') AS k, COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files" + filter +
            fmt::format(" GROUP BY k ORDER BY 2 DESC LIMIT {}", limit),
        params, same);
}

base::Result<IndexHealth> Overview::index_health(const std::optional<std::string>& device) const {
    IndexHealth health;
    const auto [filter, params] = device_filter(device);
    {
        // Another device reads its own files: only this one's wait here.
        auto statement =
            bound(connection_,
                  "SELECT index_status, COUNT(*), "
                  "COALESCE(SUM(device_id = (SELECT id FROM devices WHERE is_current = 1)), 0) FROM files" +
                      filter + " GROUP BY 1",
                  params);
        if (!statement) return base::failed(statement);
        std::map<std::string, std::uint64_t, std::less<>> by_status;
        std::uint64_t own_pending = 0;
        auto walked = statement->for_each_row([&](const base::sqlite::Statement& s) -> base::Result<void> {
            auto row = s.row<std::string, std::uint64_t, std::uint64_t>();
            if (!row) return base::failed(row);
            const auto& [status, count, own] = *row;
            health.total += count;
            by_status[status] = count;
            if (status == "pending") own_pending = own;
            return {};
        });
        if (!walked) return base::failed(walked);
        const auto of = [&](std::string_view status) {
            const auto found = by_status.find(status);
            return found == by_status.end() ? 0 : found->second;
        };
        health.indexed = of("indexed");
        health.pending = own_pending;
        health.failed = of("failed");
        health.unsupported = of("unsupported");
    }
    const auto [aliased, aliased_params] = device_filter_aliased(device);
    auto content =
        count("SELECT COUNT(*) FROM file_content c JOIN files f ON f.id = c.file_id" + aliased, aliased_params);
    if (!content) return base::failed(content);
    health.with_content = *content;
    const auto [clause, and_params] = device_and(device);
    auto classified = count(
        "SELECT COUNT(DISTINCT ft.file_id) FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id JOIN files f ON "
        "f.id = ft.file_id WHERE td.family = 'kind'" +
            clause,
        and_params);
    if (!classified) return base::failed(classified);
    health.classified = *classified;
    health.unclassified = health.classified < health.total ? health.total - health.classified : 0;
    auto errors = bound(connection_,
                        "SELECT COALESCE(index_error, '(no reason recorded)'), COUNT(*) FROM files" +
                            where_clause(filter, "index_status = 'failed'") + " GROUP BY 1 ORDER BY 2 DESC LIMIT 5",
                        params);
    if (!errors) return base::failed(errors);
    auto walked = errors->for_each_row([&](const base::sqlite::Statement& s) -> base::Result<void> {
        auto row = s.row<std::string, std::uint64_t>();
        if (!row) return base::failed(row);
        health.top_errors.push_back({std::move(std::get<0>(*row)), std::get<1>(*row)});
        return {};
    });
    if (!walked) return base::failed(walked);
    return health;
}

base::Result<std::vector<DuplicateGroup>> Overview::duplicates(const std::optional<std::string>& device,
                                                               std::uint64_t limit) const {
    const auto [filter, params] = device_filter(device);
    auto statement = bound(connection_,
                           "SELECT content_hash, COUNT(*) AS copies, COALESCE(MAX(size_bytes), 0) AS sz, "
                           "MIN(filename) FROM files" +
                               where_clause(filter, "content_hash IS NOT NULL") +
                               " GROUP BY content_hash HAVING copies > 1 ORDER BY (copies - 1) * sz DESC" +
                               fmt::format(" LIMIT {}", limit),
                           params);
    if (!statement) return base::failed(statement);
    std::vector<DuplicateGroup> out;
    auto walked = statement->for_each_row([&](const base::sqlite::Statement& s) -> base::Result<void> {
        auto row = s.row<std::string, std::uint64_t, std::uint64_t, std::string>();
        if (!row) return base::failed(row);
        auto& [hash, copies, size, sample] = *row;
        out.push_back({std::move(hash), copies, size, size * (copies > 0 ? copies - 1 : 0), std::move(sample)});
        return {};
    });
    if (!walked) return base::failed(walked);
    return out;
}

base::Result<std::vector<RecentFile>> Overview::recent_files(const std::optional<std::string>& device,
                                                             std::uint64_t limit) const {
    const auto [filter, params] = device_filter(device);
    return file_rows("SELECT id, path, filename, file_type, COALESCE(size_bytes, 0), indexed_at FROM files" + filter +
                         fmt::format(" ORDER BY indexed_at DESC LIMIT {}", limit),
                     params);
}

base::Result<std::vector<RecentFile>> Overview::group_files(std::string_view axis, std::string_view key,
                                                            const std::optional<std::string>& device,
                                                            std::uint64_t limit) const {
    std::string from_where;
    std::string order = fmt::format(" ORDER BY f.indexed_at DESC LIMIT {}", limit);
    std::string select = "SELECT ";
    if (axis == "tag") {
        select = "SELECT DISTINCT ";
        from_where =
            " FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id JOIN files f ON f.id = ft.file_id WHERE "
            "(td.name = ?1 OR td.name = 'kind:' || ?1 OR td.name = 'origin:' || ?1)";
    } else if (axis == "camera") {
        from_where =
            " FROM file_fields ff JOIN files f ON f.id = ff.file_id WHERE ff.key = 'camera_model' AND "
            "ff.value_text = ?1";
    } else if (axis == "format") {
        from_where = " FROM files f WHERE (" + format_case("f.file_type") + ") = ?1";
    } else if (axis == "file_type") {
        from_where = " FROM files f WHERE f.file_type = ?1";
    } else if (axis == "directory") {
        from_where = " FROM files f WHERE COALESCE(f.parent_dir, '(unknown)') = ?1";
    } else if (axis == "duplicate") {
        from_where = " FROM files f WHERE f.content_hash = ?1";
        order = fmt::format(" ORDER BY f.path LIMIT {}", limit);
    } else {
        return base::fail(base::ErrorKind::invalid_input, fmt::format("unknown group axis: {}", axis));
    }
    // The key is ?1 however often it is named, so the device's bare ? is ?2.
    const auto [clause, params] = device_and(device);
    return file_rows(select + file_columns + from_where + clause + order, joined({Param(std::string(key))}, params));
}

base::Result<std::vector<std::pair<std::string, std::string>>> Overview::list_devices() const {
    auto rows =
        connection_.query_all<std::string, std::string>("SELECT id, name FROM devices ORDER BY last_seen_at DESC");
    if (!rows) return base::failed(rows);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [id, name] : *rows) out.emplace_back(std::move(id), std::move(name));
    return out;
}

}  // namespace korvex::db::library_overview
