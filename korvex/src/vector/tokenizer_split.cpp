/*
 * Cuts texts into words by rules read from JSON. read_pre_tokenizer builds the cutter, and its
 * pre_tokenize replaces a list of words with a finer one. Most cutters first mark spans, matched
 * or not, that together cover the word, using a literal, a regex or a character test; kept_ranges
 * then turns the spans into byte ranges under the chosen behavior. Metaspace rewrites spaces and
 * cuts by itself. Each word carries at_start, which survives only on a piece beginning at byte 0
 * of a word that had it, so a later Metaspace can tell where the text began.
 */
#include "vector/tokenizer_split.hpp"

#include <algorithm>

#include "vector/oniguruma.hpp"
#include "vector/tokenizer_unicode.hpp"

namespace korvex::vector::tokenizer {

namespace {

// Oniguruma takes unsigned bytes with begin and end pointers. Nothing is copied, so the pointer is
// good only while the viewed text lives.
const OnigUChar* bytes_of(std::string_view text) { return reinterpret_cast<const OnigUChar*>(text.data()); }

// Each character for which `is` holds is a match of its own.
void find_chars(std::string_view text, bool (*is)(char32_t), std::vector<Span>& out) {
    // Empty text still gives one unmatched span, the same answer cover gives, so callers see one
    // convention whichever finder ran.
    if (text.empty()) {
        out.push_back({0, 0, false});
        return;
    }
    // last is the end of the latest match, and text between it and the next match becomes an
    // unmatched span. For \"a,,b\" with commas matching, the spans are 0-1 unmatched, 1-2 matched,
    // 2-3 matched and 3-4 unmatched.
    std::size_t last = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Char c = char_at(text, at);
        if (is(c.value)) {
            if (last < at) out.push_back({last, at, false});
            out.push_back({at, at + c.length, true});
            last = at + c.length;
        }
        at += c.length;
    }
    if (last < text.size()) out.push_back({last, text.size(), false});
}

// Matches with the gaps between them filled in, as spans covering text.
void cover(std::size_t size, const std::vector<std::pair<std::size_t, std::size_t>>& matches, std::vector<Span>& out) {
    // Matches are ignored here, so a regex that matches the empty string still leaves an empty
    // text unmatched.
    if (size == 0) {
        out.push_back({0, 0, false});
        return;
    }
    // Needs matches in ascending order without overlaps, which both find methods deliver. For size
    // 5 and the single match 1-3, the spans are 0-1 unmatched, 1-3 matched and 3-5 unmatched.
    std::size_t last = 0;
    for (const auto& [begin, end] : matches) {
        if (last < begin) out.push_back({last, begin, false});
        out.push_back({begin, end, true});
        last = end;
    }
    if (last < size) out.push_back({last, size, false});
}

}  // namespace

// Oniguruma is reached only through oniguruma::library(); a pattern exists
// only once it has opened, so freeing one finds it open.
void Regex::Free::operator()(re_pattern_buffer* regex) const { oniguruma::library().value()->release(regex); }

// The library is opened first and its failure is passed on as this pattern's error, so a Regex in
// hand means the library is open. find relies on that when it takes the library without checking.
base::Decoded<Regex, std::string> Regex::compile(std::string_view pattern) {
    const auto library = oniguruma::library();
    if (!library) return library.error();
    const oniguruma::Library& onig = *library.value();
    OnigRegex compiled = nullptr;
    OnigErrorInfo info{};
    const int status = onig.compile(&compiled, bytes_of(pattern), bytes_of(pattern) + pattern.size(), ONIG_OPTION_NONE,
                                    onig.utf8, onig.syntax, &info);
    // Ownership is taken before the status is examined, so every return below releases whatever
    // compile handed back.
    Regex regex;
    regex.regex_.reset(compiled);
    if (status != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
        // The error info from compile goes along with the status, since some Oniguruma messages
        // quote the offending part of the pattern.
        onig.error_text(message, status, &info);
        return "the pattern " + std::string(pattern) +
               " is not one Oniguruma reads: " + reinterpret_cast<const char*>(message);
    }
    return regex;
}

