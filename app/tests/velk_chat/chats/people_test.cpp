/*
 * Checks how contacts, search results and group members become rows with a name, an order and
 * rights, and how typed queries, titles and picks are accepted or refused. The tests up to the
 * `service` namespace hand small made-up contacts and groups straight to the functions and compare
 * the outcome with tables. The last test runs the whole path through a signed-in client, with the
 * group answer planted in the server, and checks which requests go out and in what order. Display
 * language is switched by a scoped object inside the loops, so each pass picks its own.
 */
#include "velk_terminal/velk_chat/chats/people.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_chat/chat_accounts.hpp"
#include "velk_chat/chat_rows.hpp"

namespace {

// What the chat's own check answers for a refused input.
std::unexpected<base::Error> refused(std::string text) {
    return base::fail(base::ErrorKind::invalid_input, std::move(text));
}

namespace people = velk_terminal::velk_chat::chats::people;
namespace v0 = morva::proto::v0;
using velk_terminal::velk_chat::chats::words::Language;
using velk_testing::chat_rows::InLanguage;

// The handle is a fixed "h" that matters in one place: the search test expects handles such as
// "carl", which shows that they come from the search result and not from the contact.
v0::Contact contact(std::string id, std::string display, std::string remark = {}, bool starred = false) {
    return {.account_id = std::move(id),
            .display_name = std::move(display),
            .handle = "h",
            .remark = std::move(remark),
            .starred = starred};
}

// The name is left empty for people, whose names reach `members_of` through a separate map. Bots
// carry theirs in the member itself, so the tests fill it in for them.
v0::GroupMember member(std::string id, v0::GroupRole role, std::string name = {},
                       v0::SenderKind kind = v0::SenderKind::SENDER_KIND_PERSON) {
    return {.account_id = std::move(id), .role = role, .kind = kind, .name = std::move(name)};
}

constexpr auto owner = v0::GroupRole::GROUP_ROLE_OWNER;
constexpr auto admin = v0::GroupRole::GROUP_ROLE_ADMIN;
constexpr auto plain = v0::GroupRole::GROUP_ROLE_MEMBER;
constexpr auto bot = v0::SenderKind::SENDER_KIND_BOT;

// Takes `const auto&` so that the same helper serves both `Person` and `Member` rows; a row type
// needs only a `name`.
std::vector<std::string> names_of(const auto& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.name);
    return out;
}

TEST(ChatPeople, ContactNamesFallBackToTheEnglishLiteralInEveryLanguage) {
    for (const auto language : {Language::english, Language::chinese, Language::japanese}) {
        const InLanguage chosen(language);
        const auto rows = people::listed({contact("1", "Li", "Mum"), contact("2", "Li"), contact("3", "")});
        EXPECT_EQ(names_of(rows), (std::vector<std::string>{"Li", "Mum", "Someone on Velk"}));
    }
}

// The sort keys are the star, then the lower-cased name, then the account id. "Sam" and "sam"
// become equal, so the ids decide and x precedes y. "ANN" lowers to "ann", a prefix of "annabel",
// and comes first. Among the accented names, "ä" (U+00E4) is below "å" (U+00E5), which puts 1
// before 3.
TEST(ChatPeople, PeopleOrder) {
    const struct {
        const char* what;
        std::vector<v0::Contact> contacts;
        std::vector<std::string> ids;
    } cases[] = {
        {"starred first", {contact("a", "Alice"), contact("b", "bob", "", true)}, {"b", "a"}},
        {"case ignored", {contact("b", "Bob"), contact("a", "alice")}, {"a", "b"}},
        {"same name by id", {contact("y", "Sam"), contact("x", "sam")}, {"x", "y"}},
        {"prefix first", {contact("1", "Annabel"), contact("2", "ANN")}, {"2", "1"}},
        // Full lower-casing: "Ä" lowers to "ä" (U+00E4), above every ASCII letter.
        {"bytes after lowering", {contact("1", "Äsa"), contact("2", "zoe"), contact("3", "ÅSA")}, {"2", "1", "3"}},
        {"CJK after Latin", {contact("1", "王"), contact("2", "Wang")}, {"2", "1"}},
    };
    for (const auto& [what, contacts, ids] : cases) {
        std::vector<std::string> got;
        for (const auto& row : people::listed(contacts)) got.push_back(row.account_id);
        EXPECT_EQ(got, ids) << what;
    }
}

