#include "velk_terminal/commands/team/members.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_link.hpp"
#include "base/uuid.hpp"
#include "command_harness.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "morva/v0/work.morva.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace team = velk_terminal::commands::team;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;
using Code = v0::Status::Code;
using nlohmann::ordered_json;
using velk_testing::ok;

v0::TeamMember listed(std::string id, std::string name, std::string email = {}) {
    // Has to come before the return, which moves id away; built later, the address would start
    // from a moved-from string.
    if (email.empty()) email = id + "@acme.example";
    return v0::TeamMember{.account_id = std::move(id), .email = std::move(email), .display_name = std::move(name)};
}

// The sort key is the trimmed, lower-cased name, or the address when nothing is left of the name.
// Equal keys must keep the order they came in, so the sort has to be stable; two cases feed the
// same names in opposite orders to show it.
TEST(TeamMembersOrder, CallerLastTheRestByTheirLowerCasedNameOrAddress) {
    // The last case separates two ways of comparing. In UTF-8 the wide Z starts with byte EF and
    // the emoji with F0, so the wide Z comes first. In UTF-16 the emoji starts with the unit D83D,
    // below the wide letter's FFxx, and the order would turn round.
    const struct {
        const char* what;
        std::vector<v0::TeamMember> members;
        std::vector<std::string> order;  // account ids
    } cases[] = {
        {"the caller last though its name sorts first",
         {listed("me", "Aaron"), listed("b", "Beth"), listed("c", "carl")},
         {"b", "c", "me"}},
        {"names differing only in case keep the service's order",
         {listed("x", "bob"), listed("y", "Bob"), listed("z", "BOB")},
         {"x", "y", "z"}},
        {"the same the other way round", {listed("y", "Bob"), listed("x", "bob")}, {"y", "x"}},
        {"a name of spaces sorts by its address",
         {listed("z", " \u3000 ", "zed@acme.example"), listed("a", "Yves"), listed("m", "", "amy@acme.example")},
         {"m", "a", "z"}},
        // İ lowers to i and a combining dot, which sorts after a plain "iz".
        {"a dotted capital I under the full mapping",
         {listed("dotted", "İz"), listed("plain", "iz")},
         {"plain", "dotted"}},
        // A final capital sigma lowers to ς, which sorts before σ.
        {"a final sigma under the full mapping",
         {listed("medial", "οδοσ"), listed("final", "ΟΔΟΣ")},
         {"final", "medial"}},
        {"a key that is a prefix of another first",
         {listed("long", "Anna"), listed("short", "Ann")},
         {"short", "long"}},
        {"UTF-8 bytes, not UTF-16 units", {listed("face", "😀 smile"), listed("wide", "Ｚ wide")}, {"wide", "face"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> order;
        for (const auto& member : team::members_of({.members = c.members}, "me")) order.push_back(member.account_id);
        EXPECT_EQ(order, c.order) << c.what;
    }
}

TEST(TeamMembersOrder, RowsCarryTheTrimmedNameAndWhoIsWho) {
    // The second id begins with the caller's, so a comparison by prefix would mark both rows as
    // "me". The caller is given first and still comes out last.
    const auto members = team::members_of(
        {.domain = "acme.example",
         .members = {v0::TeamMember{
                         .account_id = "me", .email = "me@acme.example", .display_name = " Mo \n", .admin = true},
                     v0::TeamMember{.account_id = "me-too", .email = "b@acme.example", .display_name = "Bea"}},
         .you_admin = true,
         .removed = {"gone@acme.example"}},
        "me");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].to_json().dump(),
              R"({"account_id":"me-too","email":"b@acme.example","name":"Bea","me":false,"admin":false})");
    EXPECT_EQ(members[1].to_json().dump(),
              R"({"account_id":"me","email":"me@acme.example","name":"Mo","me":true,"admin":true})");
}

TEST(TeamReceiptsWindow, ThirtyDaysBeforeTheClock) {
    // Thirty days are 30 * 86,400,000 = 2,592,000,000 ms, and 1,800,000,000,000 less that is
    // 1,797,408,000,000.
    EXPECT_EQ(team::since_ms(1'800'000'000'000), 1'797'408'000'000);
    // The result is not cut off at zero: a clock near the epoch gives a negative start.
    EXPECT_EQ(team::since_ms(0), -2'592'000'000);
}

// The tests' account signed in on the stand-in, the team commands on the
// router, the service's team answers scripted.
class TeamPeopleCommands : public ::testing::Test {
protected:
    // The clock is fixed so that the start of the receipts window sent to the service is a known
    // number.
    void SetUp() override {
        link_.sign_in(harness_);
        ASSERT_TRUE(team::register_people_commands(harness_.router,
                                                   {.held = link_.held(), .now_ms = [] { return 1'800'000'000'000; }}));
    }
    // An armed answer serves one request of its kind, so a test arms as many as the commands it
    // calls will send.
    void arm(Case kind, v0::Response::Kind answer) {
        v0::Response response;
        response.kind = std::move(answer);
        link_.server().arm(kind, {.answer = std::move(response)});
    }
    // A refusal travels as an ordinary response whose kind is an error; the connection itself
    // stays up.
    void refuse(Case kind, Code code) {
        v0::Response::Kind refusal;
        refusal.set_error(v0::Status{.code = code, .message = "scripted"});
        arm(kind, std::move(refusal));
    }
    // Picks the requests of one kind out of all frames the server got, in order of arrival. Tests
    // use it both for what was sent and to show that nothing was.
    std::vector<v0::Request> received(Case kind) {
        std::vector<v0::Request> asks;
        for (const auto& frame : link_.server().received())
            if (const auto* request = frame.body.request(); request && request->kind.which() == kind)
                asks.push_back(*request);
        return asks;
    }
    // The id comes from signing in, so expected rows are put together around it and not written
    // out. It fails the test if nobody is signed in.
    std::string me() { return ok(link_.held()())->principal_id; }

    // The order matters: the link is built on the folder's path, and at the end the harness goes
    // first, then the link, then the folder.
    velk_testing::TempFiles temp_;
    velk_testing::AccountLink link_{temp_.temp.path()};
    velk_testing::CommandHarness harness_;
};

TEST_F(TeamPeopleCommands, TheTeamsPeopleAndWhatTheirComputersSent) {
    v0::Response::Kind team;
    team.set_team_members(v0::TeamMembers{.domain = "acme.example",
                                          .members = {listed(me(), "Ann"), listed("acc-b", "bo")},
                                          .you_admin = true,
                                          .removed = {"zed@acme.example", "amy@acme.example"}});
    // Armed twice because team_members and team_taken_off each ask for the list themselves.
    arm(Case::list_team, team);
    arm(Case::list_team, team);
    // "Ann" would sort before "bo" but is the caller, so she is last. Her row says admin false
    // although you_admin is true: the row goes by the member's own flag.
    EXPECT_EQ(harness_.value("team_members").dump(),
              R"([{"account_id":"acc-b","email":"acc-b@acme.example","name":"bo","me":false,"admin":false},)"
              R"({"account_id":")" +
                  me() + R"(","email":")" + me() + R"(@acme.example","name":"Ann","me":true,"admin":false}])");
    // The addresses taken off keep the service's order; zed stays ahead of amy.
    EXPECT_EQ(harness_.value("team_taken_off"), (ordered_json{"zed@acme.example", "amy@acme.example"}));

    v0::Response::Kind receipts;
    receipts.set_team_receipts(v0::TeamReceipts{
        .receipts = {{.account_id = "acc-b",
                      .email = "bo@acme.example",
                      .receipt = v0::TeamReceipt{.at_ms = 9,
                                                 .model = "gpt",
                                                 .left = true,
                                                 .went = 3,
                                                 .masked = 1,
                                                 .held_kinds = {"payslip", "payslip"},
                                                 .held_secrets = 2}},
                     {.account_id = "acc-c", .email = "cy@acme.example"},
                     {.account_id = "acc-d", .email = "di@acme.example", .receipt = v0::TeamReceipt{.at_ms = 5}}}});
    arm(Case::list_team_receipts, receipts);
    // The acc-c entry has no receipt and gives no row. The acc-d receipt has just a time, and its
    // other fields come out as empty values, not left out. The repeated "payslip" stays, since
    // each one counts a held line.
    EXPECT_EQ(harness_.value("team_receipts_all").dump(),
              R"([{"email":"bo@acme.example","at_ms":9,"model":"gpt","left":true,"went":3,"masked":1,)"
              R"("held_kinds":["payslip","payslip"],"held_secrets":2},)"
              R"({"email":"di@acme.example","at_ms":5,"model":"","left":false,"went":0,"masked":0,)"
              R"("held_kinds":[],"held_secrets":0}])");
    const auto asked = received(Case::list_team_receipts);
    ASSERT_EQ(asked.size(), 1u);
    // The window is worked out here from the fixed clock and sent along, so the service is asked
    // for no more than the 30 days.
    EXPECT_EQ(asked[0].kind.list_team_receipts()->since_ms, 1'797'408'000'000);
}