// Collects all matches from left to right before writing to out, so a failed search leaves out
// untouched.
Failure Regex::find(std::string_view text, std::vector<Span>& out) const {
    const oniguruma::Library& onig = *oniguruma::library().value();
    const auto free_region = [&onig](OnigRegion* region) { onig.region_free(region, 1); };
    // The region holds the match positions and is reused by each search. The guard frees it on
    // every return; the argument 1 makes Oniguruma free the structure itself as well as its
    // arrays.
    std::unique_ptr<OnigRegion, decltype(free_region)> region(onig.region_new(), free_region);
    if (!region) return "out of memory for a pattern search";
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    const OnigUChar* begin = bytes_of(text);
    const OnigUChar* end = begin + text.size();
    // The bound includes text.size() so that an empty match at the very end can be found.
    // last_match_end starts unset rather than 0, because an empty match at position 0 is a valid
    // first match.
    std::size_t from = 0;
    std::optional<std::size_t> last_match_end;
    while (from <= text.size()) {
        // The whole text is passed and only the search start moves, so lookbehind and anchors
        // still see the characters before from.
        const int found = onig.search(regex_.get(), begin, end, begin + from, end, region.get(), ONIG_OPTION_NONE);
        if (found == ONIG_MISMATCH) break;
        // A negative result other than a mismatch is an error, such as a matching limit reached.
        // It must not pass for \"no more matches\", or the rest of the text would go uncut without
        // notice.
        if (found < 0) return std::string("a pattern search gave up (Oniguruma error ") + std::to_string(found) + ")";
        const auto match_begin = static_cast<std::size_t>(region->beg[0]);
        const auto match_end = static_cast<std::size_t>(region->end[0]);
        // An empty match where the last match ended is dropped and the search moves on one
        // character; otherwise the same spot would be found forever. With a* on \"baa\", 0-0 is
        // kept, the second hit at 0 moves from to 1, 1-3 is kept, and the empty hit at 3 ends the
        // loop.
        if (match_begin == match_end && last_match_end == match_end) {
            // At the end of the text there is no character left to step over.
            if (from >= text.size()) break;
            // A whole character is skipped, not a byte, so the next search doesn't begin in the
            // middle of a UTF-8 sequence.
            from += utf8_length(static_cast<unsigned char>(text[from]));
            continue;
        }
        matches.emplace_back(match_begin, match_end);
        from = match_end;
        last_match_end = match_end;
    }
    cover(text.size(), matches, out);
    return std::nullopt;
}

base::Decoded<Pattern, std::string> Pattern::read(const Json& value, const std::string& where) {
    Fields fields(value, where + ".pattern");
    // String is looked up first, so it wins if both names are present.
    if (const Json* literal = fields.find("String")) {
        if (!literal->is_string()) return fields.where() + ": String is " + json_kind(*literal) + ", not a string";
        Pattern pattern;
        pattern.pattern_ = literal->get<std::string>();
        return pattern;
    }
    if (const Json* regex = fields.find("Regex")) {
        if (!regex->is_string()) return fields.where() + ": Regex is " + json_kind(*regex) + ", not a string";
        auto compiled = Regex::compile(regex->get<std::string>());
        if (!compiled) return fields.where() + ": " + compiled.error();
        Pattern pattern;
        pattern.pattern_ = std::move(compiled).value();
        return pattern;
    }
    // Asked after both lookups, so an error recorded by the reader is reported ahead of the
    // general message below.
    if (!fields.ok()) return fields.error();
    return fields.where() + ": names neither a String nor a Regex";
}

Failure Pattern::find(std::string_view text, std::vector<Span>& out) const {
    if (const auto* regex = std::get_if<Regex>(&pattern_)) return regex->find(text, out);
    const std::string& literal = std::get<std::string>(pattern_);
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    // An empty literal matches nothing. Without this test the loop would not end, since an empty
    // string is found at every position and at would advance by 0.
    if (!literal.empty()) {
        for (std::size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at)) {
            matches.emplace_back(at, at + literal.size());
            // The search resumes after the match, so matches don't overlap: \"aa\" in \"aaa\"
            // gives 0-2 only.
            at += literal.size();
        }
    }
    cover(text.size(), matches, out);
    return std::nullopt;
}

