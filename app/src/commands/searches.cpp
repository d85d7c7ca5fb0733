/*
 * Keeps searches and their stories in the kept_searches table and runs recent ones again in the
 * background to find facts they did not have. A story is a JSON object with a list of turns, and
 * each turn may hold facts. Facts found by a re-run wait in the fresh column until seen moves them
 * into the story's last turn. The commands and the re-run thread use separate connections to the
 * same database, so steps that read a row and write it back do so inside an immediate transaction.
 * Storage functions call table first, so they also work on a new or older database.
 */
#include "velk_terminal/commands/searches.hpp"

#include <algorithm>
#include <condition_variable>
#include <tuple>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/file_queries.hpp"
#include "velk_terminal/commands/ask/facts.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::searches {
namespace {

constexpr std::string_view log_target = "velk_terminal::commands::searches";

// The fresh and checked_ms columns are not here because table adds them afterwards, to new and
// older databases alike. The index has the same order as list, so a page can be read straight from
// it.
constexpr std::string_view create_sql =
    "CREATE TABLE IF NOT EXISTS kept_searches (id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL, updated_ms INTEGER NOT "
    "NULL, question TEXT NOT NULL, story TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS kept_searches_at ON kept_searches (at_ms DESC, id DESC);";
// The order has to match RowTuple and the names unpacked in row, because values are taken by
// position. A new column must be added in all three, and in the type lists of kept_rows and get.
constexpr std::string_view columns = "id, at_ms, updated_ms, question, story, fresh, checked_ms";
using RowTuple = std::tuple<std::string, std::int64_t, std::int64_t, std::string, std::string, std::string,
                            std::int64_t>;

// Stands in for a story that does not parse, so readers still find a turns array. It is built on
// first use and shared afterwards, hence const.
const json& empty_turns() {
    static const json turns = {{"turns", json::array()}};
    return turns;
}

// With exceptions switched off, bad text gives a discarded value instead of throwing. Callers must
// test is_discarded or the type they need before using the result.
json parsed(std::string_view text) { return json::parse(text, nullptr, false); }

// Broken JSON in one row does not fail the read: the story becomes an empty list of turns and
// fresh an empty array, while the other fields are kept.
Kept row(RowTuple&& values) {
    auto& [id, at, updated, question, story, fresh, checked] = values;
    json read_story = parsed(story);
    json read_fresh = parsed(fresh);
    return Kept{.id = std::move(id),
                .at_ms = at,
                .updated_ms = updated,
                .question = std::move(question),
                .story = read_story.is_discarded() ? empty_turns() : std::move(read_story),
                .fresh = read_fresh.is_discarded() ? json::array() : std::move(read_fresh),
                .checked_ms = checked};
}

// The statement must select exactly the names in columns, in that order. The arguments are bound
// to ?1, ?2 and so on as they are given.
template <class... Args>
base::Result<std::vector<Kept>> kept_rows(Connection& app, const std::string& sql, const Args&... args) {
    auto rows = app.query_all<std::string, std::int64_t, std::int64_t, std::string, std::string, std::string,
                              std::int64_t>(sql, args...);
    if (!rows) return base::failed(rows);
    std::vector<Kept> out;
    out.reserve(rows->size());
    for (auto& values : *rows) out.push_back(row(std::move(values)));
    return out;
}

std::unexpected<base::Error> refused(std::string text) {
    return base::fail(base::ErrorKind::invalid_input, std::move(text));
}

// The parsed fresh list of a row, empty when missing or not an array.
base::Result<json> fresh_of(Connection& app, std::string_view id) {
    auto fresh = app.query_row<std::string>("SELECT fresh FROM kept_searches WHERE id = ?1", id);
    if (!fresh) return base::failed(fresh);
    if (!*fresh) return json::array();
    json list = parsed(**fresh);
    // A discarded value is not an array either, so this one test also covers text that does not
    // parse.
    return list.is_array() ? list : json::array();
}

// Applied when a row is written and when a caller's id is looked up, so " a1 " and "a1" mean the
// same row.
std::string id_of(std::string_view id) { return velk_text::trim_space(id); }

}  // namespace

