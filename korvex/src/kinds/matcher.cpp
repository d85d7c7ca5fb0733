/*
 * Gives papers their kinds by comparing the vector of a paper's first passage with stored example
 * vectors. match_waiting loads the model's kinds once, fetches the papers whose mark is absent or
 * older than their indexing, and takes them one at a time through scoring, the gates, the step for
 * parents and the removal of refused kinds. write_paper then stores tags, extracted fields and the
 * mark in one transaction, and that mark takes the paper out of the next query. The kinds loaded
 * at the start serve the whole run, and the same generation string is used to select papers, label
 * tags and write marks.
 */
#include "korvex/kinds/matcher.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "base/time.hpp"
#include "korvex/db/field_store.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/db/vector_blob.hpp"
#include "korvex/enricher/classify.hpp"
#include "korvex/enricher/readers.hpp"
#include "korvex/enricher/store.hpp"
#include "korvex/kinds/catalog.hpp"
#include "korvex/kinds/store.hpp"
#include "korvex/similarity.hpp"
#include "velk_text/chars.hpp"

namespace korvex::kinds {
namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;

constexpr float lowest = std::numeric_limits<float>::lowest();
// Equals what confidence_of gives a score lying exactly on the paper margin.
constexpr float background_confidence = 0.5f;
constexpr float by_length_confidence = 1.0f;
constexpr std::array<std::string_view, 8> archive_formats{"zip", "tar", "gz", "tgz", "bz2", "tbz2", "7z", "rar"};
// The query in waiting_papers spells this key out in its SQL, so both must change together or
// written marks are never found.
constexpr std::string_view matched_key = "kinds_matched_at";
// write_paper stores fields of these extractors alone; a field from another extractor is dropped
// there until its name is added here.
constexpr std::array<std::string_view, 2> field_extractors{"receipt_v1", "id_card_v1"};

// `score` over every vector but the one at `skip`.
float score_without(std::span<const float> v, std::span<const std::vector<float>> vectors, std::size_t skip) {
    // The zeros are placeholders, not scores: held says how many slots are real, so negative
    // products are still kept and averaged correctly.
    std::array<float, closest_count> best{};
    std::size_t held = 0;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (i == skip) continue;
        const float product = similarity::dot(v, vectors[i]);
        // Kept among the few best, highest first.
        std::size_t at = 0;
        // While slots are free any product enters; after that it must beat the lowest kept one,
        // whose slot it takes. The swaps below then move it up to its place, so the last slot
        // stays the lowest.
        if (held < closest_count)
            at = held++;
        else if (product > best[closest_count - 1])
            at = closest_count - 1;
        else
            continue;
        best[at] = product;
        for (; at > 0 && best[at - 1] < best[at]; --at) std::swap(best[at - 1], best[at]);
    }
    // Nothing to compare with gives the lowest float rather than 0, since 0 could outrank real
    // negative scores.
    if (held == 0) return lowest;
    float sum = 0;
    for (std::size_t i = 0; i < held; ++i) sum += best[i];
    // Divides by the number held, so a kind with fewer vectors than closest_count is averaged over
    // those it has and not pulled towards zero.
    return sum / static_cast<float>(held);
}

// One kind as matching sees it. The examples are a subset of the vectors: name rows help a paper
// score, but the bar is measured between papers and example texts only.
struct Kind {
    std::int64_t tag = 0;
    std::string name;
    std::optional<std::string> parent;
    std::vector<std::vector<float>> vectors;   // example, kept and (person's kinds) name rows
    std::vector<std::vector<float>> examples;  // example and kept rows only
    std::set<std::string> turned_away;
    std::optional<float> bar;  // least alike
};

// The kinds and refusals of one model. by_name points into the kinds vector, so that vector must
// not grow or be reordered once the map is filled; moving the whole struct keeps the pointers
// good, copying it would leave them aimed at the source.
struct Loaded {
    std::vector<Kind> kinds;  // by tag id
    std::vector<std::vector<float>> background;
    std::set<std::pair<std::string, std::string>> turned_away;  // (kind name, file id)
    std::map<std::string, const Kind*> by_name;