// `ordered_json` keeps keys in the order they were inserted, whereas plain `nlohmann::json` sorts
// them. Comparing the dumped text therefore fixes the key order as well as the values.
TEST(ChatPeople, PersonAndFoundJsonKeepKeyOrder) {
    nlohmann::ordered_json person = people::Person{"a", "n", "", true};
    EXPECT_EQ(person.dump(), R"({"account_id":"a","name":"n","handle":"","starred":true})");
    nlohmann::ordered_json found = people::FoundPerson{"a", "n", "h", false, false};
    EXPECT_EQ(found.dump(), R"({"account_id":"a","name":"n","handle":"h","contact":false,"me":false})");
    nlohmann::ordered_json row = people::Member{"a", "n", "member", false, false, false, ""};
    EXPECT_EQ(
        row.dump(),
        R"({"account_id":"a","name":"n","role":"member","bot":false,"me":false,"can_remove":false,"admin_change":""})");
}

TEST(ChatPeople, FoundPersonPrefersTheContactsRemark) {
    const std::vector contacts = {contact("c", "Carl", "Uncle"), contact("d", "Dee")};
    const struct {
        v0::Found found;
        people::FoundPerson want;
    } cases[] = {
        {{.account_id = "c", .display_name = "C", .handle = "carl"}, {"c", "Uncle", "carl", true, false}},
        {{.account_id = "d", .display_name = "D", .handle = "dee"}, {"d", "D", "dee", true, false}},
        {{.account_id = "me", .display_name = "", .handle = "self"}, {"me", "Someone on Velk", "self", false, true}},
        {{.account_id = "x", .display_name = "X", .handle = ""}, {"x", "X", "", false, false}},
    };
    for (const auto& [found, want] : cases) EXPECT_EQ(people::found_person(found, "me", contacts), want);
}

// Members are matched by account id whatever their kind, so "r" is left out even when it sits in
// the group as a bot. What remains is in the order of the contact list, not the order given.
TEST(ChatPeople, AddableLeavesOutEveryMember) {
    const std::vector contacts = {contact("b", "Bob"), contact("a", "Amy"), contact("r", "Robo")};
    v0::Group none{.members = {member("me", owner)}};
    EXPECT_EQ(names_of(people::addable(contacts, none)), (std::vector<std::string>{"Amy", "Bob", "Robo"}));
    v0::Group some{.members = {member("me", owner), member("a", plain), member("r", plain, "Robo", bot)}};
    EXPECT_EQ(names_of(people::addable(contacts, some)), std::vector<std::string>{"Bob"});
    v0::Group all{.members = {member("a", plain), member("b", plain), member("r", plain, "", bot)}};
    EXPECT_TRUE(people::addable(contacts, all).empty());
}

