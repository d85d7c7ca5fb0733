#include "morva/standin/team_side.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin_fixture.hpp"

namespace {

using namespace standin_testing;

// Four accounts: an admin and a member at acme.example, one at another
// company, and one without a work e-mail.
class TeamSide : public StandinTest {
protected:
    struct Person {
        std::string account;
        std::unique_ptr<Wire> wire;
    };

    void SetUp() override {
        service_.team_admins = {"Boss@ACME.example"};
        StandinTest::SetUp();
        admin_ = person("+447700900001", "boss@acme.example", "Boss");
        member_ = person("+447700900002", "ann@acme.example", "Ann");
        other_ = person("+447700900003", "cy@other.example", "Cy");
        loner_ = person("+447700900004", "", "Lone");
    }
    Person person(const std::string& phone, const std::string& email, const std::string& name) {
        const auto [token, account] = sign_in(phone);
        Person made{account, greeted(session_hello(token))};
        v0::Request named;
        named.kind.set_set_profile().display_name = name;
        EXPECT_EQ(refusal_code(made.wire->ask(named)), Code::CODE_UNSPECIFIED);
        if (!email.empty()) EXPECT_EQ(refusal_code(link(made, email)), Code::CODE_UNSPECIFIED) << email;
        return made;
    }
    static v0::Response link(Person& who, const std::string& email) {
        v0::Request code;
        code.kind.set_request_work_code().email = email;
        EXPECT_TRUE(who.wire->ask(code).kind.code_sent());
        v0::Request request;
        request.kind.set_link_work_account(v0::LinkWorkAccount{
            .provider = "email", .client_msg_id = base::uuid_v4(), .code = test_code, .email = email});
        return who.wire->ask(request);
    }
    static v0::Response team_of(Person& who) {
        v0::Request request;
        request.kind.set_list_team();
        return who.wire->ask(request);
    }
    static v0::Request take_off(const std::string& account, const std::string& id = base::uuid_v4()) {
        v0::Request request;
        request.kind.set_remove_from_team(v0::RemoveFromTeam{.account_id = account, .client_msg_id = id});
        return request;
    }
    static v0::Request let_back(const std::string& email) {
        v0::Request request;
        request.kind.set_let_back_on_team(v0::LetBackOnTeam{.email = email, .client_msg_id = base::uuid_v4()});
        return request;
    }
    static v0::Request report(std::int64_t at_ms, std::string model) {
        v0::Request request;
        request.kind.set_report_team_receipt(v0::ReportTeamReceipt{
            .receipt = v0::TeamReceipt{.at_ms = at_ms, .model = std::move(model), .left = true, .went = 2},
            .client_msg_id = base::uuid_v4()});
        return request;
    }
    static v0::Response receipts_since(Person& who, std::int64_t since_ms) {
        v0::Request request;
        request.kind.set_list_team_receipts().since_ms = since_ms;
        return who.wire->ask(request);
    }
    static std::string message_of(const v0::Response& answer) {
        return answer.kind.error() ? answer.kind.error()->message : std::string();
    }

