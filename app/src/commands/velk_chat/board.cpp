/*
 * Answers the commands that fetch the board, read kept values back, keep a thought and search the
 * chats. A fetched board is kept under the link's principal id and answered together with the
 * titles that landed since the copy the caller passed in. Kept values are read by the account id
 * in the session store, so those commands work without a held link. The board's keeping and the
 * kept reads run on a blocking pool while the command waits.
 */
#include "velk_terminal/commands/velk_chat/board.hpp"

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_terminal/velk_chat/chats/board.hpp"
#include "velk_terminal/velk_chat/chats/search.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace v0 = morva::proto::v0;
namespace board = velk_terminal::velk_chat::chats::board;
namespace kept = velk_terminal::velk_chat::account_link::kept;
namespace search = velk_terminal::velk_chat::chats::search;
using nlohmann::ordered_json;
using router::Answer;
using router::Args;

class Commands {
public:
    explicit Commands(BoardServices services) : services_(std::move(services)) {}

    Answer board_get(const Args& args) {
        router::ArgReader read(args);
        const auto offset = read.required<std::int32_t>("utcOffsetMinutes");
        const auto shown = read.optional<nlohmann::json>("before");
        if (read.failed()) return read.error();
        // Stays empty when the caller sends no earlier board. It is read before the link is asked
        // for, so a malformed one is refused without a request.
        std::optional<board::Seen> before;
        if (shown) {
            auto seen = board::read(*shown);
            // Worded as the shell words any other argument it refuses.
            if (!seen)
                return std::unexpected(
                    fmt::format("invalid args `before` for command `{}`: {}", args.command(), seen.error()));
            before = std::move(*seen);
        }
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        v0::Request::Kind ask;
        ask.set_get_board().utc_offset_minutes = offset;
        auto answer = (*link)->client->request(std::move(ask));
        if (!answer) return std::unexpected(answer.error().display());
        // Null when the server answered with another kind of response; that answer is then printed
        // into the error.
        auto* fetched = answer->board();
        if (!fetched) return std::unexpected("unexpected answer: " + v0::debug_string(*answer));
        // The board is moved out of the answer here, so later steps work from `seen` and not from
        // `fetched`.
        auto seen = board::seen(std::move(*fetched));
        // One JSON value serves both the keeping and the answer, so what is kept is exactly what
        // the caller was shown.
        const ordered_json shown_now = seen;
        // Keeping it may fail; the board fetched is answered all the same.
        (void)blocking([&] {
            keep(services_.open_app_db, services_.now_ms(), (*link)->principal_id, board_key, shown_now);
            return Answer(nullptr);
        });
        // With no earlier board there is nothing to compare against, so `landed` is an empty list
        // and not every story on the board.
        const auto titles = before ? board::landed(before->stories, seen) : std::vector<std::string>{};
        ordered_json got = ordered_json::object();
        got["board"] = shown_now;
        got["landed"] = titles;
        return got;
    }

    Answer board_kept(const Args&) {
        return kept_for_account(board_key, [](nlohmann::json value) -> ordered_json {
            auto seen = board::read(value);
            // A kept value that no longer reads as a board is answered as null, the same as when
            // none is kept, so the caller gets no error for stale data.
            if (!seen) return nullptr;
            return *seen;
        });
    }

    // The caller picks the key, and the value goes back as stored, without the shape check that
    // board_kept makes.
    Answer chat_kept(const Args& args) {
        auto key = args.required<std::string>("key");
        if (!key) return std::unexpected(std::move(key.error()));
        return kept_for_account(*key, [](nlohmann::json value) { return ordered_json(std::move(value)); });
    }

    Answer thought_keep(const Args& args) {
        router::ArgReader read(args);
        const auto text = read.required<std::string>("text");
        const auto came_from = read.optional<std::string>("cameFrom");
        if (read.failed()) return read.error();
        // A missing `cameFrom` is passed on as the empty string, so keep_thought sees no
        // difference between absent and empty.
        auto thrown =
            keep_thought({.holder = services_.holder, .open_app_db = services_.open_app_db, .now_ms = services_.now_ms},
                         text, came_from.value_or(""));
        if (!thrown) return std::unexpected(std::move(thrown.error().message));
        return thrown->to_json();
    }

    Answer chat_search(const Args& args) {
        // Has to be a named local declared before the load: it then lives until the command
        // returns, where a temporary would be destroyed before search::load ran.
        const velk_terminal::velk_chat::chats::words::InLanguage in_page(settings::page_language(args));
        router::ArgReader read(args);
        const auto query = read.required<std::string>("query");
        const auto cursor = read.optional<std::string>("cursor");
        if (read.failed()) return read.error();
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        // The first page is asked for with an empty cursor, which is also what an absent `cursor`
        // becomes.
        auto page =
            search::load(*(*link)->client, (*link)->principal_id, services_.now_ms(), query, cursor.value_or(""));
        if (!page) return std::unexpected(std::move(page.error().message));
        return ordered_json(*page);
    }

private:
    // The signed-in account's value under `key`, through `shown`; null when
    // no one is signed in (velk.db is not opened then) or nothing is kept.
    template <class Shown>
    Answer kept_for_account(std::string_view key, Shown shown) {
        auto account = session::account(services_.holder->services().store);
        if (!account) return std::unexpected(std::move(account.error()));
        if (!*account) return nullptr;
        // The account is settled before this point, so the pool thread handles only the database.
        // Capturing by reference works because blocking() does not return until the work is done.
        return blocking([&]() -> Answer {
            auto db = services_.open_app_db();
            if (!db) return std::unexpected(std::move(db.error().message));
            // Two layers come back: the outer one fails when the read fails, and the inner one is
            // empty when nothing is kept under the key. Only the first is an error to the caller.
            auto value = kept::get(*db, (*account)->account_id, key);
            if (!value) return std::unexpected(std::move(value.error()));
            if (!*value) return nullptr;
            // `shown` takes the value by moving it out, so it is called once and the stored JSON
            // is not copied.
            return shown(std::move(**value));
        });
    }

    // Database work runs off the runtime's threads; the command's task waits for it.
    template <class Work>
    Answer blocking(Work&& work) {
        // The submitted lambda refers to `work` and, through it, to the caller's locals. Waiting
        // in the same expression keeps those frames alive; returning before the wait would leave
        // the pool with dangling references.
        auto done = pool_.submit([&] { return work(); }).wait();
        // An empty result means the work gave no value back, which is different from work that ran
        // and answered an error; the latter is passed on unchanged below.
        if (!done) return std::unexpected(std::string("the database work ended without an answer"));
        return std::move(*done);
    }

    BoardServices services_;
    // Declared after the services, so it is destroyed before them.
    base::BlockingPool pool_{8};
};

}  // namespace

base::Result<void> register_board_commands(router::Router& router, BoardServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    static constexpr std::pair<std::string_view, Answer (Commands::*)(const Args&)> bindings[] = {
        {"board_get", &Commands::board_get},       {"board_kept", &Commands::board_kept},
        {"thought_keep", &Commands::thought_keep}, {"velk_chat_search", &Commands::chat_search},
        {"velk_chat_kept", &Commands::chat_kept},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat
