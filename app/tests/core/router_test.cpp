/*
 * Checks how a named command call travels through the router: the name is looked up in a fixed
 * table, its kind decides whether the body runs on the shell's GUI thread or beside other calls,
 * and the outcome settles the call's responder. The fixture joins a router to a fake shell and a
 * worker runtime; a test installs a body with handle, passes a call to routes and reads the answer
 * with wait. The later tests leave the router out and read JSON arguments through Args, comparing
 * the refusal texts.
 */
#include "velk_terminal/core/router.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "call_support.hpp"
#include "fake_shell_host.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace router = velk_terminal::router;
using router::Answer;
using router::Args;
using router::CommandKind;
using nlohmann::json;
using velk_testing::make_call;
using velk_testing::ok;

TEST(CommandTable, HoldsEveryCommandOnceWithItsKind) {
    const auto table = router::command_table();
    // The totals are fixed numbers, so a command added to or taken from the table must be counted
    // here too, and in the 69 below when it is synchronous. insert(...).second turns false on a
    // name already seen, which is how a duplicate is caught.
    ASSERT_EQ(table.size(), 293u);
    std::set<std::string_view> names;
    std::size_t synchronous = 0;
    for (const auto& spec : table) {
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        EXPECT_GE(spec.name.size(), 3u) << spec.name;
        EXPECT_LE(spec.name.size(), 28u) << spec.name;
        EXPECT_EQ(spec.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << spec.name;
        if (spec.kind == CommandKind::synchronous) ++synchronous;
    }
    EXPECT_EQ(synchronous, 69u);
}

TEST(CommandTable, KindsOfCommandsWhoseOwnersAgreeOnThem) {
    const std::pair<std::string_view, CommandKind> cases[] = {
        {"velk_relaunch", CommandKind::synchronous},     {"update_menu", CommandKind::asynchronous},
        {"ask", CommandKind::asynchronous},              {"vault_unlock", CommandKind::synchronous},
        {"get_internal_api_config", CommandKind::asynchronous}, {"web_tabs", CommandKind::synchronous},
        {"mail_servers", CommandKind::synchronous},      {"team_receipts", CommandKind::asynchronous},
        {"velk_chat_language", CommandKind::synchronous}, {"velk_signin_send", CommandKind::asynchronous},
    };
    for (const auto& [name, kind] : cases) {
        const auto table = router::command_table();
        const auto found =
            std::find_if(table.begin(), table.end(), [&](const auto& spec) { return spec.name == name; });
        ASSERT_NE(found, table.end()) << name;
        EXPECT_EQ(found->kind, kind) << name;
    }
}

// Members are destroyed in reverse, so the router goes before the runtime and the shell it was
// built on; keep this order. With four workers, two bodies of one command can be in progress at
// once, which the test of asynchronous calls depends on.
class Router : public ::testing::Test {
protected:
    velk_testing::FakeShellHost shell;
    base::Runtime runtime{4};
    router::Router routes{runtime, shell};
};

TEST_F(Router, NamesOutsideTheTableAreLeftToTheShell) {
    // Near misses of listed names: other letter case, added blanks or a newline, a prefix, and a
    // trailing NUL, kept by giving the length 4. The run of 29 letters is one longer than the
    // longest name the table test allows, 28.
    const std::string names[] = {
        "Ask", "ASK", "ask ", " ask", "as", "ask\n", std::string("ask\0", 4), "",
        "velk_relaunch_", "velk_chat_reset_bot_token_xyz", std::string(29, 'a'), "get_app_menu_language_x",
        "plugin:dialog|open",
    };
    for (const auto& name : names) {
        auto pending = make_call(name);
        EXPECT_FALSE(routes(pending.call)) << name;
        // Untouched: the shell still holds the responder to answer "not found".
        EXPECT_FALSE(pending.call.responder.settled()) << name;
    }
    EXPECT_EQ(router::not_found_text("Ask"), "Command Ask not found");
}

TEST_F(Router, ListedCommandsWithoutABodyAnswerThatTheyAreNotBuilt) {
    // No body was installed for these, as the fixture is new for this test. The router still
    // returns true, meaning it took the call and settles it itself, unlike the unlisted names
    // above, where it returns false and leaves the responder open.
    for (const std::string name : {"ask", "vault_unlock", "velk_chat_send"}) {
        auto pending = make_call(name);
        EXPECT_TRUE(routes(pending.call));
        EXPECT_EQ(pending.wait(), std::unexpected(router::not_built_text(name)));
        EXPECT_NE(router::not_built_text(name).find(name), std::string::npos);
    }
}

TEST_F(Router, OnlyTableNamesTakeABody) {
    EXPECT_TRUE(routes.handle("ask", [](const Args&) -> Answer { return "answered"; }).has_value());
    EXPECT_EQ(routes.handle("Ask", [](const Args&) -> Answer { return nullptr; }).error().kind,
              base::ErrorKind::invalid_input);
    auto pending = make_call("ask");
    ASSERT_TRUE(routes(pending.call));
    EXPECT_EQ(pending.wait(), Answer("answered"));
}

TEST_F(Router, SynchronousCommandsRunOneAtATimeOnTheGuiThread) {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread::id> threads(8);
    ok(routes.handle("vault_status", [&](const Args& args) -> Answer {
        // fetch_add gives the count before the addition, so anything but 0 means another body is
        // still inside. The yield invites a second thread in while this one is counted.
        if (running.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        // Each call writes its own slot, n from 0 to 7, so the vector needs no lock, and it is
        // read after the eight waits. A slot left unwritten would keep the id of no thread and
        // differ from gui.
        threads.at(args.required<int>("n").value()) = std::this_thread::get_id();
        running.fetch_sub(1);
        return nullptr;
    }));
    std::vector<velk_testing::PendingCall> calls;
    for (int n = 0; n < 8; ++n) {
        calls.push_back(make_call("vault_status", {{"n", n}}));
        ASSERT_TRUE(routes(calls.back().call));
    }
    for (auto& call : calls) EXPECT_EQ(call.wait(), Answer(nullptr));
    EXPECT_FALSE(overlapped);
    const auto gui = shell.gui_thread();
    for (const auto& thread : threads) EXPECT_EQ(thread, gui);
}

TEST_F(Router, AsynchronousCallsOfOneCommandRunTogether) {
    // The first call waits for the second to finish: that can only end when
    // both run at once, and the answers arrive in the opposite order.
    std::promise<void> second_done;
    auto second_finished = second_done.get_future().share();
    ok(routes.handle("ask", [&](const Args& args) -> Answer {
        const auto which = args.required<std::string>("which").value();
        if (which == "first") second_finished.wait();
        if (which == "second") second_done.set_value();
        return which;
    }));
    auto first = make_call("ask", {{"which", "first"}});
    auto second = make_call("ask", {{"which", "second"}});
    ASSERT_TRUE(routes(first.call));
    ASSERT_TRUE(routes(second.call));
    EXPECT_EQ(second.wait(), Answer("second"));
    EXPECT_EQ(first.wait(), Answer("first"));
}

TEST_F(Router, AHandlerThatThrowsIsAnsweredWithARejection) {
    ok(routes.handle("ask", [](const Args&) -> Answer { throw std::runtime_error("boom"); }));
    auto pending = make_call("ask");
    ASSERT_TRUE(routes(pending.call));
    EXPECT_EQ(pending.wait(), std::unexpected(std::string("command ask failed: boom")));
}

TEST_F(Router, AJsonLibraryFailureInAHandlerIsAnsweredWithoutItsText) {
    // json("text") is a string, so at("key") throws a type error of nlohmann::json. Unlike the
    // runtime_error above, whose "boom" reaches the caller, its message is replaced by a fixed
    // sentence.
    ok(routes.handle("ask", [](const Args&) -> Answer { return json("text").at("key").get<std::string>(); }));
    auto pending = make_call("ask");
    ASSERT_TRUE(routes(pending.call));
    EXPECT_EQ(pending.wait(),
              std::unexpected(std::string("command ask failed: a value did not have the expected form")));
}

TEST(Responder, SettlesOnceAndRejectsWhenDroppedUnsettled) {
    {
        auto pending = make_call("ask");
        std::move(pending.call.responder).resolve(7);
        EXPECT_TRUE(pending.call.responder.settled());
        EXPECT_EQ(pending.wait(), Answer(7));
    }
    {
        // The inner block below ends the life of the moved-out responder at once; its destruction
        // has to produce the answer, or wait would have nothing to return.
        auto pending = make_call("ask");
        { auto dropped = std::move(pending.call.responder); }
        EXPECT_EQ(pending.wait(), std::unexpected(std::string("the command ended without an answer")));
    }
}

// Reads as a handler would, so the texts are exactly what the page receives.
template <class T>
std::expected<T, std::string> read_required(const json& args, std::string_view key) {
    return Args("switch_profile", args).required<T>(key);
}

TEST(Args, RequiredKeysAndTheirRejections) {
    const std::string missing = "invalid args `pubkey` for command `switch_profile`: "
                                "command switch_profile missing required key pubkey";
    const std::string not_text =
        "invalid args `pubkey` for command `switch_profile`: "
        "type must be a string, but is number";
    struct Case {
        json args;
        std::expected<std::string, std::string> read;
    };
    // A key counts as missing when it is absent, null, spelled with other case or an underscore,
    // or when the arguments are null or an array instead of an object. An empty string is a value
    // and passes through.
    const Case cases[] = {
        {{{"pubkey", "ab"}}, "ab"},
        {json::object(), std::unexpected(missing)},
        {{{"pubkey", nullptr}}, std::unexpected(missing)},
        {{{"Pubkey", "ab"}}, std::unexpected(missing)},
        {{{"pub_key", "ab"}}, std::unexpected(missing)},
        {nullptr, std::unexpected(missing)},
        {json::array({"ab"}), std::unexpected(missing)},
        {{{"pubkey", 5}}, std::unexpected(not_text)},
        {{{"pubkey", ""}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(read_required<std::string>(c.args, "pubkey"), c.read) << c.args.dump();
}

TEST(Args, NumbersMustBeWholeAndFit) {
    // 1 << 40 needs 41 bits: it must be refused by both 32-bit reads and come back unchanged from
    // a 64-bit one. -1 must be refused by an unsigned read rather than wrap round to a large
    // number.
    const json args = {{"whole", 3}, {"half", 1.5}, {"negative", -1}, {"flag", true}, {"text", "3"},
                       {"huge", std::uint64_t{1} << 40}};
    EXPECT_EQ(read_required<int>(args, "whole"), 3);
    EXPECT_EQ(read_required<std::uint32_t>(args, "whole"), 3u);
    EXPECT_EQ(read_required<std::int64_t>(args, "negative"), -1);
    for (const auto* key : {"half", "flag", "text"}) {
        const auto read = read_required<std::int64_t>(args, key);
        ASSERT_FALSE(read) << key;
        EXPECT_TRUE(read.error().starts_with(fmt::format("invalid args `{}` for command `switch_profile`: ", key)));
    }
    EXPECT_FALSE(read_required<std::uint32_t>(args, "negative"));
    EXPECT_FALSE(read_required<std::uint32_t>(args, "huge"));
    EXPECT_FALSE(read_required<int>(args, "huge"));
    EXPECT_EQ(read_required<std::uint64_t>(args, "huge"), std::uint64_t{1} << 40);
    // nlohmann::json stores a parsed 3 as unsigned and the 3 of the list above, an int, as signed;
    // reading must accept both.
    EXPECT_EQ(read_required<int>(json::parse(R"({"whole": 3})"), "whole"), 3);
    EXPECT_EQ(read_required<int>(args, "half"),
              std::unexpected(std::string("invalid args `half` for command `switch_profile`: "
                                          "1.5 is not a whole number that fits")));
    EXPECT_EQ(read_required<int>(args, "text"),
              std::unexpected(std::string("invalid args `text` for command `switch_profile`: "
                                          "type must be an integer, but is string")));
    EXPECT_FALSE(read_required<bool>(args, "text"));
    EXPECT_EQ(read_required<bool>(args, "flag"), true);
}

TEST(Args, OptionalKeysAbsentOrNullAreNone) {
    const json args = {{"displayName", nullptr}, {"email", "a@b.c"}, {"phone", 12}};
    const Args read("update_profile", args);
    using Read = std::expected<std::optional<std::string>, std::string>;
    // The result has two layers: an expected holding nullopt is a successful read of nothing,
    // while a value of the wrong type, the number 12 here, is still an error and does not turn
    // into none.
    EXPECT_EQ(read.optional<std::string>("displayName"), Read(std::nullopt));
    EXPECT_EQ(read.optional<std::string>("nickname"), Read(std::nullopt));
    EXPECT_EQ(read.optional<std::string>("email"), Read("a@b.c"));
    EXPECT_EQ(read.optional<std::string>("phone"),
              Read(std::unexpect, std::string("invalid args `phone` for command `update_profile`: "
                                              "type must be a string, but is number")));
}

// Every kind of value a command reads, given the wrong JSON type: the
// refusal names the key and the expected type, never the JSON library.
TEST(Args, WrongTypesAreRefusedInTheRoutersWords) {
    const json args = {{"text", 5},   {"flag", "yes"},     {"count", "3"},        {"ratio", "half"},
                       {"list", "a"}, {"mixed", {"a", 1}}, {"numbers", {1, "2"}}, {"object", {{"k", 1}}}};
    const std::string head = "invalid args `{}` for command `switch_profile`: ";
    struct Case {
        std::string key;
        std::function<std::expected<void, std::string>()> read;
        std::string reason;
    };
    // T cannot be deduced from the arguments, hence the as.operator()<T> calls below. The closure
    // drops the value read and keeps just the refusal, so reads of different types fit one table;
    // it refers to args, which must outlive it.
    const auto as = [&args]<class T>(std::string key) {
        return [&args, key]() -> std::expected<void, std::string> {
            auto read = read_required<T>(args, key);
            if (!read) return std::unexpected(read.error());
            return {};
        };
    };
    // In lists, a wrong element is reported like a wrong value: mixed gets past "a" and fails on
    // 1. The elements of numbers are refused with a number as the expected type, whereas the
    // single count is told an integer.
    const Case cases[] = {
        {"text", as.operator()<std::string>("text"), "type must be a string, but is number"},
        {"object", as.operator()<std::string>("object"), "type must be a string, but is object"},
        {"flag", as.operator()<bool>("flag"), "type must be a boolean, but is string"},
        {"count", as.operator()<std::uint32_t>("count"), "type must be an integer, but is string"},
        {"ratio", as.operator()<double>("ratio"), "type must be a number, but is string"},
        {"list", as.operator()<std::vector<std::string>>("list"), "type must be an array, but is string"},
        {"mixed", as.operator()<std::vector<std::string>>("mixed"), "type must be a string, but is number"},
        {"numbers", as.operator()<std::vector<std::int64_t>>("numbers"), "type must be a number, but is string"},
    };
    for (const auto& c : cases) {
        const auto read = c.read();
        ASSERT_FALSE(read) << c.key;
        EXPECT_EQ(read.error(), fmt::format(fmt::runtime(head), c.key) + c.reason) << c.key;
    }
}

}  // namespace
