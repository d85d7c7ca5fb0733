/*
 * Answers the commands about kept pages, reading history, marks and notes. A command reads its
 * arguments, then passes its store work to a helper that opens a connection on a pool worker and
 * waits for the answer, so failures come back as message text. Changes that need a kept page go
 * through kept_only, and deletions go through forgetting, which notes them before they happen.
 * Everything outside the browsing store, including the clock and the way connections open, comes
 * in through Services, which desktop_services fills for the app.
 */
#include "velk_terminal/web_tab/memory.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "korvex/browsing/page_rules.hpp"
#include "korvex/browsing/search.hpp"
#include "korvex/browsing/store.hpp"
#include "korvex/db/database.hpp"
#include "velk_terminal/activity/record.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/web_tab/read.hpp"

namespace velk_terminal::web_tab::memory {
namespace {

namespace browsing = korvex::browsing;
using router::Answer;
using router::ArgReader;
using router::Args;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view log_target = "velk_terminal::web_tab::read";

Answer error_text(const base::Error& error) { return std::unexpected(error.message); }

template <class T>
Answer list_of(const std::vector<T>& rows) {
    // Created as an array so that no rows answers [] and not null, which a default JSON value
    // would give.
    ordered_json list = ordered_json::array();
    for (const auto& row : rows) list.push_back(browsing::to_json(row));
    return list;
}

// A row of a reading list: the record's keys, then where to open it again.
template <class Row>
ordered_json with_open(const Row& row) {
    ordered_json json = browsing::to_json(row);
    json["open"] = read::open_at(row.url, row.kind, row.position);
    return json;
}

// Holds the handlers named in bindings. They are const and keep no state between calls: what they
// know comes from the arguments, the database and services_.
class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {}

    Answer pages_kept(const Args&) const {
        return read_only([](Connection& db) -> Answer {
            auto pages = browsing::kept_pages(db, kept_most);
            return pages ? list_of(*pages) : error_text(pages.error());
        });
    }

    // The argument is checked before any work is queued, so a missing query costs neither a worker
    // nor a connection. The lambda may use query by reference because the call waits for it to
    // finish.
    Answer pages_search(const Args& args) const {
        auto query = args.required<std::string>("query");
        if (!query) return std::unexpected(std::move(query.error()));
        return read_only([&](Connection& db) -> Answer {
            auto found = browsing::search_kept(db, services_.pages_dir, *query, kept_found_most);
            return found ? list_of(*found) : error_text(found.error());
        });
    }

    Answer marks(const Args& args) const {
        auto url = args.required<std::string>("url");
        if (!url) return std::unexpected(std::move(url.error()));
        return read_only([&](Connection& db) -> Answer {
            auto marks = browsing::marks_of(db, *url);
            return marks ? Answer(browsing::to_json(*marks)) : error_text(marks.error());
        });
    }

    // Both arguments are read before failed() is asked, so url and liked mean something only after
    // that test. The answer is the value set_liked returns, not an echo of the argument.
    Answer like(const Args& args) const {
        ArgReader read(args);
        const auto url = read.required<std::string>("url");
        const auto liked = read.required<bool>("liked");
        if (read.failed()) return read.error();
        return kept_only(url, [&](Connection& db) -> Answer {
            auto now = browsing::set_liked(db, url, liked, services_.now_s());
            return now ? Answer(*now) : error_text(now.error());
        });
    }

    Answer note(const Args& args) const {
        ArgReader read(args);
        const auto url = read.required<std::string>("url");
        const auto body = read.required<std::string>("body");
        if (read.failed()) return read.error();
        return kept_only(url, [&](Connection& db) -> Answer {
            auto noted = browsing::set_note(db, url, body, services_.now_s());
            return noted ? Answer(nullptr) : error_text(noted.error());
        });
    }

    Answer reads_search(const Args& args) const {
        auto query = args.required<std::string>("query");
        if (!query) return std::unexpected(std::move(query.error()));
        return read_write([&](Connection& db) -> Answer {
            auto found = browsing::search_read(db, services_.pages_dir, *query, read_found_most);
            if (!found) return error_text(found.error());
            ordered_json list = ordered_json::array();
            for (const auto& row : *found) list.push_back(with_open(row));
            return list;
        });
    }

