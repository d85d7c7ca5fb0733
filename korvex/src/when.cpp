/*
 * Finds the days a question names, in English or Chinese, and turns them into ranges of instants
 * in the process's local time zone. named_times gathers mentions from detected and chinese_days,
 * lets the English reading win where both claim the same text, and widens what it keeps to whole
 * local days. without_times then cuts those byte ranges out of the question. A mention without a
 * time of day stands at noon, and named_times relies on that when it judges today. Name tables and
 * compiled patterns are built on first use and only read afterwards.
 */
#include "korvex/when.hpp"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "korvex/utils.hpp"
#include "velk_text/chars.hpp"

namespace korvex::when {

namespace {

using namespace std::chrono;

// Doubles as the mark of a day written without a time; named_times tests for it, so the readers
// and that test must use the same value.
constexpr std::int64_t noon_seconds = 43'200;

// Goes through a day count, so month and year ends roll over: 2024-02-28 plus 2 is 2024-03-01.
Date plus_days(Date date, int days) { return Date{sys_days{date} + std::chrono::days{days}}; }

int weekday_from_sunday(Date date) { return static_cast<int>(weekday{sys_days{date}}.c_encoding()); }

// The instant at a local time of day, the earlier where it occurs twice;
// none where it does not occur.
std::optional<std::int64_t> local_instant(Date date, std::int64_t seconds_into_day) {
    if (!date.ok()) return std::nullopt;
    std::optional<std::int64_t> earliest;
    // When clocks go back, an hour occurs twice, once with each flag. Trying both finds both
    // instants, and the smaller one is kept.
    for (const int dst : {0, 1}) {
        std::tm wanted{};
        wanted.tm_year = static_cast<int>(date.year()) - 1900;
        wanted.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
        wanted.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
        wanted.tm_hour = static_cast<int>(seconds_into_day / 3600);
        wanted.tm_min = static_cast<int>(seconds_into_day / 60 % 60);
        wanted.tm_sec = static_cast<int>(seconds_into_day % 60);
        wanted.tm_isdst = dst;
        // mktime rewrites the struct it is given, so it gets a copy and `wanted` stays intact for
        // the comparison below.
        std::tm probe = wanted;
        const std::time_t instant = std::mktime(&probe);
        std::tm back{};
        if (!localtime_r(&instant, &back)) continue;
        // Reading the instant back proves it. A time skipped when clocks go forward, say 02:30,
        // comes back as another hour and is refused, as does a wrong daylight guess. The -1 that
        // mktime returns on failure needs no test of its own for the same reason.
        const bool same = back.tm_year == wanted.tm_year && back.tm_mon == wanted.tm_mon &&
                          back.tm_mday == wanted.tm_mday && back.tm_hour == wanted.tm_hour &&
                          back.tm_min == wanted.tm_min && back.tm_sec == wanted.tm_sec;
        if (same && (!earliest || instant < *earliest)) earliest = instant;
    }
    return earliest;
}

struct LocalTime {
    Date date;
    // The clock reading in seconds, not the time elapsed since midnight; the two differ on a day
    // when the clocks change.
    std::int64_t seconds_into_day;
};

std::optional<LocalTime> local_time(std::int64_t instant) {
    const auto t = static_cast<std::time_t>(instant);
    std::tm local{};
    if (!localtime_r(&t, &local)) return std::nullopt;
    const Date date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                    day{static_cast<unsigned>(local.tm_mday)}};
    return LocalTime{date, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec};
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Weekday symbols of a locale, Sunday first (ICU's lists start at index 1).
std::vector<std::string> weekday_symbols(const icu::Locale& locale, icu::DateFormatSymbols::DtWidthType width) {
    UErrorCode status = U_ZERO_ERROR;
    icu::DateFormatSymbols symbols(locale, status);
    // An empty list lets the callers' loops add nothing, so a locale that fails to load only loses
    // its names.
    if (U_FAILURE(status)) return {};
    int32_t count = 0;
    const icu::UnicodeString* names = symbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT, width);
    std::vector<std::string> out;
    for (int32_t i = 1; i < count && out.size() < 7; ++i) out.push_back(utf8(names[i]));
    return out;
}

// Indexed by weekday from Sunday, each slot holding the full and short names of both locales. They
// are lower-cased because names_its_weekday searches a lower-cased text. weekday_symbols returns
// at most seven names, which keeps the index inside the table.
const std::array<std::vector<std::string>, 7>& weekday_names() {
    static const std::array<std::vector<std::string>, 7> names = [] {
        std::array<std::vector<std::string>, 7> table;
        for (const char* locale : {"en_US", "zh_Hans"}) {
            for (const auto width : {icu::DateFormatSymbols::WIDE, icu::DateFormatSymbols::ABBREVIATED}) {
                const auto symbols = weekday_symbols(icu::Locale(locale), width);
                for (std::size_t i = 0; i < symbols.size(); ++i) table[i].push_back(base::ascii_lower(symbols[i]));
            }
        }
        return table;
    }();
    return names;
}

// Ranges are half open, so ones that only touch do not overlap: [0, 5) and [5, 9) can both stand.
bool overlaps(std::size_t start, std::size_t end, std::size_t other_start, std::size_t other_end) {
    return start < other_end && other_start < end;
}

// --- English day words -------------------------------------------------------

struct Found {
    std::size_t start;
    std::size_t end;
    Date date;
    std::int64_t seconds_into_day = noon_seconds;
};

// Every match of `pattern` in `text`, with its groups (empty when absent).
template <class OnMatch>
void each_match(const RE2& pattern, std::string_view text, OnMatch&& on_match) {
    const int groups = pattern.NumberOfCapturingGroups();
    // One more than the groups, as slot 0 holds the whole match.
    std::vector<re2::StringPiece> parts(static_cast<std::size_t>(groups) + 1);
    std::size_t at = 0;
    while (at <= text.size() &&
           pattern.Match(text, at, text.size(), RE2::UNANCHORED, parts.data(), static_cast<int>(parts.size()))) {
        // The parts are views into `text`, so subtracting pointers gives byte offsets. The
        // captured views point there too and must not outlive it.
        const auto start = static_cast<std::size_t>(parts[0].data() - text.data());
        const std::size_t end = start + parts[0].size();
        std::vector<std::string_view> captured;
        for (const auto& part : parts)
            captured.emplace_back(part.data() ? std::string_view(part.data(), part.size()) : std::string_view());
        on_match(start, end, captured);
        // An empty match steps on by one byte, as searching again from the same place would find
        // it forever.
        at = end > start ? end : end + 1;
    }
}

// Takes ASCII digits only, which RE2's \d guarantees. The patterns here capture at most four, so
// the int cannot overflow.
int number(std::string_view digits) {
    int value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
}

std::optional<int> month_number(std::string_view name) {
    static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < months.size(); ++i) {
        // Three letters settle the month, so "sep", "sept" and "september" all give 9. The name
        // must already be lower case.
        if (name.starts_with(months[i])) return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}

std::optional<Date> civil(int y, int m, int d) {
    const Date date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    // date.ok() knows the month lengths and leap years: 2024-02-29 passes, while 2023-02-29 gives
    // nothing.
    if (m < 1 || m > 12 || d < 1 || !date.ok()) return std::nullopt;
    return date;
}

// A time of day written right after a day word: "at 3 pm", "at 15:30", "at noon".
std::optional<std::pair<std::size_t, std::int64_t>> time_after(std::string_view lower, std::size_t at) {
    static const RE2 clock(R"(^\s+(?:at\s+)?(\d{1,2})(?::(\d{2}))?\s*(am|pm)?\b)");
    static const RE2 named(R"(^\s+at\s+(noon|midnight)\b)");
    // Both patterns are anchored to the start of `rest`, so a time counts only directly after the
    // day word. The groups are views into `rest`, and `at` is added back to give offsets in the
    // full text.
    const std::string_view rest = lower.substr(at);
    re2::StringPiece hour, minute, half, word;
    if (RE2::PartialMatch(rest, named, &word)) {
        const auto length = static_cast<std::size_t>(word.data() + word.size() - rest.data());
        return std::pair(at + length, word == "noon" ? noon_seconds : std::int64_t{0});
    }
    if (!RE2::PartialMatch(rest, clock, &hour, &minute, &half)) return std::nullopt;
    // A bare number after a day word is a time only with "at" or am/pm.
    if (half.empty() && !rest.substr(0, static_cast<std::size_t>(hour.data() - rest.data())).ends_with("at ")) {
        // Otherwise "friday 3 people" would be read as Friday at 03:00.
        return std::nullopt;
    }
    int h = number(hour);
    const int m = minute.empty() ? 0 : number(minute);
    if (!half.empty()) {
        if (h < 1 || h > 12) return std::nullopt;
        // The remainder brings 12 down to 0 first, so 12 am is 0, 12 pm is 12 and 3 pm is 15.
        h = h % 12 + (half == "pm" ? 12 : 0);
    }
    // An impossible time such as "at 25" is refused as a whole; the day word then keeps noon and
    // its own end.
    if (h > 23 || m > 59) return std::nullopt;
    // The end is taken from the last group present, not from the whole match, because the pattern
    // may also have taken the space after the number, as in "today at 3 people".
    const re2::StringPiece& last = !half.empty() ? half : (!minute.empty() ? minute : hour);
    const auto length = static_cast<std::size_t>(last.data() + last.size() - rest.data());
    return std::pair(at + length, std::int64_t{h} * 3600 + m * 60);
}

// The days found so far in one lower-cased question; a later reading that
// overlaps an earlier one is dropped, so the readers run in order of trust.
class DayOffers {
public:
    explicit DayOffers(std::string lower) : lower_(std::move(lower)) {}

