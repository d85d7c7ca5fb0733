// The reading memory in real tabs on a desktop shell under Xvfb: a loopback
// https page read for twenty seconds is in the history, keeping it finds its
// words, and a passage selected with the mouse (xdotool) through the pill is
// stored and painted; page scripts cannot reach the worlds' functions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "korvex/browsing/store.hpp"
#include "korvex/db/database.hpp"
#include "tabs_on_screen.hpp"
#include "velk_terminal/web_tab/keep.hpp"
#include "velk_terminal/web_tab/memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace memory = velk_terminal::web_tab::memory;
using platform::shell::Json;


// The top margin leaves room above the passage, where the pill is drawn and later clicked. The
// inline script records what the page's own world can see while it loads, before any test step
// runs. "tomatoes" stands outside the passage, so finding it shows that the whole article was
// kept.
constexpr std::string_view article = R"(<!doctype html><html><head><title>Reading test</title></head>
<body style="margin:0;font:20px sans-serif"><article><p style="margin-top:120px">
The first paragraph speaks of <span id="passage">quiet harbours and lighthouses</span> at dusk.</p>
<p>A second paragraph about tomatoes.</p></article>
<script>window.pageSaw = [typeof window.__velkDraw, typeof window.__velkRead, typeof window.__velkKept,
  typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velkMark)];</script>
</body></html>)";

// Only the article exists; anything else the browser asks for gets an empty 404.
velk_testing::HttpsReply answer(const velk_testing::HttpsRequest& request) {
    if (request.target == "/article")
        return {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = std::string(article)};
    return {.status = 404, .headers = {}, .body = {}};
}

// Adds a real database and the memory and keep commands to the tab fixture. The tab manager and
// the commands get the same store, so what the tracker writes in the page is what the commands
// read back.
class DesktopReadingOnScreen : public velk_terminal::testing::TabsOnScreen {
protected:
    DesktopReadingOnScreen() : TabsOnScreen({"read.test"}, answer) {}
    static constexpr std::string_view url = "https://read.test/article";

    void SetUp() override {
        TabsOnScreen::SetUp();
        // A skip in the base only returns from the base's own SetUp, so it has to be checked
        // before going on.
        if (IsSkipped()) return;
        // The tables must exist before a tab or a command opens the file.
        auto db = velk_testing::ok(korvex::db::open_sync(db_path_));
        velk_testing::ok(korvex::db::schema::init(db));
    }

    void more_services(velk_terminal::web_tab::manager::Services& services) override { services.memory = store(); }
    // Runs before the first tab is opened, so the keep commands get a function that looks up the
    // active view at each call instead of a view.
    void more_commands(velk_testing::CommandHarness& harness) override {
        velk_testing::ok(memory::register_memory_commands(harness.router, store()));
        velk_testing::ok(velk_terminal::web_tab::keep::register_keep_commands(
            harness.router, {.active_view = [this] { return tabs_->active_view(); }, .store = store()}));
    }

    // The path is copied into the callbacks, so they do not reach back into the fixture. Noting
    // and telling succeed without doing anything, since no test here forgets a page.
    memory::Services store() const {
        return {.open_rw = [path = db_path_] { return korvex::db::open_sync(path); },
                .open_ro = [path = db_path_] { return base::sqlite::Connection::open(path, {.read_only = true}); },
                .pages_dir = folder_.path(),
                .now_s = base::nonnegative_unix_seconds,
                .noted_gone = [](memory::Connection&, const std::vector<std::string>&) -> base::Result<void> {
                    return {};
                },
                .tell = []() -> base::Result<void> { return {}; }};
    }

    // Drags the mouse over the page's passage until the pill shows; the
    // window's id and the passage's box, or no id.
    std::pair<std::string, Json> select_passage() {
        // The box is in the page's own coordinates, while xdotool needs the window's.
        const Json rect = evaluate(
            "(() => { const r = document.getElementById('passage').getBoundingClientRect();"
            " return [r.left, r.top, r.right, r.bottom]; })()");
        EXPECT_TRUE(rect.is_array()) << rect.dump();
        if (!rect.is_array()) return {};
        // One pixel inside each edge keeps the press and the release on the text. The height is
        // the middle of the box plus the tab's offset: a box from 120 to 144 gives 132, so 172 in
        // the window. No offset is needed across, as `area_x` is 0.
        const int left = static_cast<int>(rect[0].get<double>()) + 1;
        const int right = static_cast<int>(rect[2].get<double>()) - 1;
        const int middle_y = static_cast<int>((rect[1].get<double>() + rect[3].get<double>()) / 2) + area_y;
        const std::string window = window_id();
        if (window.empty()) return {};
        // The whole drag is one xdotool call, so the button is released by the same command that
        // pressed it.
        EXPECT_TRUE(xdotool({"mousemove", "--window", window, std::to_string(left), std::to_string(middle_y),
                             "mousedown", "1", "mousemove", "--window", window, std::to_string(right),
                             std::to_string(middle_y), "mouseup", "1"}));
        // The pill's element can be seen from the page's world, because worlds share the document
        // even though they do not share script variables.
        const bool shown =
            wait_for([&] { return evaluate("document.querySelector('velk-marks') !== null") == true; }, 20s);
        EXPECT_TRUE(shown) << "the pill shows for a trusted selection";
        return shown ? std::pair{window, rect} : std::pair<std::string, Json>{};
    }

    // The base class, and with it `folder_`, is built first, so the path is valid here.
    std::filesystem::path db_path_ = folder_.path() / "korvex.db";
};

