#include "korvex/ask/counting.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/device_words.hpp"
#include "velk_text/chars.hpp"

namespace korvex::ask {

namespace {

using namespace std::chrono;

struct Category {
    Counted what;
    std::string_view word;
    std::string_view label;  // in the count line
    std::string_view counted;
    std::string_view condition;  // on the file, unless it is counted by kind
    std::string_view kind;       // the kind tag's name after "kind:"
};

constexpr std::string_view count_all = "COUNT(*)";
constexpr std::string_view is_photo = "f.file_type = 'photo'";

constexpr std::array<Category, 5> categories = {{
    {Counted::photos, "photos", "photos / 照片", count_all, is_photo, ""},
    {Counted::documents, "documents", "documents / 文件", count_all,
     "f.file_type IN ('pdf', 'docx', 'xlsx', 'pptx', 'txt')", ""},
    {Counted::receipts, "receipts", "receipts / 票据", count_all, "", "receipt"},
    {Counted::ids, "ids", "IDs / 证件", count_all, "", "id_card"},
    {Counted::places, "places", "places / 地点",
     "COUNT(DISTINCT (SELECT value_text FROM file_fields pf WHERE pf.file_id = f.id AND pf.key = 'place_name'))",
     is_photo, ""},
}};

const Category& category(Counted what) { return categories[static_cast<std::size_t>(what)]; }

std::string condition_of(const Category& counted) {
    if (counted.kind.empty()) return std::string(counted.condition);
    return fmt::format(
        "EXISTS (SELECT 1 FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id WHERE ft.file_id = f.id AND "
        "td.name = 'kind:{}')",
        counted.kind);
}

constexpr std::array<std::string_view, 8> cues = {"多少",     "几张",      "几份",     "几个",
                                                  "几次",     "how many", "number of", "count of"};

// Tested in this order, so "place" wins over "photo", and "photos" over the
// "ids" inside "kids".
struct Group {
    Counted what;
    std::vector<std::string_view> words;
};
const std::array<Group, 5>& groups() {
    static const std::array<Group, 5> table = {{
        {Counted::places, {"地点", "地方", "place"}},
        {Counted::photos, {"照片", "相片", "图片", "photo", "picture", "image"}},
        {Counted::receipts, {"票据", "收据", "发票", "receipt", "invoice"}},
        {Counted::ids, {"证件", "身份证", "护照", "id card", "passport", "ids"}},
        {Counted::documents, {"文件", "文档", "document", "file", "paper"}},
    }};
    return table;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return contains(text, word); });
}
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return contains_any(text, std::span(words.begin(), words.size()));
}

std::optional<Counted> counted_in(std::string_view q) {
    for (const auto& group : groups())
        if (contains_any(q, group.words)) return group.what;
    return std::nullopt;
}