    // Unlike pages_kept, this uses the read-write connection, and its rows carry "open", the place
    // to reopen the page at.
    Answer history(const Args&) const {
        return read_write([](Connection& db) -> Answer {
            auto visits = browsing::web_history(db, history_most);
            if (!visits) return error_text(visits.error());
            ordered_json list = ordered_json::array();
            for (const auto& row : *visits) list.push_back(with_open(row));
            return list;
        });
    }

    Answer copy(const Args& args) const {
        return on_url(args, [this](Connection& db, const std::string& url) -> Answer {
            auto copy = browsing::copy_of(db, services_.pages_dir, url);
            if (!copy) return error_text(copy.error());
            // Three outcomes stay apart: a failed lookup is an error, a page without a copy
            // answers null, and a found copy answers its JSON. The first star opens the result and
            // the second the optional inside it.
            return *copy ? Answer(browsing::to_json(**copy)) : Answer(nullptr);
        });
    }

    Answer is_read(const Args& args) const {
        return on_url(args, [](Connection& db, const std::string& url) -> Answer {
            auto read = browsing::is_read(db, url);
            return read ? Answer(*read) : error_text(read.error());
        });
    }

    Answer keep_url(const Args& args) const {
        return on_url(args, [this](Connection& db, const std::string& url) -> Answer {
            auto kept = browsing::keep_known(db, url, services_.now_s());
            return kept ? Answer(*kept) : error_text(kept.error());
        });
    }

    Answer unkeep(const Args& args) const {
        return on_url(args, [this](Connection& db, const std::string& url) -> Answer {
            auto done = browsing::unkeep(db, services_.pages_dir, url);
            return done ? Answer(nullptr) : error_text(done.error());
        });
    }

    // Removes a page both as kept and as read. The two removals sit in one forgetting call, so the
    // deletion is noted and told once. If unkeep fails, forget_read is not tried and the error is
    // answered.
    Answer forget_page(const Args& args) const {
        return on_url(args, [this](Connection& db, const std::string& url) -> Answer {
            return forgetting(db, {url}, [&]() -> base::Result<ordered_json> {
                if (auto done = browsing::unkeep(db, services_.pages_dir, url); !done) return base::failed(done);
                if (auto done = browsing::forget_read(db, services_.pages_dir, url); !done) return base::failed(done);
                return nullptr;
            });
        });
    }

    // Forgets one address, or with "site" true the reads of its whole domain. Without "site" it
    // means the single address. The answer is a count: 1 for a single address, or the number
    // forget_site reports.
    Answer forget_read(const Args& args) const {
        ArgReader read(args);
        const auto url = read.required<std::string>("url");
        const bool site = read.optional<bool>("site").value_or(false);
        if (read.failed()) return read.error();
        return read_write([&](Connection& db) -> Answer {
            if (!site) {
                return forgetting(db, {url}, [&]() -> base::Result<ordered_json> {
                    if (auto done = browsing::forget_read(db, services_.pages_dir, url); !done)
                        return base::failed(done);
                    return 1;
                });
            }
            const std::string domain = browsing::domain_of(url);
            // The addresses are listed before anything is removed, because forgetting has to note
            // them and they could not be looked up afterwards.
            auto urls = browsing::site_reads(db, domain);
            if (!urls) return error_text(urls.error());
            return forgetting(db, *urls, [&]() -> base::Result<ordered_json> {
                auto count = browsing::forget_site(db, services_.pages_dir, domain);
                if (!count) return base::failed(count);
                return *count;
            });
        });
    }

    Answer passages(const Args& args) const {
        return on_url(args, [](Connection& db, const std::string& url) -> Answer {
            auto passages = browsing::passages_of(db, url);
            return passages ? list_of(*passages) : error_text(passages.error());
        });
    }

private:
    // The store work on a blocking worker; the command's task waits for it.
    template <class Work>
    Answer blocking(const std::function<base::Result<Connection>()>& open, Work&& work) const {
        // Capturing by reference is sound only because wait() holds this frame until the work
        // ends. The connection is opened inside the task, so it is used and closed on the worker
        // and never crosses threads. If opening fails, work is not called.
        auto done = pool_.submit([&]() -> Answer {
                             auto db = open();
                             if (!db) return error_text(db.error());
                             return work(*db);
                         }).wait();
        // This outer failure means the task gave no answer at all. An error from the work itself
        // is inside *done and is passed on as it is.
        if (!done) return std::unexpected(std::string("the reading memory's work was dropped"));
        return std::move(*done);
    }
    template <class Work>
    Answer read_only(Work&& work) const {
        return blocking(services_.open_ro, std::forward<Work>(work));
    }
    template <class Work>
    Answer read_write(Work&& work) const {
        return blocking(services_.open_rw, std::forward<Work>(work));
    }

