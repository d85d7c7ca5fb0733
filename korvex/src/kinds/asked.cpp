/*
 * Works out which kinds a question asks for and which kinds stored files carry. The question side
 * compares a vector with the stored name examples of the same model and applies the catalogue's
 * gate for that model. The file side goes through one statement, whose row order puts a person's
 * tags first and then the highest confidence; picking a file's most specific kind depends on that
 * order. Database failures are handed up to the caller, while a model without a gate, a path that
 * is not found or a file without kinds gives an empty answer.
 */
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

// Optional fields are written as null rather than left out, so a reader finds the same keys in the
// same order for each kind.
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
    // A model without a gate has no threshold to judge by, so the answer is empty rather than an
    // error, and the database is not read.
    if (gate == gates.end() || question.empty()) return AskedKinds{};
    const Vector u = unit(question);
    std::map<std::string, float> closest;  // by tag name
    // The dimensions test leaves out examples recorded with another length than the question's,
    // since a dot product needs two vectors of equal length.
    auto walked = connection.for_each(
        "SELECT td.name, e.vector FROM kind_examples e JOIN tag_defs td ON td.id = e.tag_id "
        "WHERE e.model_name = ?1 AND e.role = 'name' AND e.dimensions = ?2 AND td.family = 'kind'",
        [&](const Statement& row) -> base::Result<void> {
            auto read = row.row<std::string, std::vector<std::uint8_t>>();
            if (!read) return base::failed(read);
            auto& [name, bytes] = *read;
            const float similarity = similarity::dot(unit(db::vector_blob::floats(std::span(bytes))), u);
            // A name can have several examples, and its closest one counts. Starting from the
            // lowest float lets even a negative similarity replace the initial value.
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
        // Both tests must pass. With a gate of 0.5, a nearness of 0.1 and a top of 0.8, a
        // similarity of 0.75 stays, while 0.65 goes although it is above the gate.
        if (similarity < at_least || similarity < top - near) continue;
        // Rescales the span from the gate to 1 onto 0 to 1: a similarity of 0.8 over a gate of 0.5
        // gives 0.6. The tiny floor avoids dividing by zero when the gate is 1, and the clamp
        // takes in rounding past either end.
        const float confidence = (similarity - at_least) / std::max(1.0f - at_least, 0.000001f);
        asked.emplace_back(name, std::clamp(confidence, 0.0f, 1.0f));
    }
    // The map was walked in name order, so the stable sort leaves equal confidences ordered by
    // name.
    std::ranges::stable_sort(asked, [](const auto& a, const auto& b) { return a.second > b.second; });
    return asked;
}

namespace {

// A file's kinds, each with the key of its parent kind when it has one.
struct Kinds {
    std::vector<FileKind> kinds;
    std::set<std::string> parents;  // "kind:<key>", the background kind's own parent left out
};

// The kinds of each file in one statement, the files as a JSON array of ids.
base::Result<std::map<std::string, Kinds>> kinds_by_file(Connection& connection, const std::string& file_ids) {
    // Several tag rows for one file and kind collapse into one, and a single row from a person is
    // enough to mark it. The 6 and 7 in ORDER BY are column positions, so adding or moving a
    // selected column means renumbering them. The left join keeps tags that have no kinds row.
    auto rows = connection.query_all<std::string, std::int64_t, std::string, std::optional<std::string>,
                                     std::optional<std::string>, bool, std::optional<double>,
                                     std::optional<std::string>>(
        "SELECT ft.file_id, td.id, td.name, k.label, k.label_zh, MAX(ft.source = 'user'), MAX(ft.confidence), "
        "k.parent FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id LEFT JOIN kinds k ON k.tag_id = ft.tag_id "
        "WHERE ft.file_id IN (SELECT value FROM json_each(?1)) AND td.family = 'kind' GROUP BY ft.file_id, td.id "
        "ORDER BY ft.file_id, 6 DESC, 7 DESC NULLS LAST, td.name",
        file_ids);
    if (!rows) return base::failed(rows);
    const std::string& background = CATALOG().background_kind;
    std::map<std::string, Kinds> by_file;
    for (auto& [file, tag, name, label, label_zh, by_person, confidence, parent] : *rows) {
        Kinds& of = by_file[file];
        // If the background kind counted here, a file holding both it and its parent would lose
        // the parent as its answer.
        if (parent && !parent->empty() && name != background) of.parents.insert(std::move(*parent));
        std::string key = key_of(name);
        // Copies the key when there is no label, so it has to come before the key is moved away
        // below.
        std::string shown = label.value_or(key);
        of.kinds.push_back({tag, std::move(key), std::move(shown), std::move(label_zh), by_person,
                            confidence.transform([](double c) { return static_cast<float>(c); })});
    }
    return by_file;
}

// Takes the first kind, in statement order, that is neither the background nor the parent of
// another kind on the file. With kind:a and kind:b, where b's parent is kind:a, the answer is b
// even if a has the higher confidence.
std::optional<FileKind> most_specific(const Kinds& of) {
    const std::string& background = CATALOG().background_kind;
    for (const auto& kind : of.kinds) {
        const std::string tag = "kind:" + kind.key;
        if (tag != background && !of.parents.contains(tag)) return kind;
    }
    return std::nullopt;
}

}  // namespace

base::Result<std::vector<FileKind>> kinds_of_file(Connection& connection, std::string_view file_id) {
    auto by_file = kinds_by_file(connection, nlohmann::json::array({file_id}).dump());
    if (!by_file) return base::failed(by_file);
    const auto found = by_file->find(std::string(file_id));
    return found == by_file->end() ? std::vector<FileKind>{} : std::move(found->second.kinds);
}

base::Result<std::optional<FileKind>> what_it_is(Connection& connection, std::string_view file_id) {
    // The list has one entry for each id asked for, so with one id front() exists even when the
    // file has no kinds.
    auto each = what_they_are(connection, std::vector<std::string>{std::string(file_id)});
    if (!each) return base::failed(each);
    return std::move(each->front());
}

base::Result<std::vector<std::optional<FileKind>>> what_they_are(Connection& connection,
                                                                 std::span<const std::string> file_ids) {
    auto by_file = kinds_by_file(connection, nlohmann::json(file_ids).dump());
    if (!by_file) return base::failed(by_file);
    std::vector<std::optional<FileKind>> out;
    out.reserve(file_ids.size());
    // Answers line up with file_ids by position. An id given twice gets the same answer twice,
    // because the kind is copied out of the map and not moved.
    for (const auto& id : file_ids) {
        const auto found = by_file->find(id);
        out.push_back(found == by_file->end() ? std::nullopt : most_specific(found->second));
    }
    return out;
}

base::Result<std::optional<std::string>> file_at(Connection& connection, std::string_view path) {
    return connection.query_row<std::string>(
        "SELECT id FROM files WHERE uri = ?1 AND path = ?1 "
        "AND device_id = (SELECT id FROM devices WHERE is_current = 1) LIMIT 1",
        path);
}

base::Result<std::vector<std::string>> kinds_at(Connection& connection, std::string_view path) {
    auto file = file_at(connection, path);
    if (!file) return base::failed(file);
    // A path with no file on the current device is no error and gives no words.
    if (!*file) return std::vector<std::string>{};
    auto kinds = kinds_of_file(connection, **file);
    if (!kinds) return base::failed(kinds);
    std::vector<std::string> words;
    const auto add = [&](std::string_view text) {
        std::string word = velk_text::lower_text(velk_text::trim_space(text));
        // Comparison happens after trimming and lowering, so a key "cv" and a label " CV " give
        // one word. The linear search keeps the words in the order they were first met.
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