TEST_F(TeamPeopleCommands, EachRefusalIsTheWordThePageMatches) {
    // CODE_FORBIDDEN is an expected answer: it gets a word of its own, "work:none" for the member
    // list and "work:not-admin" for the admin's commands, and is not logged. The other codes
    // become "work:failed" with one log line naming the request. team_taken_off turns either into
    // an empty list and logs nothing.
    const struct {
        Case kind;
        const char* command;
        nlohmann::json args;
        Code code;
        ordered_json answer;  // a string is the refusal's word
        const char* logged;   // the log line's start, or none
    } cases[] = {
        {Case::list_team, "team_members", {}, Code::CODE_FORBIDDEN, "work:none", nullptr},
        {Case::list_team, "team_members", {}, Code::CODE_NOT_FOUND, "work:failed", "[team] ListTeam: "},
        {Case::remove_from_team,
         "team_remove",
         {{"accountId", "acc-b"}},
         Code::CODE_FORBIDDEN,
         "work:not-admin",
         nullptr},
        {Case::remove_from_team,
         "team_remove",
         {{"accountId", "acc-x"}},
         Code::CODE_NOT_FOUND,
         "work:failed",
         "[team] RemoveFromTeam: "},
        {Case::list_team_receipts, "team_receipts_all", {}, Code::CODE_FORBIDDEN, "work:not-admin", nullptr},
        {Case::list_team_receipts,
         "team_receipts_all",
         {},
         Code::CODE_INVALID,
         "work:failed",
         "[team] ListTeamReceipts: "},
        {Case::let_back_on_team,
         "team_let_back",
         {{"email", "zed@acme.example"}},
         Code::CODE_FORBIDDEN,
         "work:not-admin",
         nullptr},
        {Case::let_back_on_team,
         "team_let_back",
         {{"email", "never@acme.example"}},
         Code::CODE_NOT_FOUND,
         "work:failed",
         "[team] LetBackOnTeam: "},
        {Case::list_team, "team_taken_off", {}, Code::CODE_FORBIDDEN, ordered_json::array(), nullptr},
        {Case::list_team, "team_taken_off", {}, Code::CODE_NOT_FOUND, ordered_json::array(), nullptr},
    };
    for (const auto& c : cases) {
        // A new capture for each row, so that the counts below belong to this command alone.
        const velk_testing::LogCapture log("info");
        refuse(c.kind, c.code);
        // The rows written with empty braces hold a JSON null, while the command wants an object,
        // so an empty one is passed instead.
        const auto answer = harness_.call(c.command, c.args.is_null() ? nlohmann::json::object() : c.args);
        if (c.answer.is_string()) {
            ASSERT_FALSE(answer) << c.command;
            EXPECT_EQ(answer.error(), c.answer.get<std::string>()) << c.command;
        } else {
            ASSERT_TRUE(answer) << c.command << ": " << answer.error();
            EXPECT_EQ(*answer, c.answer) << c.command;
        }
        // Counts every team line, so a second line about the same failure would show up too.
        EXPECT_EQ(log.count("[team] "), c.logged ? 1u : 0u) << c.command << log.text();
        if (c.logged) EXPECT_TRUE(log.has(c.logged)) << c.command << log.text();
    }
}

