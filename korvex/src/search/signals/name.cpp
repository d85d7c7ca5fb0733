/*
 * Scores files by how well their name or path matches the question. The store proposes candidates
 * by the question's words, and each is then placed on a ladder that runs from the exact name
 * through its beginning, its inside and single words down to the path. Matching is by substring on
 * lowered text, so a word also counts inside a longer one.
 */
#include "korvex/search/signals/name.hpp"

#include <algorithm>

#include "korvex/search/ranking.hpp"
#include "velk_text/chars.hpp"

namespace korvex::search::signals {

namespace {

bool is_separator(char32_t c) { return velk_text::is_space(c) || c == U'-' || c == U'_'; }

// Pieces between separators, without empty ones and stopwords.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::u32string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        std::string word = velk_text::to_utf8(piece);
        // Lowered only for the stopword test; the word itself is kept as written.
        if (!is_stopword(velk_text::lower_text(word))) words.push_back(std::move(word));
        piece.clear();
    };
    for (const char32_t c : velk_text::to_chars(text)) {
        if (is_separator(c)) {
            flush();
        } else {
            piece += c;
        }
    }
    // The last piece has no separator after it to flush it.
    flush();
    return words;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The question as every candidate is held against it, lowered once: a
// common word brings thousands of candidates.
struct Asked {
    std::string text;                // trimmed and lowered
    std::vector<std::string> words;  // its words, each lowered
};

Asked asked_for(std::string_view question) {
    Asked asked{velk_text::lower_text(velk_text::trim_space(question)), {}};
    for (const std::string& word : words_of(asked.text)) asked.words.push_back(velk_text::lower_text(word));
    return asked;
}

// Needs at least one word: with none, zero found would equal zero asked and count as every word.
// score_asked checks this first.
double word_share(const std::vector<std::string>& words, std::string_view name) {
    const auto& ladder = ranking::RANKING().name;
    const auto n = static_cast<double>(words.size());
    const auto m = static_cast<double>(
        std::count_if(words.begin(), words.end(), [&](const std::string& word) { return contains(name, word); }));
    if (m == n) return ladder.every_word;
    // Rises evenly with the share found: on a ladder from 0.3 to 0.6, two words of three would
    // give 0.3 + 0.3 × 2 / 3 = 0.5.
    if (m > 0) return ladder.some_words_low + ((ladder.some_words_high - ladder.some_words_low) * m) / n;
    return 0;
}

double score_asked(const Asked& asked, std::string_view filename, std::string_view path) {
    const auto& ladder = ranking::RANKING().name;
    const std::string& q = asked.text;
    if (q.empty()) return 0;
    const std::string name = velk_text::lower_text(filename);
    // Cuts at the last dot, so "trip.final.pdf" gives "trip.final". Without a dot rfind returns
    // npos, and min turns that into the whole name.
    const std::string_view stem = std::string_view(name).substr(0, std::min(name.rfind('.'), name.size()));
    if (name == q || stem == q) return ladder.exact;
    if (stem.starts_with(q)) return ladder.prefix;
    if (contains(stem, q)) return ladder.inside;
    if (!asked.words.empty()) {
        // Words are sought in the full name with its ending, so "report pdf" finds both words in
        // "report.pdf".
        if (const double share = word_share(asked.words, name); share > 0) return share;
    }
    // The path must hold the whole question, not just some of its words.
    return contains(velk_text::lower_text(path), q) ? ladder.folder : 0.0;
}

}  // namespace

std::vector<std::string> candidate_terms(std::string_view text) { return words_of(text); }

double score_filename_path(std::string_view question, std::string_view filename, std::string_view path) {
    return score_asked(asked_for(question), filename, path);
}

base::Result<std::vector<SignalHit>> FilenamePathSignal::retrieve(const QueryContext& context, SearchStore& store,
                                                                  std::uint64_t limit) const {
    const std::vector<std::string> terms = candidate_terms(context.text);
    if (terms.empty()) return std::vector<SignalHit>{};
    // Reads more than asked for, because the best scores are known only after scoring: a limit of
    // 10 reads 100 candidates, a limit of 50 reads 200.
    auto candidates = store.search_filename_candidates(terms, std::max<std::uint64_t>(scaled_limit(limit, 4), 100));
    if (!candidates) return base::failed(candidates);
    const Asked asked = asked_for(context.text);
    std::vector<SignalHit> hits;
    for (auto& candidate : *candidates) {
        const double score = score_asked(asked, candidate.filename, candidate.path);
        // The rank of 0 is a placeholder until cut_and_number sets it after sorting.
        if (score > 0) hits.push_back({score, std::nullopt, std::move(candidate.file_id), score, 0});
    }
    order_by_evidence(hits);
    cut_and_number(hits, limit);
    return hits;
}

}  // namespace korvex::search::signals