    const std::string& lower() const { return lower_; }

    // The first reading to claim a stretch of text keeps it. An impossible date returns before
    // anything is recorded, so its text stays open to later readers.
    void offer(std::size_t start, std::size_t end, std::optional<Date> date) {
        if (!date) return;
        for (const auto& taken : found_) {
            if (overlaps(start, end, taken.start, taken.end)) return;
        }
        Found day{start, end, *date};
        if (const auto time = time_after(lower_, end)) {
            // Extending the end makes the range cover all of "monday at 3 pm", so without_times
            // removes the time along with the day, and later readings inside it are dropped.
            day.end = time->first;
            day.seconds_into_day = time->second;
        }
        found_.push_back(day);
    }

    // Gives its list away, which is why it can be called only on an object that is being given up.
    std::vector<Found> sorted() && {
        std::ranges::sort(found_, {}, &Found::start);
        return std::move(found_);
    }

private:
    std::string lower_;
    std::vector<Found> found_;
};

// "yesterday", "the day after tomorrow", ...
void offer_relative_days(DayOffers& offers, Date today) {
    static const RE2 relative(
        R"(\b(?:(?:the\s+)?day\s+(before\s+yesterday|after\s+tomorrow)|(yesterday|today|tomorrow))\b)");
    // Matches run left to right and do not overlap, so "the day after tomorrow" is taken whole and
    // its "tomorrow" is not read again as a day of its own.
    each_match(relative, offers.lower(), [&](std::size_t start, std::size_t end, const auto& groups) {
        int offset = 0;
        if (groups[1].starts_with("before"))
            offset = -2;
        else if (groups[1].starts_with("after"))
            offset = 2;
        else if (groups[2] == "yesterday")
            offset = -1;
        else if (groups[2] == "tomorrow")
            offset = 1;
        offers.offer(start, end, plus_days(today, offset));
    });
}

// "3rd of March", "march 3, 2024", "2024-03-03", "3/4" (month first), "3/4/2024".
void offer_dated_days(DayOffers& offers, Date today) {
    // RE2 prefers the earlier alternative, so long names stand before their short forms. With
    // "mar" ahead of "march", "3 march" would match only up to "3 mar".
    static constexpr std::string_view months =
        "january|february|march|april|may|june|july|august|september|october|november|december|"
        "jan|feb|mar|apr|jun|jul|aug|sept|sep|oct|nov|dec";
    static const RE2 month_day(std::string(R"(\b(?:(\d{1,2})(?:st|nd|rd|th)?\s+(?:of\s+)?()") + std::string(months) +
                               R"()\.?|()" + std::string(months) +
                               R"()\.?\s+(\d{1,2})(?:st|nd|rd|th)?\b)(?:,?\s+(\d{4})\b)?)");
    each_match(month_day, offers.lower(), [&](std::size_t start, std::size_t end, const auto& groups) {
        // Groups 1 and 2 are day and month in "3 march", groups 3 and 4 month and day in "march
        // 3", and group 5 is the year. A missing year becomes today's, even when that puts the
        // date in the future.
        const bool day_first = !groups[1].empty();
        const auto m = month_number(day_first ? groups[2] : groups[3]);
        const int d = number(day_first ? groups[1] : groups[4]);
        const int y = groups[5].empty() ? static_cast<int>(today.year()) : number(groups[5]);
        offers.offer(start, end, m ? civil(y, *m, d) : std::nullopt);
    });

    static const RE2 iso(R"(\b(\d{4})-(\d{1,2})-(\d{1,2})\b)");
    each_match(iso, offers.lower(), [&](std::size_t start, std::size_t end, const auto& groups) {
        offers.offer(start, end, civil(number(groups[1]), number(groups[2]), number(groups[3])));
    });
    static const RE2 slashed(R"(\b(\d{1,2})/(\d{1,2})(?:/(\d{4}))?\b)");
    each_match(slashed, offers.lower(), [&](std::size_t start, std::size_t end, const auto& groups) {
        const int y = groups[3].empty() ? static_cast<int>(today.year()) : number(groups[3]);
        // Month comes first, so "3/4" is 4 March. "13/4" is not swapped round: civil refuses month
        // 13 and nothing is offered.
        offers.offer(start, end, civil(y, number(groups[1]), number(groups[2])));
    });
}

// "monday" and "this monday" (the next one, today included), "next monday"
// (a week after that), "last monday" (the latest one before today).
void offer_weekdays(DayOffers& offers, Date today) {
    static const RE2 weekday_word(
        R"(\b(?:(last|this|next|on)\s+)?(sunday|monday|tuesday|wednesday|thursday|friday|saturday)\b)");
    static constexpr std::array<std::string_view, 7> weekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                                 "thursday", "friday", "saturday"};
    each_match(weekday_word, offers.lower(), [&](std::size_t start, std::size_t end, const auto& groups) {
        const int named = static_cast<int>(std::ranges::find(weekdays, groups[2]) - weekdays.begin());
        const int w = weekday_from_sunday(today);
        // Counts days forward, 0 to 6. On a Wednesday (3), "monday" (1) gives (1 - 3 + 7) % 7 = 5.
        int ahead = (named - w + 7) % 7;
        if (groups[1] == "last") {
            // Counts backward instead: on a Wednesday, "last monday" is 2 days ago. On a Monday
            // the count is 0 and becomes 7, so today is not its own "last".
            offers.offer(start, end, plus_days(today, -((w - named + 7) % 7 == 0 ? 7 : (w - named + 7) % 7)));
            return;
        }
        // Lands 8 to 14 days ahead: from a Wednesday "next monday" is 5 + 7 = 12, and on a Monday
        // it is 14. named_times relies on this distance to tell "next" from a plain weekday.
        if (groups[1] == "next") ahead = (ahead == 0 ? 7 : ahead) + 7;
        offers.offer(start, end, plus_days(today, ahead));
    });
}

std::vector<Found> english_days(std::string_view question, Date today) {
    // The ranges found in the lower-cased copy are later applied to the question itself, so
    // lower-casing must not change any byte length.
    DayOffers offers(base::ascii_lower(question));
    offer_relative_days(offers, today);
    offer_dated_days(offers, today);
    offer_weekdays(offers, today);
    return std::move(offers).sorted();
}

// --- Chinese day words -------------------------------------------------------

// A Chinese day word and the day it names: `offset` days from today, or
// with `weekday` (0 for Monday) the next such day, today included.
struct ChineseDayWord {
    std::string name;
    int offset = 0;
    // When set, it decides the day alone and `offset` is not read.
    std::optional<int> weekday;
};

// ICU's words, the longest first; asked once, as they never change in a run.
const std::vector<ChineseDayWord>& chinese_day_words() {
    static const std::vector<ChineseDayWord> words = [] {
        const icu::Locale chinese("zh_Hans");
        std::vector<ChineseDayWord> found;
        // The relative style writes a word for a near day where the locale has one and an ordinary
        // date otherwise.
        std::unique_ptr<icu::DateFormat> relative(
            icu::DateFormat::createDateInstance(icu::DateFormat::kMediumRelative, chinese));
        if (relative) {
            // ICU names days relative to its own today, in its own zone; the
            // offset is what matters, so ask about noon of that day.
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::Calendar> calendar(relative->getCalendar()->clone());
            calendar->setTime(icu::Calendar::getNow(), status);
            // From noon, whole steps of 24 hours stay on the intended date even across a one-hour
            // clock change; from midnight a step could fall into the day before.
            calendar->set(UCAL_HOUR_OF_DAY, 12);
            calendar->set(UCAL_MINUTE, 0);
            calendar->set(UCAL_SECOND, 0);
            calendar->set(UCAL_MILLISECOND, 0);
            const UDate real_noon = calendar->getTime(status);
            for (int offset = -2; offset <= 2 && U_SUCCESS(status); ++offset) {
                icu::UnicodeString text;
                relative->format(real_noon + offset * 86'400'000.0, text);
                std::string name = utf8(text);
                // Digits mean ICU had no word for this offset and wrote out the date, which must
                // not be stored as a day's name.
                if (std::ranges::any_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
                found.push_back({std::move(name), offset, std::nullopt});
            }
        }
        for (const auto width : {icu::DateFormatSymbols::WIDE, icu::DateFormatSymbols::ABBREVIATED}) {
            const auto symbols = weekday_symbols(chinese, width);
            // ICU's list starts on Sunday.
            for (std::size_t i = 0; i < symbols.size(); ++i) {
                // Turns Sunday-first into Monday-first: Sunday moves from 0 to 6 and Monday from 1
                // to 0.
                found.push_back({symbols[i], 0, static_cast<int>((i + 6) % 7)});
            }
        }
        // chinese_days gives text to the first name that claims it, so a name contained in a
        // longer one has to come later. Length is counted in characters, and the stable sort keeps
        // day words ahead of weekday names of equal length.
        std::ranges::stable_sort(found, std::greater<>{},
                                 [](const ChineseDayWord& word) { return velk_text::to_chars(word.name).size(); });
        return found;
    }();
    return words;
}

std::vector<std::pair<std::string, Date>> chinese_names(Date today) {
    const int w_from_monday = (weekday_from_sunday(today) + 6) % 7;
    std::vector<std::pair<std::string, Date>> names;
    for (const auto& word : chinese_day_words()) {
        // The remainder of a negative number is negative in C++, hence the second + 7. On a
        // Wednesday (2), Monday (0) gives -2 and then 5 days ahead.
        const int ahead = word.weekday ? ((*word.weekday - w_from_monday) % 7 + 7) % 7 : word.offset;
        names.emplace_back(word.name, plus_days(today, ahead));
    }
    return names;
}

// The long style goes first and the month-and-day pattern second. chinese_days tries them in this
// order, so a full date claims its text before the shorter form can match inside it.
std::vector<std::string> chinese_date_patterns() {
    const icu::Locale chinese("zh_Hans");
    std::vector<std::string> patterns;
    std::unique_ptr<icu::DateFormat> long_style(icu::DateFormat::createDateInstance(icu::DateFormat::kLong, chinese));
    // Only SimpleDateFormat can show its pattern; with any other formatter, or none, the long
    // style is left out.
    if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(long_style.get())) {
        icu::UnicodeString pattern;
        patterns.push_back(utf8(simple->toPattern(pattern)));
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(chinese, status));
    if (U_SUCCESS(status) && generator) {
        const icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString("MMMMd"), status);
        if (U_SUCCESS(status)) patterns.push_back(utf8(best));
    }
    return patterns;
}

