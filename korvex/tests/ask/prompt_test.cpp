#include "korvex/ask/prompt.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace korvex::ask;

const std::string instructions =
    "You are Velk. This person's own device was searched for their question; what was found is below, numbered. "
    "Answer in the language of the question, briefly.\n"
    "1. If the facts answer the question, answer from them and cite them by number, like [2]. A fact that begins "
    "\"Velk counted\" is exact: state its number as the answer.\n"
    "2. If they do not — they may be unrelated to the question — do not use them. Say in one short line that "
    "nothing on this device covers it, then answer from your own knowledge, beginning that part with \"From what I "
    "know:\" written in the question's language.\n"
    "3. If the question needs news or anything more recent than you know, say so in one line and suggest searching "
    "the web. Never make up recent events.\n"
    "\n";

Fact fact(std::string name, std::string snippet, bool maybe = false, std::string shown = "") {
    return Fact{"/f/" + name, std::move(name), std::move(shown), std::move(snippet), {}, maybe, {}};
}

// The text between two markers of the prompt.
std::string between(const std::string& prompt, const std::string& from, const std::string& to) {
    const auto start = prompt.find(from);
    const auto end = prompt.find(to, start);
    if (start == std::string::npos || end == std::string::npos) return "<markers missing>";
    return prompt.substr(start + from.size(), end - start - from.size());
}

std::string facts_part(const std::vector<Fact>& facts) {
    return between(prompt_knowing("q", facts, {}, {}), "Facts:\n", "Question: ");
}

TEST(AskPrompt, WholePromptInItsOrder) {
    const std::vector<Fact> facts = {
        Fact{"", "Velk's count", "", "Velk counted on this computer: 12 photos / 照片, taken in Tokyo, 去年.", {}, false, {}},
        fact("weak.txt", "hardly related", true),
        fact("东京.pdf", "  Hotel Sakura, 3 nights\n", false, "March 2025"),
    };
    const std::vector<Turn> turns = {{" Where did I stay? ", "\tIn Tokyo [1].\n"}};
    const std::vector<std::string> memory = {"  Lives in Berlin ", "", "Travels in spring"};
    EXPECT_EQ(prompt_knowing("  How many photos did I take in Tokyo last year?\n", facts, turns, memory),
              instructions +
                  "What Velk knows about this person (use it only where it helps with the question; never repeat it "
                  "unasked):\n"
                  "- Lives in Berlin\n"
                  "- Travels in spring\n"
                  "\n"
                  "Earlier in this conversation:\n"
                  "Q: Where did I stay?\n"
                  "A: In Tokyo [1].\n"
                  "\n"
                  "Facts:\n"
                  "[1] Velk's count\n"
                  "Velk counted on this computer: 12 photos / 照片, taken in Tokyo, 去年.\n"
                  "\n"
                  "[2] 东京.pdf (March 2025)\n"
                  "Hotel Sakura, 3 nights\n"
                  "\n"
                  "Question: How many photos did I take in Tokyo last year?\n"
                  "Answer:");
}

TEST(AskPrompt, EmptyInputsGiveInstructionsFactsHeadingAndQuestion) {
    EXPECT_EQ(prompt_knowing("", {}, {}, {}), instructions + "Facts:\n(none found)\n\nQuestion: \nAnswer:");
    const std::vector<std::string> blank = {" ", "\u3000\t"};
    EXPECT_EQ(prompt_knowing("q", {}, {}, blank), instructions + "Facts:\n(none found)\n\nQuestion: q\nAnswer:");
}

TEST(AskPrompt, WeakFactsAreLeftOutAndTakeNoNumber) {
    EXPECT_EQ(facts_part({fact("a", "x", true), fact("b", "y", true)}), "(none found)\n\n");
    EXPECT_EQ(facts_part({fact("weak", "w", true), fact("a", "x"), fact("weak2", "w", true), fact("b", "y")}),
              "[1] a\nx\n\n[2] b\ny\n\n");
}

TEST(AskPrompt, SnippetIsCutToSixHundredCharactersThenTrimmed) {
    // 1,000 characters of three bytes each; an ideographic space leads, and
    // the 600th character is a space, so trimming after the cut shows.
    std::string snippet = "\u3000";
    for (int i = 0; i < 598; ++i) snippet += "日";
    snippet += " ";
    for (int i = 0; i < 400; ++i) snippet += "本";
    std::string kept;
    for (int i = 0; i < 598; ++i) kept += "日";
    EXPECT_EQ(facts_part({fact("long", snippet)}), "[1] long\n" + kept + "\n\n");
}

TEST(AskPrompt, OnlyTheLastFiveTurnsOldestFirst) {
    std::vector<Turn> turns;
    for (int i = 1; i <= 8; ++i) turns.push_back({"q" + std::to_string(i), "a" + std::to_string(i)});
    EXPECT_EQ(between(prompt_knowing("q", {}, turns, {}), "Earlier in this conversation:\n", "Facts:\n"),
              "Q: q4\nA: a4\nQ: q5\nA: a5\nQ: q6\nA: a6\nQ: q7\nA: a7\nQ: q8\nA: a8\n\n");
}

TEST(AskPrompt, AtMostTwentyMemoryLinesAndBlankOnesDoNotCount) {
    std::vector<std::string> memory = {"   "};
    for (int i = 1; i <= 21; ++i) memory.push_back(" m" + std::to_string(i));
    std::string expected;
    for (int i = 1; i <= 20; ++i) expected += "- m" + std::to_string(i) + "\n";
    EXPECT_EQ(between(prompt_knowing("q", {}, {}, memory), "never repeat it unasked):\n", "Facts:\n"),
              expected + "\n");
}

}  // namespace