nlohmann::ordered_json Kept::to_json() const {
    return {{"id", id},       {"at_ms", at_ms}, {"updated_ms", updated_ms}, {"question", question},
            {"story", story}, {"fresh", fresh}, {"checked_ms", checked_ms}};
}

// Can be run any number of times: it creates what is missing and leaves existing rows alone.
base::Result<void> table(Connection& app) {
    if (auto made = app.execute_batch(create_sql); !made) return made;
    // Both types carry a default because SQLite refuses to add a NOT NULL column without one, and
    // rows already there need a value.
    constexpr std::pair<std::string_view, std::string_view> late[] = {
        {"fresh", "TEXT NOT NULL DEFAULT '[]'"}, {"checked_ms", "INTEGER NOT NULL DEFAULT 0"}};
    for (const auto& [name, type] : late) {
        // SQLite has no IF NOT EXISTS for adding a column, and adding one twice is an error, so
        // the table's own column list is asked first.
        auto present =
            app.query_row<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info('kept_searches') WHERE name = ?1", name);
        if (!present) return base::failed(present);
        if (present->value_or(0) > 0) continue;
        // Both halves are this file's own constants, never outside text.
        if (auto added = app.execute_batch(fmt::format("ALTER TABLE kept_searches ADD COLUMN {} {}", name, type));
            !added)
            return added;
    }
    return {};
}

// Stores a new story or replaces the one under the same id. Everything is checked before the
// database is touched, so a refused call changes nothing.
base::Result<void> keep(Connection& app, std::string_view id, std::string_view question, const json& story,
                        std::int64_t now_ms) {
    const std::string trimmed_id = id_of(id);
    // The length limit applies to the id as it was sent, spaces included, while the emptiness test
    // applies to what is left after trimming.
    if (id.size() > max_id_bytes || trimmed_id.empty()) return refused("a story needs an id");
    const std::string trimmed_question = velk_text::trim_space(question);
    if (trimmed_question.empty()) return refused("a story needs its question");
    if (!story.is_object() || !story.contains("turns") || !story["turns"].is_array())
        return refused("a story is a list of turns");
    const std::string text = story.dump();
    // The size is that of the serialized text, the same text that goes into the row.
    if (text.size() > max_story_bytes) return refused(fmt::format("a story is at most {} KB", max_story_bytes / 1024));
    if (auto made = table(app); !made) return made;
    // On a repeat, at_ms keeps its first value, so the search holds its place in list, while
    // updated_ms moves and makes it recent again for due. Kept at 1000 and again at 5000, a row
    // ends with at_ms 1000 and updated_ms 5000. fresh and checked_ms are not touched.
    auto kept = app.execute(
        "INSERT INTO kept_searches (id, at_ms, updated_ms, question, story) VALUES (?1, ?2, ?2, ?3, ?4)\n"
        "ON CONFLICT (id) DO UPDATE SET updated_ms = excluded.updated_ms, question = excluded.question, "
        "story = excluded.story",
        trimmed_id, now_ms, trimmed_question, text);
    if (!kept) return base::failed(kept);
    return {};
}

base::Result<std::optional<Kept>> get(Connection& app, std::string_view id) {
    if (auto made = table(app); !made) return base::failed(made);
    auto found = app.query_row<std::string, std::int64_t, std::int64_t, std::string, std::string, std::string,
                               std::int64_t>(fmt::format("SELECT {} FROM kept_searches WHERE id = ?1", columns),
                                             id_of(id));
    if (!found) return base::failed(found);
    // An unknown id is not an error; it gives an empty optional, which the command answers as
    // null.
    if (!*found) return std::optional<Kept>();
    return std::optional<Kept>(row(std::move(**found)));
}

