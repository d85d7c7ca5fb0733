#include "velk_terminal/commands/model_threads.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "home_rows.hpp"

namespace {

namespace threads = velk_terminal::commands::model_threads;
using nlohmann::json;
using velk_testing::ok;

TEST(ModelThreadTitle, TheFirstLineCutToFiftyCharacters) {
    const std::string sixty(60, 'q');
    std::string twenty_cjk;
    for (int i = 0; i < 20; ++i) twenty_cjk += "\u732b";  // three bytes each
    const struct {
        std::string text;
        std::string title;
    } cases[] = {
        {"Where is my tax form?", "Where is my tax form?"},
        {sixty, std::string(50, 'q') + "..."},
        {"short\n" + sixty, "short..."},
        {"short\r\nrest", "short"},
        {"line\rwith cr", "line\rwith cr"},
        {"\nsecond line", "New Chat"},
        {"", "New Chat"},
        {twenty_cjk, twenty_cjk + "..."},
        {std::string(50, 'b'), std::string(50, 'b')},
    };
    for (const auto& c : cases) EXPECT_EQ(threads::generate_thread_title(c.text), c.title) << c.text;
}

class ModelThreads : public ::testing::Test {
protected:
    ModelThreads() { ok(threads::register_model_thread_commands(harness_.router, {.open_app_db = rows_.app_db()})); }
    std::int64_t thread(json args = json::object()) { return harness_.value("create_chat_thread", args); }
    json save(std::int64_t id, std::string_view type, std::string_view content) {
        return harness_.value("save_chat_message",
                              {{"threadId", id}, {"msgType", type}, {"content", content}, {"isMarkdown", false}});
    }
    nlohmann::ordered_json listed(std::int64_t id) {
        for (const auto& t : harness_.value("list_chat_threads"))
            if (t["id"] == id) return t;
        return nullptr;
    }
    velk_testing::HomeRows rows_;
    velk_testing::CommandHarness harness_;
};

TEST_F(ModelThreads, ANewThreadIsNamedByItsFirstQuestionOnly) {
    const auto untitled = thread();
    const auto empty = thread({{"title", ""}});
    EXPECT_EQ(listed(untitled)["title"], "New Chat");
    EXPECT_EQ(listed(empty)["title"], "");
    EXPECT_FALSE(listed(untitled).contains("preview"));

    harness_.value("rename_chat_thread", {{"threadId", untitled}, {"newTitle", "mine"}});
    EXPECT_EQ(listed(untitled)["title"], "mine");
    save(untitled, "response", "hello");
    EXPECT_EQ(listed(untitled)["title"], "mine");
    save(untitled, "query", "What is due on Friday?");
    EXPECT_EQ(listed(untitled)["title"], "What is due on Friday?");
    save(untitled, "query", "And Monday?");
    const auto row = listed(untitled);
    EXPECT_EQ(row["title"], "What is due on Friday?");
    EXPECT_EQ(row["message_count"], 3);
    EXPECT_EQ(row["preview"], "hello");
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "created_at", "updated_at", "message_count", "preview"}));
}

TEST_F(ModelThreads, MessagesComeBackInTheOrderSavedWithinOneSecond) {
    const auto id = thread();
    for (int i = 0; i < 12; ++i) save(id, i % 2 ? "response" : "query", "m" + std::to_string(i));
    ok(rows_.app.execute("UPDATE chat_messages SET created_at = '2026-01-01 00:00:00'"));
    const auto messages = harness_.value("load_thread_messages", {{"threadId", id}});
    ASSERT_EQ(messages.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(messages[i]["content"], "m" + std::to_string(i));
    EXPECT_EQ(messages[0], nlohmann::ordered_json::parse(R"({"id":)" + messages[0]["id"].dump() + R"(,"thread_id":)" +
                                       std::to_string(id) +
                                       R"(,"type":"query","content":"m0","isMarkdown":false,"created_at":"2026-01-01 00:00:00"})"));
}

TEST_F(ModelThreads, BadTypesAndUnknownThreadsFailInTheDatabase) {
    const auto id = thread();
    const struct {
        std::string name;
        std::int64_t thread;
        std::string type;
        std::string error;
    } cases[] = {
        {"bad type", id, "answer", "Failed to insert chat message: CHECK constraint failed"},
        {"unknown thread", id + 100, "query", "Failed to insert chat message: FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) {
        const auto error = harness_.error(
            "save_chat_message", {{"threadId", c.thread}, {"msgType", c.type}, {"content", "x"}, {"isMarkdown", true}});
        EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    }
    EXPECT_EQ(harness_.value("load_thread_messages", {{"threadId", id}}), json::array());
    EXPECT_EQ(harness_.value("load_thread_messages", {{"threadId", id + 100}}), json::array());
}

TEST_F(ModelThreads, DeletingTakesTheMessagesAndClearingKeepsTheThread) {
    const auto kept = thread({{"title", "kept"}});
    const auto gone = thread();
    save(kept, "query", "a");
    save(gone, "query", "b");
    EXPECT_EQ(harness_.value("clear_thread_messages", {{"threadId", kept}}), 1);
    EXPECT_EQ(harness_.value("clear_thread_messages", {{"threadId", kept}}), 0);
    EXPECT_EQ(listed(kept)["title"], "a");
    EXPECT_EQ(harness_.value("delete_chat_thread", {{"threadId", gone}}), nullptr);
    EXPECT_EQ(ok(rows_.app.query_row<std::int64_t>("SELECT COUNT(*) FROM chat_messages")), 0);
    EXPECT_EQ(harness_.error("delete_chat_thread", {{"threadId", gone}}),
              "Thread " + std::to_string(gone) + " not found");
    EXPECT_EQ(listed(gone), nullptr);
}

TEST_F(ModelThreads, TheNewestChangeListsFirst) {
    const auto a = thread({{"title", "a"}});
    const auto b = thread({{"title", "b"}});
    ok(rows_.app.execute("UPDATE chat_threads SET updated_at = '2026-01-01 00:00:00'"));
    save(a, "response", "x");
    const auto list = harness_.value("list_chat_threads");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], a);
    EXPECT_EQ(list[1]["id"], b);
}

}  // namespace
