/*
 * Checks the marks on both sides: the script that runs in the page, and the handler that takes the
 * page's messages. The script is written to a file and exercised by a Node program, whose exit
 * status is the result. The handler works on a pool over a real database, so its tests send a
 * message, wait until enough records have arrived, and then compare them in order. Events,
 * thoughts and answers to the page go into one shared list, which makes their order relative to
 * each other part of what is checked. What was stored is then read back from the database.
 */
#include "velk_terminal/web_tab/mark.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/browsing/store.hpp"
#include "korvex/db/database.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace mark = velk_terminal::web_tab::mark;
namespace browsing = korvex::browsing;
using korvex_testing::ok;

TEST(MarksScript, FindsPaintsAndShowsPassagesAsThePageHoldsThem) {
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    ok(base::write_file_atomic(dir.path() / "script.js", mark::page_script()));
    // The driver gets the path of the written script as its argument, so it tests the very text
    // the application would inject. The time limit keeps a hanging script from blocking the whole
    // run.
    const auto ran = ok(base::process::run({.program = "/usr/bin/node",
                                            .args = {VELK_SOURCE_DIR "/app/tests/web_tab/marks_page.cjs",
                                                     (dir.path() / "script.js").string()},
                                            .env = std::vector<std::string>{"NODE_PATH=/usr/share/nodejs"},
                                            .time_limit = std::chrono::seconds(60)}));
    EXPECT_TRUE(ran.success()) << ran.stdout_data << ran.stderr_data;
}

