/*
 * Counts and lists files that arrived in the engine database since a starting time, sorted into a
 * fixed table of categories. The starting time comes from a one-row table in the app database,
 * read and overwritten once per LastOpened object, and is then held to at most floor_s seconds
 * before now. Both commands work out that start first and then open the engine database:
 * home_since answers with counts, home_since_items with the files of one category. The category
 * names the first one returns are the keys the second one accepts.
 */
#include "velk_terminal/commands/since.hpp"

#include <algorithm>
#include <array>

#include "korvex/db/file_queries.hpp"

namespace velk_terminal::commands::since {
namespace {

namespace queries = korvex::db::file_queries;

// A category counts files of fixed types, or files given a fixed kind tag.
struct Category {
    std::string_view what;
    queries::FileGroup group;
};

constexpr std::string_view email_types[] = {"email"};
constexpr std::string_view photo_types[] = {"photo"};
constexpr std::string_view recording_types[] = {"audio", "video"};
constexpr std::string_view document_types[] = {"pdf", "docx", "doc", "pptx", "xlsx", "xls", "epub", "mobi", "txt", "md"};

// Each entry fills one half of its group, the file types or the kind tag, and leaves the other
// empty. The order here is the order of the counts in the home_since answer.
constexpr std::array categories{
    Category{"emails", {email_types, ""}},
    Category{"photos", {photo_types, ""}},
    Category{"recordings", {recording_types, ""}},
    Category{"documents", {document_types, ""}},
    Category{"receipts", {{}, "kind:receipt"}},
    Category{"ids", {{}, "kind:id_card"}},
};

}  // namespace

nlohmann::ordered_json Item::to_json() const { return {{"path", path}, {"name", name}, {"at_s", at_s}}; }

// Only the first call touches the database, and only its now_s is stored. Reading again would
// return the time this very run has just written, so later calls get the remembered value and
// their now_s is ignored.
std::optional<std::int64_t> LastOpened::get(std::int64_t now_s) {
    std::call_once(once_, [&] { last_ = read_and_move(now_s); });
    return last_;
}

// Reads the old time before writing the new one; the other way round the old time would be lost.
// No database, no table or no row all come back as nullopt, and a failed write does not spoil the
// value already read.
std::optional<std::int64_t> LastOpened::read_and_move(std::int64_t now_s) const {
    auto app = open_app_db_();
    if (!app) return std::nullopt;
    if (!app->execute("CREATE TABLE IF NOT EXISTS velk_home_opened (k INTEGER PRIMARY KEY CHECK (k = 1), at_s INTEGER "
                      "NOT NULL)"))
        return std::nullopt;
    auto stored = app->query_row<std::int64_t>("SELECT at_s FROM velk_home_opened WHERE k = 1");
    std::optional<std::int64_t> last = stored ? *stored : std::nullopt;
    (void)app->execute(
        "INSERT INTO velk_home_opened (k, at_s) VALUES (1, ?1) ON CONFLICT(k) DO UPDATE SET at_s = ?1", now_s);
    return last;
}

// The later of the remembered time and the floor wins. With now_s at 1000 and a floor_s of 100, a
// remembered 850 gives 900, a remembered 950 stays 950, and nothing remembered gives 900.
std::int64_t from_when(std::optional<std::int64_t> remembered, std::int64_t now_s) {
    const std::int64_t floor = now_s - floor_s;
    return remembered ? std::max(*remembered, floor) : floor;
}

base::Result<std::vector<Arrived>> arrived(Connection& engine, std::int64_t since_s) {
    std::vector<Arrived> out;
    for (const auto& category : categories) {
        auto count = queries::arrived_count(engine, category.group, since_s);
        if (!count) return base::failed(count);
        // Categories with nothing new are left out, so an empty result means no arrivals. One
        // failed count fails the whole call.
        if (*count > 0) out.push_back({std::string(category.what), *count});
    }
    return out;
}

base::Result<std::vector<Item>> items(Connection& engine, std::int64_t since_s, std::string_view what,
                                      std::int64_t limit) {
    const auto category = std::ranges::find(categories, what, &Category::what);
    // An unknown category name is an empty list, not an error.
    if (category == categories.end()) return std::vector<Item>{};
    auto rows = queries::arrived_files(engine, category->group, since_s, limit);
    if (!rows) return base::failed(rows);
    std::vector<Item> out;
    for (auto& [path, name, at] : *rows) out.push_back({std::move(path), std::move(name), at});
    return out;
}

base::Result<void> register_since_commands(router::Router& router, Services services) {
    if (!services.open_korvex_db_ro || !services.last_opened || !services.now_s || !services.mail_title)
        return base::fail(base::ErrorKind::invalid_input, "home_since needs the engine database and a clock");
    const auto shared = std::make_shared<const Services>(std::move(services));
    // Shared by both commands, so the list is cut at the same remembered time as the counts. Only
    // the floor moves with the clock between two calls.
    const auto window = [shared] {
        const std::int64_t now_s = shared->now_s();
        return from_when(shared->last_opened->get(now_s), now_s);
    };
    if (auto installed = router.handle("home_since",
                                       [shared, window](const router::Args&) -> router::Answer {
                                           const std::int64_t since_s = window();
                                           auto engine = shared->open_korvex_db_ro();
                                           if (!engine) return router::answer_error(engine.error());
                                           auto found = arrived(*engine, since_s);
                                           if (!found) return router::answer_error(found.error());
                                           auto list = nlohmann::ordered_json::array();
                                           for (const auto& a : *found)
                                               list.push_back({{"what", a.what}, {"count", a.count}});
                                           return nlohmann::ordered_json{{"since_s", since_s},
                                                                         {"arrived", std::move(list)}};
                                       });
        !installed)
        return installed;
    return router.handle("home_since_items", [shared, window](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto what = read.required<std::string>("what");
        if (read.failed()) return read.error();
        const std::int64_t since_s = window();
        auto engine = shared->open_korvex_db_ro();
        if (!engine) return router::answer_error(engine.error());
        auto found = items(*engine, since_s, what, items_limit);
        if (!found) return router::answer_error(found.error());
        auto list = nlohmann::ordered_json::array();
        for (auto& item : *found) {
            // For emails a title, when one can be had from the path, replaces the file name;
            // otherwise the file name stays.
            if (what == "emails") {
                if (auto title = shared->mail_title(item.path)) item.name = std::move(*title);
            }
            list.push_back(item.to_json());
        }
        return list;
    });
}

}  // namespace velk_terminal::commands::since