TEST_F(TeamPeopleCommands, AnAnswerOfAnotherKind) {
    const velk_testing::LogCapture log("info");
    v0::Response::Kind ok_answer;
    ok_answer.set_ok();
    v0::Response::Kind members;
    members.set_team_members();
    arm(Case::list_team, ok_answer);
    // The answer is no refusal but carries no member list, so there is nothing to show. It ends in
    // the same word as a failure, though without a log line, as checked below.
    EXPECT_EQ(harness_.error("team_members"), "work:failed");
    arm(Case::list_team_receipts, members);
    EXPECT_EQ(harness_.error("team_receipts_all"), "work:failed");
    // Taking off and letting back count any answer but an error as done.
    arm(Case::remove_from_team, members);
    EXPECT_TRUE(harness_.value("team_remove", {{"accountId", "acc-b"}}).is_null());
    arm(Case::let_back_on_team, ok_answer);
    EXPECT_TRUE(harness_.value("team_let_back", {{"email", " Zed@ACME.example "}}).is_null());
    EXPECT_FALSE(log.has("[team] ")) << log.text();

    const auto removed = received(Case::remove_from_team);
    const auto let_back = received(Case::let_back_on_team);
    ASSERT_EQ(removed.size(), 1u);
    ASSERT_EQ(let_back.size(), 1u);
    EXPECT_EQ(removed[0].kind.remove_from_team()->account_id, "acc-b");
    EXPECT_EQ(let_back[0].kind.let_back_on_team()->email, " Zed@ACME.example ") << "sent as the page passed it";
    // A UUID in text is 36 characters long. The next check shows that each request gets a new one.
    EXPECT_EQ(removed[0].kind.remove_from_team()->client_msg_id.size(), 36u);
    EXPECT_NE(removed[0].kind.remove_from_team()->client_msg_id, let_back[0].kind.let_back_on_team()->client_msg_id);
}

TEST_F(TeamPeopleCommands, ATimeOutIsLoggedOnce) {
    const velk_testing::LogCapture log("info");
    // The server takes the request and says nothing, so the command ends when its own wait runs
    // out.
    link_.server().arm(Case::list_team, {.silent = true});
    EXPECT_EQ(harness_.error("team_members"), "work:failed");
    EXPECT_EQ(log.count("[team] ListTeam: "), 1u) << log.text();
}

TEST_F(TeamPeopleCommands, AStandinThatStopsMidRequest) {
    const velk_testing::LogCapture log("info");
    link_.server().arm(Case::list_team, {.silent = true});
    // The command below blocks this thread, so the server is stopped from another. It waits until
    // the request has arrived; stopping sooner would test a failed send and not a lost answer. The
    // jthread joins before the log capture it could still write to is destroyed.
    std::jthread stopper([this] {
        EXPECT_TRUE(velk_testing::eventually([this] { return !received(Case::list_team).empty(); }));
        link_.server_stop();
    });
    EXPECT_EQ(harness_.error("team_members"), "work:failed");
    EXPECT_EQ(log.count("[team] ListTeam: "), 1u) << log.text();
}