    // Works by name and so also covers the background kind and kinds without vectors, neither of
    // which has an entry in kinds.
    bool refused(const std::string& kind, const std::string& file) const { return turned_away.contains({kind, file}); }
    // The family is the direct parent, or the name itself when the kind has no parent or was not
    // loaded. A parent without a parent of its own thus shares a family with its children.
    std::string family_of(const std::string& name) const {
        const auto found = by_name.find(name);
        return found != by_name.end() && found->second->parent ? *found->second->parent : name;
    }
};

base::Result<Loaded> load_kinds(Connection& connection, std::string_view model, const Catalog& catalog) {
    Loaded loaded;
    // Keyed by tag id, so the rows of a kind gather in one entry and the finished list comes out
    // in tag order, which settles ties between equal scores later.
    std::map<std::int64_t, Kind> kinds;
    // A catalogue kind's names serve questions only; a person's kind is
    // matched by its words.
    auto walked = connection.for_each(
        "SELECT td.id, td.name, k.parent, e.role, e.file_id, e.vector FROM kind_examples e "
        "JOIN tag_defs td ON td.id = e.tag_id LEFT JOIN kinds k ON k.tag_id = e.tag_id "
        "WHERE e.model_name = ?1 AND NOT (e.role = 'name' AND (k.origin IS NULL OR k.origin = 'catalog')) "
        "ORDER BY td.id, e.seq",
        [&](const Statement& row) -> base::Result<void> {
            auto read = row.row<std::int64_t, std::string, std::optional<std::string>, std::string,
                                std::optional<std::string>, std::vector<std::uint8_t>>();
            if (!read) return base::failed(read);
            auto& [tag, name, parent, role, file, bytes] = *read;
            // Recorded ahead of the background branch, which returns early; placed after it, a
            // paper turned away from the background kind would be given that kind again.
            if (role == "turned_away" && file) loaded.turned_away.emplace(name, *file);
            if (name == catalog.background_kind) {
                if (role == "example") loaded.background.push_back(db::vector_blob::floats(std::span(bytes)));
                return {};
            }
            auto [entry, made] = kinds.try_emplace(tag);
            Kind& kind = entry->second;
            if (made) {
                kind.tag = tag;
                kind.name = name;
                kind.parent = parent;
            }
            // A refusal row must not reach the vectors: turn_away may store it with an empty
            // vector, and a refused paper is no example of the kind.
            if (role == "turned_away") {
                if (file) kind.turned_away.insert(*file);
                return {};
            }
            auto vector = db::vector_blob::floats(std::span(bytes));
            if (role == "example" || role == "kept") kind.examples.push_back(vector);
            kind.vectors.push_back(std::move(vector));
            return {};
        },
        model);
    if (!walked) return base::failed(walked);
    for (auto& [tag, kind] : kinds) {
        // A kind known only by its refusals has nothing to score against and is left out here,
        // while its refusals stay in loaded.turned_away.
        if (kind.vectors.empty()) continue;
        kind.bar = least_alike(kind.examples);
        loaded.kinds.push_back(std::move(kind));
    }
    // Filled in a second pass because push_back above may move the kinds to new memory and leave
    // earlier pointers dangling.
    for (const auto& kind : loaded.kinds) loaded.by_name.emplace(kind.name, &kind);
    return loaded;
}

struct Paper {
    std::string file;
    std::string address;
    std::string full_text;
    std::optional<std::string> ocr_blocks;
    std::vector<float> opening;
    std::int64_t indexed_at = 0;
    double words = 0;
};

