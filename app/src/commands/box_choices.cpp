#include "velk_terminal/commands/box_choices.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/record.hpp"
#include "velk_terminal/commands/files/newest_wins.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::box_choices {
namespace {

using nlohmann::ordered_json;
using router::Answer;
using router::Args;

constexpr std::string_view log_target = "velk_terminal::commands::box_choices";
constexpr std::uint64_t box_default_limit = 12;
constexpr std::int64_t history_default = 200;
constexpr std::int64_t history_max = 1000;
const std::set<std::string, std::less<>> catalogue_lanes{"ask", "do", "keep", "mine", "web"};

using Examples = std::vector<korvex::lanes::ExampleVector>;

Answer db_error(const base::Error& error) { return std::unexpected(error.message); }

template <class T>
Answer as_json(const base::Result<std::vector<T>>& rows) {
    if (!rows) return db_error(rows.error());
    ordered_json out = ordered_json::array();
    for (const auto& row : *rows) out.push_back(row.to_json());
    return out;
}

// The example vectors, embedded once per run; a failed filling is tried again.
class ExampleCache {
public:
    base::Result<const Examples*> get(MeaningModel& model, const korvex::lanes::Examples& catalogue,
                                      const std::function<std::vector<std::pair<std::string, std::string>>()>& own) {
        std::lock_guard lock(mutex_);
        if (filled_) return &examples_;
        Examples examples;
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& [lane, phrases] : catalogue)
            for (const auto& phrase : phrases) pairs.emplace_back(lane, phrase);
        for (auto& pair : own()) pairs.push_back(std::move(pair));
        for (const auto& [lane, text] : pairs) {
            auto vector = model.embed_text(text);
            if (!vector) return std::unexpected(vector.error());
            examples.emplace_back(lane, std::move(*vector));
        }
        examples_ = std::move(examples);
        filled_ = true;
        return &examples_;
    }

private:
    std::mutex mutex_;
    bool filled_ = false;
    Examples examples_;
};

// An object with the snake-case keys, or an array of the seven values in order.
base::record::Read read_choice(const nlohmann::json& value, Choice& choice) {
    constexpr std::array<std::string_view, 7> names = {"typed", "first_lane", "chosen_lane",  "place",
                                                       "how",   "on_page",    "meaning_first"};
    if (value.is_array() && value.size() != names.size())
        return std::unexpected(base::record::invalid_length(value.size(), "struct Choice with 7 elements"));
    auto fields = base::record::fields(value, names, 6, "struct Choice");
    if (!fields) return std::unexpected(std::move(fields.error()));
    const auto& [typed, first_lane, chosen_lane, place, how, on_page, meaning] = *fields;
    Choice read;
    for (auto [field, out] : {std::pair{typed, &read.typed}, std::pair{first_lane, &read.first_lane},
                              std::pair{chosen_lane, &read.chosen_lane}, std::pair{how, &read.how}})
        if (auto text = base::record::read_text(*field, *out); !text) return text;
    if (auto number = base::record::read_i64(*place, read.place); !number) return number;
    if (auto flag = base::record::read_bool(*on_page, read.on_page); !flag) return flag;
    if (meaning != nullptr && !meaning->is_null()) {
        if (auto text = base::record::read_text(*meaning, read.meaning_first.emplace()); !text) return text;
    }
    choice = std::move(read);
    return {};
}

}  // namespace

// The router shows an other_error's text as the refusal's reason.
void from_json(const nlohmann::json& json, Choice& choice) {
    if (auto read = read_choice(json, choice); !read)
        throw nlohmann::json::other_error::create(501, read.error(), &json);
}

ordered_json Remembered::to_json() const {
    return ordered_json{{"id", id}, {"at_s", at_s}, {"typed", typed}, {"chosen_lane", chosen_lane}, {"how", how}};
}

ordered_json Board::to_json() const {
    return ordered_json{{"taken", taken},   {"by_enter", by_enter},       {"first_row", first_row},
                        {"judged", judged}, {"rules_right", rules_right}, {"meaning_right", meaning_right}};
}

base::Result<void> table(Connection& connection) {
    if (auto made = connection.execute_batch(
            "CREATE TABLE IF NOT EXISTS box_choices (at_s INTEGER NOT NULL, typed TEXT NOT NULL, "
            "first_lane TEXT NOT NULL, chosen_lane TEXT NOT NULL, place INTEGER NOT NULL, how TEXT NOT NULL, "
            "on_page INTEGER NOT NULL, meaning_first TEXT)");
        !made)
        return made;
    auto late = connection.query_row<std::int64_t>(
        "SELECT COUNT(*) FROM pragma_table_info('box_choices') WHERE name = 'meaning_first'");
    if (!late) return std::unexpected(late.error());
    if (late->value_or(0) > 0) return {};
    return connection.execute_batch("ALTER TABLE box_choices ADD COLUMN meaning_first TEXT");
}