TEST_F(TeamPeopleCommands, ArgumentsThatAreNotTextSendNothing) {
    const nlohmann::json bad[][2] = {
        {"team_remove", nlohmann::json::object()},
        {"team_remove", {{"accountId", 7}}},
        {"team_let_back", nlohmann::json::object()},
        {"team_let_back", {{"email", nullptr}}},
    };
    // What is checked is that there is an error, not its wording, since these never get as far as
    // the page's words.
    for (const auto& [command, args] : bad) EXPECT_FALSE(harness_.error(command.get<std::string>(), args).empty());
    EXPECT_TRUE(received(Case::remove_from_team).empty());
    EXPECT_TRUE(received(Case::let_back_on_team).empty());
}

// The team on the stand-in itself: a member and the admin of one domain, and
// an account without a work e-mail, each signed in and linked in turn.
class TeamOnTheStandin : public ::testing::Test {
protected:
    static constexpr const char* member_phone = "+447700900123";
    static constexpr const char* admin_phone = "+447700900300";

    // Signs in the member first and notes the id before any switch of account. The commands are
    // registered once and ask the link anew on each call, so after a switch they answer for the
    // account then signed in.
    void SetUp() override {
        link_.sign_in(harness_, member_phone);
        ASSERT_TRUE(link_.link_work_email("ann@acme.example"));
        member_ = ok(link_.held()())->principal_id;
        ASSERT_TRUE(team::register_people_commands(harness_.router,
                                                   {.held = link_.held(), .now_ms = [] { return 1'800'000'000'000; }}));
    }
    // Switches the one link over to the admin, so the member is no longer the caller after this.
    // admin_ is empty until it has run.
    void as_admin() {
        link_.sign_in_as(admin_phone);
        admin_ = ok(link_.held()())->principal_id;
        ASSERT_TRUE(link_.link_work_email("boss@acme.example"));
    }

    velk_testing::TempFiles temp_;
    velk_testing::AccountLink link_{temp_.temp.path(), "http://127.0.0.1:11434", {}, false, {"boss@acme.example"}};
    velk_testing::CommandHarness harness_;
    std::string member_, admin_;
};

TEST_F(TeamOnTheStandin, TakenOffAMemberCannotLinkUntilLetBack) {
    as_admin();
    EXPECT_EQ(harness_.value("team_members").dump(),
              R"([{"account_id":")" + member_ + R"(","email":"ann@acme.example","name":"","me":false,"admin":false},)" +
                  R"({"account_id":")" + admin_ +
                  R"(","email":"boss@acme.example","name":"","me":true,"admin":true}])");
    EXPECT_TRUE(harness_.value("team_remove", {{"accountId", member_}}).is_null());
    EXPECT_EQ(harness_.value("team_taken_off"), ordered_json{"ann@acme.example"});
    EXPECT_EQ(harness_.error("team_remove", {{"accountId", member_}}), "work:failed") << "not on the team now";
    // Letting back works for an address that was taken off; one that never was is a failure and
    // not a silent success.
    EXPECT_EQ(harness_.error("team_let_back", {{"email", "never@acme.example"}}), "work:failed");

    link_.sign_in_as(member_phone);
    // Being taken off bars the linking itself. With no team to belong to, the member then gets
    // "work:none" for the list, and cannot let herself back.
    EXPECT_EQ(link_.link_work_email("ann@acme.example").error(), "work:taken-off");
    EXPECT_EQ(harness_.error("team_members"), "work:none");
    EXPECT_EQ(harness_.error("team_let_back", {{"email", "ann@acme.example"}}), "work:not-admin");

    link_.sign_in_as(admin_phone);
    EXPECT_TRUE(harness_.value("team_let_back", {{"email", "ann@acme.example"}}).is_null());
    EXPECT_EQ(harness_.value("team_taken_off"), ordered_json::array());

    // Being let back lifts the bar, and the member then links her address herself before the list
    // is read.
    link_.sign_in_as(member_phone);
    EXPECT_TRUE(link_.link_work_email("ann@acme.example"));
    const auto members = harness_.value("team_members");
    ASSERT_EQ(members.size(), 2u);
    // Neither has a name, so addresses decide, and ann would come before boss. That she is second
    // shows the caller rule at work, which the admin's list above could not: there both rules give
    // the same order.
    EXPECT_EQ(members[1]["account_id"], member_) << "the caller last";
    EXPECT_TRUE(members[1]["me"].get<bool>());
}

