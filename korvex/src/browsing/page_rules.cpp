#include "korvex/browsing/page_rules.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/uchar.h>

#include "base/ascii.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"

namespace korvex::browsing {
namespace {

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
           c == '-';
}

bool counts_as_word(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Calls on_piece with each run of non-white-space characters of the text.
template <class OnPiece>
void for_each_piece(std::string_view text, OnPiece&& on_piece) {
    std::size_t at = 0;
    std::size_t start = std::string_view::npos;
    while (at < text.size()) {
        const std::size_t here = at;
        const char32_t c = velk_text::next_char(text, at);
        const bool space = velk_text::is_space(c);
        if (!space && start == std::string_view::npos) start = here;
        if (space && start != std::string_view::npos) {
            on_piece(text.substr(start, here - start));
            start = std::string_view::npos;
        }
    }
    if (start != std::string_view::npos) on_piece(text.substr(start));
}

}  // namespace

std::string domain_of(std::string_view url) {
    const std::string trimmed = velk_text::trim_space(url);
    const std::string_view text = trimmed;
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) return {};
    if (!std::ranges::all_of(text.substr(0, separator), scheme_char)) return {};
    std::string_view host = text.substr(separator + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    host = host.substr(0, host.find(':'));
    std::string lowered = base::ascii_lower(host);
    if (lowered.starts_with("www.")) lowered.erase(0, 4);
    return lowered;
}

std::string site_of(std::string_view host) {
    constexpr std::array<std::string_view, 10> second_level = {"co",  "ac",  "or",  "ne",  "go",
                                                               "com", "net", "org", "gov", "edu"};
    std::vector<std::string_view> labels;
    for (std::size_t start = 0; start <= host.size();) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        if (dot > start) labels.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
    std::size_t kept = labels.size();
    if (labels.size() >= 3) {
        const bool country_second_level =
            labels.back().size() == 2 &&
            std::ranges::find(second_level, labels[labels.size() - 2]) != second_level.end();
        kept = country_second_level ? 3 : 2;
    }
    std::string site;
    for (std::size_t i = labels.size() - kept; i < labels.size(); ++i) {
        if (!site.empty()) site += '.';
        site += labels[i];
    }
    return site;
}

std::string snippet_of(std::string_view text) {
    constexpr std::size_t most = 200;
    std::string line;
    std::size_t chars = 0;
    bool full = false;
    for_each_piece(text, [&](std::string_view piece) {
        if (full) return;
        if (!line.empty()) {
            line += ' ';
            if (++chars == most) {
                full = true;
                return;
            }
        }
        std::size_t at = 0;
        while (at < piece.size()) {
            velk_text::append_char(line, velk_text::next_char(piece, at));
            if (++chars == most) {
                full = true;
                return;
            }
        }
    });
    return line;
}

std::int64_t word_count(std::string_view text) {
    std::int64_t count = 0;
    for_each_piece(velk_text::segment(text), [&](std::string_view piece) {
        std::size_t at = 0;
        while (at < piece.size()) {
            if (counts_as_word(velk_text::next_char(piece, at))) {
                ++count;
                return;
            }
        }
    });
    return count;
}

}  // namespace korvex::browsing