base::Result<std::vector<Remembered>> remembered(Connection& connection, std::int64_t limit) {
    if (auto made = table(connection); !made) return std::unexpected(made.error());
    auto rows = connection.query_all<std::int64_t, std::int64_t, std::string, std::string, std::string>(
        "SELECT rowid, at_s, typed, chosen_lane, how FROM box_choices ORDER BY at_s DESC, rowid DESC LIMIT ?1", limit);
    if (!rows) return std::unexpected(rows.error());
    std::vector<Remembered> out;
    out.reserve(rows->size());
    for (auto& [id, at_s, typed, lane, how] : *rows)
        out.push_back(Remembered{id, at_s, std::move(typed), std::move(lane), std::move(how)});
    return out;
}

base::Result<std::vector<std::pair<std::string, std::string>>> own_examples(Connection& connection) {
    if (auto made = table(connection); !made) return std::unexpected(made.error());
    std::vector<std::pair<std::string, std::string>> out;
    // Blank means blank after Unicode trimming, which SQL's trim() does not do.
    auto walked = connection.for_each("SELECT chosen_lane, typed FROM box_choices ORDER BY at_s DESC, rowid DESC",
                                      [&](const base::sqlite::Statement& row) -> base::Result<void> {
                                          if (std::cmp_greater_equal(out.size(), own_examples_cap)) return {};
                                          const std::string lane(row.column_text(0));
                                          const std::string typed(row.column_text(1));
                                          if (catalogue_lanes.contains(lane) && !velk_text::trim_space(typed).empty())
                                              out.emplace_back(lane, typed);
                                          return {};
                                      });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

base::Result<void> note(Connection& connection, const Choice& choice, std::int64_t at_s) {
    if (auto made = table(connection); !made) return made;
    auto added = connection.execute(
        "INSERT INTO box_choices (at_s, typed, first_lane, chosen_lane, place, how, on_page, meaning_first) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        at_s, choice.typed, choice.first_lane, choice.chosen_lane, choice.place, choice.how,
        std::int64_t{choice.on_page ? 1 : 0}, choice.meaning_first);
    if (!added) return std::unexpected(added.error());
    return {};
}

base::Result<Board> board(Connection& connection) {
    if (auto made = table(connection); !made) return std::unexpected(made.error());
    auto row = connection.query_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
        "SELECT COUNT(*), "
        "COALESCE(SUM(how = 'enter'), 0), "
        "COALESCE(SUM(how = 'enter' AND place = 0), 0), "
        "COALESCE(SUM(meaning_first IS NOT NULL), 0), "
        "COALESCE(SUM(meaning_first IS NOT NULL AND first_lane = chosen_lane), 0), "
        "COALESCE(SUM(meaning_first IS NOT NULL AND meaning_first = chosen_lane), 0) "
        "FROM box_choices");
    if (!row) return std::unexpected(row.error());
    const auto [taken, by_enter, first_row, judged, rules_right, meaning_right] = row->value();
    return Board{std::uint64_t(taken),  std::uint64_t(by_enter),    std::uint64_t(first_row),
                 std::uint64_t(judged), std::uint64_t(rules_right), std::uint64_t(meaning_right)};
}

base::Result<std::uint64_t> forget(Connection& connection, const std::vector<std::int64_t>& ids, bool all) {
    if (auto made = table(connection); !made) return std::unexpected(made.error());
    if (all) {
        auto deleted = connection.execute("DELETE FROM box_choices");
        if (!deleted) return std::unexpected(deleted.error());
        return std::uint64_t(*deleted);
    }
    std::uint64_t total = 0;
    for (const std::int64_t id : ids) {
        auto deleted = connection.execute("DELETE FROM box_choices WHERE rowid = ?1", id);
        if (!deleted) return std::unexpected(deleted.error());
        total += std::uint64_t(*deleted);
    }
    return total;
}

namespace {

class Commands {
public:
    explicit Commands(Services services) : s_(std::move(services)) {}

    Answer box_meaning(const Args& args) {
        router::ArgReader read(args);
        auto typed = read.required<std::string>("typed");
        if (read.failed()) return read.error();
        if (auto bounded = files::within_query_bound(typed); !bounded) return db_error(bounded.error());
        const std::string trimmed = velk_text::trim_space(typed);
        const auto model = s_.meaning_model();
        // No model yet answers nothing rather than an error: the box then
        // keeps its own lane rule.
        if (!model || trimmed.empty() || !model->query_ready()) return nullptr;
        auto examples = examples_.get(*model, s_.catalogue, [this] { return own_or_none(); });
        if (!examples) return db_error(examples.error());
        auto vector = model->embed_text(trimmed);
        if (!vector) return db_error(vector.error());
        ordered_json out = ordered_json::array();
        for (const auto& [lane, score] : korvex::lanes::by_meaning(*vector, **examples))
            out.push_back(ordered_json{lane, score});
        return out;
    }