// Roles sort first, owner then admin then the rest, and names sort within a role. The name
// compared is the translated one: the unnamed bot is third as "A bot" in English but last as "智能体"
// in Chinese. Members d and g both read "Deleted account", d through the name map and g as the
// bot's own name, and just one of the two changes with the language, so the wording alone does not
// decide.
TEST(ChatPeople, MemberOrderAndNames) {
    const v0::Group group{.members = {member("b", plain), member("z", owner), member("n", plain, "Ann", bot),
                                      member("a", admin), member("u", v0::GroupRole::GROUP_ROLE_UNSPECIFIED),
                                      member("d", plain), member("k", plain, "", bot),
                                      member("g", plain, "Deleted account", bot)}};
    const velk_terminal::velk_chat::chats::chats::Names names = {
        {"b", "bob"}, {"z", "Zed"}, {"a", "Amy"}, {"d", "Deleted account"}, {"u", ""}};
    const struct {
        Language language;
        std::vector<std::string> names;
    } cases[] = {
        {Language::english,
         {"Zed", "Amy", "A bot", "Ann", "bob", "Deleted account", "Deleted account", "Someone on Velk"}},
        {Language::chinese, {"Zed", "Amy", "Ann", "bob", "Deleted account", "Velk 用户", "已注销账号", "智能体"}},
        {Language::japanese,
         {"Zed", "Amy", "Ann", "bob", "Deleted account", "Velk のユーザー", "ボット", "削除されたアカウント"}},
    };
    for (const auto& [language, want] : cases) {
        const InLanguage chosen(language);
        const auto rows = people::members_of(group, "z", names);
        EXPECT_EQ(names_of(rows), want) << static_cast<int>(language);
        EXPECT_EQ(rows[1].role, "admin");
        // In English the last row is member u, whose role is unspecified, so this also shows that
        // such a role is reported as "member".
        EXPECT_EQ(rows.back().role, "member");
    }
}

// Each viewer against one group of every role, bots included.
TEST(ChatPeople, RightsTable) {
    // An owner may remove anyone but an owner, and may change the admin role of people but not of
    // bots. An admin may remove plain members and plain bots, but not other admins, which is why
    // "bo" is removable for "ad1" and the admin bot "ba" is not. Nobody can remove themselves, and
    // a plain member or an outsider gets no rights.
    const v0::Group group{.members = {member("o1", owner), member("o2", owner), member("ad1", admin),
                                      member("ad2", admin), member("m1", plain), member("m2", plain),
                                      member("bo", plain, "Robo", bot), member("ba", admin, "Boss", bot)}};
    struct Right {
        std::string id;
        bool can_remove;
        std::string admin_change;
    };
    const struct {
        const char* viewer;
        std::vector<Right> rights;
    } cases[] = {
        {"o1",
         {{"o1", false, ""},
          {"o2", false, ""},
          {"ad1", true, "remove-admin"},
          {"ad2", true, "remove-admin"},
          {"m1", true, "make-admin"},
          {"m2", true, "make-admin"},
          {"bo", true, ""},
          {"ba", true, ""}}},
        {"ad1",
         {{"o1", false, ""},
          {"o2", false, ""},
          {"ad1", false, ""},
          {"ad2", false, ""},
          {"m1", true, ""},
          {"m2", true, ""},
          {"bo", true, ""},
          {"ba", false, ""}}},
        {"m1",
         {{"o1", false, ""},
          {"o2", false, ""},
          {"ad1", false, ""},
          {"ad2", false, ""},
          {"m1", false, ""},
          {"m2", false, ""},
          {"bo", false, ""},
          {"ba", false, ""}}},
        {"outsider",
         {{"o1", false, ""},
          {"o2", false, ""},
          {"ad1", false, ""},
          {"ad2", false, ""},
          {"m1", false, ""},
          {"m2", false, ""},
          {"bo", false, ""},
          {"ba", false, ""}}},
    };
    for (const auto& [viewer, rights] : cases) {
        const auto rows = people::members_of(group, viewer, {});
        for (const auto& want : rights) {
            const auto row = std::ranges::find(rows, want.id, &people::Member::account_id);
            ASSERT_NE(row, rows.end());
            EXPECT_EQ(row->can_remove, want.can_remove) << viewer << " on " << want.id;
            EXPECT_EQ(row->admin_change, want.admin_change) << viewer << " on " << want.id;
            EXPECT_EQ(row->me, want.id == viewer);
        }
    }
}