// A paper waits when it has a first passage for the model, lies on the current device and has no
// mark of this generation at least as new as its indexing. Indexed at 120 with a mark of 100, it
// is fetched again; a new generation brings back all marked papers. A missing word count reads as
// 0.
base::Result<std::vector<Paper>> waiting_papers(Connection& connection, std::string_view model,
                                                std::string_view generation, std::uint64_t limit) {
    std::vector<Paper> papers;
    auto walked = connection.for_each(
        "SELECT p.file_id, COALESCE(f.path, f.uri), c.ocr_blocks, p.vector, p.indexed_at, "
        "COALESCE((SELECT w.value_num FROM file_fields w WHERE w.file_id = p.file_id AND w.key = 'word_count'), 0), "
        "c.full_text "
        "FROM passages p JOIN files f ON f.id = p.file_id JOIN file_content c ON c.file_id = p.file_id "
        "WHERE p.model_name = ?1 AND p.seq = 0 "
        "AND f.device_id = (SELECT id FROM devices WHERE is_current = 1) "
        "AND NOT EXISTS (SELECT 1 FROM file_fields m WHERE m.file_id = p.file_id AND m.key = 'kinds_matched_at' "
        "AND m.extractor = ?2 AND m.value_num >= p.indexed_at) LIMIT ?3",
        [&](const Statement& row) -> base::Result<void> {
            auto read =
                db::stored_text::row<std::string, std::string, std::optional<std::string>, std::vector<std::uint8_t>,
                                     std::int64_t, double, db::stored_text::Text>(row);
            if (!read) return base::failed(read);
            auto& [file, address, blocks, bytes, indexed_at, words, text] = *read;
            // The opening is put through unit, as the stored rows are by the code that writes
            // them, so the dot products share one scale.
            papers.push_back({std::move(file), std::move(address), std::move(text), std::move(blocks),
                              unit(db::vector_blob::floats(std::span(bytes))), indexed_at, words});
            return {};
        },
        model, generation, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
    if (!walked) return base::failed(walked);
    return papers;
}

// The thresholds for one model. The kinds pointer refers to the catalogue's own map and stays null
// when the model has no gates for single kinds.
struct Gates {
    PaperGate paper;
    const std::map<std::string, KindGate>* kinds = nullptr;  // this model's kind gates, if any
};

// Maps the lead over the background to 0.5 at the margin and 1 at strong. With margin 0.1, strong
// 0.3 and background 0.4, a score of 0.6 leads by 0.2 and gives 0.5 + 0.5 * 0.1 / 0.2 = 0.75. A
// kind let in by a smaller margin of its own can fall below 0.5.
float confidence_of(const PaperGate& gate, float score, float background) {
    // Without room between margin and strong the division below would be by zero or turn the scale
    // round, so a kind that passed counts as certain.
    if (gate.strong <= gate.margin) return 1.0f;
    const float c = 0.5f + 0.5f * (score - background - gate.margin) / (gate.strong - gate.margin);
    return std::clamp(c, 0.0f, 1.0f);
}

using Matched = std::vector<std::pair<std::string, float>>;

// Steps through scoring, gates, rivals, the most kinds and kinds by length.
Matched matched_kinds(const Loaded& loaded, const Catalog& catalog, std::string_view model, const Gates& gates,
                      const Paper& paper, std::string_view format) {
    // Without background vectors this is the lowest float: the margin test then passes for
    // ordinary scores and their confidence clamps to 1.
    const float background = score_without(paper.opening, loaded.background, SIZE_MAX);
    std::vector<float> scores;
    scores.reserve(loaded.kinds.size());
    float best = lowest;
    for (const auto& kind : loaded.kinds) {
        scores.push_back(score_without(paper.opening, kind.vectors, SIZE_MAX));
        // The best score must be known before the second loop, as the near gate measures from it.
        // With best 0.80 and near 0.05, a kind at 0.76 stays and one at 0.74 goes.
        best = std::max(best, scores.back());
    }
    Families families;
    for (std::size_t i = 0; i < loaded.kinds.size(); ++i) {
        const Kind& kind = loaded.kinds[i];
        const float s = scores[i];
        float margin = gates.paper.margin;
        float near = gates.paper.near;
        float ease = 0;
        if (gates.kinds) {
            if (const auto own = gates.kinds->find(kind.name); own != gates.kinds->end()) {
                // A kind's own gate overrides margin and near separately; a value it leaves out
                // falls back to the paper gate.
                margin = own->second.margin.value_or(margin);
                near = own->second.near.value_or(near);
                ease = own->second.least_ease;
            }
        }
        // Four tests must all hold: not refused, far enough above the background, near enough to
        // the best kind, and not below the kind's own bar lowered by its ease. A kind with too few
        // examples has no bar and skips the last test.
        const bool passes = !kind.turned_away.contains(paper.file) && s - background > margin && s >= best - near &&
                            (!kind.bar || s >= *kind.bar - ease);
        if (!passes) continue;
        const std::string family = kind.parent.value_or(kind.name);
        auto [entry, added] = families.try_emplace(family, kind.name, s);
        // One kind stands for a family, the highest scorer; on a tie the one with the lower tag id
        // stays, having come first.
        if (!added && s > entry->second.second) entry->second = {kind.name, s};
    }
    catalog.drop_rivals(families);
    catalog.keep_closest(model, families);

    Matched matched;
    for (const auto& [family, kind] : families)
        matched.emplace_back(kind.first, confidence_of(gates.paper, kind.second, background));

    const auto most = catalog.most_kinds.find(std::string(model));
    // Kinds by length rest on format and word count, not on vectors, so they join after the gates
    // and must be checked for refusals and an already matched family here.
    for (const auto& long_kind : catalog.long_kinds(format, paper.words)) {
        if (loaded.refused(long_kind, paper.file)) continue;
        const std::string family = loaded.family_of(long_kind);
        if (std::ranges::any_of(matched, [&](const auto& entry) { return loaded.family_of(entry.first) == family; }))
            continue;
        // At the model's cap the least confident kind makes room: with a cap of 2 and matches at
        // 0.9 and 0.6, the 0.6 goes. The check for an empty list matters at a cap of 0, where
        // there would be no element to erase.
        if (most != catalog.most_kinds.end() && !matched.empty() && matched.size() >= most->second) {
            matched.erase(std::ranges::min_element(matched, {}, &std::pair<std::string, float>::second));
        }
        matched.insert(matched.begin(), {long_kind, by_length_confidence});
    }
    return matched;
}

std::size_t characters(std::string_view text) { return velk_text::to_chars(text).size(); }

// Replaces the paper's earlier matching result. Tags, fields and mark share one transaction, so a
// paper is not marked as done without the tags that belong to the mark.
base::Result<void> write_paper(Connection& connection, const Paper& paper,
                               const std::vector<enricher::store::SystemTag>& tags,
                               const std::vector<enricher::ExtractedField>& fields, std::string_view generation) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    // Every kind an earlier match gave goes, whatever its generation; the
    // person's tags and other system tags stay.
    auto cleared = connection.execute(
        "DELETE FROM file_tags WHERE file_id = ?1 AND source = 'system' AND extractor LIKE 'kinds\\_%' ESCAPE '\\'",
        paper.file);
    if (!cleared) return base::failed(cleared);
    // A clock set before 1970 gives 0 instead of a negative time.
    const std::int64_t now = std::max<std::int64_t>(base::unix_seconds(), 0);
    if (auto tagged = enricher::store::assign_system_tags(connection, paper.file, tags, now); !tagged)
        return base::failed(tagged);
    for (const auto extractor : field_extractors) {
        std::vector<db::field_store::Field> own;
        for (const auto& field : fields) {
            if (field.extractor == extractor) own.emplace_back(field.key, field.value);
        }
        if (auto written = db::field_store::write_fields(connection, paper.file, std::string(extractor), own);
            !written) {
            return written;
        }
    }
    // The mark holds the indexing time read with the paper, not the present time. If the paper is
    // indexed again between the read and this write, its newer time exceeds the mark and it stays
    // waiting.
    if (auto marked = db::field_store::write_fields(connection, paper.file, std::string(generation),
                                                    {{std::string(matched_key), double(paper.indexed_at)}});
        !marked) {
        return marked;
    }
    return transaction->commit();
}

}  // namespace

