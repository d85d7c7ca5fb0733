/*
 * Checks how a group notice becomes an English sentence. The helper list joins names into a
 * phrase, named gives the account ids a notice mentions, and words puts the sentence together from
 * the notice and a look-up that turns an id into a name. Each test walks a table of inputs and
 * expected results, so a new notice kind needs its own rows in the last table.
 */
#include "morva/proto/notice.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using morva::proto::v0::GroupRole;
using morva::proto::v0::Notice;
using morva::proto::v0::NoticeKind;

TEST(ProtoNotice, ListJoinsNamesWithAndBeforeTheLast) {
    struct Case {
        std::vector<std::string> names;
        std::string_view phrase;
    };
    // The joiner depends on position alone: ", " between names, " and " before the last. Two empty
    // names therefore still give " and ", and no names give an empty phrase.
    const Case cases[] = {
        {{}, ""},
        {{"A"}, "A"},
        {{"A", "B"}, "A and B"},
        {{"A", "B", "C"}, "A, B and C"},
        {{"A", "B", "C", "D"}, "A, B, C and D"},
        // Names are taken as given: an empty one keeps its place, spaces stay.
        {{"A", "", "C"}, "A,  and C"},
        {{""}, ""},
        {{"", ""}, " and "},
        {{" Ann ", "Bo"}, " Ann  and Bo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morva::proto::notice::list(c.names), c.phrase) << c.names.size() << " names";
    }
}

TEST(ProtoNotice, NamedListsTheActorThenTheSubjectsWithoutEmptyIds) {
    struct Case {
        std::string actor;
        std::vector<std::string> subjects;
        std::vector<std::string> named;
    };
    // Only empty ids are dropped. Repeats stay, so u1 comes back twice when the actor is also a
    // subject, and a caller wanting distinct ids must remove them itself.
    const Case cases[] = {
        {"u1", {"u2", "", "u1"}, {"u1", "u2", "u1"}},
        {"", {}, {}},
        {"", {"u3"}, {"u3"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morva::proto::notice::named(Notice{.actor_id = c.actor, .subject_ids = c.subjects}), c.named)
            << c.actor;
    }
}

// One sentence per kind and its fallbacks; the look-up answers "Someone" for
// an account it does not know, as the chat export's does.
TEST(ProtoNotice, WordsSaysWhatHappenedToTheGroup) {
    // Ids are matched exactly. The id "x" used below is deliberately unknown, so its row shows the
    // fallback name inside a joined list.
    const auto name_of = [](std::string_view id) -> std::string {
        if (id == "a") return "Ann";
        if (id == "b") return "Bo";
        if (id == "c") return "Cy";
        return "Someone";
    };
    struct Case {
        NoticeKind kind;
        std::vector<std::string> subjects;
        GroupRole role;
        std::string title_or_text;
        std::string_view sentence;
    };
    using enum NoticeKind;
    // Subjects, role or text pick between sentences of one kind: LEFT with a subject names the new
    // owner, and ANNOUNCED with empty text means it was taken down. A role change to owner, an
    // unspecified kind and the unknown number 99 all end in the general "changed the group".
    const Case cases[] = {
        {NOTICE_KIND_CREATED, {"b", "c"}, {}, "Trip", "Ann made the group \u201cTrip\u201d with Bo and Cy"},
        {NOTICE_KIND_CREATED, {}, {}, "Trip", "Ann made the group \u201cTrip\u201d"},
        {NOTICE_KIND_ADDED, {"b", "c", "x"}, {}, "", "Ann added Bo, Cy and Someone"},
        {NOTICE_KIND_REMOVED, {"b"}, {}, "", "Ann removed Bo"},
        {NOTICE_KIND_LEFT, {"b"}, {}, "", "Ann left; Bo owns the group now"},
        {NOTICE_KIND_LEFT, {}, {}, "", "Ann left"},
        {NOTICE_KIND_ROLE, {"b"}, GroupRole::GROUP_ROLE_ADMIN, "", "Ann made Bo an admin"},
        {NOTICE_KIND_ROLE, {"b"}, GroupRole::GROUP_ROLE_MEMBER, "", "Ann removed Bo as an admin"},
        {NOTICE_KIND_ROLE, {"b"}, GroupRole::GROUP_ROLE_OWNER, "", "Ann changed the group"},
        {NOTICE_KIND_TITLE, {}, {}, "Home", "Ann renamed the group \u201cHome\u201d"},
        {NOTICE_KIND_ANNOUNCED, {}, {}, "Dinner at 8", "Ann set the announcement: Dinner at 8"},
        {NOTICE_KIND_ANNOUNCED, {}, {}, "", "Ann took down the announcement"},
        {NOTICE_KIND_JOINED, {"b"}, {}, "", "Ann joined by Bo's link"},
        {NOTICE_KIND_JOINED, {}, {}, "", "Ann joined by the group's link"},
        {NOTICE_KIND_PINNED, {}, {}, "", "Ann pinned a message"},
        {NOTICE_KIND_UNPINNED, {}, {}, "", "Ann unpinned a message"},
        {NOTICE_KIND_UNSPECIFIED, {}, {}, "", "Ann changed the group"},
        {static_cast<NoticeKind>(99), {"b"}, {}, "", "Ann changed the group"},
    };
    for (const auto& c : cases) {
        // One table column serves two fields: CREATED and TITLE read it as the title, the other
        // kinds as the text. The field not in use stays empty.
        const bool titled = c.kind == NOTICE_KIND_CREATED || c.kind == NOTICE_KIND_TITLE;
        const Notice notice{.kind = c.kind,
                            .actor_id = "a",
                            .subject_ids = c.subjects,
                            .title = titled ? c.title_or_text : "",
                            .role = c.role,
                            .text = titled ? "" : c.title_or_text};
        EXPECT_EQ(morva::proto::notice::words(notice, name_of), c.sentence) << static_cast<int>(c.kind);
    }
}

}  // namespace