    // A read-write command on the "url" argument.
    template <class Work>
    Answer on_url(const Args& args, Work&& work) const {
        auto url = args.required<std::string>("url");
        if (!url) return std::unexpected(std::move(url.error()));
        return read_write([&](Connection& db) { return work(db, *url); });
    }
    template <class Work>
    Answer kept_only(const std::string& url, Work&& work) const {
        // The check and the change run on the same connection in one task. An unkept page answers
        // keep_first and work is not called, so like and note cannot attach anything to a page
        // that is not kept.
        return read_write([&](Connection& db) -> Answer {
            auto kept = browsing::is_kept(db, url);
            if (!kept) return error_text(kept.error());
            if (!*kept) return std::unexpected(std::string(keep_first));
            return work(db);
        });
    }

    // Noted, then removed, then told: a failed note removes nothing, and a
    // failed removal is answered and leaves the note untold.
    template <class Remove>
    Answer forgetting(Connection& db, const std::vector<std::string>& urls, Remove&& remove) const {
        // The note comes first because it is made while the rows still exist; made afterwards, a
        // failure would leave a deletion with no record of it.
        if (auto noted = services_.noted_gone(db, urls); !noted) return error_text(noted.error());
        auto removed = remove();
        if (!removed) return error_text(removed.error());
        // The rows are gone by now, so a failure to tell is only logged. Answering an error would
        // make the caller believe nothing was removed.
        if (auto told = services_.tell(); !told)
            base::log::warn(log_target, "[activity] a deletion waits to be sent: {}", told.error().message);
        return std::move(*removed);
    }

    Services services_;
    // The handlers are const, and mutable lets them submit work all the same.
    mutable base::BlockingPool pool_{8};
};

// The strings are the names callers use and need not match the methods: "web_marks" runs marks and
// "web_keep_url" runs keep_url. A new handler is reachable only once it has a row here.
constexpr router::ConstBinding<Commands> bindings[] = {
    {"pages_kept", &Commands::pages_kept},       {"pages_search", &Commands::pages_search},
    {"web_marks", &Commands::marks},             {"web_like", &Commands::like},
    {"web_note", &Commands::note},               {"reads_search", &Commands::reads_search},
    {"web_history", &Commands::history},         {"web_copy", &Commands::copy},
    {"web_is_read", &Commands::is_read},         {"web_keep_url", &Commands::keep_url},
    {"web_unkeep", &Commands::unkeep},           {"web_forget_page", &Commands::forget_page},
    {"web_forget_read", &Commands::forget_read}, {"web_passages", &Commands::passages},
};

}  // namespace

// Page files live beside the database: a database at data/k.db gives data.
std::filesystem::path pages_dir() { return korvex::db::get_db_path().parent_path(); }

// The directory is worked out once, here, while the connections are opened anew at each call. tell
// is supplied by the caller.
Services desktop_services(std::function<base::Result<void>()> tell) {
    return {.open_rw = [] { return korvex::db::open_sync(db::korvex_db_path()); },
            .open_ro = [] { return db::open_korvex_db_ro(); },
            .pages_dir = pages_dir(),
            .now_s = base::nonnegative_unix_seconds,
            .noted_gone = [](Connection& engine, const std::vector<std::string>& urls) -> base::Result<void> {
                // The record takes two connections: the app database, opened here, and engine, the
                // one the removal then uses. If the app database cannot be opened, the error
                // returns to forgetting and nothing is removed.
                auto app = db::open_app_db();
                if (!app) return base::failed(app);
                return activity::record::forget_reads(*app, engine, urls);
            },
            .tell = std::move(tell)};
}

base::Result<void> register_memory_commands(router::Router& router, Services services) {
    // The one Commands object, with its pool, is handed over as a shared pointer.
    return router::handle_all(router, std::make_shared<const Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::web_tab::memory
