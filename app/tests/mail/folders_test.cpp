#include "velk_terminal/mail/folders.hpp"

#include <gtest/gtest.h>

namespace {

namespace folders = velk_terminal::mail::folders;

TEST(MailFolders, KeptByAttributesAndByNameOrItsTail) {
    struct Case {
        std::string name;
        std::vector<std::string> attributes;
        bool kept;
    };
    const std::vector<Case> cases{
        {"[Gmail]/All Mail", {"\\All"}, false}, {"INBOX.Spam", {}, false},           {"Sent Items", {"\\Sent"}, true},
        {"Work", {"\\HasNoChildren"}, true},    {"[Gmail]/Trash", {}, false},         {"deleted items", {}, false},
        {"INBOX/Work", {}, true},               {"Archive.2019", {"\\Archive"}, true}, {"x", {"\\NonExistent"}, false},
        {"x", {"\\IMPORTANT"}, false},          {"&XfJSIJZk-", {}, false},            {"a.&g0l6Pw-", {}, false},
        {"Junkyard", {}, true},                 {"x", {"\\Noselect"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(folders::kept(c.name, c.attributes), c.kept) << c.name;
}

TEST(MailFolders, ModifiedUtf7DecodesLeniently) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"&ZeVnLIqe-", "日本語"}, {"a&-b", "a&b"},           {"&AB", "&AB"},   {"&A-", "&A-"},
        {"Inbox", "Inbox"},     {"&2D3eAA-", "\U0001F600"}, {"&2D0-", "\uFFFD"}, {"&,,,-", "&,,,-"},
    };
    for (const auto& [name, decoded] : cases) EXPECT_EQ(folders::decode(name), decoded) << name;
}

TEST(MailFolders, LocalNamesAreOneSafeComponent) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b", "a\uFF0Fb"},      {"  .hidden", "hidden"}, {"...", "folder"},    {"..", "folder"},
        {"a\\b", "a\uFF0Fb"},     {"x\x01y", "xy"},        {"", "folder"},       {"&ZeVnLIqe-", "日本語"},
        {"&ZeVn-", "&ZeVn-"},
    };
    for (const auto& [name, local] : cases) EXPECT_EQ(folders::local_name(name), local) << name;
    const std::string cjk_300 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "語";
        return s;
    }();
    const std::string capped = folders::local_name(cjk_300);
    EXPECT_LE(capped.size(), folders::max_local_bytes);
    EXPECT_EQ(capped.size() % 3, 0u);  // never cut inside a character
    EXPECT_EQ(folders::local_name(std::string(300, 'a')).size(), folders::max_local_bytes);
}

TEST(MailFolders, DistinctNamesIgnoreCaseAndNeverTakeInbox) {
    const auto pairs = folders::distinct({"Inbox ", "Work", "work", "a/b", "a\\b"});
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Inbox ", "Inbox (2)"}, {"Work", "Work"}, {"work", "work (2)"}, {"a/b", "a\uFF0Fb"}, {"a\\b", "a\uFF0Fb (2)"}};
    EXPECT_EQ(pairs, expected);
}

}  // namespace