// Pages by position in the order rather than by offset, so rows added at the top between two calls
// do not shift the next page.
base::Result<std::vector<Kept>> list(Connection& app, std::int64_t limit, const std::optional<Cursor>& cursor) {
    if (auto made = table(app); !made) return base::failed(made);
    // A limit of zero or less becomes 1, and anything above most_listed is cut to it.
    const std::int64_t most = std::clamp<std::int64_t>(limit, 1, most_listed);
    if (!cursor)
        return kept_rows(app, fmt::format("SELECT {} FROM kept_searches ORDER BY at_ms DESC, id DESC LIMIT ?1", columns),
                         most);
    // The id settles equal times. With rows (200, b), (200, a) and (100, c), a cursor of 200 and b
    // gives (200, a) and then (100, c). With an empty before_id no id sorts lower, so only rows
    // older than before_ms come back.
    return kept_rows(app,
                     fmt::format("SELECT {} FROM kept_searches WHERE at_ms < ?1 OR (at_ms = ?1 AND id < ?2) "
                                 "ORDER BY at_ms DESC, id DESC LIMIT ?3",
                                 columns),
                     cursor->before_ms, cursor->before_id, most);
}

// Moves the waiting facts into the last turn of the story and empties fresh, so they no longer
// count as new.
base::Result<void> seen(Connection& app, std::string_view id) {
    if (auto made = table(app); !made) return made;
    const std::string key = id_of(id);
    // A re-run appending between this read and the write would be lost.
    auto transaction = app.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto found = app.query_row<std::string, std::string>("SELECT story, fresh FROM kept_searches WHERE id = ?1", key);
    if (!found) return base::failed(found);
    if (!*found) return {};
    const json fresh = parsed(std::get<1>(**found));
    // Nothing waiting means nothing to write, so the story is not serialized again. An unknown id
    // ends just as quietly above.
    if (!fresh.is_array() || fresh.empty()) return {};
    json story = parsed(std::get<0>(**found));
    if (story.is_object() && story.contains("turns") && story["turns"].is_array() && !story["turns"].empty()) {
        json& last = story["turns"].back();
        // Works on a copy so the new facts come first and the turn's old ones follow: fresh [c]
        // and old [a, b] give [c, a, b]. The old array is read in full before it is replaced.
        json facts = fresh;
        if (last.is_object()) {
            if (const auto old = last.find("facts"); old != last.end() && old->is_array())
                facts.insert(facts.end(), old->begin(), old->end());
            last["facts"] = std::move(facts);
        }
    }
    // A story that does not parse cannot take the facts; it stays as it was.
    const std::string text = story.is_discarded() ? std::get<0>(**found) : story.dump();
    // Story and fresh change in one statement, so a reader never finds the same facts in both
    // places or in neither.
    if (auto written = app.execute("UPDATE kept_searches SET story = ?2, fresh = '[]' WHERE id = ?1", key, text);
        !written)
        return base::failed(written);
    return transaction->commit();
}

// Returns how many rows went. With all set, the ids are ignored and the table is emptied.
base::Result<std::int64_t> forget(Connection& app, const std::vector<std::string>& ids, bool all) {
    if (auto made = table(app); !made) return base::failed(made);
    if (all) {
        auto gone = app.execute("DELETE FROM kept_searches");
        if (!gone) return base::failed(gone);
        return *gone;
    }
    std::int64_t removed = 0;
    for (const auto& id : ids) {
        auto gone = app.execute("DELETE FROM kept_searches WHERE id = ?1", id_of(id));
        if (!gone) return base::failed(gone);
        // An id that is not there adds 0, and one listed twice counts once, because the second
        // delete finds no row.
        removed += *gone;
    }
    return removed;
}

// Picks the searches to run again, most recently updated first, so the limit drops the oldest
// ones. The id in the order makes the choice steady when times are equal.
base::Result<std::vector<Due>> due(Connection& app, std::int64_t since_ms, std::int64_t limit) {
    if (auto made = table(app); !made) return base::failed(made);
    auto rows = app.query_all<std::string, std::string, std::string, std::string>(
        "SELECT id, question, story, fresh FROM kept_searches WHERE updated_ms >= ?1 ORDER BY updated_ms DESC, id "
        "LIMIT ?2",
        since_ms, limit);
    if (!rows) return base::failed(rows);
    std::vector<Due> out;
    for (auto& [id, question, story, fresh] : *rows) {
        json read_story = parsed(story), read_fresh = parsed(fresh);
        // Known covers the story and the facts still waiting in fresh; without the latter, each
        // round would add the same unseen facts again. Text that does not parse is passed as null,
        // which known_paths takes as having no paths.
        out.push_back({.id = std::move(id),
                       .question = std::move(question),
                       .known = known_paths(read_story.is_discarded() ? json() : read_story,
                                            read_fresh.is_discarded() ? json() : read_fresh)});
    }
    return out;
}