// Bots never count as strangers, since they bring their own name. The viewer gets no special
// treatment: the function receives no viewer id, so the viewer's own entry is listed unless it is
// among the contacts.
TEST(ChatPeople, MembersNeedingProfiles) {
    const v0::Group group{
        .members = {member("c", owner), member("s", plain), member("b", plain, "Robo", bot), member("t", admin)}};
    EXPECT_EQ(people::strangers(group, {contact("c", "Cat")}), (std::vector<std::string>{"s", "t"}));
    EXPECT_EQ(people::strangers(group, {}), (std::vector<std::string>{"c", "s", "t"}));
    EXPECT_TRUE(people::strangers(group, {contact("c", "C"), contact("s", "S"), contact("t", "T")}).empty());
}

// Blank ids are dropped, repeats are merged and the rest is sorted. The check for an empty pick
// comes after that, so two blank ids are refused just like no ids at all.
TEST(ChatPeople, ChosenForANewGroup) {
    EXPECT_EQ(people::chosen({"", "b"}), (std::vector<std::string>{"b"}));
    EXPECT_EQ(people::chosen({"c", "a", "c"}), (std::vector<std::string>{"a", "c"}));
    for (const auto& none : {std::vector<std::string>{}, std::vector<std::string>{"", ""}})
        EXPECT_EQ(people::chosen(none), refused("Pick at least one person for the group."));
}

// The text is trimmed first, including the wide space U+3000. After a plus, spaces, brackets and
// hyphens are removed and at least seven ASCII digits must remain: "+123456" is refused and
// "+1234567" passes, while a dot, a tab or full-width digits are refused. Other text is taken as
// an ID and loses its leading @ signs only, so "ann@home" stays whole and a lone "@" yields an
// empty string, not a refusal.
TEST(ChatPeople, CheckedQuery) {
    const std::string blank = "Type a mobile number with its country code, or a Velk ID.";
    const std::string no_plus = "Start the number with + and its country code, like +852.";
    const std::string not_number = "That does not look like a mobile number.";
    const struct {
        const char* typed;
        base::Result<std::string> want;
    } cases[] = {
        {"", refused(blank)},
        {" \t\u3000", refused(blank)},
        {"852 1234 5678", refused(no_plus)},
        {"852-1234-5678", refused(no_plus)},
        {"(852) 12345678", "(852) 12345678"},
        {"+123456", refused(not_number)},
        {"+1234567", "+1234567"},
        {"  +852 (1234)-5678 ", "+85212345678"},
        {"+852.12345678", refused(not_number)},
        {"+852\t12345678", refused(not_number)},
        {"+８５２12345678", refused(not_number)},
        {"+", refused(not_number)},
        {"@@ann", "ann"},
        {"ann@home", "ann@home"},
        {"@", ""},
        {" @bo b ", "bo b"},
    };
    for (const auto& [typed, want] : cases) EXPECT_EQ(people::checked_query(typed), want) << typed;
}

// The limit counts characters of the trimmed title, not bytes: 64 times "群" is 192 bytes in UTF-8
// and passes, also with a space on either side. Trimming comes before the line check, so " \n " is
// reported as a missing name and not as a second line.
TEST(ChatPeople, CheckedTitle) {
    std::string cjk64;
    for (int i = 0; i < 64; ++i) cjk64 += "群";
    const std::string too_long = "A group's name is at most 64 characters.";
    const struct {
        std::string typed;
        base::Result<std::string> want;
    } cases[] = {
        {"  Team ", "Team"},
        {" \n ", refused("Give the group a name.")},
        {"", refused("Give the group a name.")},
        {"Two\nlines", refused("A group's name is on one line.")},
        {"Two\rlines", refused("A group's name is on one line.")},
        {cjk64, cjk64},
        {" " + cjk64 + " ", cjk64},
        {cjk64 + "群", refused(too_long)},
    };
    for (const auto& [typed, want] : cases) EXPECT_EQ(people::checked_title(typed), want) << typed;
}