// The steps build on each other: the page is kept before a passage is marked, and the last check
// expects the reading, the keep and the one highlight on a single history row.
TEST_F(DesktopReadingOnScreen, AReadPageIsRememberedKeptAndMarked) {
    on_screen(std::string(url), [&](velk_testing::CommandHarness& harness) {
        EXPECT_EQ(evaluate("window.pageSaw"), (Json{"undefined", "undefined", "undefined", "undefined"}))
            << "the page's own scripts see none of the worlds";
        // The same name that is undefined to the page is a function in the "velk-marks" world, so
        // the check above does not pass merely because the script failed to load.
        EXPECT_EQ(evaluate("typeof window.__velkDraw", "velk-marks"), "function");

        EXPECT_EQ(harness.value("web_keep"), "Reading test");
        const auto found = harness.value("pages_search", {{"query", "tomatoes"}});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["url"], url);

        // A drag over the passage with the mouse, then the pill's first button.
        const auto [window, rect] = select_passage();
        // A failed ASSERT leaves only this lambda; `on_screen` still drops the tabs and ends the
        // loop.
        ASSERT_FALSE(window.empty());
        std::this_thread::sleep_for(1s);  // for the picture only: the pill's first frame
        snapshot("web-tab-pill.png");
        const int left = static_cast<int>(rect[0].get<double>()) + 1;
        const int right = static_cast<int>(rect[2].get<double>()) - 1;
        // Read before the click, so a failure below can show what the drag had selected.
        const Json selected = evaluate("window.getSelection().toString()");
        const int centre = (left + right) / 2;
        // The pill's top is taken as 44 pixels above the passage and the click goes 17 pixels into
        // it. With the passage's top at 120 that is 93 in the page and 133 in the window. Across,
        // the first button is reached 95 pixels left of the passage's centre, so a change to the
        // pill's size or layout means changing these numbers.
        const int pill_y = static_cast<int>(rect[1].get<double>()) - 44 + 17 + area_y;
        ASSERT_TRUE(xdotool({"mousemove", "--window", window, std::to_string(centre - 95), std::to_string(pill_y),
                             "click", "1"}));
        ASSERT_TRUE(wait_for([&] {
            // Looks straight into the database with a new connection each time. An open that fails
            // counts as not stored yet and is tried again.
            auto db = korvex::db::open_sync(db_path_);
            return db && !velk_testing::ok(korvex::browsing::passages_of(*db, url)).empty();
        }, 30s)) << "selected: " << selected.dump();
        // "velk-mark" is the painted passage, a different element from the pill's "velk-marks".
        EXPECT_TRUE(wait_for([&] { return evaluate("document.querySelectorAll('velk-mark').length > 0") == true; },
                             20s))
            << "painted once stored";
        const auto passages = harness.value("web_passages", {{"url", url}});
        ASSERT_EQ(passages.size(), 1u);
        // Looks for one word only, so the exact letter where the drag began does not matter.
        EXPECT_NE(passages[0]["quote"]["exact"].get<std::string>().find("lighthouses"), std::string::npos);

        // Twenty counted seconds of reading (the load counts as the person's input).
        ASSERT_TRUE(wait_for([&] {
            // The row can appear before enough reading is counted, so the wait is for `read` to
            // turn true. Ninety seconds leave ample room for the twenty that must pass.
            const auto history = harness.value("web_history");
            return history.size() == 1 && history[0]["read"] == true;
        }, 90s)) << harness.value("web_history").dump();
        const auto history = harness.value("web_history");
        EXPECT_GE(history[0]["seconds"].get<int>(), 20);
        EXPECT_EQ(history[0]["kept"], true);
        EXPECT_EQ(history[0]["highlights"], 1);
        snapshot("web-tab-read.png");
    });
}

// The pill speaks the language the page has, which follows the locale.
struct PillLanguage {
    const char* locale;
    const char* language;
    const char* picture;

    // Lets GoogleTest print a parameter as its locale; it finds the function through the type.
    friend void PrintTo(const PillLanguage& language, std::ostream* out) { *out << language.locale; }
};

class DesktopPillLanguage : public DesktopReadingOnScreen, public ::testing::WithParamInterface<PillLanguage> {};

TEST_P(DesktopPillLanguage, ThePillShowsInTheLocalesLanguage) {
    // Set before the tab is opened and held until the test ends. The shell itself was already
    // started in SetUp.
    const velk_testing::ScopedEnv locale("LANGUAGE", GetParam().locale);
    on_screen(std::string(url), [&](velk_testing::CommandHarness&) {
        // Asked in the world the pill's functions live in, so this is the language they see.
        EXPECT_EQ(evaluate("navigator.language", "velk-marks"), GetParam().language);
        ASSERT_FALSE(select_passage().first.empty());
        std::this_thread::sleep_for(1s);  // for the picture only: the pill's first frame
        snapshot(GetParam().picture);
    });
}

// The suffix is cut to "zh" and "ja" because test names may not contain a hyphen. Names must also
// be unique, so a second locale of the same language would need a longer suffix.
INSTANTIATE_TEST_SUITE_P(Languages, DesktopPillLanguage,
                         ::testing::Values(PillLanguage{"zh_CN.UTF-8", "zh-CN", "web-tab-pill-zh.png"},
                                           PillLanguage{"ja_JP.UTF-8", "ja-JP", "web-tab-pill-ja.png"}),
                         [](const auto& named) { return std::string(named.param.language).substr(0, 2); });

}  // namespace