// Appends to what already waits and notes the time of the check, even when nothing was found.
// updated_ms stays as it is, so re-runs alone do not keep a search inside the window that due
// looks at.
base::Result<void> found_again(Connection& app, std::string_view id, const std::vector<json>& found,
                               std::int64_t now_ms) {
    if (auto made = table(app); !made) return made;
    // Taken before fresh is read. Otherwise seen could empty the list in between, and this write
    // would bring the facts back as new.
    auto transaction = app.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto fresh = fresh_of(app, id);
    if (!fresh) return base::failed(fresh);
    for (const auto& fact : found) fresh->push_back(fact);
    // Invalid UTF-8 in a fact is written as the replacement character; the default handler would
    // throw. If the search was forgotten meanwhile, the update matches no row and the call still
    // succeeds.
    if (auto written = app.execute("UPDATE kept_searches SET fresh = ?2, checked_ms = ?3 WHERE id = ?1", id,
                                   fresh->dump(-1, ' ', false, json::error_handler_t::replace),
                                   now_ms);
        !written)
        return base::failed(written);
    return transaction->commit();
}

// Logs one round and trims the log in the same transaction, so the table stays bounded.
base::Result<void> note_run(Connection& app, std::int64_t at_ms, std::int64_t ran, std::int64_t grown,
                            std::string_view failed) {
    if (auto made = app.execute_batch("CREATE TABLE IF NOT EXISTS kept_searches_runs (at_ms INTEGER NOT NULL, ran "
                                      "INTEGER NOT NULL, grown INTEGER NOT NULL, failed TEXT NOT NULL)");
        !made)
        return made;
    auto transaction = app.begin_immediate();
    if (!transaction) return base::failed(transaction);
    // No column names are given, so the values must follow the order of the CREATE above.
    if (auto noted = app.execute("INSERT INTO kept_searches_runs VALUES (?1, ?2, ?3, ?4)", at_ms, ran, grown, failed);
        !noted)
        return base::failed(noted);
    // The inner query finds the oldest time among the newest rounds. If kept_rounds were 3 and the
    // rows stood at 10, 20, 30 and 40, that time is 20 and only 10 is deleted. Rows that share the
    // oldest kept time stay.
    if (auto cut = app.execute("DELETE FROM kept_searches_runs WHERE at_ms < (SELECT MIN(at_ms) FROM (SELECT at_ms "
                               "FROM kept_searches_runs ORDER BY at_ms DESC LIMIT ?1))",
                               kept_rounds);
        !cut)
        return base::failed(cut);
    return transaction->commit();
}

// Collects the path of every fact in the story and in fresh. Pieces of the wrong shape are skipped
// rather than reported, because both come from stored text.
std::set<std::string> known_paths(const json& story, const json& fresh) {
    std::set<std::string> known;
    const auto take = [&](const json& fact) {
        if (!fact.is_object()) return;
        const auto path = fact.find("path");
        if (path != fact.end() && path->is_string() && !path->get_ref<const std::string&>().empty())
            known.insert(path->get<std::string>());
    };
    if (story.is_object()) {
        if (const auto turns = story.find("turns"); turns != story.end() && turns->is_array()) {
            for (const auto& turn : *turns) {
                if (!turn.is_object()) continue;
                const auto facts = turn.find("facts");
                if (facts == turn.end() || !facts->is_array()) continue;
                for (const auto& fact : *facts) take(fact);
            }
        }
    }
    if (fresh.is_array())
        for (const auto& fact : fresh) take(fact);
    return known;
}

// Keeps the hits worth showing as new: each needs a non-empty path that is not in known.
std::vector<json> new_facts(const std::vector<json>& hits, const std::set<std::string>& known) {
    std::vector<json> out;
    for (const auto& hit : hits) {
        if (!hit.is_object()) continue;
        // Only a boolean true holds a hit back; a missing maybe, or one of another type, lets it
        // through.
        if (const auto maybe = hit.find("maybe"); maybe != hit.end() && maybe->is_boolean() && maybe->get<bool>())
            continue;
        const auto path = hit.find("path");
        if (path == hit.end() || !path->is_string()) continue;
        const auto& text = path->get_ref<const std::string&>();
        if (text.empty() || known.contains(text)) continue;
        out.push_back(hit);
    }
    return out;
}

