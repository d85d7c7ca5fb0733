/*
 * Drives the tab model through adds, switches, updates and closes, and compares list order, active
 * id and JSON text with exact expected values. Each test builds its own model, so ids begin at 1
 * again and can be written as literals. The saved form is checked both ways: what the model
 * writes, and what comes back from good, odd and damaged text, at the end through a file on disk.
 */
#include "velk_terminal/web_tab/tabs.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace tabs = velk_terminal::web_tab::tabs;
using tabs::TabId;
using velk_testing::ok;

// Flattens the model to ids in list order, so one comparison covers both which tabs are left and
// where they stand.
std::vector<TabId> ids(const tabs::Tabs& model) {
    std::vector<TabId> out;
    for (const auto& tab : model.list()) out.push_back(tab.id);
    return out;
}

TEST(WebTabs, ANewTabGoesRightAfterTheActiveOneAndBecomesActive) {
    tabs::Tabs model;
    EXPECT_EQ(model.add("https://a.test/"), 1u);
    EXPECT_EQ(model.add("https://b.test/"), 2u);
    EXPECT_EQ(model.add("https://c.test/"), 3u);
    // With 2 active, the next tab lands between 2 and 3, giving 1, 2, 4, 3; a tab put at the end
    // would give 1, 2, 3, 4.
    ASSERT_TRUE(model.switch_to(2));
    EXPECT_EQ(model.add("https://d.test/"), 4u);
    EXPECT_EQ(ids(model), (std::vector<TabId>{1, 2, 4, 3}));
    EXPECT_EQ(model.active(), 4u);
    EXPECT_FALSE(model.switch_to(9)) << "no tab 9";
    EXPECT_EQ(model.active(), 4u);
    const auto* added = model.find(4);
    // An ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(added->loading);
    EXPECT_FALSE(added->playing);
}

TEST(WebTabs, ClosingTheActiveTabHandsOnToTheNextOrElseThePrevious) {
    // Every row starts from tabs 1, 2, 3. Closing active 2 hands on to 3; closing active 3 finds
    // nothing after it and falls back to 2.
    const struct {
        std::string name;
        TabId active;
        TabId closed;
        std::vector<TabId> left;
        std::optional<TabId> now_active;
        bool removed;
    } cases[] = {
        {"the active middle tab", 2, 2, {1, 3}, 3u, true},
        {"the active last tab", 3, 3, {1, 2}, 2u, true},
        {"another tab", 1, 3, {1, 2}, 1u, true},
        {"a tab that is not there", 2, 7, {1, 2, 3}, 2u, false},
    };
    for (const auto& c : cases) {
        tabs::Tabs model;
        // Each added tab becomes active and the next goes right after it, so the three end up in
        // the order 1, 2, 3.
        for (const auto* url : {"https://a.test/", "https://b.test/", "https://c.test/"}) model.add(url);
        model.switch_to(c.active);
        EXPECT_EQ(model.close(c.closed), c.removed) << c.name;
        EXPECT_EQ(ids(model), c.left) << c.name;
        EXPECT_EQ(model.active(), c.now_active) << c.name;
    }
    // The only tab has no neighbour on either side, so no tab is active afterwards.
    tabs::Tabs one;
    one.add("https://a.test/");
    one.close(1);
    EXPECT_EQ(one.active(), std::nullopt);
}

TEST(WebTabs, APageIsItsAddressUpToTheFragment) {
    tabs::Tabs model;
    model.add("https://v.test/watch#t=1");
    model.add("https://v.test/watch#t=2");
    EXPECT_EQ(model.tab_of("https://v.test/watch"), 1u) << "the first in list order";
    EXPECT_EQ(model.tab_of("https://v.test/other"), std::nullopt);
    // The result says whether the flag changed, not what it is now: the same page set to true
    // again answers false.
    EXPECT_TRUE(model.playing("https://v.test/watch#x", true));
    EXPECT_FALSE(model.playing("https://v.test/watch", true)) << "no change";

    model.update(1, "https://v.test/watch#later", std::nullopt, std::nullopt);
    EXPECT_TRUE(model.find(1)->playing) << "the same page keeps playing";
    model.update(1, "https://v.test/next", "Next", false);
    EXPECT_FALSE(model.find(1)->playing) << "another page stops it";
    EXPECT_EQ(model.find(1)->title, "Next");
    EXPECT_FALSE(model.find(1)->loading);
    // An update for an unknown id is ignored and adds no tab.
    model.update(9, "https://x.test/", "x", true);
    EXPECT_EQ(model.list().size(), 2u);
}

