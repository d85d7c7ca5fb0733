// The export's text functions, each against a table of the cases that tell
// a right answer from a near miss: day boundaries and offsets, rounding of
// sizes, trimming and cutting by characters, escaping, and risky endings.

#include "morva/export_/texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace morva::export_::texts {
namespace {

// Offsets are minutes east of UTC, added before the split into day and time. For "an offset that
// crosses midnight", 72,000,000 ms plus 480 * 60,000 makes 100,800,000 ms, which is 28 hours and
// so 04:00 on the second day. The case at -1 ms needs division that rounds down: truncating
// towards zero would give 1970-01-01 00:00.
TEST(ExportTexts, DaysAndTimesAtAnOffset) {
    struct Case {
        const char* name;
        std::int64_t ms;
        std::int32_t offset;
        const char* day;
        const char* time;
    };
    constexpr std::int64_t eight_pm = 20LL * 3600 * 1000;
    const Case cases[] = {
        {"the epoch", 0, 0, "1970-01-01", "00:00"},
        {"one millisecond before it", -1, 0, "1969-12-31", "23:59"},
        {"an offset that crosses midnight", eight_pm, 480, "1970-01-02", "04:00"},
        {"a negative offset back across it", 3600 * 1000, -330, "1969-12-31", "19:30"},
        {"seconds are dropped, not rounded", 59'999, 0, "1970-01-01", "00:00"},
        {"a leap day", 951'782'400'000, 0, "2000-02-29", "00:00"},
        {"a later day", 1'735'689'600'000 + 13 * 3600 * 1000 + 5 * 60 * 1000, 0, "2025-01-01", "13:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = day_and_time(c.ms, c.offset);
        EXPECT_EQ(got.day, c.day);
        EXPECT_EQ(got.time, c.time);
    }
}

// Adding the largest offset to the largest time does not fit in 64 bits. A wrapped sum would turn
// the far future into the far past, so the first character of the day, a digit or a minus sign, is
// enough to tell holding from wrapping.
TEST(ExportTexts, TimesAtTheInt64LimitsAreHeldNotWrapped) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const auto late = day_and_time(max, std::numeric_limits<std::int32_t>::max());
    const auto early = day_and_time(min, std::numeric_limits<std::int32_t>::min());
    // Far in the future and far in the past, each at a valid time of day.
    EXPECT_EQ(late.day.front(), '2');
    EXPECT_EQ(early.day.front(), '-');
    EXPECT_EQ(late.time.size(), 5u);
    EXPECT_EQ(early.time.size(), 5u);
    EXPECT_EQ(day_and_time(max, 60).day, day_and_time(max, 120).day) << "both saturate to the same second";
}

// The sign has to be taken from the whole offset, not from the hours: -30 / 60 is 0 in integers,
// which would lose the minus of "UTC-0:30". Minutes appear only when they are not zero, and -570
// splits into 9 hours and 30 minutes.
TEST(ExportTexts, OffsetWords) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "UTC"},        {480, "UTC+8"},    {330, "UTC+5:30"}, {-300, "UTC-5"},
        {-30, "UTC-0:30"}, {345, "UTC+5:45"}, {840, "UTC+14"},   {-570, "UTC-9:30"},
    };
    for (const auto& [minutes, words] : cases) EXPECT_EQ(offset_words(minutes), words) << minutes;
}

// The unit is chosen from the byte count before rounding, so 1,048,575 bytes stay in KB and show
// as 1024, and one byte less than a GB shows as "1024.0 MB". KB round up to a whole number, which
// makes 1025 bytes 2 KB, while MB and GB carry one decimal.
TEST(ExportTexts, SizeWords) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1025, "2 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {5 * 1073741824ULL / 2, "2.5 GB"},
    };
    for (const auto& [bytes, words] : cases) EXPECT_EQ(size_words(bytes), words) << bytes;
}

