#include "korvex/search/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "korvex/scanner/never_read.hpp"
#include "korvex/search/folding.hpp"
#include "korvex/search/signals/kinds_labels.hpp"
#include "korvex/search/signals/meaning.hpp"
#include "korvex/search/signals/name.hpp"
#include "korvex/search/signals/place_when.hpp"
#include "korvex/search/signals/words.hpp"
#include "korvex/utils.hpp"
#include "korvex/when.hpp"
#include "velk_text/snippet.hpp"

namespace korvex::search::service {

namespace {

using namespace std::chrono_literals;
using signals::SignalHit;
using store::ById;

constexpr std::string_view log_target = "korvex::search::service";
constexpr std::chrono::milliseconds translation_budget = 700ms;
constexpr std::int64_t day_files_limit = 5000;
constexpr std::size_t passage_chars = 200;
// Characters of a text read first for its snippet: a packed text's first block.
constexpr std::size_t early_snippet_chars = 2000;
constexpr std::uint64_t fusion_slack = 10;

template <class... Arm>
Arms arms_of() {
    Arms arms;
    (arms.push_back(std::make_unique<Arm>()), ...);
    return arms;
}

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The other-language question with its vectors.
struct OtherLanguage {
    std::string question;
    embed::QueryVectors vectors;
};

std::optional<OtherLanguage> ask_other_language(SearchContext& context, const std::string& text) {
    if (!context.translator) return std::nullopt;
    auto other = context.translator->other(text, translation_budget);
    if (!other) return std::nullopt;
    auto vectors = embed::embed_query(context.models.get(), *other, context.pool);
    return OtherLanguage{std::move(*other), std::move(vectors)};
}

// Each translated list merged into the question's own list of its kind,
// which moves to the end; a translated list without one is dropped.
void merge_languages(std::vector<SignalOutput>& outputs, std::vector<SignalOutput> others,
                     const ranking::RankingProfile& profile) {
    for (auto& other : others) {
        const auto own = std::ranges::find(outputs, other.kind, &SignalOutput::kind);
        if (own == outputs.end()) continue;
        SignalOutput primary = std::move(*own);
        *own = std::move(outputs.back());
        outputs.pop_back();
        outputs.push_back(
            signals::either_language(std::move(primary), std::move(other.hits), profile, ranking::other_language()));
    }
}

std::vector<std::string> ids_of(std::span<const SearchHit> hits) {
    std::vector<std::string> ids;
    ids.reserve(hits.size());
    for (const auto& hit : hits) ids.push_back(hit.file_id);
    return ids;
}

std::vector<std::string> ids_without_snippet(const std::vector<SearchHit>& hits,
                                             const std::function<bool(const std::string&)>& wanted) {
    std::vector<std::string> ids;
    for (const auto& hit : hits) {
        if (!hit.snippet && wanted(hit.file_id)) ids.push_back(hit.file_id);
    }
    return ids;
}

velk_text::SnippetStyle snippet_style(bool prefix) {
    return {.open = "**", .close = "**", .ellipsis = "...", .width = 80, .lead = 20, .prefix = prefix};
}

// Snippets from the texts of hits the words arm found. Most lines stand in
// a text's first lines: those are made from a short head, and only the hits
// whose head leaves the line open are given a longer one.
base::Result<void> snippets_from_texts(std::vector<SearchHit>& hits, const std::vector<SignalOutput>& outputs,
                                       const std::string& snippet_query, SearchContext& context) {
    std::unordered_set<std::string> by_words;
    for (const auto& output : outputs) {
        if (output.kind != SignalKind::content_fts) continue;
        for (const auto& hit : output.hits) by_words.insert(hit.file_id);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto style = snippet_style(context.fuzzy);
    const auto ids = ids_without_snippet(hits, [&](const std::string& id) { return by_words.contains(id); });
    std::vector<std::optional<std::string>> lines(ids.size());
    std::atomic<std::size_t> from_heads = 0;
    auto used = context.store.use_text_heads(ids, early_snippet_chars, store::full_text_chars,
                                             [&](std::size_t at, std::string_view head, bool longest) {
                                                 // A head shorter than asked is the whole text.
                                                 if (longest || utils::char_count(head) < early_snippet_chars) {
                                                     lines[at] = velk_text::snippet(head, snippet_query, style);
                                                     return true;
                                                 }
                                                 // The full text's line is the head's when the head decides a marked
                                                 // one.
                                                 auto line = velk_text::line_of_head(head, snippet_query, style);
                                                 if (!line || line->find(style.open) == std::string::npos) return false;
                                                 lines[at] = std::move(line);
                                                 from_heads.fetch_add(1, std::memory_order_relaxed);
                                                 return true;
                                             });
    if (!used) return base::failed(used);
    std::unordered_map<std::string_view, const std::string*> line_of;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (lines[i]) line_of.try_emplace(ids[i], &*lines[i]);
    }
    for (auto& hit : hits) {
        const auto line = line_of.find(hit.file_id);
        if (!hit.snippet && line != line_of.end()) hit.snippet = *line->second;
    }
    base::log::debug(log_target, "search snippets took {} ({} of {} from a head)", elapsed_since(start),
                     from_heads.load(), line_of.size());
    return {};
}

// Snippets from the passage the meaning arm matched, one read per hit.
base::Result<void> snippets_from_passages(std::vector<SearchHit>& hits, const std::vector<SignalOutput>& outputs,
                                          store::SearchStore& store) {
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const auto& output : outputs) {
        if (output.kind != SignalKind::content_semantic) continue;
        for (const auto& hit : output.hits) {
            if (hit.span) spans.insert_or_assign(hit.file_id, *hit.span);
        }
    }
    for (auto& hit : hits) {
        const auto span = spans.find(hit.file_id);
        if (hit.snippet || span == spans.end()) continue;
        auto passage = store.passage_text(hit.file_id, span->second.first, span->second.second, passage_chars);
        if (!passage) return base::failed(passage);
        hit.snippet = std::move(*passage);
    }
    return {};
}

void fill_metadata(SearchHit& hit, const store::FileMetadata& row) {
    if (!hit.name) hit.name = row.name;
    if (!hit.path) hit.path = row.path;
    hit.size_bytes = row.size_bytes;
    hit.modified_at = row.modified_at;
    hit.created_at = row.created_at;
    hit.origin_device = row.origin_device;
}

template <class T>
std::optional<T> value_of(const ById<T>& map, const std::string& id) {
    const auto found = map.find(id);
    return found == map.end() ? std::nullopt : std::optional<T>(found->second);
}

// Each hit's file details, provenance and unread reason.
void fill_details(std::vector<SearchHit>& hits, const store::HitDetails& details) {
    for (auto& hit : hits) {
        if (const auto row = details.metadata.find(hit.file_id); row != details.metadata.end())
            fill_metadata(hit, row->second);
        hit.provenance = value_of(details.provenance, hit.file_id);
        hit.unread = value_of(details.unread, hit.file_id);
    }
}

std::vector<SearchHit> without_held_places(std::vector<SearchHit> hits) {
    hits = without_never_read(std::move(hits), scanner::never_read::places());
    std::erase_if(hits, [](const SearchHit& hit) { return hit.path && scanner::never_read::holds(*hit.path); });
    return hits;
}

// The stored preview for hits still without a snippet; a failed read only
// leaves them without one.
void snippets_from_previews(std::vector<SearchHit>& hits, store::SearchStore& store) {
    const auto ids = ids_without_snippet(hits, [](const std::string&) { return true; });
    if (ids.empty()) return;
    const auto previews = store.get_summary_snippets(ids);
    if (!previews) return;
    for (auto& hit : hits) {
        if (!hit.snippet) hit.snippet = value_of(*previews, hit.file_id);
    }
}

std::vector<std::string> unique_ids(std::span<const SearchHit> hits) {
    auto ids = ids_of(hits);
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// The folded hits and their files' details.
struct Folded {
    std::vector<SearchHit> hits;
    store::HitDetails details;
};

// The fused hits with their copies folded, at most `limit`, and the details
// of every file read. Copies are read with the details, for the head of the
// list only, a head that grows until folding leaves `limit` hits or the list
// ends: many copies of one text must not leave fewer hits than the list holds.
base::Result<Folded> folded_to(const std::vector<SearchHit>& fused, std::uint64_t limit, const SearchFilters& filters,
                               store::SearchStore& store) {
    if (limit == 0 || fused.empty()) return Folded{};
    store::HitDetails details;
    std::size_t read = 0;
    std::uint64_t head = limit + std::min(fusion_slack, ~limit);
    for (;;) {
        const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(head, fused.size()));
        auto more = store.hit_details(unique_ids(std::span(fused).subspan(read, end - read)), filters);
        if (!more) return base::failed(more);
        details.copies.merge(more->copies);
        details.metadata.merge(more->metadata);
        details.provenance.merge(more->provenance);
        details.unread.merge(more->unread);
        read = end;
        auto folded = fold_copies({fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(end)}, details.copies);
        if (folded.size() >= limit || end == fused.size()) {
            if (folded.size() > limit) folded.resize(limit);
            return Folded{std::move(folded), std::move(details)};
        }
        head = signals::scaled_limit(head, 2);
    }
}

// The fused, folded hits cut to the limit with their files' details, and
// the outputs they came from.
struct Ranked {
    std::vector<SearchHit> hits;
    store::HitDetails details;
    std::vector<SignalOutput> outputs;
    std::string snippet_query;  // the question text, and the translation after a space
};

// Both languages' arms run together; the other language's lists are
// merged into the question's own.
base::Result<std::vector<SignalOutput>> all_outputs(SearchContext& context, const QueryContext& main,
                                                    const std::optional<OtherLanguage>& other, std::uint64_t per_arm,
                                                    const std::unordered_set<std::string>* allowed) {
    using Outputs = base::Result<std::vector<SignalOutput>>;
    std::optional<base::OneshotReceiver<Outputs>> other_run;
    if (other) {
        QueryContext asked = main;
        asked.text = other->question;
        asked.meaning_vector = other->vectors.meaning;
        asked.picture_vector = other->vectors.picture;
        other_run = context.pool.submit([&context, asked = std::move(asked), per_arm, allowed] {
            return retrieve(other_language_arms(), asked, context.store, per_arm, allowed, context.pool);
        });
    }
    auto outputs = retrieve(main_arms(), main, context.store, per_arm, allowed, context.pool);
    if (!other_run) return outputs;
    auto other_outputs = other_run->wait().value_or(base::fail(base::ErrorKind::cancelled, "search arms dropped"));
    if (!outputs) return outputs;
    if (!other_outputs) return other_outputs;
    base::log::debug(log_target, "search: also asked as {:?}", other->question);
    merge_languages(*outputs, std::move(*other_outputs), context.profile);
    return outputs;
}

base::Result<Ranked> ranked(SearchContext& context, std::string_view question, const SearchFilters& filters,
                            std::uint64_t limit) {
    const auto named = when::named_times(question, context.now ? context.now() : system_now());
    const std::string text = when::without_times(question, named);

    // Without a translator, or with a question it would not translate, there
    // is nothing to wait for beside the vectors: no hand-off to find that out.
    std::optional<base::OneshotReceiver<std::optional<OtherLanguage>>> other_pending;
    if (context.translator && translate::direction(text))
        other_pending = context.pool.submit([&context, &text] { return ask_other_language(context, text); });
    auto vectors = embed::embed_query(context.models.get(), text, context.pool);
    const auto other = other_pending ? other_pending->wait().value_or(std::nullopt) : std::nullopt;

    QueryContext main{.text = text,
                      .meaning_vector = std::move(vectors.meaning),
                      .picture_vector = std::move(vectors.picture),
                      .fuzzy = context.fuzzy};
    for (const auto& time : named) main.windows.emplace_back(time.window_start, time.window_end);
    std::optional<std::unordered_set<std::string>> day_set;
    if (!main.windows.empty()) {
        auto day_files = context.store.search_when(main.windows, day_files_limit);
        if (!day_files) return base::failed(day_files);
        // A day without files restricts nothing.
        if (!day_files->empty()) day_set.emplace(day_files->begin(), day_files->end());
        main.day_files = std::make_shared<const std::vector<std::string>>(std::move(*day_files));
    }
    auto outputs =
        all_outputs(context, main, other, arm_limit(limit, day_set.has_value()), day_set ? &*day_set : nullptr);
    if (!outputs) return base::failed(outputs);

    auto fused = signals::fuse_signals(*outputs, context.profile, std::numeric_limits<std::uint64_t>::max(),
                                       signals::query_terms(text).size());
    auto folded = folded_to(fused, limit, filters, context.store);
    if (!folded) return base::failed(folded);
    return Ranked{std::move(folded->hits), std::move(folded->details), std::move(*outputs),
                  other ? text + " " + other->question : text};
}

}  // namespace

