#include "korvex/ask/facts.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvex::ask {
// Failures show records in their JSON form.
void PrintTo(const Fact& fact, std::ostream* os) { *os << to_json(fact).dump(); }
void PrintTo(const Turn& turn, std::ostream* os) { *os << to_json(turn).dump(); }
}  // namespace korvex::ask

namespace {

using namespace korvex::ask;

Fact full_fact() {
    Fact fact;
    fact.path = "/home/me/Receipts/东京.pdf";
    fact.name = "东京.pdf";
    fact.shown = "March 2025";
    fact.snippet = "Hotel \"Sakura\", 3 nights";
    fact.why = {"name", "words"};
    fact.maybe = true;
    fact.copies = {"/mnt/backup/东京.pdf"};
    return fact;
}

TEST(AskFacts, WriterGivesEverySevenKeysInOrder) {
    EXPECT_EQ(to_json(full_fact()).dump(),
              R"({"path":"/home/me/Receipts/东京.pdf","name":"东京.pdf","shown":"March 2025",)"
              R"("snippet":"Hotel \"Sakura\", 3 nights","why":["name","words"],"maybe":true,)"
              R"("copies":["/mnt/backup/东京.pdf"]})");
    EXPECT_EQ(to_json(Fact{}).dump(),
              R"({"path":"","name":"","shown":"","snippet":"","why":[],"maybe":false,"copies":[]})");
    EXPECT_EQ(to_json(Turn{"q?", "a."}).dump(), R"({"question":"q?","answer":"a."})");
}

TEST(AskFacts, WhatIsWrittenReadsBack) {
    EXPECT_EQ(read_fact(to_json(full_fact()).dump()), full_fact());
    const std::vector<Fact> facts = {full_fact(), Fact{"", "Velk's count", "", "3", {}, false, {}}};
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& fact : facts) list.push_back(to_json(fact));
    EXPECT_EQ(read_facts(list.dump()), facts);
    EXPECT_EQ(facts_from_json(nlohmann::json::parse(list.dump())), facts);
}

TEST(AskFacts, OptionalKeysDefaultAndUnknownKeysAreSkipped) {
    const auto fact = read_fact(R"({"snippet":"s","shown":"","name":"n","path":"/p","score":0.7})");
    ASSERT_TRUE(fact) << fact.error();
    EXPECT_EQ(*fact, (Fact{"/p", "n", "", "s", {}, false, {}}));
    EXPECT_EQ(read_turn(R"({"answer":"a","question":"q","at":1})"), (Turn{"q", "a"}));
}

struct Refused {
    const char* label;
    std::string text;
    std::string error;
};

TEST(AskFacts, FactReaderRefusesWhatItCannotTrust) {
    const std::vector<Refused> cases = {
        {"shown missing", R"({"path":"","name":"n","snippet":"s"})", "missing field `shown`"},
        {"path missing", R"({"name":"n","shown":"","snippet":"s"})", "missing field `path`"},
        {"name twice", R"({"path":"","name":"a","shown":"","snippet":"","name":"b"})", "duplicate field `name`"},
        {"maybe twice", R"({"path":"","name":"","shown":"","snippet":"","maybe":false,"maybe":true})",
         "duplicate field `maybe`"},
        {"shown a number", R"({"path":"","name":"n","shown":3,"snippet":"s"})",
         "invalid type: integer `3`, expected a string"},
        {"maybe a word", R"({"path":"","name":"n","shown":"","snippet":"s","maybe":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"why a word", R"({"path":"","name":"n","shown":"","snippet":"s","why":"name"})",
         "invalid type: string \"name\", expected a sequence"},
        {"copies holding a number", R"({"path":"","name":"n","shown":"","snippet":"s","copies":["/a",1]})",
         "invalid type: integer `1`, expected a string"},
        {"snippet null", R"({"path":"","name":"n","shown":"","snippet":null})",
         "invalid type: null, expected a string"},
        {"not a record", R"("a fact")", "invalid type: string \"a fact\", expected struct Fact"},
        {"too few values", R"(["", "n"])", "invalid length 2, expected struct Fact with 7 elements"},
    };
    for (const auto& c : cases) {
        const auto fact = read_fact(c.text);
        ASSERT_FALSE(fact) << c.label;
        EXPECT_EQ(fact.error(), c.error) << c.label;
    }
}

TEST(AskFacts, TurnReaderRefusesWhatItCannotTrust) {
    const std::vector<Refused> cases = {
        {"answer missing", R"({"question":"q"})", "missing field `answer`"},
        {"question twice", R"({"question":"q","answer":"a","question":"r"})", "duplicate field `question`"},
        {"answer a list", R"({"question":"q","answer":["a"]})", "invalid type: sequence, expected a string"},
        {"not a record", "7", "invalid type: integer `7`, expected struct Turn"},
    };
    for (const auto& c : cases) {
        const auto turn = read_turn(c.text);
        ASSERT_FALSE(turn) << c.label;
        EXPECT_EQ(turn.error(), c.error) << c.label;
    }
}

TEST(AskFacts, ListsSeeRepeatsInTheirElementsOnly) {
    // A repeat inside a nested unknown object is not the fact's own.
    const auto nested = read_facts(R"([{"path":"","name":"n","shown":"","snippet":"","extra":{"name":1,"name":2}}])");
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(nested->size(), 1u);

    const auto second = read_facts(
        R"([{"path":"","name":"a","shown":"","snippet":""},{"path":"","name":"b","shown":"","snippet":"","shown":"x"}])");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "duplicate field `shown`");

    const auto turns = read_turns(R"([{"question":"q","answer":"a"},{"question":"q2"}])");
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error(), "missing field `answer`");

    const auto not_a_list = read_turns(R"({"question":"q","answer":"a"})");
    ASSERT_FALSE(not_a_list);
    EXPECT_EQ(not_a_list.error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(turns_from_json(nlohmann::json::parse(R"([{"question":"q","answer":"a"}])")),
              (std::vector<Turn>{{"q", "a"}}));
}

}  // namespace
