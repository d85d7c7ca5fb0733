#include "korvex/search/signals/words.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex/search/ranking.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"

namespace korvex::search::signals {

namespace {

bool holds_segmented(std::string_view term) {
    const std::u32string chars = velk_text::to_chars(term);
    return std::any_of(chars.begin(), chars.end(), velk_text::is_segmented);
}

// The characters of the word's last token: FTS5 reads a phrase's prefix
// mark as one on its last token alone, so "utf-8"* stands for "utf" then
// any token that begins with "8".
std::size_t last_token_chars(std::string_view term) {
    const std::u32string chars = velk_text::to_chars(term);
    const auto end = std::find_if(chars.rbegin(), chars.rend(), velk_text::is_word_char);
    return static_cast<std::size_t>(std::distance(end, std::find_if_not(end, chars.rend(), velk_text::is_word_char)));
}

// The phrases a question word stands for: itself, then, when fuzzy and its
// last token is long enough, itself as a word prefix. A short last token's
// prefix would merge the entries of every token it begins (thousands for
// one digit) for files the word itself finds.
std::vector<std::string> word_phrases(const std::string& term, bool fuzzy) {
    std::string phrase = ranking::phrase_of(term);
    const auto min_chars = ranking::RANKING().words.min_wildcard_chars;
    if (fuzzy && !holds_segmented(term) && last_token_chars(term) >= min_chars) {
        return {phrase, phrase + "*"};
    }
    return {std::move(phrase)};
}

std::string query_piece(std::span<const std::string> phrases) {
    if (phrases.size() == 1) return phrases[0];
    return fmt::format("({})", fmt::join(phrases, " OR "));
}

std::vector<std::string> phrases_of(std::span<const std::string> terms) {
    std::vector<std::string> phrases;
    for (const auto& term : terms) phrases.push_back(ranking::phrase_of(term));
    return phrases;
}

std::vector<TermWeight> weights_of(std::span<const std::string> terms, const store::DocumentFrequencies& counts) {
    std::vector<TermWeight> weights;
    const std::size_t n = std::min(terms.size(), counts.per_term.size());
    for (std::size_t i = 0; i < n; ++i) weights.push_back({terms[i], idf(counts.total, counts.per_term[i])});
    return weights;
}

// One piece per question word, and every piece's phrases in the order they
// stand.
struct Pieces {
    std::vector<std::string> pieces;
    std::vector<std::string> phrases;
    std::vector<std::size_t> piece_of;  // each phrase's piece
};

Pieces query_pieces(std::string_view text, bool fuzzy) {
    Pieces made;
    for (const auto& term : velk_text::terms(text)) {
        if (is_stopword(velk_text::lower_text(term))) continue;
        const std::vector<std::string> phrases = word_phrases(term, fuzzy);
        made.piece_of.insert(made.piece_of.end(), phrases.size(), made.pieces.size());
        made.pieces.push_back(query_piece(phrases));
        made.phrases.insert(made.phrases.end(), phrases.begin(), phrases.end());
    }
    return made;
}

// The files holding every term first, then the other files holding any, at
// most `limit` in all, numbered again. Ranked together, files that repeat one
// common term outrank those holding all the terms once and push them past
// the limit. Both expressions hold the same phrases, counted once for both.
base::Result<std::vector<store::FtsRow>> matching_rows(SearchStore& store, const Pieces& made, std::uint64_t limit,
                                                       const store::NearGroup& near) {
    const auto& pieces = made.pieces;
    if (pieces.empty()) return std::vector<store::FtsRow>{};
    std::vector<std::string> expressions;
    if (pieces.size() > 1) expressions.push_back(fmt::format("{}", fmt::join(pieces, " AND ")));
    expressions.push_back(fmt::format("{}", fmt::join(pieces, " OR ")));
    return store.search_fts_in_turn(expressions, limit, made.phrases, made.piece_of, near);
}

// Where each word's own phrase stands among the pieces' phrases, when each
// stands there as `phrases` names it.
std::optional<std::vector<std::size_t>> own_phrases(const Pieces& made, std::span<const std::string> phrases) {
    std::vector<std::size_t> own;
    for (std::size_t i = 0; i < made.piece_of.size(); ++i) {
        if (made.piece_of[i] == own.size()) own.push_back(i);
    }
    if (!std::ranges::equal(own, phrases, [&](std::size_t i, const std::string& p) { return made.phrases[i] == p; }))
        return std::nullopt;
    return own;
}

// The terms each row holds, from the phrases its pass found when each
// term's own phrase stands in the expression as asked (`own`); else from
// the index.
base::Result<store::ById<std::vector<bool>>> held_terms(SearchStore& store, const std::vector<store::FtsRow>& rows,
                                                        const std::optional<std::vector<std::size_t>>& own,
                                                        std::span<const std::string> phrases) {
    const bool found_in_pass =
        own && std::ranges::all_of(rows, [](const store::FtsRow& row) { return row.phrases_found.has_value(); });
    if (!found_in_pass) {
        std::vector<std::string> ids;
        for (const auto& row : rows) ids.push_back(row.file_id);
        return store.terms_held(ids, phrases);
    }
    store::ById<std::vector<bool>> held;
    for (const auto& row : rows) {
        std::vector<bool> flags;
        for (const std::size_t i : *own) flags.push_back((*row.phrases_found >> i & 1) != 0);
        held.insert_or_assign(row.file_id, std::move(flags));
    }
    return held;
}

bool holds_all(const std::vector<bool>* held) {
    return held != nullptr && !held->empty() && std::all_of(held->begin(), held->end(), std::identity{});
}

}  // namespace

std::string build_fts_query(std::string_view text, bool fuzzy) {
    return fmt::format("{}", fmt::join(query_pieces(text, fuzzy).pieces, " OR "));
}

std::string build_fts_and_query(std::string_view text, bool fuzzy) {
    return fmt::format("{}", fmt::join(query_pieces(text, fuzzy).pieces, " AND "));
}

std::vector<std::string> query_terms(std::string_view text) {
    std::vector<std::string> terms;
    for (const auto& term : velk_text::terms(text)) {
        std::string lowered = velk_text::lower_text(term);
        if (!is_stopword(lowered)) terms.push_back(std::move(lowered));
    }
    return terms;
}

double idf(std::int64_t total, std::int64_t matching) {
    const double n_all = static_cast<double>(std::max<std::int64_t>(total, 0));
    const double n_term = static_cast<double>(std::max<std::int64_t>(matching, 0));
    return std::log((n_all - n_term + 0.5) / (n_term + 0.5) + 1.0);
}

std::string near_query(std::span<const std::string> phrases) {
    if (phrases.size() < 2) return {};
    return fmt::format("NEAR({}, {})", fmt::join(phrases, " "), ranking::RANKING().words.near_words);
}

double words_evidence(std::span<const TermWeight> weights, const std::vector<bool>* held, bool near,
                      std::string_view text_prefix) {
    return evidence_of_head(weights, held, near, ranking::early_head(text_prefix));
}

double evidence_of_head(std::span<const TermWeight> weights, const std::vector<bool>* held, bool near,
                        std::string_view head) {
    if (weights.empty()) return 1.0;
    const auto& rule = ranking::RANKING().words;
    double total = 0;
    double holds = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        total += weights[i].idf;
        if (held && i < held->size() && (*held)[i]) holds += weights[i].idf;
    }
    const double base = total > 0 ? holds / total : 0.0;
    const double nearness = weights.size() == 1 || near ? 1.0 : rule.not_near;
    const bool early = std::any_of(weights.begin(), weights.end(), [head](const TermWeight& weight) {
        return head.find(weight.term) != std::string::npos;
    });
    return base * nearness * (early ? 1.0 : rule.not_early);
}

base::Result<std::vector<SignalHit>> ContentFtsSignal::retrieve(const QueryContext& context, SearchStore& store,
                                                                std::uint64_t limit) const {
    const std::vector<std::string> terms = query_terms(context.text);
    const std::vector<std::string> phrases = phrases_of(terms);
    const Pieces made = query_pieces(context.text, context.fuzzy);
    const auto own = own_phrases(made, phrases);
    // Whether the words stand near is told by the rows' own pass when each
    // word's phrase stands in it as NEAR names it. Else every file where they
    // do is read beside the rows, on the store's other connection.
    const std::string near = near_query(phrases);
    store::NearGroup group;
    if (!near.empty() && own) group = {*own, ranking::RANKING().words.near_words};
    std::optional<base::OneshotReceiver<base::Result<std::vector<std::string>>>> near_files;
    if (!near.empty() && !own) near_files.emplace(store.fts_files_beside(near));

    auto rows = matching_rows(store, made, limit, group);
    if (!rows) return base::failed(rows);
    if (rows->empty()) return std::vector<SignalHit>{};
    const bool near_in_rows = std::ranges::all_of(*rows, [](const store::FtsRow& row) { return row.near.has_value(); });
    // A pass that could not tell it (an expression FTS5 read otherwise).
    if (!near.empty() && !near_files && !near_in_rows) near_files.emplace(store.fts_files_beside(near));

    auto counts = store.document_frequencies(phrases);
    if (!counts) return base::failed(counts);
    const std::vector<TermWeight> weights = weights_of(terms, *counts);

    std::unordered_set<std::string> near_set;
    if (near_files) {
        auto files = near_files->wait().value_or(base::fail(base::ErrorKind::cancelled, "search store dropped"));
        if (!files) return base::failed(files);
        near_set.insert(std::make_move_iterator(files->begin()), std::make_move_iterator(files->end()));
    }

    auto held = held_terms(store, *rows, own, phrases);
    if (!held) return base::failed(held);

    std::vector<SignalHit> hits;
    for (const auto& row : *rows) {
        const auto flags = held->find(row.file_id);
        const std::vector<bool>* file_holds = flags == held->end() ? nullptr : &flags->second;
        const bool stands_near = near_in_rows ? *row.near : near_set.contains(row.file_id);
        const double evidence = evidence_of_head(weights, file_holds, stands_near, row.prefix.value_or(""));
        hits.push_back({evidence, std::nullopt, row.file_id, row.rank, row.position, holds_all(file_holds)});
    }
    return hits;
}

}  // namespace korvex::search::signals