// Takes the first line that is not blank, trimmed at both ends, with U+3000 counted as a space. Up
// to 80 characters stay whole; a longer line keeps 79 and gains an ellipsis. In `spaced` the cut
// after 79 leaves 78 letters and one space, and that space goes before the ellipsis is added.
TEST(ExportTexts, FirstLine) {
    const std::string hundred(100, 'x');
    const std::string spaced = std::string(78, 'a') + "  " + std::string(10, 'b');
    const std::string wide = std::string(79, 'a') + "ééé";
    const std::pair<std::string, std::string> cases[] = {
        {"\n  \n  hello world  \r\nnext", "hello world"},
        {"  \n  hi  ", "hi"},
        {" \t\u3000\n \n", ""},
        {"", ""},
        {hundred, std::string(79, 'x') + "…"},
        {std::string(80, 'y'), std::string(80, 'y')},
        {spaced, std::string(78, 'a') + "…"},
        // Characters, not bytes: é is two bytes but one character.
        {std::string(78, 'a') + "éé", std::string(78, 'a') + "éé"},
        {wide, std::string(79, 'a') + "…"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(first_line(text), line) << text;
}

// Three outputs for one input. html escapes markup and both quote marks and keeps control
// characters. md_line escapes the backslash, `<`, `[` and `&`, keeps tabs and drops other control
// characters, newline included. md_name also escapes `_`, `*`, the backtick and `]`, and drops
// tabs too. An entity already in the text is escaped again, so it shows as typed.
TEST(ExportTexts, Escapes) {
    struct Case {
        std::string text;
        std::string html, md_line, md_name;
    };
    const Case cases[] = {
        {"a_b*c", "a_b*c", "a_b*c", "a\\_b\\*c"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;",
         "\\<script>alert('x')\\</script>", "\\<script>alert('x')\\</script>"},
        {"[a](javascript:x)", "[a](javascript:x)", "\\[a](javascript:x)", "\\[a\\](javascript:x)"},
        {"`code` \\ &amp;", "`code` \\ &amp;amp;", "`code` \\\\ \\&amp;", "\\`code\\` \\\\ \\&amp;"},
        {"\"q\"", "&quot;q&quot;", "\"q\"", "\"q\""},
        {"tab\there\nline\x7f\xc2\x85.", "tab\there\nline\x7f\xc2\x85.", "tab\thereline.", "tabhereline."},
        // Bidi marks are no control characters: kept, and shown as text.
        {"a\u202eb", "a\u202eb", "a\u202eb", "a\u202eb"},
        {"日本", "日本", "日本", "日本"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(html(c.text), c.html);
        EXPECT_EQ(md_line(c.text), c.md_line);
        EXPECT_EQ(md_name(c.text), c.md_name);
    }
}

// CRLF, a lone CR and LF each end one line. A final break closes its line without opening another,
// so "\n" is one empty quoted line and "tail\n\n" is two lines, while empty text gives no block at
// all. A `[` is escaped inside the quote.
TEST(ExportTexts, QuotedBlocks) {
    const std::pair<std::string, std::string> cases[] = {
        {"one\r\ntwo\rthree\n", "> one\n> two\n> three"},
        {"[x]", "> \\[x]"},
        {"", ""},
        {"a\n\nb", "> a\n> \n> b"},
        {"\n", "> "},
        {"tail\n\n", "> tail\n> "},
    };
    for (const auto& [text, block] : cases) EXPECT_EQ(texts::quoted(text), block) << text;
}

// A known MIME type decides first, whatever the name says. Otherwise the part after the last dot
// is lower-cased and used if it is one to eight ASCII letters or digits; anything else becomes
// "bin". Endings a browser could run as a page or script, such as html, svgz and mjs, become
// "txt". MIME types match by exact case, so "IMAGE/PNG" with no name gives "bin".
TEST(ExportTexts, Endings) {
    struct Case {
        const char* mime;
        const char* name;
        const char* ending;
    };
    const Case cases[] = {
        {"image/jpeg", "", "jpg"},
        {"image/jpeg", "x.html", "jpg"},
        {"image/heif", "", "heic"},
        {"text/plain", "", "txt"},
        {"application/octet-stream", "Report.PDF", "pdf"},
        {"application/octet-stream", "report.HTML", "txt"},
        {"", "page.HTML", "txt"},
        {"", "icon.svgz", "txt"},
        {"", "run.mjs", "txt"},
        {"", "archive.tar.gz", "gz"},
        {"", "notes", "bin"},
        {"", "trailing.", "bin"},
        {"", "x.verylongext", "bin"},
        {"", "x.12345678", "12345678"},
        {"", "a.b-c", "bin"},
        {"", "a.é", "bin"},
        {"IMAGE/PNG", "", "bin"},
        {"image/svg+xml", "logo", "bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(ending(c.mime, c.name), c.ending) << c.mime << " " << c.name;
}

}  // namespace
}  // namespace morva::export_::texts