TEST_F(TeamOnTheStandin, WithoutAWorkEmailThereIsNoTeam) {
    // A new account that links no address. The member's team exists all the while, so the refusals
    // come from who is asking; the removal even names a real member's id.
    link_.sign_in_as("+447700900200");
    EXPECT_EQ(harness_.error("team_members"), "work:none");
    EXPECT_EQ(harness_.value("team_taken_off"), ordered_json::array());
    EXPECT_EQ(harness_.error("team_receipts_all"), "work:not-admin");
    EXPECT_EQ(harness_.error("team_remove", {{"accountId", member_}}), "work:not-admin");
}

TEST_F(TeamOnTheStandin, AMemberIsNoAdmin) {
    // An ordinary member may read the member list but nothing meant for the admin. The list of
    // those taken off answers empty instead of refusing, so it can be asked for without knowing
    // who is an admin.
    EXPECT_EQ(harness_.error("team_receipts_all"), "work:not-admin");
    EXPECT_EQ(harness_.error("team_let_back", {{"email", "ann@acme.example"}}), "work:not-admin");
    EXPECT_EQ(harness_.value("team_taken_off"), ordered_json::array());
    EXPECT_EQ(harness_.value("team_members").size(), 1u);
}

TEST_F(TeamOnTheStandin, TheAdminReadsTheReceiptsTheMembersReported) {
    v0::Request::Kind told;
    told.set_report_team_receipt(v0::ReportTeamReceipt{
        .receipt = v0::TeamReceipt{.at_ms = 1'799'000'000'000, .model = "gpt", .left = true, .went = 2},
        .client_msg_id = base::uuid_v4()});
    ASSERT_TRUE(ok(link_.held()())->client->request(told));
    // The window starts at 1,797,408,000,000, so this one is 408,000,000 ms too old, a little
    // under five days. The first, at 1,799,000,000,000, lies inside it.
    told.report_team_receipt()->receipt->at_ms = 1'797'000'000'000;  // before the 30 days
    // A new id makes the second report a message of its own, so its absence from the list is down
    // to its time.
    told.report_team_receipt()->client_msg_id = base::uuid_v4();
    ASSERT_TRUE(ok(link_.held()())->client->request(told));
    as_admin();
    EXPECT_EQ(harness_.value("team_receipts_all").dump(),
              R"([{"email":"ann@acme.example","at_ms":1799000000000,"model":"gpt","left":true,"went":2,"masked":0,)"
              R"("held_kinds":[],"held_secrets":0}])");
}

TEST(TeamPeopleSignedOut, EveryRequestIsRefusedAndTheCountStillAnswers) {
    velk_testing::TempFiles temp;
    velk_testing::AccountLink link(temp.temp.path());
    velk_testing::CommandHarness harness;
    ASSERT_TRUE(team::register_people_commands(harness.router, {.held = link.held(), .now_ms = [] { return 0; }}));
    // The arguments are all valid, so each refusal comes from the lack of an account.
    // team_taken_off refuses here as well, although it answers an empty list when the service
    // turns it down.
    const std::pair<const char*, nlohmann::json> commands[] = {
        {"team_members", nlohmann::json::object()},         {"team_remove", {{"accountId", "acc-b"}}},
        {"team_receipts_all", nlohmann::json::object()},    {"team_taken_off", nlohmann::json::object()},
        {"team_let_back", {{"email", "zed@acme.example"}}},
    };
    for (const auto& [command, args] : commands)
        EXPECT_EQ(harness.error(command, args), "work:not-signed-in") << command;
    // The unread count needs no account and answers zero where the others refuse.
    EXPECT_EQ(harness.value("team_unread"), 0u) << "no team map was made in this process";
    // The commands give up before sending: the server has not received a single frame.
    EXPECT_TRUE(link.server().received().empty());
}

}  // namespace
