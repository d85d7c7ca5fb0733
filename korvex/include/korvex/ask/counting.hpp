#pragma once
// Counting questions ("how many photos did I take in Tokyo last year",
// "去年拍了多少张照片") are answered by an exact count over the catalogue
// rather than by search. intent_of reads the question into what is counted,
// an optional place and an optional period; count runs one query for it;
// count_fact gives the fact whose line the answer prompt treats as exact.
//
// Periods are whole local months or years of the process's time zone (TZ,
// read at tzset()). Nothing here writes to the database or keeps state;
// count uses only the connection it is given, on the caller's thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/ask/facts.hpp"

namespace korvex::ask {

// What is counted; written in JSON as its lower-case word.
enum class Counted : std::uint8_t { photos, documents, receipts, ids, places };
std::string_view to_string(Counted what);

// Unix seconds; both present, or the period does not limit the count.
struct Window {
    std::optional<std::int64_t> start;  // inclusive
    std::optional<std::int64_t> end;    // exclusive
    bool operator==(const Window&) const = default;
};

// One counting question as read.
struct Intent {
    Window window;
    std::optional<std::string> place;      // one of the known place names, as given
    std::optional<std::string> when_said;  // "去年", "今年", "上个月", "这个月" or e.g. "2023年"
    Counted what = Counted::photos;
    bool operator==(const Intent&) const = default;
};

struct Count {
    Counted what = Counted::photos;
    std::optional<std::string> place;
    std::optional<std::string> when_said;
    std::int64_t n = 0;
    bool operator==(const Count&) const = default;
};
// Keys in the order what, place (or null), when_said (or null), n.
nlohmann::ordered_json to_json(const Count& count);

// The local year and month at an instant; none outside the C library's range.
std::optional<std::chrono::year_month> local_month(std::int64_t instant);

// Where the local day begins: its midnight, the earlier one where midnight
// occurs twice, and where the clocks jump over midnight the instant they
// land in the day. A day skipped whole begins where the next day does. None
// for an invalid date or one out of range.
std::optional<std::int64_t> first_instant_of_day(std::chrono::year_month_day day);

// None when the question is not a counting question: it needs a counting cue
// ("多少", "how many", ...) and a word for what is counted. `places` are
// tried in order; a name matches by its part before the first comma, so
// "Tokyo, Japan" is found by "tokyo". `now` is the current local month. A
// period runs from the first instant of its first day to that of the day
// after it, so a daylight-saving change at midnight still bounds it.
std::optional<Intent> intent_of(std::string_view question, std::span<const std::string> places,
                                std::chrono::year_month now);

// The place names the catalogue knows, in the database's order.
base::Result<std::vector<std::string>> known_places(base::sqlite::Connection& db);

// The one query for an intent and its parameters in order: the period
// (start, end) when both bounds are present, the place, then the condition
// on what is counted. Outside text reaches SQL only as a parameter.
struct CountQuery {
    std::string sql;
    std::vector<std::variant<std::int64_t, std::string>> parameters;
    bool operator==(const CountQuery&) const = default;
};
CountQuery count_query(const Intent& intent);

// Counts every file of every device that matches. No intent gives no count
// and touches no database; a database failure comes back unchanged.
base::Result<std::optional<Count>> count(base::sqlite::Connection& db, const std::optional<Intent>& intent);

// The fact "Velk's count" whose snippet reads, for example,
// "Velk counted on this computer: 12 photos / 照片, taken in Tokyo, 去年."
Fact count_fact(const Count& count);

}  // namespace korvex::ask