Arms main_arms() {
    using namespace signals;
    return arms_of<FilenamePathSignal, KindIntentSignal, PlaceSignal, WhenSignal, LabelSignal, ContentFtsSignal,
                   ContentSemanticSignal, ClipImageSignal>();
}

Arms other_language_arms() {
    using namespace signals;
    return arms_of<FilenamePathSignal, ContentFtsSignal, ContentSemanticSignal, ClipImageSignal>();
}

std::uint64_t arm_limit(std::uint64_t limit, bool day_restricted) {
    if (day_restricted) return day_files_limit;
    return std::clamp<std::uint64_t>(signals::scaled_limit(limit, 10), 50, 500);
}

std::string elapsed_since(std::chrono::steady_clock::time_point start) {
    return fmt::format("{:.6f}s", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

base::Result<std::vector<SignalOutput>> retrieve(const Arms& arms, const QueryContext& context,
                                                 store::SearchStore& store, std::uint64_t limit,
                                                 const std::unordered_set<std::string>* allowed, base::TaskPool& pool) {
    using Answer = base::Result<std::vector<SignalHit>>;
    const auto run = [&context, &store, limit](const signals::Signal& arm) {
        const auto start = std::chrono::steady_clock::now();
        auto hits = arm.retrieve(context, store, limit);
        base::log::debug(log_target, "search arm {} took {}", to_string(arm.kind()), elapsed_since(start));
        return hits;
    };
    // The arms that read the store run together, the last of them on this
    // thread, which would otherwise only wait; the others answer at once
    // here too. Each hand-off to a thread costs more than such an answer.
    std::vector<std::size_t> reading;
    for (std::size_t i = 0; i < arms.size(); ++i) {
        if (arms[i]->reads_store(context)) reading.push_back(i);
    }
    std::vector<std::pair<std::size_t, base::OneshotReceiver<Answer>>> pending;
    pending.reserve(reading.size());
    for (std::size_t r = 0; r + 1 < reading.size(); ++r) {
        pending.emplace_back(reading[r], pool.submit([&run, &arm = *arms[reading[r]]] { return run(arm); }));
    }
    std::vector<std::optional<Answer>> answers(arms.size());
    if (!reading.empty()) answers[reading.back()] = run(*arms[reading.back()]);
    for (std::size_t i = 0; i < arms.size(); ++i) {
        if (!arms[i]->reads_store(context)) answers[i] = run(*arms[i]);
    }
    // Every arm is awaited before any answer is judged: none may outlive the call.
    for (auto& [at, answer] : pending) answers[at] = answer.wait();

    std::vector<SignalOutput> outputs;
    outputs.reserve(arms.size());
    for (std::size_t i = 0; i < arms.size(); ++i) {
        if (!answers[i]) return base::fail(base::ErrorKind::cancelled, "search arm dropped");
        auto& hits = *answers[i];
        if (!hits) return base::failed(hits);
        if (allowed != nullptr) {
            std::erase_if(*hits, [allowed](const SignalHit& hit) { return !allowed->contains(hit.file_id); });
        }
        outputs.push_back({arms[i]->kind(), std::move(*hits)});
    }
    return outputs;
}

base::Result<std::vector<SearchHit>> run_hybrid(SearchContext& context, std::string_view question,
                                                const SearchFilters& filters, std::uint64_t limit, Snippets snippets) {
    auto ranked_hits = ranked(context, question, filters, limit);
    if (!ranked_hits) return base::failed(ranked_hits);
    auto& [hits, details, outputs, snippet_query] = *ranked_hits;
    if (hits.empty()) return std::move(hits);
    const bool made = snippets == Snippets::made;
    if (made) {
        if (auto done = snippets_from_texts(hits, outputs, snippet_query, context); !done) return base::failed(done);
        if (auto done = snippets_from_passages(hits, outputs, context.store); !done) return base::failed(done);
    }
    fill_details(hits, details);
    if (filters.any()) hits = apply_filters(std::move(hits), filters);
    hits = without_held_places(std::move(hits));
    if (made) snippets_from_previews(hits, context.store);
    return std::move(hits);
}

}  // namespace korvex::search::service
