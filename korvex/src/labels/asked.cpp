/*
 * Finds which labels a question asks for by comparing its embedding with stored embeddings of
 * label names, and scores photos by those labels. names_to_embed lists the tags whose stored names
 * differ from the dictionary, and put_names stores the vectors made for them. labels_asked then
 * reads these vectors through one process-wide cache and gives tags with strengths from 0 to 1,
 * which photo_evidence uses as weights. Vectors are kept per model, so a question has to be
 * embedded by the model whose name is passed in.
 */
#include "korvex/labels/asked.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "base/time.hpp"
#include "korvex/db/vector_blob.hpp"
#include "korvex/labels/dictionary.hpp"
#include "korvex/similarity.hpp"

namespace korvex::labels {
namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;

// One model's label-name vectors in memory, valid while the stored names
// keep their count and newest time.
struct Held {
    std::string key;
    // COUNT(*) cannot be -1, so a default Held fails the check in labels_asked and gets loaded.
    std::int64_t count = -1;
    std::vector<std::string> tags;
    std::vector<std::size_t> owner;  // per name, its tag's index
    // Runs parallel to owner: vectors[i] belongs to tags[owner[i]].
    std::vector<std::vector<float>> vectors;
};

std::mutex held_mutex;
Held held;  // process-wide, under held_mutex

// Shared by the cache stamp, the load and the dictionary comparison, so the count covers the same
// rows that read_names loads. Each query binds the model name as ?1.
constexpr std::string_view names_of_model =
    "FROM kind_examples e JOIN tag_defs td ON td.id = e.tag_id "
    "WHERE e.role = 'name' AND e.model_name = ?1 AND td.family = 'label'";

// Rows sorted as cat, dog, dog give tags [cat, dog] and owner [0, 1, 1]. A row that cannot be read
// fails the whole load, so a partial set does not reach the cache.
base::Result<Held> read_names(Connection& connection, std::string_view model, std::string key, std::int64_t count) {
    Held fresh{std::move(key), count, {}, {}, {}};
    std::map<std::string, std::size_t, std::less<>> index;
    auto walked = connection.for_each(
        "SELECT td.name, e.vector " + std::string(names_of_model) + " ORDER BY td.name, e.seq",
        [&](const Statement& row) -> base::Result<void> {
            auto read = row.row<std::string, std::vector<std::uint8_t>>();
            if (!read) return base::failed(read);
            auto& [name, bytes] = *read;
            auto [entry, added] = index.try_emplace(name, fresh.tags.size());
            if (added) fresh.tags.push_back(name);
            fresh.owner.push_back(entry->second);
            fresh.vectors.push_back(db::vector_blob::floats(std::span(bytes)));
            return {};
        },
        model);
    if (!walked) return base::failed(walked);
    return fresh;
}

}  // namespace

base::Result<NamesToEmbed> names_to_embed(Connection& connection, std::string_view model) {
    std::map<std::string, std::vector<std::string>> stored;
    auto walked = connection.for_each(
        "SELECT td.name, e.text " + std::string(names_of_model) + " ORDER BY td.name, e.seq",
        [&](const Statement& row) {
            auto name = row.get<std::string>(0);
            auto text = row.get<std::optional<std::string>>(1);
            // A row without text adds nothing, so a tag with just such rows counts as not stored
            // and is listed.
            if (name && text && *text) stored[*name].push_back(std::move(**text));
        },
        model);
    if (!walked) return base::failed(walked);
    NamesToEmbed out;
    for (const auto& [id, words] : DICTIONARY().labels) {
        std::string tag = std::string(tag_prefix) + id;
        // The comparison below is by order as well as content: English names, then Chinese,
        // against the stored seq order. Stored {puppy, dog} against {dog, puppy} lists the tag
        // again.
        std::vector<std::string> names = words.en;
        names.insert(names.end(), words.zh.begin(), words.zh.end());
        const auto found = stored.find(tag);
        if (found == stored.end() || found->second != names) out.emplace_back(std::move(tag), std::move(names));
    }
    return out;
}

