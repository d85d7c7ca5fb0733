#include "korvex/kinds/asked.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "korvex/db/vector_blob.hpp"
#include "korvex/kinds/catalog.hpp"
#include "korvex/kinds/store.hpp"
#include "korvex/similarity.hpp"
#include "velk_text/chars.hpp"

namespace korvex::kinds {
namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;

}  // namespace

nlohmann::ordered_json FileKind::to_json() const {
    return {{"tag_id", tag_id},
            {"key", key},
            {"label", label},
            {"label_zh", label_zh ? nlohmann::ordered_json(*label_zh) : nlohmann::ordered_json(nullptr)},
            {"by_person", by_person},
            {"confidence", confidence ? nlohmann::ordered_json(*confidence) : nlohmann::ordered_json(nullptr)}};
}

base::Result<AskedKinds> kinds_asked(Connection& connection, std::string_view model, std::span<const float> question) {
    const auto& gates = CATALOG().question_gates;
    const auto gate = gates.find(std::string(model));
    if (gate == gates.end() || question.empty()) return AskedKinds{};
    const Vector u = unit(question);
    std::map<std::string, float> closest;  // by tag name
    auto walked = connection.for_each(
        "SELECT td.name, e.vector FROM kind_examples e JOIN tag_defs td ON td.id = e.tag_id "
        "WHERE e.model_name = ?1 AND e.role = 'name' AND e.dimensions = ?2 AND td.family = 'kind'",
        [&](const Statement& row) -> base::Result<void> {
            auto read = row.row<std::string, std::vector<std::uint8_t>>();
            if (!read) return base::failed(read);
            auto& [name, bytes] = *read;
            const float similarity = similarity::dot(unit(db::vector_blob::floats(std::span(bytes))), u);
            auto [entry, added] = closest.try_emplace(std::move(name), std::numeric_limits<float>::lowest());
            entry->second = std::max(entry->second, similarity);
            return {};
        },
        model, static_cast<std::int64_t>(question.size()));
    if (!walked) return base::failed(walked);
    float top = std::numeric_limits<float>::lowest();
    for (const auto& [name, similarity] : closest) top = std::max(top, similarity);
    const auto [at_least, near] = gate->second;
    AskedKinds asked;
    for (const auto& [name, similarity] : closest) {
        if (similarity < at_least || similarity < top - near) continue;
        const float confidence = (similarity - at_least) / std::max(1.0f - at_least, 0.000001f);
        asked.emplace_back(name, std::clamp(confidence, 0.0f, 1.0f));
    }
    std::ranges::stable_sort(asked, [](const auto& a, const auto& b) { return a.second > b.second; });
    return asked;
}

base::Result<std::vector<FileKind>> kinds_of_file(Connection& connection, std::string_view file_id) {
    auto rows = connection.query_all<std::int64_t, std::string, std::optional<std::string>, std::optional<std::string>,
                                     bool, std::optional<double>>(
        "SELECT td.id, td.name, k.label, k.label_zh, MAX(ft.source = 'user'), MAX(ft.confidence) "
        "FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id LEFT JOIN kinds k ON k.tag_id = ft.tag_id "
        "WHERE ft.file_id = ?1 AND td.family = 'kind' GROUP BY td.id "
        "ORDER BY 5 DESC, 6 DESC NULLS LAST, td.name",
        file_id);
    if (!rows) return base::failed(rows);
    std::vector<FileKind> out;
    out.reserve(rows->size());
    for (auto& [tag, name, label, label_zh, by_person, confidence] : *rows) {
        std::string key = key_of(name);
        std::string shown = label.value_or(key);
        out.push_back({tag, std::move(key), std::move(shown), std::move(label_zh), by_person,
                       confidence.transform([](double c) { return static_cast<float>(c); })});
    }
    return out;
}

base::Result<std::optional<FileKind>> what_it_is(Connection& connection, std::string_view file_id) {
    auto kinds = kinds_of_file(connection, file_id);
    if (!kinds) return base::failed(kinds);
    const std::string& background = CATALOG().background_kind;
    std::erase_if(*kinds, [&](const FileKind& kind) { return "kind:" + kind.key == background; });
    std::set<std::string> parents;
    for (const auto& kind : *kinds) {
        auto parent =
            connection.query_row<std::optional<std::string>>("SELECT parent FROM kinds WHERE tag_id = ?1", kind.tag_id);
        if (!parent) return base::failed(parent);
        if (*parent && **parent) parents.insert(***parent);
    }
    for (auto& kind : *kinds) {
        if (!parents.contains("kind:" + kind.key)) return std::optional(std::move(kind));
    }
    return std::optional<FileKind>();
}

base::Result<std::optional<std::string>> file_at(Connection& connection, std::string_view path) {
    return connection.query_row<std::string>(
        "SELECT id FROM files WHERE COALESCE(path, uri) = ?1 "
        "AND device_id = (SELECT id FROM devices WHERE is_current = 1) LIMIT 1",
        path);
}

base::Result<std::vector<std::string>> kinds_at(Connection& connection, std::string_view path) {
    auto file = file_at(connection, path);
    if (!file) return base::failed(file);
    if (!*file) return std::vector<std::string>{};
    auto kinds = kinds_of_file(connection, **file);
    if (!kinds) return base::failed(kinds);
    std::vector<std::string> words;
    const auto add = [&](std::string_view text) {
        std::string word = velk_text::lower_text(velk_text::trim_space(text));
        if (!word.empty() && std::ranges::find(words, word) == words.end()) words.push_back(std::move(word));
    };
    for (const auto& kind : *kinds) {
        add(kind.key);
        add(kind.label);
        if (kind.label_zh) add(*kind.label_zh);
    }
    return words;
}

}  // namespace korvex::kinds
