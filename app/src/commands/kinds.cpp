/*
 * Lets a person see the kinds papers belong to, keep a paper in a kind or take it out, and has the
 * waiting papers matched again after such a change. The commands open a connection per call,
 * read-only unless they write, and log the cause of a database error while the caller gets a short
 * text. After a change they only set a flag on the Rematcher, whose own thread does the matching,
 * so the answer does not wait for it. The mutex guards that flag, the running mark and the count
 * of passes.
 */
#include "velk_terminal/commands/kinds.hpp"

#include <fmt/format.h>

#include "base/device_words.hpp"
#include "base/log.hpp"
#include "korvex/db/file_queries.hpp"
#include "korvex/kinds/asked.hpp"
#include "korvex/kinds/matcher.hpp"
#include "korvex/kinds/store.hpp"
#include "korvex/search/vector_index.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::kinds {
namespace {

constexpr std::string_view log_target = "velk_terminal::commands::kinds";
// One model name is used for making a kind, keeping, turning away and matching. These calls have
// to agree on it, since vectors from different models cannot be compared.
constexpr std::string_view model = korvex::search::vector_index::text_model;

// Logs the cause and answers the step's text.
std::string internal(std::string_view what, const base::Error& error) {
    base::log::warn(log_target, "[kinds] {}: {}", what, error.message);
    return std::string(what) + " failed";
}

// The lookup has two layers: an outer error when the query failed, and an empty value when no
// paper has this path. Only the first is logged.
std::expected<std::string, std::string> paper(Connection& connection, const std::string& path) {
    auto found = korvex::kinds::file_at(connection, path);
    if (!found) return std::unexpected(internal("finding the paper", found.error()));
    if (!*found) return std::unexpected(fmt::format("not a paper on {}", base::device_words::this_device));
    return **found;
}

// Shared by the three commands about a single paper, so that reading its kinds and changing them
// answer with the same shape.
router::Answer kinds_json(Connection& connection, const std::string& file_id) {
    auto kinds = korvex::kinds::kinds_of_file(connection, file_id);
    if (!kinds) return std::unexpected(internal("the paper's kinds", kinds.error()));
    auto list = nlohmann::ordered_json::array();
    for (const auto& kind : *kinds) list.push_back(kind.to_json());
    return list;
}

// Called for the log line alone; the text internal() returns is dropped because the callers word
// their own answer.
base::Result<Connection> open_or_log(const OpenDb& open) {
    auto connection = open();
    if (!connection) (void)internal("opening the index", connection.error());
    return connection;
}

}  // namespace

// The thread starts inside the initialiser list and may enter run() at once. Members are
// initialised in the order of their declaration, so everything run() uses has to be declared
// before worker_.
Rematcher::Rematcher(OpenDb open_rw)
    : open_rw_(std::move(open_rw)), worker_([this](std::stop_token stop) { run(stop); }) {}

// Only asks the thread to end; the join comes when worker_ itself is destroyed. pass() does not
// look at the stop token, so destruction can last as long as the pass in progress.
Rematcher::~Rematcher() {
    worker_.request_stop();
    changed_.notify_all();
}

// Requests are merged, not queued: three calls during a running pass set the same flag and lead to
// one further pass.
void Rematcher::request() {
    {
        std::lock_guard lock(mutex_);
        asked_ = true;
    }
    changed_.notify_all();
}

// Counts finished passes, including those that gave up on an error, since run() adds one whatever
// happened in pass().
std::uint64_t Rematcher::passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
}

void Rematcher::wait_idle() const {
    std::unique_lock lock(mutex_);
    // Both flags are needed: asked_ covers a request not yet picked up, running_ one being worked
    // on. run() swaps them under one lock, so no gap shows between the two.
    changed_.wait(lock, [this] { return !asked_ && !running_; });
}

void Rematcher::run(std::stop_token stop) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The wait returns the state of asked_, even on a stop. The loop thus ends only when
            // nothing is asked, and a request already pending at the stop still gets its pass.
            if (!changed_.wait(lock, stop, [this] { return asked_; })) return;
            // Cleared before the pass, not after it, so that a request arriving while papers are
            // being matched is kept for the next round.
            asked_ = false;
            running_ = true;
        }
        // Runs without the lock; otherwise request() and passes() would block for as long as the
        // matching takes.
        pass();
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            ++passes_;
        }
        // The worker and the callers of wait_idle() sleep on the same condition, so all are woken;
        // waking just one could pick the wrong sleeper.
        changed_.notify_all();
    }
}

void Rematcher::pass() {
    auto connection = open_rw_();
    if (!connection) {
        base::log::warn(log_target, "[kinds] matching again: {}", internal("opening the index", connection.error()));
        return;
    }
    // A paper that never stops waiting would keep every batch busy: one pass
    // handles at most as many papers as this device has.
    auto papers = korvex::db::file_queries::files_here(*connection);
    // If the count cannot be read the bound is 0, and the pass stops after the first batch that
    // matched something.
    const std::uint64_t bound = papers ? static_cast<std::uint64_t>(*papers) : 0;
    std::uint64_t total = 0;
    for (;;) {
        auto matched = korvex::kinds::match_waiting(*connection, model, match_batch);
        if (!matched) {
            base::log::warn(log_target, "[kinds] matching again: {}", matched.error().message);
            return;
        }
        total += *matched;
        if (*matched == 0) break;
        // With 40 papers a total of 40 is still fine, as the next batch should answer 0 and end
        // the loop. If it matches even one more, the total is 41 and the pass stops.
        if (total > bound) {
            base::log::warn(log_target, "[kinds] matching again: papers still wait after a full pass; stopped");
            break;
        }
    }
    base::log::info(log_target, "[kinds] {} papers matched again", total);
}