// A date pattern as an expression with groups y, M and d; none when it needs
// names (weekdays, eras, spelled months) to read.
std::optional<std::string> pattern_expression(std::string_view pattern) {
    const std::u32string characters = velk_text::to_chars(pattern);
    std::string expression;
    for (std::size_t i = 0; i < characters.size();) {
        // A run of one repeated letter is a single field in ICU's patterns, and its length picks
        // the form, so the loop goes run by run.
        std::size_t run = 1;
        while (i + run < characters.size() && characters[i + run] == characters[i]) ++run;
        const char32_t c = characters[i];
        if (c == U'E' || c == U'G' || c == U'a') return std::nullopt;
        if (c == U'L' || c == U'M') {
            // Three or more letters stand for a month's name, which digits cannot match.
            if (run > 2) return std::nullopt;
            expression += R"((?P<M>\p{Nd}{1,2}))";
        } else if (c == U'd') {
            expression += R"((?P<d>\p{Nd}{1,2}))";
        } else if (c == U'y') {
            // Asks for four digits whatever the run's length, so a two-digit year does not match.
            expression += R"((?P<y>\p{Nd}{4}))";
        } else if (c != U'\'') {
            const std::string text = velk_text::to_utf8(std::u32string(run, c));
            // Escaping makes punctuation from the pattern, such as a dot, match only itself.
            expression += RE2::QuoteMeta(text);
        }
        i += run;
    }
    return expression;
}

