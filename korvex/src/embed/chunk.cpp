#include "korvex/embed/chunk.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"

namespace korvex::embed::chunk {

namespace {

// Weights are kept in quarter units: 1 and 0.25 become 4 and 1, so sums and
// comparisons against the budgets are exact integers.
using Quarters = std::uint64_t;

constexpr std::size_t min_window_units = 8;

// Most text is ASCII: answer it without a property look-up.
constexpr bool is_ascii_space(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r'); }

inline Quarters weight(char32_t c) {
    if (c < 0x80) return 1;
    return velk_text::is_segmented(c) ? 4 : 1;
}

// A passage may end just after one of these.
inline bool is_break(char32_t c) {
    if (c < 0x80) return is_ascii_space(c);
    return velk_text::is_space(c) || velk_text::is_segmented(c);
}

bool all_space(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), [](char32_t c) { return velk_text::is_space(c); });
}

// Every pick is at or after the slot it fills (there are more spans than
// slots), so the kept spans can be gathered in place, front to back.
void keep_evenly(std::vector<Span>& spans, std::size_t cap) {
    const std::size_t last = spans.size() - 1;
    const std::size_t steps = std::max<std::size_t>(cap - 1, 1);
    for (std::size_t i = 0; i < cap; ++i) spans[i] = spans[i * last / steps];
    spans.resize(cap);
}

}  // namespace

std::vector<Span> passages(std::u32string_view text, std::size_t max_units, std::size_t overlap_units,
                           std::size_t cap) {
    std::vector<Span> spans;
    const std::size_t n = text.size();
    if (n == 0 || all_space(text)) return spans;

    // No text has as many characters as the clamp allows, so it changes no
    // result; it only keeps the budgets in quarters from overflowing.
    const std::size_t window_units =
        std::min(std::max(max_units, min_window_units), std::numeric_limits<std::size_t>::max() / 8);
    const Quarters window = Quarters{window_units} * 4;
    // Half the window may fall between units (9 gives 4.5); in quarters it is whole.
    const Quarters overlap = std::min(Quarters{std::min(overlap_units, window_units)} * 4, window / 2);

    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        for (Quarters total = 0; end < n; ++end) {
            const Quarters w = weight(text[end]);
            if (total + w > window) break;
            total += w;
        }
        if (end < n) {
            // Back to the last break in the window's second half, else to its
            // middle. A window short of the end holds at least 8 characters
            // (none weighs more than a unit), so the middle is past the start.
            const std::size_t mid = start + (end - start) / 2;
            while (end > mid && !is_break(text[end - 1])) --end;
        }
        spans.push_back({start, end});
        if (end >= n) break;

        // The next passage starts as far back as the overlap allows, but
        // always at least one character after this one did.
        std::size_t next = end;
        for (Quarters total = 0; next > start + 1; --next) {
            const Quarters w = weight(text[next - 1]);
            if (total + w > overlap) break;
            total += w;
        }
        start = next;
    }

    if (cap > 0 && spans.size() > cap) keep_evenly(spans, cap);
    return spans;
}

std::vector<Span> passages(std::string_view utf8, std::size_t max_units, std::size_t overlap_units, std::size_t cap) {
    return passages(std::u32string_view(velk_text::to_chars(utf8)), max_units, overlap_units, cap);
}

}  // namespace korvex::embed::chunk