    Answer box_search(const Args& args) {
        router::ArgReader read(args);
        auto query = read.required<std::string>("query");
        auto limit = read.optional<std::uint64_t>("limit");
        auto seq = read.optional<std::uint64_t>("seq");
        if (read.failed()) return read.error();
        const auto service = s_.app ? s_.app->search.get() : nullptr;
        const std::uint64_t capped = std::min(limit.value_or(box_default_limit), files::max_search_limit);
        const auto search = [&] {
            auto rows = files::search_files_backend(service.get(), query, capped, s_.mail);
            if (!rows) return router::answer_error(rows.error());
            ordered_json out = ordered_json::array();
            for (const auto& row : *rows) out.push_back(row.to_json());
            return Answer(std::move(out));
        };
        if (!seq) return search();
        Answer answer = std::unexpected(std::string("superseded"));
        searches_.run(*seq, [&] { answer = search(); });
        return answer;
    }

    Answer box_chose(const Args& args) {
        router::ArgReader read(args);
        auto choice = read.required<Choice>("choice");
        if (read.failed()) return read.error();
        auto connection = s_.open_db();
        if (!connection) return db_error(connection.error());
        if (auto noted = note(*connection, choice, now()); !noted) return db_error(noted.error());
        return nullptr;
    }

    Answer box_scoreboard(const Args&) {
        auto connection = s_.open_db();
        if (!connection) return db_error(connection.error());
        auto counts = board(*connection);
        if (!counts) return db_error(counts.error());
        return counts->to_json();
    }

    Answer box_history(const Args& args) {
        router::ArgReader read(args);
        auto limit = read.optional<std::int64_t>("limit");
        if (read.failed()) return read.error();
        auto connection = s_.open_db();
        if (!connection) return db_error(connection.error());
        const std::int64_t capped = std::clamp(limit.value_or(history_default), std::int64_t{1}, history_max);
        return as_json(remembered(*connection, capped));
    }

    Answer box_forget(const Args& args) {
        router::ArgReader read(args);
        auto ids = read.required<std::vector<std::int64_t>>("ids");
        auto all = read.required<bool>("all");
        if (read.failed()) return read.error();
        auto connection = s_.open_db();
        if (!connection) return db_error(connection.error());
        auto rows = remembered(*connection, std::numeric_limits<std::int64_t>::max());
        if (!rows) return db_error(rows.error());
        const std::set<std::int64_t> wanted(ids.begin(), ids.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> gone;
        for (const auto& row : *rows)
            if (all || wanted.contains(row.id)) gone.emplace_back(row.id, row.at_s);
        // Recorded first, so that no deletion here goes untold to the account.
        const bool recorded = s_.forget_activity && !gone.empty();
        if (recorded)
            if (auto noted = s_.forget_activity(gone); !noted) return db_error(noted.error());
        auto deleted = forget(*connection, ids, all);
        if (!deleted) return db_error(deleted.error());
        if (recorded && s_.tell_activity)
            if (auto told = s_.tell_activity(); !told)
                base::log::warn(log_target, "[activity] a deletion waits to be sent: {}", told.error().message);
        return *deleted;
    }

private:
    std::vector<std::pair<std::string, std::string>> own_or_none() const {
        auto connection = s_.open_db();
        if (!connection) return {};
        auto own = own_examples(*connection);
        if (!own) return {};
        return std::move(*own);
    }

    std::int64_t now() const {
        if (s_.now_s) return std::max<std::int64_t>(0, s_.now_s());
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }

    Services s_;
    ExampleCache examples_;
    files::NewestWins searches_;
};

}  // namespace

base::Result<void> register_box_commands(router::Router& router, Services services) {
    if (!services.open_db) return base::fail(base::ErrorKind::invalid_input, "box commands need velk.db");
    using Body = Answer (Commands::*)(const Args&);
    static constexpr std::pair<std::string_view, Body> bindings[] = {
        {"box_meaning", &Commands::box_meaning}, {"box_search", &Commands::box_search},
        {"box_chose", &Commands::box_chose},     {"box_scoreboard", &Commands::box_scoreboard},
        {"box_history", &Commands::box_history}, {"box_forget", &Commands::box_forget},
    };
    const auto commands = std::make_shared<Commands>(std::move(services));
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::box_choices