// Needs spans that touch and run in order, because merging just moves one end of a range. Take
// \"a--b\" with each dash a match: removed gives a, b; isolated gives a, -, -, b; contiguous gives
// a, --, b; merged_with_previous gives a-, -, b; merged_with_next gives a, -, -b.
std::vector<std::pair<std::size_t, std::size_t>> kept_ranges(const std::vector<Span>& spans, SplitBehavior behavior) {
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    kept.reserve(spans.size());
    bool previous_matched = false;
    switch (behavior) {
        case SplitBehavior::removed:
            for (const Span& span : spans) {
                if (!span.matched) kept.emplace_back(span.begin, span.end);
            }
            break;
        case SplitBehavior::isolated:
            for (const Span& span : spans) kept.emplace_back(span.begin, span.end);
            break;
        case SplitBehavior::contiguous:
            for (const Span& span : spans) {
                // The test for an empty list comes first because previous_matched says nothing
                // until one span has been seen.
                if (!kept.empty() && span.matched == previous_matched) {
                    kept.back().second = span.end;
                } else {
                    kept.emplace_back(span.begin, span.end);
                }
                previous_matched = span.matched;
            }
            break;
        case SplitBehavior::merged_with_previous:
            for (const Span& span : spans) {
                // A match joins the piece before it only if that piece ended in unmatched text, so
                // of several matches in a row just the first is attached.
                if (!kept.empty() && span.matched && !previous_matched) {
                    kept.back().second = span.end;
                } else {
                    kept.emplace_back(span.begin, span.end);
                }
                previous_matched = span.matched;
            }
            break;
        case SplitBehavior::merged_with_next:
            // The mirror of merged_with_previous: walked from the end.
            for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
                if (!kept.empty() && span->matched && !previous_matched) {
                    kept.back().first = span->begin;
                } else {
                    kept.emplace_back(span->begin, span->end);
                }
                previous_matched = span->matched;
            }
            // The ranges were collected from last to first, and callers build their words in text
            // order.
            std::reverse(kept.begin(), kept.end());
            break;
    }
    // Empty text and empty regex matches produce empty ranges. Dropping them here, after every
    // behavior, keeps empty words out of the result.
    std::erase_if(kept, [](const auto& range) { return range.first == range.second; });
    return kept;
}

namespace {

// What cuts a word: a pattern or a class of characters.
using Finder = std::variant<Pattern, bool (*)(char32_t)>;

// Joins a finder, a behavior and an optional inversion; most of the kinds that read_pre_tokenizer
// knows are settings of this class.
class SplitPreTokenizer final : public PreTokenizer {
public:
    SplitPreTokenizer(Finder finder, SplitBehavior behavior, bool invert)
        : finder_(std::move(finder)), behavior_(behavior), invert_(invert) {}

    Failure pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Word> result;
        result.reserve(words.size());
        std::vector<Span> spans;
        for (const Word& word : words) {
            // The buffer is shared by all words and the finders append to it, so spans of the
            // previous word must go first.
            spans.clear();
            if (const auto* pattern = std::get_if<Pattern>(&finder_)) {
                if (auto failure = pattern->find(word.text, spans)) return failure;
            } else {
                find_chars(word.text, std::get<bool (*)(char32_t)>(finder_), spans);
            }
            // Swapping matched and unmatched before the behavior is applied lets removed keep the
            // matches and drop the gaps.
            if (invert_) {
                for (Span& span : spans) span.matched = !span.matched;
            }
            for (const auto& [begin, end] : kept_ranges(spans, behavior_)) {
                // If a leading space is removed from \" a\", the remaining \"a\" begins at byte 1
                // and loses at_start, even though it is the first word left.
                result.push_back({word.text.substr(begin, end - begin), word.at_start && begin == 0});
            }
        }
        words = std::move(result);
        return std::nullopt;
    }

private:
    Finder finder_;
    SplitBehavior behavior_;
    bool invert_;
};

// Spaces become the replacement character, which is put in front of each
// word as the scheme says, and the word is cut before each replacement.
class Metaspace final : public PreTokenizer {
public:
    // always marks each word, first marks only a word still flagged at_start, and never leaves
    // words without an added mark.
    enum class Prepend { always, first, never };