// One round of re-runs. It returns how many searches gained something, 0 when no run was needed,
// or an error text. Marks carry over from call to call and decide whether a round is needed.
std::expected<std::int64_t, std::string> run_again(const Round& round, Marks& marks) {
    const std::int64_t now = round.now_ms();
    std::int64_t latest = 0;
    {
        // The scope closes the engine connection before the searches start, since only this one
        // number is needed from it.
        auto engine = round.open_korvex_db_ro();
        if (!engine) return std::unexpected(engine.error().message);
        auto read = korvex::db::file_queries::latest_indexed_at(*engine);
        if (!read) return std::unexpected(read.error().message);
        latest = *read;
    }
    // Both conditions must hold for a round: enough time since the last one, and an index that has
    // moved on. If last_read_s is 500, a latest of 500 returns here, while 501 goes on once the
    // gap has passed.
    if (now - marks.last_run_ms < round_gap_ms || latest <= marks.last_read_s) return 0;

    auto app = round.open_app_db();
    if (!app) return std::unexpected(app.error().message);
    auto picked = due(*app, now - rerun_window_ms, most_rerun);
    if (!picked) return std::unexpected(picked.error().message);

    std::int64_t ran = 0, grown = 0;
    std::string failed;
    for (const auto& search : *picked) {
        auto hits = round.search(search.question, rerun_results);
        // One failed search does not end the round. Only the last failure's text is kept, for the
        // note and the return value.
        if (!hits) {
            failed = std::move(hits.error());
            continue;
        }
        const auto found = new_facts(*hits, search.known);
        ++ran;
        // Counts searches with something new, not the facts themselves: one search with five new
        // facts adds 1.
        if (!found.empty()) ++grown;
        if (auto kept = found_again(*app, search.id, found, now); !kept) return std::unexpected(kept.error().message);
    }
    // If every search failed, the marks stay and the next tick tries again. One success out of
    // three is enough to move them, and the two failed searches then wait for a later round. An
    // empty pick also counts as done.
    if (ran > 0 || picked->empty()) marks = {.last_run_ms = now, .last_read_s = latest};
    (void)note_run(*app, now, ran, grown, failed);
    // After a partly failed round the caller sees only the count; the failure's text is in the
    // note.
    if (ran > 0) return grown;
    if (!failed.empty()) return std::unexpected(failed);
    return 0;
}

ReRuns::ReRuns(Round round)
    : thread_([round = std::move(round)](std::stop_token stop) {
          // The lock guards no shared data; the condition variable needs one to wait on.
          // Everything the loop uses lives on this thread, so the marks begin anew each time it is
          // started.
          std::mutex lock;
          std::condition_variable_any wake;
          Marks marks;
          std::unique_lock held(lock);
          auto wait = std::chrono::seconds(first_wait_s);
          for (;;) {
              // Nothing notifies: the wait ends by its time or by the stop.
              wake.wait_for(held, stop, wait, [] { return false; });
              // Checked after each wait and before any work. A stop asked for during a round is
              // noticed once that round has finished.
              if (stop.stop_requested()) return;
              // Only the first wait is first_wait_s long. A tick is just a chance to run, as
              // run_again decides whether a round is due.
              wait = std::chrono::seconds(tick_s);
              const auto grew = run_again(round, marks);
              if (!grew)
                  base::log::warn(log_target, "[searches] not run again: {}", grew.error());
              else if (*grew > 0)
                  base::log::info(log_target, "[searches] run again: {} with something new", *grew);
          }
      }) {}

