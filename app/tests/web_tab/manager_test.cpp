// The tab commands against the recording shell: which view shows, what the
// interface hears, what pages may open, what is saved and reopened, and the
// layer's place above the tabs.

#include "velk_terminal/web_tab/manager.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "platform/shell_fake.hpp"
#include "velk_terminal/web_tab/blocking.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace manager = velk_terminal::web_tab::manager;
using platform::shell::FakeShell;
using platform::shell::FakeWebTab;
using platform::shell::LogicalRect;
using platform::shell::PageAnswer;
using platform::shell::PageRequest;
using Verdict = PageAnswer::Verdict;

// The shape that stands in for the rectangle the interface sends along. The bounds check on tab
// web-3 expects these same numbers back.
const nlohmann::json area = {{"x", 10}, {"y", 40}, {"width", 800}, {"height", 600}};

// Takes its argument by value, so the caller's object stays as it was. A key present in both ends
// up with the value from the area.
nlohmann::json with_area(nlohmann::json args) {
    args.update(area);
    return args;
}

// Runs a real manager behind the command router, with the fake shell in place of a desktop. Tests
// speak to it through commands as the interface would, then read the outcome from the fake's tabs,
// its emitted events, the saved file or the addresses handed to the system.
class DesktopWebTabs : public ::testing::Test {
protected:
    void SetUp() override {
        // The window is given as a callback and not as a pointer, so a test that resets window_
        // later changes what the next command finds. The spawn hook runs its work at once on the
        // calling thread, so nothing has to be waited for before an expectation.
        manager_ = std::make_shared<manager::Manager>(manager::Services{
            .shell = shell_,
            .main_window = [this] { return window_; },
            .data_folder = folder_.path(),
            .user_agent = "test agent",
            .open_in_system = [this](const std::string& url) { handed_.push_back(url); },
            .spawn = [](std::function<void()> work) { work(); }});
        velk_testing::ok(manager::register_desktop_commands(harness_.router, manager_));
    }

    // Opens a page at the standard area and returns the new tab's id. Ids count from 1 in order of
    // opening, and the view's label is built from the id, so id 2 is the view web-2.
    std::uint32_t open(const std::string& url) {
        return harness_.value("web_new_tab", with_area({{"url", url}})).get<std::uint32_t>();
    }
    // Gives nullptr when no live view carries the label, which is also how a test shows that a
    // closed tab's view is gone.
    std::shared_ptr<FakeWebTab> tab(std::string_view label) const {
        for (auto& live : shell_.live_web_tabs())
            if (live->label() == label) return live;
        return nullptr;
    }
    // Collects the labels of the showing views. Tests compare the whole list, so a second view
    // left showing by mistake fails them just as a missing one does.
    std::vector<std::string> visible() const {
        std::vector<std::string> out;
        for (const auto& live : shell_.live_web_tabs())
            if (live->visible()) out.push_back(live->label());
        return out;
    }
    // Reads the tab list as raw text, so comparisons cover the key order and the spacing too, not
    // just the values.
    std::string saved() const { return velk_testing::ok(base::read_file(folder_.path() / "web-tabs.json", 4096)); }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // manager and the command harness go before the shell, the window, the folder and the list
    // that the manager's services refer to.
    FakeShell shell_;
    std::shared_ptr<platform::shell::Window> window_ = std::make_shared<platform::shell::FakeWindow>("main");
    base::PrivateTempDir folder_ = velk_testing::ok(base::PrivateTempDir::create());
    // Addresses passed to the system's opener, in order. Nothing is launched.
    std::vector<std::string> handed_;
    velk_testing::CommandHarness harness_;
    std::shared_ptr<manager::Manager> manager_;
};