    Person admin_, member_, other_, loner_;
};

TEST_F(TeamSide, EachMemberListsTheAccountsAtTheirDomainAndOnlyAdminsSeeWhoWasTakenOff) {
    ASSERT_EQ(refusal_code(admin_.wire->ask(take_off(other_.account))), Code::CODE_NOT_FOUND)
        << "another company's member is not on this team";

    const auto seen = team_of(admin_);
    ASSERT_TRUE(seen.kind.team_members()) << message_of(seen);
    const auto& team = *seen.kind.team_members();
    EXPECT_EQ(team.domain, "acme.example");
    EXPECT_EQ(team.domains, std::vector<std::string>{"acme.example"});
    EXPECT_TRUE(team.you_admin);
    const std::vector<v0::TeamMember> both = {
        {.account_id = member_.account, .email = "ann@acme.example", .display_name = "Ann", .admin = false},
        {.account_id = admin_.account, .email = "boss@acme.example", .display_name = "Boss", .admin = true}};
    EXPECT_EQ(team.members, both) << "by address, the caller among them";

    const auto as_member = team_of(member_);
    ASSERT_TRUE(as_member.kind.team_members());
    EXPECT_EQ(as_member.kind.team_members()->members, both);
    EXPECT_FALSE(as_member.kind.team_members()->you_admin);
    ASSERT_EQ(team_of(other_).kind.team_members()->members.size(), 1u);

    const auto refused = team_of(loner_);
    EXPECT_EQ(refusal_code(refused), Code::CODE_FORBIDDEN);
    EXPECT_EQ(message_of(refused).find("taken off"), std::string::npos) << "never on a team is not taken off";
}

TEST_F(TeamSide, TakenOffTheAddressIsRefusedUntilAnAdminLetsItBack) {
    // The same request again gets its first answer, not "not on your team".
    const auto id = base::uuid_v4();
    ASSERT_EQ(refusal_code(admin_.wire->ask(take_off(member_.account, id))), Code::CODE_UNSPECIFIED);
    EXPECT_EQ(refusal_code(admin_.wire->ask(take_off(member_.account, id))), Code::CODE_UNSPECIFIED);
    EXPECT_EQ(refusal_code(admin_.wire->ask(take_off(member_.account))), Code::CODE_NOT_FOUND);

    const auto listed = team_of(admin_);
    ASSERT_EQ(listed.kind.team_members()->members.size(), 1u);
    EXPECT_EQ(listed.kind.team_members()->removed, std::vector<std::string>{"ann@acme.example"});
    const auto off = team_of(member_);
    EXPECT_EQ(refusal_code(off), Code::CODE_FORBIDDEN);
    EXPECT_NE(message_of(off).find("taken off"), std::string::npos) << message_of(off);
    const auto relinked = link(member_, "ann@acme.example");
    EXPECT_EQ(refusal_code(relinked), Code::CODE_FORBIDDEN);
    EXPECT_NE(message_of(relinked).find("taken off"), std::string::npos);
    EXPECT_EQ(refusal_code(link(loner_, "ann@acme.example")), Code::CODE_FORBIDDEN) << "on any account";

    EXPECT_EQ(refusal_code(admin_.wire->ask(let_back("never@acme.example"))), Code::CODE_NOT_FOUND);
    EXPECT_EQ(refusal_code(other_.wire->ask(let_back("ann@acme.example"))), Code::CODE_FORBIDDEN);
    ASSERT_EQ(refusal_code(admin_.wire->ask(let_back(" Ann@Acme.example"))), Code::CODE_UNSPECIFIED);
    EXPECT_TRUE(team_of(admin_).kind.team_members()->removed.empty());
    const auto back = team_of(member_);
    EXPECT_EQ(message_of(back).find("taken off"), std::string::npos) << "let back, it is only unlinked";
    EXPECT_TRUE(link(member_, "ann@acme.example").kind.work_linked());
    EXPECT_EQ(team_of(member_).kind.team_members()->members.size(), 2u);
}

TEST_F(TeamSide, AdminsAloneManageTheTeam) {
    const struct {
        const char* who;
        Person* person;
    } refused[] = {{"a member", &member_}, {"no work e-mail", &loner_}, {"another company's", &other_}};
    for (const auto& c : refused) {
        EXPECT_EQ(refusal_code(c.person->wire->ask(take_off(member_.account))), Code::CODE_FORBIDDEN) << c.who;
        EXPECT_EQ(refusal_code(c.person->wire->ask(let_back("ann@acme.example"))), Code::CODE_FORBIDDEN) << c.who;
        EXPECT_EQ(refusal_code(receipts_since(*c.person, 0)), Code::CODE_FORBIDDEN) << c.who;
    }
    EXPECT_TRUE(team_of(member_).kind.team_members()->removed.empty());
    v0::Request maps;
    maps.kind.set_list_team_maps();
    EXPECT_TRUE(admin_.wire->ask(maps).kind.team_maps());
    EXPECT_EQ(refusal_code(member_.wire->ask(maps)), Code::CODE_FORBIDDEN);
}

TEST_F(TeamSide, ReceiptsOfTheTeamSinceTheTimeAskedNewestFirst) {
    const struct {
        Person* who;
        std::int64_t at_ms;
        const char* model;
    } reported[] = {
        {&member_, 100, "old"}, {&member_, 300, "new"}, {&admin_, 200, "middle"}, {&other_, 400, "elsewhere"}};
    for (const auto& r : reported)
        ASSERT_EQ(refusal_code(r.who->wire->ask(report(r.at_ms, r.model))), Code::CODE_UNSPECIFIED);
    const auto listed = receipts_since(admin_, 150);
    ASSERT_TRUE(listed.kind.team_receipts()) << message_of(listed);
    std::vector<std::string> seen;
    for (const auto& row : listed.kind.team_receipts()->receipts) seen.push_back(row.email + " " + row.receipt->model);
    EXPECT_EQ(seen, (std::vector<std::string>{"ann@acme.example new", "boss@acme.example middle"}));
    EXPECT_EQ(listed.kind.team_receipts()->receipts.front().account_id, member_.account);

    for (int i = 0; i < 510; ++i) ASSERT_FALSE(member_.wire->ask(report(1'000 + i, "many")).kind.error());
    const auto capped = receipts_since(admin_, 0).kind.team_receipts()->receipts;
    ASSERT_EQ(capped.size(), morva::standin::TeamSide::receipts_at_most);
    EXPECT_EQ(capped.front().receipt->at_ms, 1'509);
}

}  // namespace