Round round_of_this_process(std::shared_ptr<AppState> state) {
    return Round{
        .open_app_db = [] { return db::open_app_db(); },
        .open_korvex_db_ro = [] { return db::open_korvex_db_ro(); },
        .search = [state = std::move(state), mail = files::MailTitles::of_this_process()](
                      std::string_view question, std::uint64_t limit) -> std::expected<std::vector<json>, std::string> {
            // Fetched on each call because the service can start later than the thread. Until then
            // every search fails, run_again leaves its marks alone, and the next tick tries again.
            const auto service = state->search.get();
            if (!service) return std::unexpected(std::string("the search service has not started yet"));
            auto found = ask::question_facts(service.get(), question, limit, mail, korvex::db::get_db_path(),
                                             paths::home().value_or(std::filesystem::path()));
            if (!found) return std::unexpected(std::move(found.error()));
            std::vector<json> facts;
            for (const auto& fact : *found) facts.push_back(korvex::ask::to_json(fact));
            return facts;
        },
        .now_ms = [] { return std::max<std::int64_t>(base::unix_millis(), 0); }};
}

namespace {

// Each command's storage step on a connection of its own.
template <class F>
router::Answer with_db(const Services& services, F&& step) {
    auto app = services.open_app_db();
    if (!app) return router::answer_error(app.error());
    return step(*app);
}

// One object stands behind all the search commands and owns the re-run thread. Handlers check
// their arguments before opening a database.
class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {
        // Without rounds no thread is started and the commands work as usual.
        if (services_.rounds) reruns_.emplace(*services_.rounds);
    }

    router::Answer keep_one(const router::Args& args) {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        const auto question = read.required<std::string>("question");
        const auto story = read.required<json>("story");
        if (read.failed()) return read.error();
        return with_db(services_, [&](Connection& app) -> router::Answer {
            if (auto kept = keep(app, id, question, story, services_.now_ms()); !kept)
                return router::answer_error(kept.error());
            return nullptr;
        });
    }

    router::Answer listed(const router::Args& args) {
        router::ArgReader read(args);
        const auto limit = read.optional<std::int64_t>("limit");
        const auto before_ms = read.optional<std::int64_t>("beforeMs");
        const auto before_id = read.optional<std::string>("beforeId");
        if (read.failed()) return read.error();
        std::optional<Cursor> cursor;
        // beforeId counts only together with beforeMs. Given alone it is ignored and the first
        // page comes back.
        if (before_ms) cursor = Cursor{.before_ms = *before_ms, .before_id = before_id.value_or("")};
        return with_db(services_, [&](Connection& app) -> router::Answer {
            auto rows = list(app, limit.value_or(default_list), cursor);
            if (!rows) return router::answer_error(rows.error());
            auto out = nlohmann::ordered_json::array();
            for (const auto& kept : *rows) out.push_back(kept.to_json());
            return out;
        });
    }

    router::Answer got(const router::Args& args) {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        return with_db(services_, [&](Connection& app) -> router::Answer {
            auto found = get(app, id);
            if (!found) return router::answer_error(found.error());
            if (!*found) return nullptr;
            return (*found)->to_json();
        });
    }

    router::Answer forgotten(const router::Args& args) {
        router::ArgReader read(args);
        const auto ids = read.required<std::vector<std::string>>("ids");
        const auto all = read.required<bool>("all");
        if (read.failed()) return read.error();
        return with_db(services_, [&](Connection& app) -> router::Answer {
            auto removed = forget(app, ids, all);
            if (!removed) return router::answer_error(removed.error());
            return *removed;
        });
    }

    router::Answer seen_one(const router::Args& args) {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        return with_db(services_, [&](Connection& app) -> router::Answer {
            if (auto done = seen(app, id); !done) return router::answer_error(done.error());
            return nullptr;
        });
    }

private:
    Services services_;
    std::optional<ReRuns> reruns_;  // last, so its thread stops first
};

// The names are what callers send, so changing one breaks its callers, while the methods can be
// renamed freely.
constexpr router::Binding<Commands> bindings[] = {{"search_keep", &Commands::keep_one},
                                                  {"searches_list", &Commands::listed},
                                                  {"search_get", &Commands::got},
                                                  {"searches_forget", &Commands::forgotten},
                                                  {"search_seen", &Commands::seen_one}};

}  // namespace

base::Result<void> register_search_commands(router::Router& router, Services services) {
    if (!services.open_app_db || !services.now_ms)
        return base::fail(base::ErrorKind::invalid_input, "kept searches need velk.db and a clock");
    // Building Commands starts the re-run thread when rounds are given, so this happens before the
    // commands are installed. Rounds are optional and therefore not part of the check above.
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::commands::searches