std::optional<std::string> place_in(std::string_view q, std::span<const std::string> places) {
    for (const auto& name : places) {
        const std::string_view head = std::string_view(name).substr(0, name.find(','));
        const std::string key = velk_text::lower_text(velk_text::trim_space(head));
        if (!key.empty() && contains(q, key)) return name;
    }
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first run of exactly four ASCII digits whose value is a plausible year.
std::optional<int> year_in(std::string_view q) {
    for (std::size_t at = 0; at < q.size();) {
        if (!is_digit(q[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < q.size() && is_digit(q[end])) ++end;
        if (end - at == 4) {
            const int value = std::stoi(std::string(q.substr(at, 4)));
            if (value >= 1990 && value <= 2100) return value;
        }
        at = end;
    }
    return std::nullopt;
}

Window between(year_month_day first, year_month_day next) {
    return {first_instant_of_day(first), first_instant_of_day(next)};
}

Window year_window(year y) { return between(y / January / 1, (y + years{1}) / January / 1); }
Window month_window(year_month m) { return between(m / 1, (m + months{1}) / 1); }

struct Period {
    Window window;
    std::string said;
};

std::optional<Period> period_in(std::string_view q, year_month now) {
    if (contains_any(q, {"去年", "last year"})) return Period{year_window(now.year() - years{1}), "去年"};
    if (contains_any(q, {"今年", "this year"})) return Period{year_window(now.year()), "今年"};
    if (contains_any(q, {"上个月", "上月", "last month"})) return Period{month_window(now - months{1}), "上个月"};
    if (contains_any(q, {"这个月", "本月", "this month"})) return Period{month_window(now), "这个月"};
    if (const auto y = year_in(q)) return Period{year_window(year{*y}), fmt::format("{}年", *y)};
    return std::nullopt;
}

// A local date as one number that orders as dates do: yyyymmdd.
std::optional<long> local_date_at(std::int64_t instant) {
    const auto t = static_cast<std::time_t>(instant);
    std::tm local{};
    if (!localtime_r(&t, &local)) return std::nullopt;
    return (local.tm_year + 1900L) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

}  // namespace

std::string_view to_string(Counted what) { return category(what).word; }

nlohmann::ordered_json to_json(const Count& count) {
    nlohmann::ordered_json out;
    out["what"] = to_string(count.what);
    out["place"] = count.place ? nlohmann::ordered_json(*count.place) : nlohmann::ordered_json(nullptr);
    out["when_said"] = count.when_said ? nlohmann::ordered_json(*count.when_said) : nlohmann::ordered_json(nullptr);
    out["n"] = count.n;
    return out;
}

std::optional<year_month> local_month(std::int64_t instant) {
    const auto t = static_cast<std::time_t>(instant);
    std::tm local{};
    if (!localtime_r(&t, &local)) return std::nullopt;
    return year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)};
}

std::optional<std::int64_t> first_instant_of_day(year_month_day day) {
    if (!day.ok()) return std::nullopt;
    const long wanted = static_cast<int>(day.year()) * 10000L + static_cast<unsigned>(day.month()) * 100L +
                        static_cast<unsigned>(day.day());
    // No zone's clock is more than a day and a half from UTC, so the day
    // begins within this reach of its UTC midnight.
    constexpr std::int64_t reach = 36 * 3600;
    const std::int64_t utc_midnight = sys_seconds{sys_days{day}}.time_since_epoch().count();
    std::int64_t before = utc_midnight - reach;  // local date earlier than the day
    std::int64_t after = utc_midnight + reach;   // local date the day or later
    const auto low = local_date_at(before);
    const auto high = local_date_at(after);
    if (!low || !high || *low >= wanted || *high < wanted) return std::nullopt;
    // Local dates only move forward, even where the clocks go back an hour
    // (that repeats the hour before midnight or after it, not the date), so
    // the first instant of the day is where they reach it.
    while (after - before > 1) {
        const std::int64_t middle = before + (after - before) / 2;
        const auto date = local_date_at(middle);
        if (!date) return std::nullopt;
        (*date >= wanted ? after : before) = middle;
    }
    return after;
}

std::optional<Intent> intent_of(std::string_view question, std::span<const std::string> places, year_month now) {
    const std::string q = velk_text::lower_text(velk_text::trim_space(question));
    if (!contains_any(q, cues)) return std::nullopt;
    const auto what = counted_in(q);
    if (!what) return std::nullopt;
    Intent intent;
    intent.what = *what;
    intent.place = place_in(q, places);
    if (auto period = period_in(q, now)) {
        intent.window = period->window;
        intent.when_said = std::move(period->said);
    }
    return intent;
}

base::Result<std::vector<std::string>> known_places(base::sqlite::Connection& db) {
    return db.query_all<std::string>(
        "SELECT DISTINCT value_text FROM file_fields WHERE key = 'place_name' AND value_text != ''");
}

CountQuery count_query(const Intent& intent) {
    constexpr std::string_view file_time = "COALESCE(f.captured_at, f.created_at, f.modified_at)";
    const Category& counted = category(intent.what);
    CountQuery query;
    std::vector<std::string> conditions;
    if (intent.window.start && intent.window.end) {
        conditions.push_back(fmt::format("{0} >= ? AND {0} < ?", file_time));
        query.parameters.emplace_back(*intent.window.start);
        query.parameters.emplace_back(*intent.window.end);
    }
    if (intent.place) {
        conditions.emplace_back(
            "EXISTS (SELECT 1 FROM file_fields pf WHERE pf.file_id = f.id AND pf.key = 'place_name' AND "
            "pf.value_text = ?)");
        query.parameters.emplace_back(*intent.place);
    }
    conditions.push_back(condition_of(counted));
    query.sql = fmt::format("SELECT {} FROM files f WHERE {}", counted.counted, fmt::join(conditions, " AND "));
    return query;
}

base::Result<std::optional<Count>> count(base::sqlite::Connection& db, const std::optional<Intent>& intent) {
    if (!intent) return std::nullopt;
    const CountQuery query = count_query(*intent);
    auto statement = db.prepare(query.sql);
    if (!statement) return base::failed(statement);
    for (std::size_t at = 0; at < query.parameters.size(); ++at) {
        const int index = static_cast<int>(at) + 1;
        auto bound = std::visit([&](const auto& value) { return statement->bind(index, value); }, query.parameters[at]);
        if (!bound) return base::failed(bound);
    }
    auto stepped = statement->step();
    if (!stepped) return base::failed(stepped);
    auto n = statement->get<std::int64_t>(0);
    if (!n) return base::failed(n);
    return Count{intent->what, intent->place, intent->when_said, *n};
}

Fact count_fact(const Count& count) {
    std::string line =
        fmt::format("Velk counted on {}: {} {}", base::device_words::this_device, count.n, category(count.what).label);
    if (count.place) line += fmt::format(", taken in {}", *count.place);
    if (count.when_said) line += fmt::format(", {}", *count.when_said);
    line += '.';
    Fact fact;
    fact.name = "Velk's count";
    fact.snippet = std::move(line);
    return fact;
}

}  // namespace korvex::ask
