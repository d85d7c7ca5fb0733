#include "velk_terminal/commands/ask/facts.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "korvex/db/database.hpp"
#include "velk_testing/search_rows.hpp"
#include "velk_testing/support.hpp"
#include "velk_text/chars.hpp"

namespace {

namespace ask = velk_terminal::commands::ask;
namespace fs = std::filesystem;
using velk_testing::ok;

TEST(AskFactsFromHits, EachHitIsShownByTheFolderThatHoldsIt) {
    std::vector<velk_terminal::commands::files::SharedFileSearchResult> hits;
    hits.push_back({.path = "/home/ann/work/plan.md",
                    .name = "plan.md",
                    .snippet = "the **zephyrine** plan",
                    .why = {korvex::search::Why::words, korvex::search::Why::name},
                    .maybe = true,
                    .copies = {"/media/ann/stick/plan.md"}});
    hits.push_back({.path = "archive:///srv/archive.zip!/inner/notes.txt", .name = "notes.txt"});
    for (int i = 0; i < 9; ++i) hits.push_back({.path = "/x/" + std::to_string(i), .name = std::to_string(i)});
    const auto facts = ask::facts_from(hits, "/home/ann");
    ASSERT_EQ(facts.size(), ask::max_facts);
    EXPECT_EQ(facts[0], (ask::Fact{.path = "/home/ann/work/plan.md",
                                   .name = "plan.md",
                                   .shown = "~/work",
                                   .snippet = "the zephyrine plan",
                                   .why = {"words", "name"},
                                   .maybe = true,
                                   .copies = {"/media/ann/stick/plan.md"}}));
    EXPECT_EQ(facts[1].shown, "/srv/archive.zip");
    EXPECT_EQ(facts[1].snippet, "");
}

TEST(AskFactsOfFiles, PicturesAndSmallTextFilesGiveTheirWords) {
    const struct {
        const char* name;
        bool picture;
    } kinds[] = {{"a.HEIC", true}, {"a.webp", true}, {"a.TXT", false}, {"a", false}, {"a.jpg.txt", false}};
    for (const auto& k : kinds) EXPECT_EQ(ask::is_picture(k.name), k.picture) << k.name;

    const korvex::labels::Seen dog{.labels = {{.id = "dog", .en = "dog", .zh = "狗", .confidence = 0.9F},
                                              {.id = "grass", .en = "grass", .zh = "", .confidence = 0.5F}},
                                   .text = "  Exit  "};
    EXPECT_EQ(ask::seen_words(dog), "In the picture: dog 狗, grass. Written in it: Exit");
    EXPECT_EQ(ask::seen_words({.labels = {}, .text = "Exit"}), "Written in it: Exit");
    EXPECT_EQ(ask::seen_words({}), "");

    velk_testing::TempFiles files;
    const std::string words(3000, 'w');
    const auto small = files.write("NOTES.TXT", "first  line\n\tsecond " + words + " " + words);
    const auto big = files.write("BIG.TXT", std::string(ask::max_read_bytes + 1, 'a'));
    const auto fact = ask::fact_of_file(small, std::nullopt, files.temp.path().parent_path());
    EXPECT_EQ(fact.name, "NOTES.TXT");
    EXPECT_TRUE(fact.snippet.starts_with("first line second www"));
    EXPECT_EQ(fact.snippet.size(), ask::max_fact_chars);
    EXPECT_EQ(fact.shown, "~/" + files.temp.path().filename().string());
    EXPECT_EQ(ask::fact_of_file(big, std::nullopt, {}).snippet, "");
    EXPECT_EQ(ask::fact_of_file(small, "", {}).snippet, "") << "given words are used, also when empty";
    EXPECT_EQ(ask::fact_of_file("/", std::nullopt, {}).name, "/");
    // Characters, not bytes, are counted.
    std::string chinese;
    for (int i = 0; i < 7000; ++i) chinese += "字";
    EXPECT_EQ(velk_text::to_chars(ask::fact_of_file("/x.md", chinese, {}).snippet).size(), ask::max_fact_chars);
}

TEST(AskFactsOfFiles, ADroppedFileTakesTheIndexTextWhenItCannotBeRead) {
    korvex_testing::SearchRows rows;
    rows.put(korvex_testing::FileRow{.id = "scan", .path = "/home/ann/scan.pdf"});
    rows.text("scan", korvex_testing::TextRow{.text = "invoice   4711\nfrom Acme"});
    const ask::FactServices services{.home = [] { return std::optional<fs::path>("/home/ann"); },
                                     .open_korvex_db_ro = [&] { return korvex::db::open_sync_ro(rows.db_path); },
                                     .helper = {}};
    EXPECT_EQ(ask::file_fact(services, "/home/ann/scan.pdf"),
              (ask::Fact{.path = "/home/ann/scan.pdf", .name = "scan.pdf", .shown = "~/", .snippet = "invoice 4711 from Acme"}));
    // A picture the helper cannot see falls back to the index the same way.
    EXPECT_EQ(ask::file_fact(services, "/home/ann/gone.png").snippet, "");
    velk_testing::CommandHarness harness;
    ASSERT_TRUE(ask::register_fact_commands(harness.router, services));
    EXPECT_EQ(harness.value("file_fact", {{"path", "/home/ann/scan.pdf"}})["snippet"], "invoice 4711 from Acme");
    EXPECT_EQ(harness.value("picture_seen", {{"path", "/home/ann/gone.png"}}).dump(), R"({"labels":[],"text":""})")
        << "without a recognition helper nothing is seen";
}

TEST(AskMasking, FactsAndEarlierAnswersLoseTheirIdentifiersAndSecrets) {
    const std::string card = "4111 1111 1111 1111";
    const std::string key = "AKIA" + std::string(16, 'Q');
    const std::vector<ask::Fact> facts = {{.path = "/a/" + card,
                                           .name = "card " + card,
                                           .shown = "~/" + card,
                                           .snippet = "key " + key + " card " + card,
                                           .why = {"words"},
                                           .copies = {"/b/" + card}}};
    const auto masked = ask::masked_facts(facts);
    ASSERT_EQ(masked.size(), 1U);
    for (const auto& text : {masked[0].name, masked[0].shown, masked[0].snippet})
        EXPECT_EQ(text.find(card), std::string::npos) << text;
    EXPECT_EQ(masked[0].path, facts[0].path) << "the path stays for the receipt";
    EXPECT_EQ(masked[0].copies, facts[0].copies);
    const auto earlier = ask::masked_earlier({{.question = "and " + key + "?", .answer = "it was " + key + ", " + card}}, facts);
    EXPECT_EQ(earlier[0].question, "and " + key + "?");
    EXPECT_EQ(earlier[0].answer.find(key), std::string::npos) << earlier[0].answer;
    EXPECT_EQ(earlier[0].answer.find(card), std::string::npos) << earlier[0].answer;
}

TEST(AskCounted, OnlyACountingQuestionIsCounted) {
    korvex_testing::SearchRows rows;
    rows.put(korvex_testing::FileRow{.id = "p", .path = "/home/ann/a.pdf"});
    EXPECT_EQ(ok(ask::counted(rows.db_path, "where is my plan?")), std::nullopt);
    const auto count = ok(ask::counted(rows.db_path, "how many documents?"));
    ASSERT_TRUE(count);
    EXPECT_EQ(count->what, korvex::ask::Counted::documents);
    EXPECT_FALSE(ask::counted("/nonexistent/korvex.db", "how many documents?"));
}

}  // namespace