// Replaces the tag's names for this model; the delete and the inserts share a transaction, so
// other connections do not see a half-filled set. seq is the position in names, the order
// names_to_embed compares by.
base::Result<void> put_names(Connection& connection, std::string_view tag_name, std::string_view model,
                             std::span<const std::string> names, std::span<const std::vector<float>> vectors) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto tag = label_tag(connection, tag_name, std::max<std::int64_t>(base::unix_seconds(), 0));
    if (!tag) return base::failed(tag);
    auto removed = connection.execute(
        "DELETE FROM kind_examples WHERE tag_id = ?1 AND model_name = ?2 AND role = 'name'", *tag, model);
    if (!removed) return base::failed(removed);
    // Three names with two vectors store two rows; the name left over is not written.
    const std::size_t pairs = std::min(names.size(), vectors.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        // Stored at unit length, so labels_asked need divide by the question's length alone to get
        // a cosine.
        const std::vector<float> stored = similarity::unit(vectors[i]);
        auto inserted = connection.execute(
            "INSERT INTO kind_examples (tag_id, model_name, seq, role, text, vector, dimensions, created_at) "
            "VALUES (?1, ?2, ?3, 'name', ?4, ?5, ?6, unixepoch())",
            *tag, model, std::int64_t(i), names[i], db::vector_blob::bytes(stored), std::int64_t(stored.size()));
        if (!inserted) return base::failed(inserted);
    }
    if (auto committed = transaction->commit(); !committed) return committed;
    // created_at counts whole seconds, so swapping in as many names within the same second leaves
    // count and newest time unchanged. Emptying the cache after the commit forces a reload in that
    // case too.
    const std::lock_guard lock(held_mutex);
    held = Held{};
    return {};
}

base::Result<AskedLabels> labels_asked(Connection& connection, std::string_view model,
                                       std::span<const float> question) {
    const auto& gates = DICTIONARY().question_gates;
    const auto gate = gates.find(std::string(model));
    // A model without a gate, or an empty question, gives no labels rather than an error, and the
    // database is not read.
    if (gate == gates.end() || question.empty()) return AskedLabels{};
    auto stamp = connection.query_row<std::int64_t, std::int64_t>(
        "SELECT COUNT(*), COALESCE(MAX(e.created_at), 0) " + std::string(names_of_model), model);
    if (!stamp) return base::failed(stamp);
    const auto [count, newest] = stamp->value_or(std::tuple<std::int64_t, std::int64_t>{0, 0});
    const std::string key = connection.path().string() + "|" + std::string(model) + "|" + std::to_string(newest);

    // Held until the answer is built, because the scoring below reads the cached vectors in place
    // and another thread could replace them.
    const std::lock_guard lock(held_mutex);
    // One set is kept at a time, so turning from one model or database to another reads the names
    // again.
    if (held.key != key || held.count != count) {
        auto fresh = read_names(connection, model, key, count);
        if (!fresh) return base::failed(fresh);
        held = std::move(*fresh);
    }
    float norm = 0;
    for (const float x : question) norm += x * x;
    // The floor keeps an all-zero question from dividing by zero.
    norm = std::max(std::sqrt(norm), 1e-9f);
    std::vector<float> closest(held.tags.size(), std::numeric_limits<float>::lowest());
    for (std::size_t i = 0; i < held.vectors.size(); ++i) {
        // Vectors of another length cannot be compared. A tag with no comparable vector stays at
        // the lowest float.
        if (held.vectors[i].size() != question.size()) continue;
        float& best = closest[held.owner[i]];
        best = std::max(best, similarity::dot(held.vectors[i], question) / norm);
    }
    float top = std::numeric_limits<float>::lowest();
    for (const float similarity : closest) top = std::max(top, similarity);
    const auto [at_least, near] = gate->second;
    AskedLabels asked;  // tags are in name order, so equal strengths stay so
    for (std::size_t t = 0; t < held.tags.size(); ++t) {
        const float similarity = closest[t];
        // A tag must pass the gate and also lie close to the best one. With at_least 0.6, near 0.1
        // and similarities 0.8, 0.72 and 0.65, the last passes the gate but misses 0.7 and is
        // dropped; the others get strengths 0.5 and 0.3.
        if (!(similarity >= at_least && similarity >= top - near)) continue;
        const float strength = (similarity - at_least) / std::max(1.0f - at_least, 1e-6f);
        asked.emplace_back(held.tags[t], std::clamp(strength, 0.0f, 1.0f));
    }
    std::ranges::stable_sort(asked, [](const auto& a, const auto& b) { return a.second > b.second; });
    return asked;
}

// The divisor is at least 1, so weak questions are not scaled up. For strengths 1.0 and 0.6 and a
// photo holding just the first label at 0.8, the result is 0.8 / 1.6 = 0.5; for a single strength
// of 0.5 it is 0.4 / 1.
double photo_evidence(std::span<const std::pair<std::string, float>> asked,
                      const std::unordered_map<std::string, double>& photo_labels) {
    double sum = 0;
    double strengths = 0;
    for (const auto& [name, strength] : asked) {
        const auto held_label = photo_labels.find(name);
        if (held_label != photo_labels.end()) sum += held_label->second * static_cast<double>(strength);
        strengths += static_cast<double>(strength);
    }
    return sum / std::max(strengths, 1.0);
}

}  // namespace korvex::labels