    Metaspace(std::string replacement, Prepend prepend, bool split)
        : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}

    // With the default settings \"hello world\" becomes \"▁hello▁world\" and is cut into
    // \"▁hello\" and \"▁world\". A word that already starts with a space or the replacement gets
    // no second mark.
    Failure pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Word> result;
        result.reserve(words.size());
        for (const Word& word : words) {
            std::string text;
            text.reserve(word.text.size() + replacement_.size());
            const bool starts_with_replacement =
                word.text.starts_with(replacement_) || (!word.text.empty() && word.text[0] == ' ');
            // Prepending needs a character to stand before: an empty word
            // stays empty.
            if (!word.text.empty() && !starts_with_replacement &&
                (prepend_ == Prepend::always || (prepend_ == Prepend::first && word.at_start))) {
                text += replacement_;
            }
            // Going byte by byte is correct in UTF-8, because the byte of a space never occurs
            // inside a longer character. Tabs and other whitespace are copied as they are.
            for (const char c : word.text) {
                if (c == ' ') {
                    text += replacement_;
                } else {
                    text.push_back(c);
                }
            }
            if (!split_) {
                if (!text.empty()) result.push_back({std::move(text), word.at_start});
                continue;
            }
            std::size_t begin = 0;
            // Starting at byte 1 keeps a replacement at the front from cutting off an empty piece,
            // yet still finds one right after a one-byte character: \"a▁b\" is cut at byte 1 into
            // \"a\" and \"▁b\". Each replacement stays at the head of the piece it opens.
            for (std::size_t at = text.find(replacement_, 1); at != std::string::npos;
                 at = text.find(replacement_, at + replacement_.size())) {
                result.push_back({text.substr(begin, at - begin), word.at_start && begin == 0});
                begin = at;
            }
            // The rest after the last cut, or the whole text if there was none. An empty word adds
            // nothing.
            if (begin < text.size()) result.push_back({text.substr(begin), word.at_start && begin == 0});
        }
        words = std::move(result);
        return std::nullopt;
    }

private:
    std::string replacement_;
    Prepend prepend_;
    bool split_;
};

// Each step cuts the words the previous step produced, so pieces can only be split further or
// rewritten, not joined again. A failing step ends the run, leaving words as the earlier steps
// made them.
class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}

    Failure pre_tokenize(std::vector<Word>& words) const override {
        for (const auto& step : steps_) {
            if (auto failure = step->pre_tokenize(words)) return failure;
        }
        return std::nullopt;
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// Names must match exactly, including case. An unknown name gives nullopt, and the callers turn
// that into an error quoting the name.
std::optional<SplitBehavior> behavior_named(std::string_view name) {
    if (name == "Removed") return SplitBehavior::removed;
    if (name == "Isolated") return SplitBehavior::isolated;
    if (name == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
    if (name == "MergedWithNext") return SplitBehavior::merged_with_next;
    if (name == "Contiguous") return SplitBehavior::contiguous;
    return std::nullopt;
}

using Read = base::Decoded<std::unique_ptr<PreTokenizer>, std::string>;

// Pre-tokenizers are built as unique_ptrs of the interface, which Decoded
// holds; this spells the conversion once.
template <class T, class... Args>
Read make(Args&&... args) {
    return std::unique_ptr<PreTokenizer>(std::make_unique<T>(std::forward<Args>(args)...));
}

// The behavior must be given here, whereas Punctuation falls back to Isolated.
Read read_split(Fields& fields) {
    const std::string behavior_name = fields.required_text("behavior");
    const bool invert = fields.flag("invert", false);
    if (!fields.ok()) return fields.error();
    const auto behavior = behavior_named(behavior_name);
    if (!behavior) return fields.where() + ": behavior " + behavior_name + " is not one this reader knows";
    const Json* pattern_json = fields.find("pattern");
    if (pattern_json == nullptr) return fields.where() + ": pattern is missing";
    auto pattern = Pattern::read(*pattern_json, fields.where());
    if (!pattern) return pattern.error();
    return make<SplitPreTokenizer>(std::move(pattern).value(), *behavior, invert);
}

Read read_metaspace(Fields& fields) {
    const std::string replacement = fields.text("replacement", "\u2581");
    // Older files give add_prefix_space only; newer ones the scheme.
    const bool add_prefix_space = fields.flag("add_prefix_space", true);
    // add_prefix_space only chooses the default, so a prepend_scheme in the file overrides it even
    // when the two disagree.
    const std::string scheme = fields.text("prepend_scheme", add_prefix_space ? "always" : "never");
    const bool split = fields.flag("split", true);
    if (!fields.ok()) return fields.error();
    // Characters are counted, not bytes, so the three-byte U+2581 passes. Refusing an empty
    // replacement also matters to the loop in Metaspace, which advances by the replacement's size
    // and would stand still at 0.
    if (replacement.empty() || char_count(replacement) != 1) {
        return fields.where() + ": replacement must be one character";
    }
    Metaspace::Prepend prepend;
    if (scheme == "always") {
        prepend = Metaspace::Prepend::always;
    } else if (scheme == "first") {
        prepend = Metaspace::Prepend::first;
    } else if (scheme == "never") {
        prepend = Metaspace::Prepend::never;
    } else {
        return fields.where() + ": prepend_scheme " + scheme + " is not one this reader knows";
    }
    return make<Metaspace>(replacement, prepend, split);
}

// Entries are read one level deeper and null ones are left out, so the finished sequence holds no
// empty pointers.
Read read_sequence(Fields& fields, int depth) {
    const Json* items = fields.required_array("pretokenizers");
    if (!fields.ok()) return fields.error();
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto step =
            read_pre_tokenizer((*items)[i], fields.where() + ".pretokenizers[" + std::to_string(i) + "]", depth + 1);
        if (!step) return step.error();
        if (step.value()) steps.push_back(std::move(step).value());
    }
    return make<SequencePreTokenizer>(std::move(steps));
}

}  // namespace