base::Result<void> register_kinds_commands(router::Router& router, Services services) {
    if (!services.open_ro || !services.open_rw || !services.embed || !services.rematcher)
        return base::fail(base::ErrorKind::invalid_input, "the kinds commands need the index, models and a matcher");
    // Each handler holds a share of this one read-only copy, which therefore lives as long as the
    // last handler.
    const auto s = std::make_shared<const Services>(std::move(services));
    if (auto installed = router.handle("list_kinds", [s](const router::Args&) -> router::Answer {
            auto connection = open_or_log(s->open_ro);
            if (!connection) return std::unexpected(std::string("opening the index failed"));
            auto kinds = korvex::kinds::kinds(*connection);
            if (!kinds) return std::unexpected(internal("the kinds", kinds.error()));
            auto list = nlohmann::ordered_json::array();
            for (const auto& kind : *kinds) list.push_back(kind.to_json());
            return list;
        });
        !installed)
        return installed;
    if (auto installed = router.handle("file_kinds", [s](const router::Args& args) -> router::Answer {
            router::ArgReader read(args);
            const auto path = read.required<std::string>("path");
            if (read.failed()) return read.error();
            auto connection = open_or_log(s->open_ro);
            if (!connection) return std::unexpected(std::string("opening the index failed"));
            auto id = paper(*connection, path);
            if (!id) return std::unexpected(std::move(id.error()));
            return kinds_json(*connection, *id);
        });
        !installed)
        return installed;
    if (auto installed = router.handle("keep_in_kind", [s](const router::Args& args) -> router::Answer {
            // The name is looked up twice. A read-only look first tells whether a vector is
            // needed, so an existing kind works without the models. The vector is then made with
            // no connection open, and the writing connection looks again before anything is
            // changed.
            router::ArgReader read(args);
            const auto path = read.required<std::string>("path");
            const auto words = read.required<std::string>("words");
            if (read.failed()) return read.error();
            // Blank words name no kind whether or not the models are loaded.
            const std::string trimmed = velk_text::trim_space(words);
            if (trimmed.empty()) return std::unexpected(std::string("a kind needs a name"));
            std::optional<std::int64_t> existing;
            {
                auto connection = open_or_log(s->open_ro);
                if (!connection) return std::unexpected(std::string("opening the index failed"));
                auto named = korvex::kinds::kind_named(*connection, trimmed);
                if (!named) return std::unexpected(internal("finding the kind", named.error()));
                existing = *named;
            }
            std::optional<std::vector<float>> vector;
            if (!existing) {
                auto embedded = s->embed(trimmed);
                // The outer value is empty while the models are not loaded; the inner one carries
                // the error of a failed reading.
                if (!embedded) return std::unexpected(std::string("Velk is still loading its models"));
                if (!*embedded) return std::unexpected(internal("reading the name", embedded->error()));
                vector = std::move(**embedded);
            }
            auto connection = open_or_log(s->open_rw);
            if (!connection) return std::unexpected(std::string("opening the index failed"));
            auto id = paper(*connection, path);
            if (!id) return std::unexpected(std::move(id.error()));
            // Another call may have made the kind during the embedding. If so, its tag is used
            // here and the vector goes unused, instead of a second kind being made under the same
            // name.
            auto named = korvex::kinds::kind_named(*connection, trimmed);
            if (!named) return std::unexpected(internal("finding the kind", named.error()));
            std::int64_t tag = 0;
            if (*named) {
                tag = **named;
            } else {
                // Reached only when the kind existed at the first look and was gone at the second,
                // because that is the one case without a vector.
                if (!vector) return std::unexpected(std::string("a new kind needs its name read first"));
                auto made = korvex::kinds::make_kind(*connection, trimmed, model, *vector);
                if (!made) return std::unexpected(internal("making the kind", made.error()));
                tag = *made;
            }
            if (auto kept = korvex::kinds::keep(*connection, tag, *id, model); !kept)
                return std::unexpected(internal("keeping the paper", kept.error()));
            // Read before the new pass is asked for, so the answer shows the paper as this change
            // left it.
            auto answer = kinds_json(*connection, *id);
            if (answer) s->rematcher->request();
            return answer;
        });
        !installed)
        return installed;
    return router.handle("turn_away_from_kind", [s](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto path = read.required<std::string>("path");
        // The kind is given by its tag, not by its name, so unlike keeping, this needs neither a
        // name lookup nor the models.
        const auto tag = read.required<std::int64_t>("tagId");
        if (read.failed()) return read.error();
        auto connection = open_or_log(s->open_rw);
        if (!connection) return std::unexpected(std::string("opening the index failed"));
        auto id = paper(*connection, path);
        if (!id) return std::unexpected(std::move(id.error()));
        if (auto turned = korvex::kinds::turn_away(*connection, tag, *id, model); !turned)
            return std::unexpected(internal("taking the paper out", turned.error()));
        auto answer = kinds_json(*connection, *id);
        if (answer) s->rematcher->request();
        return answer;
    });
}

}  // namespace velk_terminal::commands::kinds