TEST_F(DesktopWebTabs, OnlyTheActivePageShowsAndTheListIsToldAndSaved) {
    // Without a url the command makes a blank tab. It takes id 1, so the two pages opened next
    // become web-2 and web-3.
    const auto blank = harness_.value("web_new_tab", area).get<std::uint32_t>();
    EXPECT_EQ(blank, 1u);
    EXPECT_EQ(visible(), std::vector<std::string>{}) << "a blank tab leaves the interface's own view showing";
    const auto first = open("https://a.test/one");
    const auto second = open("https://b.test/two");
    EXPECT_EQ(visible(), std::vector<std::string>{"web-3"});
    EXPECT_EQ(tab("web-3")->bounds(), (LogicalRect{10, 40, 800, 600}));
    EXPECT_EQ(tab("web-3")->loads(), std::vector<std::string>{"https://b.test/two"});

    harness_.value("web_switch", {{"id", first}});
    EXPECT_EQ(visible(), std::vector<std::string>{"web-2"});
    // The blank tab is left out of the file, and active is a position among the saved addresses,
    // not an id. Tab 2 is the second of three tabs but the first saved one, hence 0.
    EXPECT_EQ(saved(), R"({"urls":["https://a.test/one","https://b.test/two"],"active":0})");

    const auto events = shell_.emitted();
    ASSERT_FALSE(events.empty());
    // Events carry the label of the window they are meant for. One without a label or with another
    // label would reach views other than the interface.
    for (const auto& event : events) EXPECT_EQ(event.label, std::optional<std::string>("main")) << event.event;
    EXPECT_EQ(events.back().event, "web-tabs");
    // Here, unlike in the file, the blank tab is listed and active is the tab's id, so 2 means
    // web-2. Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(events.back().payload.dump(),
              R"({"tabs":[{"id":1,"url":"about:blank","title":"","loading":true,"playing":false},)"
              R"({"id":2,"url":"https://a.test/one","title":"","loading":true,"playing":false},)"
              R"({"id":3,"url":"https://b.test/two","title":"","loading":true,"playing":false}],"active":2})");

    // Hiding takes the view off the screen but keeps tab 2 as the active one, which is why the
    // bounds sent next land on web-2.
    harness_.value("web_hide");
    EXPECT_EQ(visible(), std::vector<std::string>{});
    // Recorded while hidden, shown by the next switch; sizes never below one point.
    harness_.value("web_bounds", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", -5}});
    EXPECT_EQ(visible(), std::vector<std::string>{});
    // The width of 0 and the height of -5 were both raised to 1, while the position of 0, 0 was
    // taken as sent.
    EXPECT_EQ(tab("web-2")->bounds(), (LogicalRect{0, 0, 1, 1}));
    harness_.value("web_switch", {{"id", second}});
    EXPECT_EQ(visible(), std::vector<std::string>{"web-3"});

    // The closed tab is the active one and stands last in the list 1, 2, 3, so there is no tab
    // after it to move to and the choice falls on tab 2.
    harness_.value("web_close_tab", {{"id", second}});
    EXPECT_EQ(tab("web-3"), nullptr);
    EXPECT_EQ(harness_.value("web_tabs")["active"], first) << "the last tab closed: the one before it";
}

TEST_F(DesktopWebTabs, CommandsRefuseWhatTheyCannotDo) {
    // Has to come before the first open. The word "back" is a valid one, so the missing page is
    // the sole reason left for the refusal.
    EXPECT_EQ(harness_.error("web_go", {{"to", "back"}}), "No page is open.");
    const auto id = open("https://a.test/");
    // Each row breaks one thing. Words for going are matched with their case, so "Back" fails. A
    // mailto address parses but is no web page, while "example" already fails in parsing and so
    // gives the parser's message. The rows with id 99 are otherwise valid.
    const struct {
        const char* command;
        nlohmann::json args;
        std::string error;
    } cases[] = {
        {"web_go", {{"to", "Back"}}, "Not a way to go: Back"},
        {"web_load", {{"id", id}, {"url", "mailto:someone@a.test"}}, "Not a web page."},
        {"web_load", {{"id", id}, {"url", "example"}}, "invalid URL: relative URL without a base"},
        {"web_load", {{"id", 99}, {"url", "https://a.test/"}}, "No such tab."},
        {"web_switch", {{"id", 99}}, "No such tab."},
        {"web_new_tab", with_area({{"url", "javascript:alert(1)"}}), "Not a web page."},
        {"web_open", with_area({{"url", "file:///etc/passwd"}}), "Not a web page."},
    };
    for (const auto& c : cases) EXPECT_EQ(harness_.error(c.command, c.args), c.error) << c.command << " " << c.args;
    // Closing an unknown tab answers null where switching to it or loading in it is an error, so
    // closing the same tab twice does no harm.
    EXPECT_EQ(harness_.value("web_close_tab", {{"id", 99}}), nullptr);
    // The refused web_new_tab and web_open must not leave a view behind; just the tab opened above
    // is alive.
    EXPECT_EQ(shell_.live_web_tabs().size(), 1u);

    // Pairs each word of the command with the move the view must receive. The last recorded move
    // is compared after each command, so a word mapped to the wrong move shows up under its own
    // name.
    for (const auto& [word, move] : {std::pair{"back", platform::shell::HistoryMove::back},
                                     std::pair{"forward", platform::shell::HistoryMove::forward},
                                     std::pair{"stop", platform::shell::HistoryMove::stop},
                                     std::pair{"reload", platform::shell::HistoryMove::reload}}) {
        harness_.value("web_go", {{"to", word}});
        EXPECT_EQ(tab("web-1")->moves().back(), move) << word;
    }
}

TEST_F(DesktopWebTabs, ATabThatDidNotOpenLeavesNoEntry) {
    const auto first = open("https://a.test/");
    // Makes the fake shell fail the next tab it is asked for. The manager has to pass the message
    // on unchanged and undo whatever it had noted for the new tab.
    shell_.next_web_tab_error = base::Error{base::ErrorKind::unavailable, "no view today"};
    EXPECT_EQ(harness_.error("web_new_tab", with_area({{"url", "https://b.test/"}})), "no view today");
    const auto list = harness_.value("web_tabs");
    EXPECT_EQ(list["tabs"].size(), 1u);
    // The failed tab must not have taken over as the active one, neither in the list nor in the
    // file checked next.
    EXPECT_EQ(list["active"], first);
    EXPECT_EQ(saved(), R"({"urls":["https://a.test/"],"active":0})");

    // From here the window callback returns null, so the command fails for want of a window and
    // again the list must not grow.
    window_.reset();
    EXPECT_EQ(harness_.error("web_new_tab", with_area({{"url", "https://c.test/"}})), "The main window is not there.");
    EXPECT_EQ(harness_.value("web_tabs")["tabs"].size(), 1u);
}

TEST_F(DesktopWebTabs, PagesOpenOnlyWhatTheyMay) {
    open("https://a.test/");
    const auto page = tab("web-1");
    // The cases run in order against one page, and the order counts: pop-up labels are numbered as
    // they are granted, so the two sized windows get 1 and 2. Mail and phone links go to the
    // system's opener only after a user gesture, and even then the page itself is refused. A
    // pop-up's title is the host, or "Velk" when the address has none, as about:blank.
    const struct {
        const char* name;
        PageRequest request;
        Verdict verdict;
        std::vector<std::string> handed;
        std::string popup_label;
        std::string popup_title;
    } cases[] = {
        {"a web page", {.url = "https://b.test/", .user_gesture = false}, Verdict::load, {}, "", ""},
        {"a clicked mail link", {.url = "mailto:me@a.test", .user_gesture = true}, Verdict::refuse, {"mailto:me@a.test"}, "", ""},
        {"a scripted mail link", {.url = "mailto:me@a.test", .user_gesture = false}, Verdict::refuse, {}, "", ""},
        {"a clicked phone number", {.url = "tel:+4930123", .user_gesture = true}, Verdict::refuse, {"tel:+4930123"}, "", ""},
        {"a redirect to an app's scheme", {.url = "zoommtg://join?x=1", .user_gesture = false}, Verdict::refuse, {}, "", ""},
        {"a clicked app scheme", {.url = "zoommtg://join?x=1", .user_gesture = true}, Verdict::refuse, {}, "", ""},
        {"script", {.url = "javascript:alert(1)", .user_gesture = true}, Verdict::refuse, {}, "", ""},
        {"a local file", {.url = "file:///etc/passwd", .user_gesture = true}, Verdict::refuse, {}, "", ""},
        {"the interface", {.url = "velk://localhost/", .user_gesture = true}, Verdict::refuse, {}, "", ""},
        {"a sized window", {.url = "https://c.test/pop", .user_gesture = true, .new_window = true, .window = LogicalRect{0, 0, 400, 300}},
         Verdict::popup, {}, "web-popup-1", "c.test"},
        {"a sized blank window", {.url = "about:blank", .user_gesture = true, .new_window = true, .window = LogicalRect{0, 0, 400, 300}},
         Verdict::popup, {}, "web-popup-2", "Velk"},
        {"a mail window", {.url = "mailto:me@a.test", .user_gesture = false, .new_window = true}, Verdict::refuse, {}, "", ""},
    };
    for (const auto& c : cases) {
        // Without this the addresses handed over in an earlier case would count against the next
        // one.
        handed_.clear();
        const PageAnswer answer = page->ask(c.request);
        EXPECT_EQ(answer.verdict, c.verdict) << c.name;
        EXPECT_EQ(handed_, c.handed) << c.name;
        EXPECT_EQ(answer.popup_label, c.popup_label) << c.name;
        EXPECT_EQ(answer.popup_title, c.popup_title) << c.name;
    }
    EXPECT_EQ(shell_.live_web_tabs().size(), 1u) << "pop-ups are no tabs";

    // An unsized window is a new tab right after the opener, and active.
    open("https://z.test/");
    // Makes the opener active again while another tab stands behind it. A new tab appended at the
    // end would land at position 2, so finding it at position 1 proves that it was placed next to
    // its opener.
    harness_.value("web_switch", {{"id", 1}});
    // The verdict is refuse although the page does open: the shell must not make a window of its
    // own, because the manager has already put the address into a tab.
    EXPECT_EQ(page->ask({.url = "https://d.test/", .user_gesture = true, .new_window = true}).verdict, Verdict::refuse);
    const auto list = harness_.value("web_tabs");
    ASSERT_EQ(list["tabs"].size(), 3u);
    EXPECT_EQ(list["tabs"][1]["url"], "https://d.test/");
    EXPECT_EQ(list["active"], list["tabs"][1]["id"]);
}

TEST_F(DesktopWebTabs, PageChangesReachTheInterfaceInKeyOrder) {
    open("https://a.test/");
    const auto page = tab("web-1");
    page->navigate_to("https://a.test/next#part");
    // Calls the hook the manager gave to the view, just as a view would on a new title. The markup
    // in the title must arrive as plain text, unchanged.
    page->options().events.title_changed("Next <b>page</b>");
    auto events = shell_.emitted();
    std::vector<std::string> changes;
    // Picks out the change events, because the full tab list is sent between them as well.
    for (const auto& event : events)
        if (event.event == "web-changed") changes.push_back(event.payload.dump());
    // A null field means that this event says nothing about it. The navigation gives two events,
    // loading true and then false, and the title gives a third without a loading state.
    EXPECT_EQ(changes, (std::vector<std::string>{
                           R"({"tab":1,"url":"https://a.test/next#part","title":null,"loading":true})",
                           R"({"tab":1,"url":"https://a.test/next#part","title":null,"loading":false})",
                           R"({"tab":1,"url":"https://a.test/next#part","title":"Next <b>page</b>","loading":null})"}));
    EXPECT_EQ(events.back().event, "web-tabs");
    EXPECT_EQ(events.back().payload["tabs"][0]["title"], "Next <b>page</b>");
    // Page loads are told, not saved: the file keeps the address the tab was opened on.
    EXPECT_EQ(saved(), R"({"urls":["https://a.test/"],"active":0})");

    // The address comes without the fragment while the tab stands at /next#part. Tabs are matched
    // with the fragment left aside, so the report still finds tab 1, and so does the lookup with
    // #other.
    manager_->set_playing("https://a.test/next", true);
    EXPECT_EQ(manager_->tab_of("https://a.test/next#other"), 1u);
    EXPECT_TRUE(harness_.value("web_tabs")["tabs"][0]["playing"].get<bool>());
    // After the report on playing the file holds the address the tab is at now, where after the
    // page load alone it still held the first one.
    EXPECT_EQ(saved(), R"({"urls":["https://a.test/next#part"],"active":0})");
}

TEST_F(DesktopWebTabs, EveryTabGetsTheAdScriptAndTheRulesBeforeItsFirstPage) {
    open("https://a.test/");
    const auto& options = tab("web-1")->options();
    // The position in this list is part of what the tests check: 0 is the ad script, 1 the login
    // catcher, 2 and 3 the marks and the tracker. A script added or moved has to be carried
    // through the three tests that read them.
    ASSERT_EQ(options.scripts.size(), 4u);
    EXPECT_EQ(options.scripts[0].world, "");
    // Must run before the page's own scripts and in frames too, unlike the other three scripts,
    // which start later and stay in the top frame.
    EXPECT_TRUE(options.scripts[0].at_document_start);
    EXPECT_TRUE(options.scripts[0].all_frames);
    EXPECT_EQ(options.scripts[0].source, velk_terminal::web_tab::blocking::video_ad_script());
    // Stops the test here if no filter was set, since the lines below read through it.
    ASSERT_TRUE(options.filter);
    const auto rules = velk_terminal::web_tab::blocking::content_rules();
    // The id is worked out from the rules themselves, so changed rules come with an id of their
    // own.
    EXPECT_EQ(options.filter->id, velk_terminal::web_tab::blocking::rule_list_id(rules));
    EXPECT_EQ(options.filter->rules, rules);
    EXPECT_EQ(options.filter->store, folder_.path() / "web-filters");
    EXPECT_EQ(options.data_folder, folder_.path() / "web-data");
    EXPECT_EQ(options.user_agent, "test agent");
}

TEST_F(DesktopWebTabs, TheMarksAndTheTrackerRunInWorldsOfTheirOwnInTheTopFrame) {
    open("https://a.test/");
    const auto& options = tab("web-1")->options();
    ASSERT_EQ(options.scripts.size(), 4u);
    ASSERT_EQ(options.handlers.size(), 3u);
    const std::pair<std::string, std::string> worlds[] = {{"velk-marks", "velkMark"}, {"velk-read", "velkRead"}};
    // The two scripts follow the ad script and the login catcher, so they are found at positions 2
    // and 3.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(options.scripts[2 + i].world, worlds[i].first);
        EXPECT_FALSE(options.scripts[2 + i].at_document_start);
        EXPECT_FALSE(options.scripts[2 + i].all_frames) << worlds[i].first;
        // Handlers are looked up by world and not by position, so this test does not depend on
        // their order. The assertion after it guards the read of the name.
        const auto handler = std::ranges::find(options.handlers, worlds[i].first, &platform::shell::WorldHandler::world);
        ASSERT_NE(handler, options.handlers.end()) << worlds[i].first;
        EXPECT_EQ(handler->name, worlds[i].second);
    }
}

TEST_F(DesktopWebTabs, TheLoginCatcherListensInItsOwnWorldAndTellsMainOnly) {
    open("https://a.test/");
    const auto& options = tab("web-1")->options();
    ASSERT_EQ(options.scripts.size(), 4u);
    const auto& script = options.scripts[1];
    EXPECT_EQ(script.world, "velk-vault");
    EXPECT_FALSE(script.at_document_start);
    EXPECT_FALSE(script.all_frames) << "a form in a frame is not caught";
    EXPECT_EQ(script.source, velk_terminal::web_tab::catcher::page_script());
    ASSERT_EQ(options.handlers.size(), 3u);
    EXPECT_EQ(options.handlers[0].world, "velk-vault");
    EXPECT_EQ(options.handlers[0].name, "velkLogin");

    // Plays the message that the page script would post on a sent login form.
    options.handlers[0].on_message(
        {{"origin", "https://a.test"}, {"url", "https://a.test/in"}, {"username", "ada"}, {"password", "pw"}});
    std::vector<platform::shell::EmittedEvent> seen;
    for (const auto& event : shell_.emitted())
        if (event.event == "web-login-seen") seen.push_back(event);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].label, std::optional<std::string>("main"));
    // The event names the host and the user but leaves out the password, which must not travel to
    // the interface.
    EXPECT_EQ(seen[0].payload, (platform::shell::Json{{"site", "a.test"}, {"username", "ada"}}));
    // The order of these calls matters. The first attempt to keep the login fails for want of a
    // vault and also uses up the login held so far, so the second one finds nothing and answers
    // "gone". Dropping with nothing held is no error.
    EXPECT_EQ(harness_.error("web_keep_login"), "The vault is not available.") << "no vault in this run";
    EXPECT_EQ(harness_.value("web_keep_login"), (nlohmann::ordered_json{{"state", "gone"}}));
    EXPECT_EQ(harness_.value("web_drop_login"), nullptr);
}

TEST_F(DesktopWebTabs, SavedTabsComeBackAtMostTenWithTheActiveClamped) {
    std::string urls;
    for (int i = 1; i <= 12; ++i) urls += (i > 1 ? "," : "") + std::string("\"http://p") + std::to_string(i) + ".test/\"";
    const struct {
        const char* name;
        std::optional<std::string> file;
        bool restored;
        std::size_t tabs;
        std::string active_url;
    } cases[] = {
        {"twelve, active 11", R"({"urls":[)" + urls + R"(],"active":11})", true, 10, "http://p10.test/"},
        {"ftp first", R"({"urls":["ftp://a.test/","https://b.test/"],"active":1})", true, 1, "https://b.test/"},
        {"no active", R"({"urls":["https://b.test/"]})", false, 0, ""},
        {"negative active", R"({"urls":["https://b.test/"],"active":-1})", false, 0, ""},
        {"cut short", R"({"urls":["https://b.te)", false, 0, ""},
        {"no file", std::nullopt, false, 0, ""},
    };
    for (const auto& c : cases) {
        // A shell and a folder for each case, so that neither tabs nor a saved file carry over
        // from the case before.
        FakeShell shell;
        const auto folder = velk_testing::ok(base::PrivateTempDir::create());
        // The file has to be in place before the restore. The last case writes none at all.
        if (c.file) velk_testing::ok(base::write_file_atomic(folder.path() / "web-tabs.json", *c.file, 0600));
        auto tabs = std::make_shared<manager::Manager>(manager::Services{
            .shell = shell, .main_window = [this] { return window_; }, .data_folder = folder.path(),
            .user_agent = {}, .open_in_system = {}, .spawn = {}});
        velk_testing::CommandHarness harness;
        velk_testing::ok(manager::register_desktop_commands(harness.router, tabs));
        EXPECT_EQ(harness.value("web_restore", area), c.restored) << c.name;
        const auto list = harness.value("web_tabs");
        ASSERT_EQ(list["tabs"].size(), c.tabs) << c.name;
        // With no tabs there is no active entry to look up below.
        if (c.tabs == 0) continue;
        // The list gives active as an id, so the tab is searched for by id and not taken by
        // position.
        const auto active = std::ranges::find(list["tabs"], list["active"], [](const auto& t) { return t["id"]; });
        EXPECT_EQ((*active)["url"], c.active_url) << c.name;
        EXPECT_EQ(shell.live_web_tabs().size(), c.tabs) << c.name;
        // By now the list is filled, and a second restore would double the tabs.
        EXPECT_EQ(harness.value("web_restore", area), false) << c.name << ": only into an empty list";
    }
}

TEST_F(DesktopWebTabs, TheLayerLiesAboveEveryTabWithGlassOnlyUnfolded) {
    // Runs before the layer exists, so hiding must cope with there being no view.
    EXPECT_EQ(harness_.value("layer_hide"), nullptr) << "nothing to hide yet";
    const struct {
        const char* name;
        nlohmann::json args;
        LogicalRect rect;
        bool glass;
    } cases[] = {
        {"folded", {{"x", 5}, {"y", 6}, {"width", 300}, {"height", 200}, {"folded", true}}, {5, 6, 6, 200}, false},
        {"unfolded", {{"x", 5}, {"y", 6}, {"width", 300}, {"height", 200}, {"folded", false}}, {5, 6, 300, 200}, true},
        {"empty", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"folded", false}}, {0, 0, 1, 1}, true},
    };
    for (const auto& c : cases) {
        harness_.value("layer_show", c.args);
        const auto views = shell_.live_webviews();
        // All three rounds show the same view again with new bounds; a second one would be counted
        // here.
        ASSERT_EQ(views.size(), 1u) << c.name << ": made once";
        EXPECT_EQ(views[0]->options().bounds, c.rect) << c.name;
        EXPECT_EQ(views[0]->options().init_script, "window.__VELK_LAYER__ = true;");
        EXPECT_TRUE(views[0]->options().transparent);
        EXPECT_EQ(shell_.stack().glass(), c.glass ? std::optional<std::string>("layer") : std::nullopt) << c.name;
    }
    open("https://a.test/");
    open("https://b.test/");
    // The order runs from the bottom to the top. Both tabs were opened after the layer was shown,
    // so it must have been raised again above them.
    EXPECT_EQ(shell_.stack().order(), (std::vector<std::string>{"web-1", "web-2", "layer"}));
    EXPECT_EQ(shell_.stack().glass(), std::optional<std::string>("layer"));

    harness_.value("layer_hide");
    EXPECT_FALSE(shell_.live_webviews()[0]->visible());
    // The layer was unfolded until now, so hiding it has to take the glass away along with the
    // view.
    EXPECT_EQ(shell_.stack().glass(), std::nullopt);
    open("https://c.test/");
    EXPECT_EQ(shell_.stack().order().back(), "web-3") << "a hidden layer is not raised";
}

}  // namespace