Read read_pre_tokenizer(const Json& json, const std::string& where, int depth) {
    // Null means no cutting: the empty pointer is a success that callers must test for.
    if (json.is_null()) return std::unique_ptr<PreTokenizer>();
    // The depth grows by one per nested Sequence, and this check ends the recursion before it can
    // exhaust the stack.
    if (depth > max_nesting) return where + ": Sequences nest too deeply";
    Fields fields(json, where);
    const std::string type = fields.type();
    if (!fields.ok()) return fields.error();
    if (type == "Metaspace") return read_metaspace(fields);
    if (type == "Split") return read_split(fields);
    if (type == "Sequence") return read_sequence(fields, depth);
    if (type == "WhitespaceSplit")
        return make<SplitPreTokenizer>(Finder(&is_whitespace), SplitBehavior::removed, false);
    if (type == "Whitespace") {
        // Words and runs of other non-space characters, spaces dropped.
        auto regex = Pattern::read(Json{{"Regex", R"(\w+|[^\w\s]+)"}}, where);
        if (!regex) return regex.error();
        // The pattern describes the words themselves, so the match is inverted and the gaps are
        // removed: \"hi, you\" gives \"hi\", \",\" and \"you\".
        return make<SplitPreTokenizer>(std::move(regex).value(), SplitBehavior::removed, true);
    }
    if (type == "Punctuation") {
        const std::string behavior_name = fields.text("behavior", "Isolated");
        if (!fields.ok()) return fields.error();
        const auto behavior = behavior_named(behavior_name);
        if (!behavior) return where + ": behavior " + behavior_name + " is not one this reader knows";
        return make<SplitPreTokenizer>(Finder(&is_punctuation), *behavior, false);
    }
    if (type == "Digits") {
        const bool individual = fields.flag("individual_digits", false);
        if (!fields.ok()) return fields.error();
        // The digit test matches one character at a time, so the behavior decides the grouping:
        // \"ab12\" gives \"ab\", \"12\" by default and \"ab\", \"1\", \"2\" with
        // individual_digits.
        return make<SplitPreTokenizer>(Finder(&is_numeric),
                                       individual ? SplitBehavior::isolated : SplitBehavior::contiguous, false);
    }
    // Whitespace is cut away first, then each punctuation character becomes a word of its own:
    // \"stop, now\" goes through \"stop,\" and \"now\" to \"stop\", \",\" and \"now\".
    if (type == "BertPreTokenizer") {
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        steps.push_back(std::make_unique<SplitPreTokenizer>(Finder(&is_whitespace), SplitBehavior::removed, false));
        steps.push_back(std::make_unique<SplitPreTokenizer>(Finder(&is_punctuation), SplitBehavior::isolated, false));
        return make<SequencePreTokenizer>(std::move(steps));
    }
    return where + ": " + type + " is not a kind this reader knows";
}

}  // namespace korvex::vector::tokenizer
