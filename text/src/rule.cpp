/*
 * Brings text and search queries to one common form, so that both break into words at the same
 * places. segment folds the characters of a text and sets those of scripts such as Han or Thai
 * apart with spaces. match_expr splits a query with terms, passes each term through phrase, which
 * reuses segment, and joins the quoted results with AND. Folding works character by character and
 * never lengthens the text in characters.
 */
#include "velk_text/rule.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include "velk_text/chars.hpp"

namespace velk_text {
namespace {

// ICU builds its NFKC data once per process, safely under concurrent first use.
const icu::Normalizer2& nfkc() {
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status) || normalizer == nullptr) {
            // The rule cannot exist without its normalisation data.
            std::abort();
        }
        return normalizer;
    }();
    return *instance;
}

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range test covers both cases.
bool is_ascii_alphanumeric(char32_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

bool is_letter_number_or_mark(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

// Unicode Alphabetic or Numeric (general category Nd, Nl or No).
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return is_ascii_alphanumeric(c);
    if (!is_scalar(c)) return false;
    const auto code = static_cast<UChar32>(c);
    return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) ||
           (U_GET_GC_MASK(code) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// The pieces of `text` between runs of white space, empty ones included.
std::vector<std::u32string> split_at_spaces(std::u32string_view text) {
    // Starting with one piece means leading or trailing space leaves an empty piece: " a " gives
    // "", "a", "". Callers have to skip those.
    std::vector<std::u32string> pieces(1);
    bool in_space = false;
    for (char32_t c : text) {
        if (is_space(c)) {
            if (!in_space) pieces.emplace_back();
            in_space = true;
        } else {
            pieces.back().push_back(c);
            in_space = false;
        }
    }
    return pieces;
}

}  // namespace

char32_t fold(char32_t c) {
    if (c < 0x80 || !is_scalar(c)) return c;
    const auto code = static_cast<UChar32>(c);
    // A character that may stand in NFKC text is, alone, its own NFKC form.
    if (u_getIntPropertyValue(code, UCHAR_NFKC_QUICK_CHECK) != UNORM_NO) return c;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString normal = nfkc().normalize(icu::UnicodeString(code), status);
    // Only one-to-one mappings are taken: fullwidth U+FF21 becomes 'A', but the ligature U+FB01
    // would become "fi" and is kept as it is.
    if (U_FAILURE(status) || normal.countChar32() != 1) return c;
    return static_cast<char32_t>(normal.char32At(0));
}

std::string fold_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : to_chars(text)) {
        // Folding comes first so that U+FF21 reaches lower as 'A' and ends as 'a'. lower may
        // return several characters.
        for (char32_t l : lower(fold(c))) append_char(out, l);
    }
    return out;
}

bool is_segmented(char32_t c) {
    if (c < 0x80 || !is_scalar(c)) return false;
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
        case USCRIPT_HAN:
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
        case USCRIPT_HANGUL:
        case USCRIPT_THAI:
        case USCRIPT_LAO:
        case USCRIPT_KHMER:
        case USCRIPT_MYANMAR:
            return U_SUCCESS(status);
        default:
            return false;
    }
}

bool is_word_char(char32_t c) {
    const char32_t f = fold(c);
    if (f < 0x80) return is_ascii_alphanumeric(f);
    return is_scalar(f) && is_letter_number_or_mark(f) && !is_segmented(f);
}

std::string segment(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t ascii_run = 0;  // bytes of ASCII not yet copied: they need no look-up
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++ascii_run;
            continue;
        }
        out.append(text.substr(i - ascii_run, ascii_run));
        ascii_run = 0;
        std::size_t end = i + 1;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
        // The whole run of non-ASCII bytes is decoded at once, so no multi-byte character is cut.
        // An 'x' followed by a Han character H comes out as "x H ".
        for (char32_t c : to_chars(text.substr(i, end - i))) {
            const char32_t f = fold(c);
            if (is_segmented(f)) {
                out.push_back(' ');
                append_char(out, f);
                out.push_back(' ');
            } else {
                append_char(out, f);
            }
        }
        i = end - 1;
    }
    out.append(text.substr(text.size() - ascii_run));
    return out;
}

std::vector<std::string> terms(std::string_view query) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;  // a long question must not cost quadratic time
    for (const std::u32string& piece : split_at_spaces(to_chars(query))) {
        std::u32string candidate;
        for (char32_t c : piece) {
            const char32_t f = fold(c);
            // Testing after the fold also drops U+FF02, which folds to the ASCII quote.
            if (f != U'"') candidate.push_back(f);
        }
        // Also true for an empty candidate, so empty pieces and ones like "--" yield no term.
        if (std::none_of(candidate.begin(), candidate.end(), is_alphanumeric)) continue;
        std::string term = to_utf8(candidate);
        // Duplicates are compared folded but not lowered: "Cat" and "cat" both stay, in query
        // order.
        if (seen.insert(term).second) kept.push_back(std::move(term));
    }
    return kept;
}

std::string phrase(std::string_view term) {
    std::u32string segmented = to_chars(segment(term));
    std::replace(segmented.begin(), segmented.end(), U'\0', U' ');
    std::string out = "\"";
    bool first = true;
    for (const std::u32string& piece : split_at_spaces(segmented)) {
        if (piece.empty()) continue;
        if (!first) out.push_back(' ');
        first = false;
        for (char32_t c : piece) {
            // A quote inside the phrase is doubled so that it does not end the quoted string.
            if (c == U'"') out.push_back('"');
            append_char(out, c);
        }
    }
    out.push_back('"');
    return out;
}

// The query cat "Dog" cat becomes "cat" AND "Dog". The result is empty when the query has no
// usable term.
std::string match_expr(std::string_view query) {
    std::string expr;
    for (const std::string& term : terms(query)) {
        if (!expr.empty()) expr += " AND ";
        expr += phrase(term);
    }
    return expr;
}

}  // namespace velk_text