TEST(WebTabs, TheViewAndTheSavedFormInTheirShapes) {
    tabs::Tabs model;
    model.add("about:blank");
    model.add("https://a.test/");
    model.add("https://b.test/");
    // nullopt leaves a field alone: the view below still shows this tab's address.
    model.update(2, std::nullopt, "A \"quoted\" title", false);
    model.switch_to(1);
    // Compared as text, so the order of the keys and the escaped quotes are part of the check.
    EXPECT_EQ(model.view().to_json().dump(),
              R"({"tabs":[{"id":1,"url":"about:blank","title":"","loading":true,"playing":false},)"
              R"({"id":2,"url":"https://a.test/","title":"A \"quoted\" title","loading":false,"playing":false},)"
              R"({"id":3,"url":"https://b.test/","title":"","loading":true,"playing":false}],"active":1})");
    // A blank active tab saves the last place.
    EXPECT_EQ(model.saved(), (tabs::Saved{{"https://a.test/", "https://b.test/"}, 1}));
    EXPECT_EQ(model.saved().write(), R"({"urls":["https://a.test/","https://b.test/"],"active":1})");
    EXPECT_EQ(tabs::Tabs().saved(), (tabs::Saved{{}, 0}));
    EXPECT_EQ(tabs::TabsView{}.to_json().dump(), R"({"tabs":[],"active":null})");
}

TEST(WebTabs, OnlyWebAddressesAreReopenedAtMostTenWithTheActivePlaceClamped) {
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("http://site" + std::to_string(i) + ".test/");
    // `read` is what parsing gives, `reopened` what to_restore() then keeps. Parsing leaves the
    // ftp address and all twelve pages in; restoring cuts twelve to ten and pulls place 11 back to
    // 9.
    const struct {
        std::string name;
        std::string file;
        std::optional<tabs::Saved> read;
        tabs::Saved reopened;
    } cases[] = {
        {"twelve pages", tabs::Saved{twelve, 11}.write(), tabs::Saved{twelve, 11},
         tabs::Saved{std::vector<std::string>(twelve.begin(), twelve.begin() + 10), 9}},
        {"an ftp address first", R"({"urls":["ftp://f.test/","https://a.test/"],"active":1})",
         tabs::Saved{{"ftp://f.test/", "https://a.test/"}, 1}, tabs::Saved{{"https://a.test/"}, 0}},
        {"no active", R"({"urls":["https://a.test/"]})", std::nullopt, {}},
        {"a negative active", R"({"urls":["https://a.test/"],"active":-1})", std::nullopt, {}},
        {"a number among the urls", R"({"urls":["https://a.test/",5],"active":0})", std::nullopt, {}},
        {"cut short", R"({"urls":["https://a.te)", std::nullopt, {}},
        {"not an object", "[]", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tabs::Saved::read(c.file), c.read) << c.name;
        // A refused text stands in as an empty Saved, so those rows expect nothing to reopen.
        EXPECT_EQ(tabs::Saved::read(c.file).value_or(tabs::Saved{}).to_restore(), c.reopened) << c.name;
    }
}

TEST(WebTabsFile, WrittenWholeAndReadBackOrReadAsNothing) {
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    const auto file = dir.path() / "web-tabs.json";
    EXPECT_EQ(tabs::read_saved(file), tabs::Saved{}) << "no file";
    const tabs::Saved saved{{"https://a.test/", "https://b.test/x?y#z"}, 1};
    ok(tabs::write_saved(file, saved));
    EXPECT_EQ(tabs::read_saved(file), saved);
    // Written past write_saved() to leave JSON cut off in mid-string; it reads the same as a
    // missing file.
    ok(base::write_file_atomic(file, "{\"urls\":[\"https://a.te"));
    EXPECT_EQ(tabs::read_saved(file), tabs::Saved{}) << "a damaged file";
}

}  // namespace