// Digits of any script, as ICU reads them.
std::optional<int> digits_value(std::string_view text) {
    // Works like number but goes by character, as \p{Nd} also accepts digits outside ASCII: a
    // full-width 1 and 2 give 12. The groups hold at most four digits, so the value stays small.
    int value = 0;
    for (const char32_t c : velk_text::to_chars(text)) {
        const int digit = u_charDigitValue(static_cast<UChar32>(c));
        if (digit < 0) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// The end is the next date's own midnight rather than start plus 86,400 seconds, because a day on
// which the clocks change can last 23 or 25 hours.
std::optional<Day> day_of(std::int64_t instant) {
    const auto local = local_time(instant);
    if (!local) return std::nullopt;
    const auto start = local_instant(local->date, 0);
    const auto next = local_instant(plus_days(local->date, 1), 0);
    if (!start || !next) return std::nullopt;
    return Day{*start, local->date, *next};
}

// `last` is included: the end is the midnight after it and lies outside the range. With 3 March as
// both arguments, the range runs from 3 March 00:00 to 4 March 00:00.
std::optional<std::pair<std::int64_t, std::int64_t>> window(Date first, Date last) {
    const auto start = local_instant(first, 0);
    const auto end = local_instant(plus_days(last, 1), 0);
    if (!start || !end) return std::nullopt;
    return std::pair(*start, *end);
}

bool names_its_weekday(std::string_view text, Date date) {
    const std::string lower = base::ascii_lower(text);
    const auto& names = weekday_names()[static_cast<std::size_t>(weekday_from_sunday(date))];
    // A name may sit inside a longer word, so "mondays" counts. Empty names are passed over
    // because find would report them in every text.
    return std::ranges::any_of(
        names, [&](const std::string& name) { return !name.empty() && lower.find(name) != std::string::npos; });
}

std::vector<Mention> detected(std::string_view question, std::int64_t now) {
    // Only the date: a day's bounds cost four mktime calls, each of which
    // looks at the zone file again.
    const auto today = local_time(now);
    if (!today) return {};
    std::vector<Mention> mentions;
    for (const auto& day : english_days(question, today->date)) {
        const auto instant = local_instant(day.date, day.seconds_into_day);
        // A time the clocks skip on that day has no instant, so the mention is dropped.
        if (!instant) continue;
        // The zero is the duration: the mention is one point in time, which named_times widens to
        // its day.
        mentions.push_back({static_cast<double>(*instant), 0, day.start, day.end - day.start});
    }
    return mentions;
}

// A Chinese date pattern compiled, with the groups of its year (-1 when it
// has none), month and day.
struct ChineseDateForm {
    // Held by pointer because an RE2 can be neither copied nor moved, while entries of a vector
    // must be movable.
    std::unique_ptr<const RE2> expression;
    int y = -1;
    int m = -1;
    int d = -1;
};

// Compiled once: asking ICU and compiling took longer than the rest of a search.
const std::vector<ChineseDateForm>& chinese_date_forms() {
    static const std::vector<ChineseDateForm> forms = [] {
        std::vector<ChineseDateForm> compiled;
        for (const std::string& pattern : chinese_date_patterns()) {
            const auto expression = pattern_expression(pattern);
            if (!expression) continue;
            auto form = std::make_unique<const RE2>(*expression);
            if (!form->ok()) continue;
            const auto& groups = form->NamedCapturingGroups();
            // Groups are looked up by name because their numbers depend on the order in which the
            // locale writes year, month and day.
            const auto group = [&](const char* name) -> int {
                const auto found = groups.find(name);
                return found == groups.end() ? -1 : found->second;
            };
            ChineseDateForm entry{nullptr, group("y"), group("M"), group("d")};
            // Month and day are required; a form without a year is kept, and chinese_days fills in
            // today's.
            if (entry.m < 0 || entry.d < 0) continue;
            entry.expression = std::move(form);
            compiled.push_back(std::move(entry));
        }
        return compiled;
    }();
    return forms;
}

std::vector<Mention> chinese_days(std::string_view question, Date today) {
    std::vector<Mention> mentions;
    std::vector<std::pair<std::size_t, std::size_t>> taken;
    // Claims text as DayOffers does but reads no time of day, so each mention stands at noon. A
    // day without a noon instant leaves its text unclaimed.
    auto offer = [&](std::size_t start, std::size_t end, Date date) {
        for (const auto& [other_start, other_end] : taken) {
            if (overlaps(start, end, other_start, other_end)) return;
        }
        const auto noon = local_instant(date, noon_seconds);
        if (!noon) return;
        mentions.push_back({static_cast<double>(*noon), 0, start, end - start});
        taken.emplace_back(start, end);
    };

    for (const auto& form : chinese_date_forms()) {
        each_match(*form.expression, question, [&](std::size_t start, std::size_t end, const auto& parts) {
            const auto year_value = form.y < 0 ? std::optional<int>(static_cast<int>(today.year()))
                                               : digits_value(parts[static_cast<std::size_t>(form.y)]);
            const auto month_value = digits_value(parts[static_cast<std::size_t>(form.m)]);
            const auto day_value = digits_value(parts[static_cast<std::size_t>(form.d)]);
            if (!year_value || !month_value || !day_value) return;
            if (const auto date = civil(*year_value, *month_value, *day_value)) offer(start, end, *date);
        });
    }
    // Runs after the written dates, so a day word inside text already claimed by a date is
    // dropped.
    for (const auto& [name, date] : chinese_names(today)) {
        // Each search resumes after the name just found. The test for an empty name is needed
        // because such a search would never advance.
        for (std::size_t at = question.find(name); at != std::string_view::npos && !name.empty();
             at = question.find(name, at + name.size())) {
            offer(at, at + name.size(), date);
        }
    }
    return mentions;
}

std::vector<NamedTime> named_times(std::string_view question, std::int64_t now) {
    const auto today = local_time(now);
    if (!today) return {};
    std::vector<Mention> mentions = detected(question, now);
    // Fixes the number of English mentions before Chinese ones are appended. Only those need
    // checking, since chinese_days has already kept its own mentions apart.
    const std::size_t from_detector = mentions.size();
    for (const auto& chinese : chinese_days(question, today->date)) {
        const bool clashes = std::any_of(
            mentions.begin(), mentions.begin() + static_cast<std::ptrdiff_t>(from_detector), [&](const Mention& other) {
                return overlaps(chinese.start, chinese.start + chinese.length, other.start, other.start + other.length);
            });
        if (!clashes) mentions.push_back(chinese);
    }

    std::vector<NamedTime> times;
    for (const auto& mention : mentions) {
        // Rounding down, not toward zero, keeps instants before 1970 in the right second.
        const auto instant = static_cast<std::int64_t>(std::floor(mention.instant));
        const auto local = local_time(instant);
        if (!local) continue;
        Date start = local->date;
        // A negative duration counts as zero, so the last day cannot come before the first.
        const auto last =
            local_time(static_cast<std::int64_t>(std::floor(mention.instant + std::max(0.0, mention.duration))));
        if (!last) continue;
        Date end = last->date;
        // Clamping keeps start <= end <= question.size(), which the substr below and without_times
        // need.
        const std::size_t byte_start = std::min(mention.start, question.size());
        const std::size_t byte_end = std::clamp(mention.start + mention.length, byte_start, question.size());

        // A day ahead is kept only as a weekday meant in the past. On Wednesday 6 March 2024,
        // "monday" was read as the 11th, 5 days ahead, and moves back to the 4th. "next monday" is
        // 12 ahead and is dropped, as is "tomorrow", whose text names no weekday.
        if (start > today->date) {
            const auto ahead = (sys_days{start} - sys_days{today->date}).count();
            if (ahead >= 8 || !names_its_weekday(question.substr(byte_start, byte_end - byte_start), start)) continue;
            start = plus_days(start, -7);
            end = plus_days(end, -7);
        } else if (start == today->date && mention.duration <= 0) {
            // Today counts only when it stands within the minute of noon, as a bare "today" does.
            // "today at 3 pm" is dropped, while a time on a past day is simply widened to that
            // whole day.
            if (local->seconds_into_day < noon_seconds || local->seconds_into_day >= noon_seconds + 60) continue;
        }
        const auto days = window(start, end);
        if (!days) continue;
        times.push_back({byte_start, byte_end, days->first, days->second});
    }
    return times;
}

std::string without_times(std::string_view question, const std::vector<NamedTime>& times) {
    std::vector<NamedTime> sorted = times;
    // named_times lists English mentions before Chinese ones, not by position, and the single pass
    // below needs them in text order.
    std::ranges::stable_sort(sorted, {}, &NamedTime::start);
    std::string rest;
    std::size_t last = 0;
    for (const auto& time : sorted) {
        // A range that begins inside one already cut, or ends past the text, is skipped, so `last`
        // only moves forward and the substr calls stay in bounds.
        if (time.start < last || time.end > question.size()) continue;
        rest.append(question.substr(last, time.start - last));
        // Stands in for the words removed, so their neighbours do not run together.
        rest += ' ';
        last = time.end;
    }
    rest.append(question.substr(last));

    std::string joined = utils::normalize_ws(rest);
    // A question that was nothing but a time, such as "yesterday", would end up empty, so it is
    // returned unchanged.
    return joined.empty() ? std::string(question) : joined;
}

}  // namespace korvex::when