float score(std::span<const float> v, std::span<const std::vector<float>> vectors) {
    // SIZE_MAX is no index a vector can reach, so nothing is skipped.
    return score_without(v, vectors, SIZE_MAX);
}

// Scores each example against the others and returns the lowest result, the bar a new paper has to
// meet. An example must be left out of its own comparison, or its match with itself would raise
// the bar. Fewer than closest_count examples give no bar.
std::optional<float> least_alike(std::span<const std::vector<float>> examples) {
    if (examples.size() < closest_count) return std::nullopt;
    float smallest = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < examples.size(); ++i)
        smallest = std::min(smallest, score_without(examples[i], examples, i));
    return smallest;
}

base::Result<std::uint64_t> match_waiting(Connection& connection, std::string_view model, std::uint64_t limit) {
    const Catalog& catalog = CATALOG();
    const auto margins = catalog.margins.find(std::string(model));
    // A model without margins in the catalogue is not matched at all: 0 comes back, and its papers
    // get neither tags nor marks.
    if (margins == catalog.margins.end()) return 0;
    Gates gates{margins->second};
    if (const auto own = catalog.kind_gates.find(std::string(model)); own != catalog.kind_gates.end())
        gates.kinds = &own->second;

    auto generation_mark = generation(connection, model);
    if (!generation_mark) return base::failed(generation_mark);
    auto loaded = load_kinds(connection, model, catalog);
    if (!loaded) return base::failed(loaded);
    auto papers = waiting_papers(connection, model, *generation_mark, limit);
    if (!papers) return base::failed(papers);

    for (const Paper& paper : *papers) {
        const std::string format = base::extension_of(paper.address);
        const bool archive = std::ranges::find(archive_formats, format) != archive_formats.end();
        // An archive gets no kinds from its text, not even the background kind, but still passes
        // through write_paper, which clears old kinds and marks it.
        Matched matched = archive ? Matched{} : matched_kinds(*loaded, catalog, model, gates, paper, format);

        const auto format_kinds = enricher::classify::classify_format(catalog.by_format, format);
        const std::string evidence = enricher::ocr_evidence_filter(paper.full_text, paper.ocr_blocks);
        // The background kind is a last resort, given when neither vectors, length nor format
        // named a kind and the trimmed evidence is long enough to judge.
        if (matched.empty() && format_kinds.empty() && !archive &&
            characters(velk_text::trim_space(evidence)) > background_text_chars) {
            matched.emplace_back(catalog.background_kind, background_confidence);
        }

        // Parents one level up only: a birth certificate brings the
        // certificate, not the identity paper above it.
        const std::size_t own = matched.size();
        // The bound is fixed before the loop because parents are appended to the same list; with a
        // live size they would bring in their own parents too. A parent already matched keeps its
        // own confidence.
        for (std::size_t i = 0; i < own; ++i) {
            const auto kind = loaded->by_name.find(matched[i].first);
            if (kind == loaded->by_name.end() || !kind->second->parent) continue;
            const std::string& parent = *kind->second->parent;
            if (std::ranges::find(matched, parent, &std::pair<std::string, float>::first) == matched.end())
                matched.emplace_back(parent, matched[i].second);
        }
        // Runs after the parents are added, since a parent may itself have been refused. Kinds the
        // format already gives are dropped here too, so they are not tagged a second time under
        // this generation.
        std::erase_if(matched, [&](const auto& entry) {
            return loaded->refused(entry.first, paper.file) ||
                   std::ranges::find(format_kinds, entry.first, &enricher::store::SystemTag::name) != format_kinds.end();
        });

        std::vector<enricher::store::SystemTag> tags;
        for (const auto& [name, confidence] : matched) tags.push_back({name, *generation_mark, confidence});
        const auto fields = enricher::extract_fields_for(tags, evidence);
        // Papers are committed one by one: a failure ends the run, while those written before it
        // stay marked and are not fetched again.
        if (auto written = write_paper(connection, paper, tags, fields, *generation_mark); !written)
            return base::failed(written);
    }
    return papers->size();
}

}  // namespace korvex::kinds