// The marks handler over a real korvex.db, with what it emits, keeps and answers recorded.
struct MarkHandlerTest : korvex_testing::EngineRows, ::testing::Test {
    base::BlockingPool pool{2};
    // Guards the list below, which is filled from the pool's threads while the test thread reads
    // it.
    std::mutex mutex;
    std::vector<std::string> seen;  // emitted events, thoughts and answers to the page, in order
    void record(std::string what) {
        const std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
    }
    // Builds a new set of hooks on each call, all recording into this fixture and sharing its
    // pool. Stores open the fixture's own database file, so what the handler writes can be read
    // back through db. The clock stands still at 50.
    mark::Services services() {
        return {.blocking = pool,
                .store = {.open_rw = [this] { return korvex::db::open_sync(db_path); },
                          .open_ro = {},
                          .pages_dir = temp.path(),
                          .now_s = [] { return std::int64_t{50}; },
                          .noted_gone = {},
                          .tell = {}},
                .emit = [this](std::string_view event,
                               const nlohmann::ordered_json& payload) { record(std::string(event) + " " + payload.dump()); },
                .thought = [this](const std::string& text, const std::string& from) -> std::expected<void, std::string> {
                    record("thought " + text + " from " + from);
                    return {};
                },
                .run_in_world = [this](std::string script) { record(script); }};
    }
    // Waits for `count` records; the handler's work runs on the pool.
    std::vector<std::string> after(std::size_t count) {
        // Looks up to 1000 times with 10 ms between, so for ten seconds or a little more. After
        // that it returns what there is, and the caller's comparison shows what is missing.
        for (int i = 0; i < 1000; ++i) {
            {
                // The inner block releases the lock before the sleep; held through it, it would
                // keep the pool from recording anything.
                const std::lock_guard lock(mutex);
                if (seen.size() >= count) return seen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::lock_guard lock(mutex);
        return seen;
    }
    // A complete, valid message, from which each test changes the one part it is about. The token
    // 3 comes back in the answer to the page, as in __velkKept(3, true).
    static nlohmann::json message(std::string what, nlohmann::json quote, std::string note = "",
                                  std::string url = "https://m.test/a") {
        return {{"origin", "https://m.test"}, {"do", std::move(what)}, {"token", 3}, {"quote", std::move(quote)},
                {"note", std::move(note)}, {"url", std::move(url)}, {"title", ""}, {"text", "the page words"}};
    }
};

TEST_F(MarkHandlerTest, AHighlightKeepsThePageFirstThenAnswersThePage) {
    // The marked words have blanks around them and must be stored as "page", while the blank at
    // the start of the suffix has to stay, since it is part of the surrounding text.
    mark::heard(services(), message("highlight", {{"exact", " page "}, {"prefix", "the"}, {"suffix", " words"}}));
    EXPECT_EQ(after(2), (std::vector<std::string>{R"(web-marked "https://m.test/a")",
                                                   "window.__velkKept && window.__velkKept(3, true)"}));
    EXPECT_TRUE(ok(browsing::is_kept(db, "https://m.test/a")));
    // The message came with an empty title, so the copy is named after the host.
    EXPECT_EQ(ok(browsing::copy_of(db, temp.path(), "https://m.test/a"))->title, "m.test");
    const auto passages = ok(browsing::passages_of(db, "https://m.test/a"));
    ASSERT_EQ(passages.size(), 1u);
    EXPECT_EQ(passages[0].quote, (browsing::Quote{"page", "the", " words"}));

    std::vector<std::string> drawn;
    // Calls back before it returns, so the list can be checked at once without waiting.
    mark::draw_again(services().store, "https://m.test/a", [&](std::string script) { drawn.push_back(script); });
    ASSERT_EQ(drawn.size(), 1u);
    // Compares just the beginning, up to the passage's id, whose value is not fixed here.
    EXPECT_TRUE(drawn[0].starts_with(R"(window.__velkDraw && window.__velkDraw([{"id":")")) << drawn[0];
    drawn.clear();
    mark::draw_again(services().store, "https://none.test/", [&](std::string script) { drawn.push_back(script); });
    EXPECT_TRUE(drawn.empty()) << "a page without passages evaluates nothing";
}

TEST_F(MarkHandlerTest, RefusedHighlightsAnswerThePageNoAndEmitNothing) {
    struct Case {
        const char* what;
        nlohmann::json message;
    };
    // Each row fails for a reason of its own: an address that is no web page, a page whose text is
    // only blanks, and marked words of 2001 characters, which is over the limit.
    const Case cases[] = {
        {"not a web page", message("highlight", {{"exact", "w"}}, "", "about:blank")},
        {"blank words", [] {
             auto m = message("highlight", {{"exact", "w"}});
             m["text"] = "  ";
             return m;
         }()},
        {"too long", message("highlight", {{"exact", std::string(2001, 'x')}})},
    };
    for (const auto& c : cases) {
        seen.clear();
        mark::heard(services(), c.message);
        // The one record is the refusal, so the page is told while the interface hears nothing.
        EXPECT_EQ(after(1), std::vector<std::string>{"window.__velkKept && window.__velkKept(3, false)"}) << c.what;
    }
    // A refusal must leave nothing behind in the database, neither a kept page nor a passage.
    EXPECT_FALSE(ok(browsing::is_kept(db, "about:blank")));
    EXPECT_TRUE(ok(browsing::passages_of(db, "https://m.test/a")).empty());
}

TEST_F(MarkHandlerTest, AsksAndThoughtsGoOnAndMalformedMessagesAreDropped) {
    mark::heard(services(), message("ask", {{"exact", "  a question  "}}));
    // An ask sends its event with the blanks trimmed off and gives the page no answer, unlike the
    // thought below.
    EXPECT_EQ(after(1), std::vector<std::string>{R"(web-ask-passage {"url":"https://m.test/a","exact":"a question"})"});
    seen.clear();
    mark::heard(services(), message("thought", {{"exact", " an idea "}}));
    // The thought is passed on first and the page is told afterwards, so that true stands for a
    // thought that was accepted.
    EXPECT_EQ(after(2), (std::vector<std::string>{"thought an idea from https://m.test/a",
                                                   "window.__velkKept && window.__velkKept(3, true)"}));
    seen.clear();
    // Dropped without an answer: blank words, an action in the wrong case, a quote without its
    // exact words, a message lacking most fields, a note that is a number, and a value that is no
    // object.
    for (const auto& dropped : {message("ask", {{"exact", "  "}}), message("thought", {{"exact", ""}}),
                                message("Highlight", {{"exact", "x"}}), message("ask", {{"prefix", "no exact"}}),
                                nlohmann::json{{"do", "ask"}, {"quote", {{"exact", "x"}}}},
                                [] {
                                    auto m = message("ask", {{"exact", "x"}});
                                    m["note"] = 1;
                                    return m;
                                }(),
                                nlohmann::json("not an object")}) {
        mark::heard(services(), dropped);
    }
    // There is no record to wait for when nothing should happen, so the pool gets a moment to
    // produce a wrong one. The call with 0 then returns the list at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(after(0), std::vector<std::string>{});
}

}  // namespace
