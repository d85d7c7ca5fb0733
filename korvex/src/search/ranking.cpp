/*
 * Reads the ranking rule from JSON into typed records and answers small text questions with its
 * settings. parse_ranking runs a strict parse and then chains of field reads, where the first
 * failure decides the error. RANKING does this once for the built-in document and keeps the result
 * until the process ends; other_language and early_head take their settings from there.
 * RankingProfile::of is handed a rule instead, so it works on any parsed document, and names_place
 * needs no rule.
 */
#include "korvex/search/ranking.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "search_ranking_json.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"

namespace korvex::search::ranking {
namespace {

using nlohmann::json;

// The pointer leads into `object`, so it holds only while that document lives unchanged.
base::Result<const json*> member(const json& object, std::string_view key) {
    if (!object.is_object()) return base::fail(base::ErrorKind::invalid_input, "expected an object");
    const auto found = object.find(key);
    if (found == object.end()) {
        return base::fail(base::ErrorKind::invalid_input, fmt::format("missing field `{}`", key));
    }
    return &*found;
}

// Whole numbers pass too: a 1 in the document is read as 1.0. No range is checked.
base::Result<double> get_float(const json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return base::failed(value);
    if (!(*value)->is_number()) {
        return base::fail(base::ErrorKind::invalid_input, fmt::format("`{}` is not a number", key));
    }
    return (*value)->get<double>();
}

// The sign is tested before the cast, as -1 would otherwise turn into 18446744073709551615.
base::Result<std::uint64_t> get_count(const json& object, std::string_view key) {
    auto value = base::get_int(object, key);
    if (!value) return base::failed(value);
    if (*value < 0) return base::fail(base::ErrorKind::invalid_input, fmt::format("`{}` is negative", key));
    return static_cast<std::uint64_t>(*value);
}

// Reads fields of one object into a record, keeping the first error.
class FieldReader {
public:
    explicit FieldReader(const json& object) : object_(object) {}

    // T is deduced from `into` and from `get`, so both must agree exactly: get_float fills a
    // double, get_count a std::uint64_t. After an error the later reads return at once, so the
    // error told is the first in call order, whatever the order in the document.
    template <class T>
    FieldReader& read(std::string_view key, T& into, base::Result<T> (*get)(const json&, std::string_view)) {
        if (error_) return *this;
        auto value = get(object_, key);
        if (value) {
            into = *value;
        } else {
            error_ = std::move(value.error());
        }
        return *this;
    }

    // The reads chained before this call finish before its argument is built, so the record copied
    // or moved in already holds the fields.
    template <class Record>
    base::Result<Record> result(Record record) const {
        if (error_) return std::unexpected(*error_);
        return record;
    }

private:
    // A reference, so the object must outlive the reader; the readers here last for one chained
    // expression.
    const json& object_;
    std::optional<base::Error> error_;
};

base::Result<RankingWeights> read_weights(const json& object) {
    RankingWeights w;
    return FieldReader(object)
        .read("name", w.name, get_float)
        .read("words", w.words, get_float)
        .read("meaning", w.meaning, get_float)
        .read("picture", w.picture, get_float)
        .read("kind", w.kind, get_float)
        .read("place", w.place, get_float)
        .read("when", w.when, get_float)
        .read("label", w.label, get_float)
        .result(w);
}

base::Result<WordsRule> read_words(const json& object) {
    WordsRule w;
    return FieldReader(object)
        .read("not_near", w.not_near, get_float)
        .read("not_early", w.not_early, get_float)
        .read("early_chars", w.early_chars, get_count)
        .read("near_words", w.near_words, get_count)
        .read("min_wildcard_chars", w.min_wildcard_chars, get_count)
        .result(w);
}

base::Result<NameLadder> read_name(const json& object) {
    NameLadder n;
    return FieldReader(object)
        .read("exact", n.exact, get_float)
        .read("prefix", n.prefix, get_float)
        .read("inside", n.inside, get_float)
        .read("every_word", n.every_word, get_float)
        .read("some_words_low", n.some_words_low, get_float)
        .read("some_words_high", n.some_words_high, get_float)
        .read("folder", n.folder, get_float)
        .result(n);
}

// An empty list is accepted, but a single entry that is not a string fails the whole list. Order
// and repeats are kept.
base::Result<std::vector<std::string>> read_stopwords(const json& object, std::string_view key) {
    auto list = member(object, key);
    if (!list) return base::failed(list);
    if (!(*list)->is_array()) return base::fail(base::ErrorKind::invalid_input, fmt::format("`{}` is not a list", key));
    std::vector<std::string> words;
    for (const json& word : **list) {
        if (!word.is_string()) return base::fail(base::ErrorKind::invalid_input, "a stopword is not a text");
        words.push_back(word.get<std::string>());
    }
    return words;
}

// A record field that is itself an object, read by `read`.
template <class T>
base::Result<T> read_object(const json& document, std::string_view key, base::Result<T> (*read)(const json&)) {
    auto object = member(document, key);
    if (!object) return base::failed(object);
    // The record's own reads would refuse a non-object too, but only here can the error name the
    // key.
    if (!(*object)->is_object()) {
        return base::fail(base::ErrorKind::invalid_input, fmt::format("`{}` is not an object", key));
    }
    return read(**object);
}

// FieldReader::read takes a plain function of an object and a key, so this wrapper and the two
// after it bind each nested record's reader to that shape.
base::Result<RankingWeights> weights_of(const json& document, std::string_view key) {
    return read_object(document, key, read_weights);
}
base::Result<WordsRule> words_of(const json& document, std::string_view key) {
    return read_object(document, key, read_words);
}
base::Result<NameLadder> name_of(const json& document, std::string_view key) {
    return read_object(document, key, read_name);
}

// No field has a default: one read added here makes every document without that field fail. Keys
// that no read asks for are passed over.
base::Result<Ranking> read_ranking(const json& document) {
    Ranking r;
    return FieldReader(document)
        .read("weights", r.weights, weights_of)
        .read("floor", r.floor, get_float)
        .read("maybe_ratio", r.maybe_ratio, get_float)
        .read("other_language", r.other_language, get_float)
        .read("words", r.words, words_of)
        .read("name", r.name, name_of)
        .read("stopwords", r.stopwords, read_stopwords)
        .result(std::move(r));
}

// Plain ranges keep the answer free of the locale, and the bytes of a non-ASCII character fall
// outside them.
bool is_ascii_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::u32string trimmed(std::u32string chars) {
    const auto kept = [](char32_t c) { return !velk_text::is_space(c); };
    chars.erase(chars.begin(), std::find_if(chars.begin(), chars.end(), kept));
    // `base()` is the place just past the last kept character. If the text was all spaces, the
    // erase before this one has emptied it and nothing is left to remove.
    chars.erase(std::find_if(chars.rbegin(), chars.rend(), kept).base(), chars.end());
    return chars;
}

}  // namespace

base::Result<Ranking> parse_ranking(std::string_view document) {
    // Strict: a field given twice is refused rather than read as its last value.
    auto parsed = base::parse_json_strict(document);
    // Parse errors and field errors meet in `rule`, so both get the same context below.
    auto rule = parsed ? read_ranking(*parsed) : std::unexpected(std::move(parsed.error()));
    if (!rule) return std::unexpected(std::move(rule.error()).context("search-ranking.json is the ranking rule"));
    return rule;
}

// A local static is initialised once, even when threads call together. A built-in rule that cannot
// be read ends the process, so callers have no error to handle. Nothing parse_ranking calls may
// call this, since that would enter the initialisation again.
const Ranking& RANKING() {
    static const Ranking rule = [] {
        auto parsed = parse_ranking(search_ranking_json);
        if (!parsed) {
            std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
            std::abort();
        }
        return std::move(*parsed);
    }();
    return rule;
}

double other_language() { return RANKING().other_language; }

// The gate and strong values are fixed here; a different rule changes only the weights, the floor
// and the maybe ratio.
RankingProfile RankingProfile::of(const Ranking& rule) {
    return {.meaning_gate = 0.50,
            .meaning_strong = 0.30,
            .picture_gate = 0.76,
            .picture_strong = 0.71,
            .weights = rule.weights,
            .floor = rule.floor,
            .maybe_ratio = rule.maybe_ratio};
}

std::string phrase_of(std::string_view term) { return velk_text::phrase(term); }

// The start of a text, folded, at most early_chars characters long. Were that 4, "Report" would
// give "repo"; a shorter text comes back whole.
std::string early_head(std::string_view text) {
    const auto early_chars = RANKING().words.early_chars;
    // ASCII folds to its lower case, a byte a character: most heads are ASCII.
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return base::ascii_lower(
            text.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(early_chars, text.size()))));
    }
    // Folded before it is cut, so the limit counts folded characters, and cut as characters so
    // that no UTF-8 sequence is split.
    const std::u32string folded = velk_text::to_chars(velk_text::fold_text(text));
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(early_chars, folded.size()));
    return velk_text::to_utf8(std::u32string_view(folded).substr(0, kept));
}

// A blank place is never named. An ASCII place must stand as a word of its own, in either case;
// any other place is looked for as it is written.
bool names_place(std::string_view text, std::string_view place) {
    const std::string wanted = velk_text::to_utf8(trimmed(velk_text::to_chars(place)));
    if (wanted.empty()) return false;
    // The word test below knows only ASCII letters and digits, so a place with other characters is
    // matched as plain bytes, case included.
    if (std::any_of(wanted.begin(), wanted.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return text.find(wanted) != std::string_view::npos;
    }
    const std::string haystack = base::ascii_lower(text);
    const std::string needle = base::ascii_lower(wanted);
    // "Paris" in "comparison paris" is first met at 3, where the "m" before it rules it out; the
    // search goes on from 8 and meets it at 11, after a space and at the end, so the answer is
    // true.
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        const std::size_t end = at + needle.size();
        const bool clear_before = at == 0 || !is_ascii_alphanumeric(haystack[at - 1]);
        const bool clear_after = end == haystack.size() || !is_ascii_alphanumeric(haystack[end]);
        if (clear_before && clear_after) return true;
    }
    return false;
}

}  // namespace korvex::search::ranking