namespace service {

using Case = v0::Request::Kind::Case;
using Account = velk_testing::ChatAccounts::Account;

void ask(const Account& account, v0::Request::Kind kind) {
    velk_testing::got(account.client->request(std::move(kind)));
}

void name(const Account& account, std::string display_name) {
    v0::Request::Kind set;
    set.set_set_profile().display_name = std::move(display_name);
    ask(account, std::move(set));
}

void add_contact(const Account& account, const Account& other, std::string remark) {
    v0::Request::Kind add;
    add.set_add_contact({.account_id = other.id, .remark = std::move(remark), .client_msg_id = {}});
    ask(account, std::move(add));
}

// A group of its owner, a contact, a bot that is no contact and two strangers.
TEST(ChatPeople, MembersAskProfilesOnlyForStrangers) {
    velk_testing::ChatAccounts accounts;
    auto& me = accounts.sign_in("+447700900301");
    auto& friend_ = accounts.sign_in("+447700900302");
    auto& stranger = accounts.sign_in("+447700900303");
    auto& other = accounts.sign_in("+447700900304");
    name(friend_, "Fay");
    name(stranger, "sid");
    name(other, "Ola");
    add_contact(me, friend_, "Best");
    auto& server = *accounts.server();

    v0::Response group;
    // The group is written by hand because it needs a bot the service never issued and a friend
    // who is already an admin. The account ids are real, so contacts and profiles can still be
    // answered from the accounts signed in above.
    group.kind.set_group(
        {.chat_id = "g1",
         .title = "Trip",
         .members = {member(me.id, owner), member(friend_.id, admin), member("bot1", plain, "Robo", bot),
                     member(stranger.id, plain), member(other.id, plain)},
         .announcement = std::nullopt,
         .pinned_seqs = {}});
    server.arm(Case::get_group, {.answer = group});
    // Sign-ins, renames and the added contact have already reached the server, so the count starts
    // from here.
    auto from = server.received().size();
    const auto rows = velk_testing::ok(people::members(*me.client, "g1", me.id));
    const auto asked = server.requests_since(from);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].which(), Case::get_group);
    EXPECT_EQ(asked[1].which(), Case::list_contacts);
    ASSERT_NE(asked[2].get_profiles(), nullptr);
    // Contacts are fetched before profiles because they decide who is still unknown. The viewer is
    // no contact of its own and is asked for too; it set no name, hence "Someone on Velk" in its
    // row.
    EXPECT_EQ(asked[2].get_profiles()->account_ids, (std::vector<std::string>{me.id, stranger.id, other.id}));
    const std::vector<people::Member> want = {
        {me.id, "Someone on Velk", "owner", false, true, false, ""},
        {friend_.id, "Best", "admin", false, false, true, "remove-admin"},
        {other.id, "Ola", "member", false, false, true, "make-admin"},
        {"bot1", "Robo", "member", true, false, true, ""},
        {stranger.id, "sid", "member", false, false, true, "make-admin"},
    };
    EXPECT_EQ(rows, want);

    // Every person a contact (seen from outside the group): no profiles are
    // asked for, the bot included.
    add_contact(me, stranger, "");
    add_contact(me, other, "");
    // Left in the group, the viewer would count as a stranger and cause a profile request. Without
    // it nobody is unknown, and the request is skipped altogether, not sent with an empty list.
    std::erase_if(group.kind.group()->members, [&](const auto& m) { return m.account_id == me.id; });
    server.arm(Case::get_group, {.answer = group});
    from = server.received().size();
    velk_testing::ok(people::members(*me.client, "g1", me.id));
    std::vector<Case> kinds;
    for (const auto& request : server.requests_since(from)) kinds.push_back(request.which());
    EXPECT_EQ(kinds, (std::vector<Case>{Case::get_group, Case::list_contacts}));
}

}  // namespace service

}  // namespace
