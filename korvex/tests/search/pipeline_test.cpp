/*
 * Runs whole questions through run_hybrid against a database filled by each test, and checks the
 * hits, their order, snippets and failures. The Pipeline fixture holds the rows, optional fake
 * models and an optional translation helper, and joins them into one SearchContext on the first
 * search. Models and helper must therefore be in place before that search, while rows may be added
 * at any time. The last tests go one level lower and call retrieve with fake arms, to pin the
 * order of results and the threads used.
 */
#include "korvex/search/pipeline.hpp"

#include <ctime>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_helper.hpp"
#include "fake_models.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/search_rows.hpp"

namespace {

using namespace korvex::search;
using namespace korvex::search::service;
using namespace std::chrono_literals;
using korvex_testing::FileRow;
using korvex_testing::TextRow;
using testing::ElementsAre;
using testing::StartsWith;
using velk_testing::ok;
namespace vi = vector_index;

// Day words in questions are resolved against this fixed clock, so "yesterday" means 2026-12-14
// whenever the tests run. The next value falls on that day, and the third lies 13 days before it.
constexpr std::int64_t fixed_now = 1'797'336'000;  // 2026-12-15 12:00 UTC
constexpr std::int64_t yesterday = 1'797'238'800;  // 2026-12-14 09:00 UTC
constexpr std::int64_t earlier = 1'796'115'600;    // 2026-12-01 09:00 UTC

std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.file_id);
    return out;
}

class Pipeline : public ::testing::Test {
protected:
    // The zone member is set before this body runs, so tzset picks up UTC. Without it the C
    // library could keep a zone read earlier, and the bounds of a day would shift.
    Pipeline() { tzset(); }
    ~Pipeline() override {
        // The held places are not part of the context and would outlive this test, so they are
        // cleared for the next one.
        korvex::scanner::never_read::set({});
        tzset();
    }

    // Built on first use and then kept. Replacing the models pointer or the helper later has no
    // effect until the context is reset, but a change inside the shared fake models is seen at
    // once.
    SearchContext& context() {
        if (!context_) {
            context_ = std::make_unique<SearchContext>(rows_.store());
            context_->now = [] { return fixed_now; };
            context_->models = models_;
            if (helper_) context_->translator = std::make_unique<translate::Translator>(helper_->locate());
        }
        return *context_;
    }

    std::vector<SearchHit> search(std::string_view question, std::uint64_t limit = 10,
                                  const SearchFilters& filters = {}) {
        return ok(run_hybrid(context(), question, filters, limit));
    }

    // Stores a file row and its text row, using one time for both changed and created. No content
    // hash is given; tests about copies put their rows directly.
    std::string text_file(const std::string& id, const std::string& path, const std::string& text,
                          std::int64_t modified_at = 100) {
        rows_.put(FileRow{.id = id, .path = path, .modified_at = modified_at, .created_at = modified_at});
        rows_.text(id, TextRow{.text = text});
        return id;
    }

    velk_testing::ScopedEnv zone_{"TZ", "UTC"};
    korvex_testing::SearchRows rows_;
    // Null unless a test sets it, in which case the question gets no vectors.
    std::shared_ptr<korvex_testing::FakeModels> models_;
    std::optional<korvex_testing::FakeHelper> helper_;
    // Declared last so that it is destroyed first, before the rows and the helper it was built
    // from.
    std::unique_ptr<SearchContext> context_;
};

TEST(ArmLimit, TenPerWantedHitWithinBoundsOrTheWholeDay) {
    // Ten per hit, held between 50 and 500: 3 wants 30 and gets 50, 20 gets 200, 60 wants 600 and
    // gets 500. The largest possible limit must also end at 500. Restriction to a day replaces
    // this rule with 5000, even for a limit of 3.
    const std::vector<std::tuple<std::uint64_t, bool, std::uint64_t>> cases{
        {0, false, 50},     {3, false, 50},   {20, false, 200},
        {60, false, 500},   {~0ull, false, 500}, {3, true, 5000},
    };
    for (const auto& [limit, day, expected] : cases) EXPECT_EQ(arm_limit(limit, day), expected) << limit;
}

TEST_F(Pipeline, HitsComeWithSnippetsDetailsProvenanceAndReasons) {
    text_file("tax", "/docs/tax.txt",
              "A long letter about many things before the point. Here is the invoice for March, paid in full.");
    // No text row is stored, so this file can be found by name only and must report that it is not
    // yet extracted.
    rows_.put(FileRow{.id = "scan", .path = "/scans/invoice.pdf", .size = 77});
    rows_.put(FileRow{.id = "notes", .path = "/notes/invoice.md", .device = rows_.other_device});
    // The text lacks the word asked for, so nothing can be marked in it and the stored preview
    // serves as the snippet.
    rows_.text("notes", TextRow{.text = "nothing to see", .preview = "Stored preview"});

    const auto hits = search("invoice");
    ASSERT_EQ(hits.size(), 3u) << testing::PrintToString(ids(hits));
    std::map<std::string, SearchHit> by_id;
    // Keyed by id because this test makes no claim about the order of the three.
    for (const auto& hit : hits) by_id[hit.file_id] = hit;

    const auto& tax = by_id.at("tax");
    EXPECT_THAT(tax.snippet.value_or(""), testing::HasSubstr("**invoice**"));
    EXPECT_EQ(tax.name, "tax.txt");
    EXPECT_EQ(tax.path, "/docs/tax.txt");
    EXPECT_EQ(tax.modified_at, 100);
    EXPECT_EQ(tax.provenance, (Provenance{"txt_read", std::nullopt, std::nullopt}));
    EXPECT_EQ(tax.unread, std::nullopt);
    EXPECT_EQ(tax.origin_device, std::nullopt);

    const auto& scan = by_id.at("scan");
    EXPECT_EQ(scan.size_bytes, 77);
    EXPECT_EQ(scan.provenance, std::nullopt);
    EXPECT_EQ(scan.unread, UnreadReason::not_yet_extracted);
    EXPECT_EQ(scan.snippet, std::nullopt);

    const auto& notes = by_id.at("notes");
    EXPECT_EQ(notes.snippet, "Stored preview");
    EXPECT_EQ(notes.origin_device, "a device");
}

TEST_F(Pipeline, AMeaningHitTakesItsPassageAsSnippet) {
    models_ = std::make_shared<korvex_testing::FakeModels>();
    text_file("letter", "/d/letter.txt", "Dear   friend, the weather here is lovely.");
    // The run of three spaces shrinks to one before offsets apply, so 13 to 24 is "the weather".
    // Applied to the raw text they would cut ", the weath".
    rows_.passage("letter", 0, 13, 24, {0.99f, 0.01f});  // offsets in the normalised text
    rows_.vector("letter", vi::text_model, {0.0f, 1.0f});
    const auto hits = search("greeting card");
    ASSERT_THAT(ids(hits), ElementsAre("letter"));
    EXPECT_EQ(hits[0].snippet, "the weather");
    EXPECT_TRUE(hits[0].meaning_evidence);

    // The context shares this object, so no rebuild is needed for the change to count. The two
    // searches below log one line each, hence the count of 2.
    models_->ready = false;  // still loading: words and names answer alone
    velk_testing::LogCapture log("info");
    EXPECT_TRUE(search("greeting card").empty());
    EXPECT_THAT(ids(search("weather")), ElementsAre("letter"));
    EXPECT_EQ(log.count("search: models still loading; keyword results only"), 2u);
}

TEST_F(Pipeline, DayWordsRestrictTheArmsToTheDaysFilesWhenItHasAny) {
    // Both texts hold "invoice", so the day alone can separate them.
    text_file("recent", "/d/recent.txt", "invoice from the plumber", yesterday);
    text_file("older", "/d/older.txt", "invoice from the baker", earlier);
    EXPECT_THAT(ids(search("invoice yesterday")), ElementsAre("recent"));
    // A day with no file: the day words still leave the question, no restriction.
    const auto unrestricted = ids(search("invoice 2026-11-03"));
    EXPECT_THAT(unrestricted, testing::UnorderedElementsAre("recent", "older"));
}

TEST_F(Pipeline, CopiesFoldAndNeverReadPlacesDropEvenTheTopHit) {
    const auto dir = rows_.temp.path();
    // copy-a and copy-b share a hash and fold, so four files give three hits.
    for (const auto& [id, folder, hash] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"top", "secret", "h-top"}, {"copy-a", "open", "h-copy"}, {"copy-b", "open2", "h-copy"},
             {"other", "open", "h-other"}}) {
        const auto path = (dir / folder / ("invoice-" + id + ".txt")).string();
        rows_.put(FileRow{.id = id, .path = path, .content_hash = hash});
        rows_.text(id, TextRow{.text = id == "top" ? "invoice invoice invoice" : "an invoice"});
    }
    std::filesystem::create_directories(dir / "secret");
    const auto before = search("invoice");
    ASSERT_EQ(before.size(), 3u);
    // The file about to be held must rank first here, or the later check would not show that even
    // the best hit is dropped.
    ASSERT_EQ(before.front().file_id, "top");

    korvex::scanner::never_read::set({dir / "secret"});
    const auto after = search("invoice");
    ASSERT_EQ(after.size(), 2u);
    // Two hits remain, "other" and the folded pair, whose head still carries one copy: dropping a
    // hit must not undo the folding.
    EXPECT_EQ(std::ranges::count(ids(after), "top"), 0);
    const auto folded = std::ranges::find_if(after, [](const SearchHit& hit) { return !hit.copies.empty(); });
    ASSERT_NE(folded, after.end());
    EXPECT_EQ(folded->copies.size(), 1u);
}

// Questions whose answers hold every word, in a corpus where the rule could
// lose them: words far apart and late in a long text (evidence under the
// floor), files holding all the words behind files repeating one of them
// (past the words arm's limit), and many copies of one text ahead of other
// answers (folded after the cut).
TEST_F(Pipeline, FilesHoldingEveryWordOfTheQuestionAreAnswered) {
    // Numbers each word, as in "filler0 filler1 ", so the padding adds length without repeating a
    // term.
    const auto words = [](std::string_view word, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += fmt::format("{}{} ", word, i);
        return text;
    };
    text_file("far-apart", "/d/far-apart.txt",
              words("filler", 80) + "populate " + words("middle", 20) + "the foregound window");
    // Sixty files repeat one word each, more than the 50 that an arm returns for a limit of 3. The
    // paths use the length of the word (11, 10 and 9), which keeps them distinct without putting
    // the word itself in a file name.
    for (const std::string word : {"immediately", "containing", "reflected"}) {
        for (int i = 0; i < 20; ++i) {
            text_file(fmt::format("{}-{}", word, i), fmt::format("/d/note-{}-{}.txt", word.size(), i),
                      fmt::format("{0} {0} {0}", word));
        }
    }
    text_file("all-three", "/d/all-three.txt",
              "immediately " + words("a", 12) + "containing " + words("b", 12) + "reflected " + words("c", 200));
    // Fifteen files with one hash take the front of the list. If the cut to 4 came before folding,
    // they would fill it and leave one hit; folded first, they take one place and leave three for
    // pad-a, pad-b and pad-c.
    for (int i = 0; i < 15; ++i) {
        const std::string id = fmt::format("pad-copy-{:02}", i);
        rows_.put(FileRow{.id = id, .path = fmt::format("/d/{}.css", id), .content_hash = "same"});
        rows_.text(id, TextRow{.text = "padding padding"});
    }
    for (const std::string id : {"pad-a", "pad-b", "pad-c"}) {
        text_file(id, "/d/" + id + ".txt", "some padding " + words("z", 30));
    }

    struct Case {
        const char* question;
        std::uint64_t limit;
        std::vector<std::string> answer;
    };
    const std::vector<Case> cases{
        {"populate foregound", 10, {"far-apart"}},
        {"immediately containing reflected", 3, {"all-three"}},
        {"padding", 4, {"pad-copy-00", "pad-a", "pad-b", "pad-c"}},
    };
    for (const auto& c : cases) {
        const auto hits = search(c.question, c.limit);
        // Files holding just one of the three words may fill spare places, so they are set aside
        // before comparing. The limit still applies to the full list.
        std::vector<std::string> every_word;
        for (const auto& hit : hits) {
            if (!hit.file_id.starts_with("immediately") && !hit.file_id.starts_with("containing") &&
                !hit.file_id.starts_with("reflected")) {
                every_word.push_back(hit.file_id);
            }
        }
        EXPECT_THAT(every_word, testing::UnorderedElementsAreArray(c.answer)) << c.question;
        EXPECT_LE(hits.size(), c.limit) << c.question;
    }
    const auto padding = search("padding", 4);
    ASSERT_FALSE(padding.empty());
    // One of the fifteen stands as the hit and the other 14 become its copies.
    EXPECT_EQ(padding.front().copies.size(), 14u) << "copies past the first head of the list fold too";
    for (const auto& hit : padding) {
        EXPECT_TRUE(hit.provenance.has_value()) << hit.file_id << ": hits past the first head have their details too";
    }
}

TEST_F(Pipeline, AFileHoldingEveryWordRanksAboveOnesHoldingFewer) {
    std::string filler;
    for (int i = 0; i < 60; ++i) filler += "lorem ";
    // "network" is common, so a file holding the two rare words early weighs
    // more than one holding all three far apart and late.
    for (int i = 0; i < 30; ++i) text_file(fmt::format("net-{:02}", i), fmt::format("/d/net-{:02}.txt", i), "network");
    text_file("two-rare", "/d/two-rare.txt", "interface address");
    text_file("all-three", "/d/all-three.txt",
              filler + " network " + filler + " interface " + filler + " address " + filler);
    // Matches by its name alone; the text holds none of the three words.
    text_file("named", "/d/network-interface-address.txt", "nothing of the question");

    struct Case {
        const char* question;
        std::vector<std::string> answer;
    };
    // The second question adds "the" and "and", which all-three does not contain, yet it must
    // still count as holding every word. In the third, both texts hold all the words asked for, so
    // the one with them side by side goes first.
    const std::vector<Case> cases{
        {"network interface address", {"named", "all-three", "two-rare"}},
        {"the network and the interface address", {"named", "all-three", "two-rare"}},
        {"interface address", {"named", "two-rare", "all-three"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(search(c.question, 3)), c.answer) << c.question;
}

// Questions over texts whose words stand early, past a text's first block,
// past the snippet's head, apart, as prefixes, in accented texts and in a
// name: the files, their order and their snippets are pinned, so that work
// saved on the way to them shows here if it changes them.
TEST_F(Pipeline, AnswersAndSnippetsStayAsTheyWere) {
    // The argument counts steps, not words: six steps of seven add two words and the seventh adds
    // "dolor." with a line break. So filler(400) is 4515 characters and filler(6000) is 67715,
    // which puts the match in past-head very far into its text.
    const auto filler = [](std::size_t words) {
        std::string text;
        for (std::size_t i = 0; i < words; ++i) text += i % 7 == 6 ? "dolor.\n" : "lorem ipsum ";
        return text;
    };
    text_file("early", "/d/early.txt", "The signal handler runs first. " + filler(400));
    text_file("deep", "/d/deep.txt", filler(400) + "then a signal handler, late. " + filler(50));
    text_file("past-head", "/d/past-head.txt", filler(6000) + " signal   handler at last " + filler(20));
    text_file("accented", "/d/accented.txt", "Café notes: " + filler(400) + " the signal was lost " + filler(20));
    text_file("apart", "/d/apart.txt", "signal " + filler(40) + " handler");
    // Holds only the plural forms, and is expected for "handlers" but for neither "signal" nor
    // "signal handler".
    text_file("plural", "/d/plural.txt", "Handlers of signals everywhere. " + filler(30));
    text_file("named", "/d/signal-handler.txt", filler(30));

    struct Case {
        const char* question;
        std::vector<std::pair<std::string, std::string>> answer;  // file and snippet
    };
    // A "-" stands for a hit without a snippet. past-head is found but shows the unmarked start of
    // its text, since its match lies beyond the part that snippets are made from. In apart just
    // the first word is marked, because the second falls outside the excerpt. "lost signal" finds
    // the words in either order.
    const std::vector<Case> cases{
        {"signal handler",
         {{"named", "-"},
          {"early", "The **signal** **handler** runs first. lorem ipsum lorem ipsum lorem ipsum lorem ipsum l..."},
          {"deep", "... lorem ipsum then a **signal** **handler**, late. lorem ipsum lorem ipsum lorem ipsum lo..."},
          {"past-head", "lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ipsum dolor. l..."},
          {"apart", "**signal** lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ipsum d..."}}},
        {"signal",
         {{"named", "-"},
          {"apart", "**signal** lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ipsum d..."},
          {"early", "The **signal** handler runs first. lorem ipsum lorem ipsum lorem ipsum lorem ipsum l..."},
          {"accented", "...or. lorem ipsum the **signal** was lost lorem ipsum lorem ipsum lorem ipsum lorem ip..."},
          {"deep", "... lorem ipsum then a **signal** handler, late. lorem ipsum lorem ipsum lorem ipsum lo..."},
          {"past-head", "lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ipsum dolor. l..."}}},
        {"handlers",
         {{"plural", "**Handlers** of signals everywhere. lorem ipsum lorem ipsum lorem ipsum lorem ipsum ..."}}},
        {"café",
         {{"accented", "**Café** notes: lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ipsum lorem ip..."}}},
        {"lost signal",
         {{"accented",
           "...or. lorem ipsum the **signal** was **lost** lorem ipsum lorem ipsum lorem ipsum lorem ip..."}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> answer;
        // Pairs are collected in rank order, so a change of order fails as well as a change of
        // wording.
        for (const auto& hit : search(c.question, 10)) answer.emplace_back(hit.file_id, hit.snippet.value_or("-"));
        EXPECT_EQ(answer, c.answer) << c.question;
    }
}

TEST_F(Pipeline, HitsWithoutSnippetsAreTheSameHitsInTheSameOrder) {
    text_file("early", "/d/early.txt", "The signal handler runs first.");
    text_file("late", "/d/late.txt", "lorem ipsum dolor, then a signal, then its handler");
    text_file("named", "/d/signal-handler.txt", "nothing of it here");
    rows_.put(FileRow{.id = "previewed", .path = "/d/signal-notes.md"});
    rows_.text("previewed", TextRow{.text = "unrelated", .preview = "a preview"});
    for (const std::string question : {"signal handler", "signal", "handler notes", "nothing at all"}) {
        const auto made = search(question);
        const auto left_out = ok(run_hybrid(context(), question, {}, 10, Snippets::left_out));
        EXPECT_EQ(ids(left_out), ids(made)) << question;
        // Bounded by the shorter list, because a mismatch in the ids above does not end the test
        // and indexing must stay in range.
        for (std::size_t i = 0; i < std::min(made.size(), left_out.size()); ++i) {
            // Exact equality is intended: leaving out snippets may not touch the scoring at all.
            EXPECT_EQ(left_out[i].score, made[i].score) << question << " " << made[i].file_id;
            EXPECT_EQ(left_out[i].path, made[i].path) << question << " " << made[i].file_id;
            EXPECT_EQ(left_out[i].snippet, std::nullopt) << question << " " << made[i].file_id;
        }
    }
    // Asked with snippets, the hits have them, from a text or a preview.
    std::map<std::string, bool> with_snippet;
    for (const auto& hit : search("signal")) with_snippet[hit.file_id] = hit.snippet.has_value();
    // Only "named" lacks one: its text does not hold the word and it has no preview, whereas
    // "previewed" falls back to its preview.
    const std::map<std::string, bool> expected{{"early", true}, {"late", true}, {"named", false}, {"previewed", true}};
    EXPECT_EQ(with_snippet, expected);
}

TEST_F(Pipeline, FiltersNarrowAndLimitsCut) {
    text_file("a", "/work/a-invoice.txt", "invoice one");
    text_file("b", "/home/b-invoice.txt", "invoice two");
    text_file("c", "/work/c-invoice.txt", "invoice three");
    // The path filter ignores case, so "WORK/" keeps the two files under /work.
    EXPECT_THAT(ids(search("invoice", 10, SearchFilters{.path_contains = "WORK/"})),
                testing::UnorderedElementsAre("a", "c"));
    EXPECT_EQ(search("invoice", 2).size(), 2u);
    // A limit of zero, a question without matches and an empty question are all successful
    // searches with no hits, not errors.
    EXPECT_TRUE(search("invoice", 0).empty());
    EXPECT_TRUE(search("nothing matches this").empty());
    EXPECT_TRUE(search("").empty());
}

TEST_F(Pipeline, AFailingSummaryReadLeavesHitsWithoutSnippets) {
    rows_.put(FileRow{.id = "named", .path = "/d/invoice.md"});
    rows_.text("named", TextRow{.text = "unrelated", .preview = "a preview"});
    // Renaming the column makes the read of previews fail while the search itself still works. The
    // hit is found by name, and losing its snippet must not lose the hit.
    ok(rows_.db.execute_batch("ALTER TABLE file_content RENAME COLUMN preview_text TO preview_gone;"));
    const auto hits = search("invoice");
    ASSERT_THAT(ids(hits), ElementsAre("named"));
    EXPECT_EQ(hits[0].snippet, std::nullopt);
}

TEST_F(Pipeline, AFailedReadFailsTheQueryWithItsOwnText) {
    // Done before the first search, so the context is built over a database that already lacks the
    // tables.
    rows_.drop_search_tables();
    // A day word makes the lookup of that day's files run before the arms, so its error comes
    // first. Without one, the arms fail and a single message is reported.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"invoice yesterday", "when search error: "},
        {"invoice", "filename search error: "},  // the first arm in arm order
    };
    for (const auto& [question, prefix] : cases) {
        const auto result = run_hybrid(context(), question, {}, 10);
        ASSERT_FALSE(result) << question;
        EXPECT_THAT(result.error().message, StartsWith(prefix)) << question;
    }
}

TEST_F(Pipeline, AChineseQuestionIsAlsoSearchedInEnglish) {
    // Evidence found only through a translation counts half: a name and words match it.
    text_file("english", "/d/invoice.txt", "the invoice for the plumber");
    text_file("chinese", "/d/chinese.txt", "发票 记录");
    // The helper has to exist before the search below, since the context creates its translator
    // only if one is present at that moment.
    helper_.emplace(R"(  echo '{"text":"invoice"}')");
    velk_testing::LogCapture log;
    const auto hits = search("发票");
    EXPECT_THAT(ids(hits), testing::UnorderedElementsAre("english", "chinese"));
    EXPECT_EQ(log.count("search: also asked as \"invoice\""), 1u) << log.text();
    // Both hits carry marks, so words that came from the translation are highlighted like those of
    // the question.
    for (const auto& hit : hits) EXPECT_THAT(hit.snippet.value_or(""), testing::HasSubstr("**")) << hit.file_id;
}

TEST_F(Pipeline, WithoutATranslationTheQuestionIsSearchedInItsOwnLanguage) {
    text_file("english", "/d/invoice.txt", "the invoice for the plumber");
    text_file("chinese", "/d/chinese.txt", "发票 记录");
    const std::vector<std::pair<std::string, std::optional<std::string>>> helpers{
        {"no translator", std::nullopt},
        {"helper exits mid-wait", "  exit 3"},
        {"helper prints garbage", "  echo 'garbage {'"},
    };
    for (const auto& [name, body] : helpers) {
        // The context goes first because its translator was built from the helper. Without this
        // reset the next case would go on using the previous translator.
        context_.reset();
        helper_.reset();
        if (body) helper_.emplace(*body);
        EXPECT_THAT(ids(search("发票")), ElementsAre("chinese")) << name;
    }
}

// An arm that answers after a pause, or fails, and tells which thread it ran on.
class FakeArm final : public signals::Signal {
public:
    FakeArm(SignalKind kind, std::chrono::milliseconds pause, base::Result<std::vector<signals::SignalHit>> answer,
            bool reads = true)
        : kind_(kind), pause_(pause), answer_(std::move(answer)), reads_(reads) {}
    SignalKind kind() const override { return kind_; }
    base::Result<std::vector<signals::SignalHit>> retrieve(const QueryContext&, store::SearchStore&,
                                                           std::uint64_t) const override {
        // Recorded before the pause, on whichever thread runs the arm. Tests read it after the
        // outer retrieve has returned.
        ran_on = std::this_thread::get_id();
        std::this_thread::sleep_for(pause_);
        return answer_;
    }
    // Tells the caller whether this arm needs the store, which decides where it may run.
    bool reads_store(const QueryContext&) const override { return reads_; }
    mutable std::thread::id ran_on;

private:
    SignalKind kind_;
    std::chrono::milliseconds pause_;
    base::Result<std::vector<signals::SignalHit>> answer_;
    bool reads_;
};

signals::SignalHit hit_on(std::string id) { return {1.0, std::nullopt, std::move(id), 1.0, 1}; }

TEST_F(Pipeline, RetrieveKeepsArmOrderAllowedFilesAndTheFirstArmsError) {
    const auto failure = [](std::string text) { return base::fail(base::ErrorKind::database, std::move(text)); };
    Arms arms;
    // The first arm is the slowest at 200 ms, so results stored in order of completion would put
    // it last.
    arms.push_back(std::make_unique<FakeArm>(SignalKind::place, 200ms, std::vector{hit_on("a"), hit_on("b")}));
    arms.push_back(std::make_unique<FakeArm>(SignalKind::when, 0ms, std::vector{hit_on("c")}));
    arms.push_back(std::make_unique<FakeArm>(SignalKind::label, 0ms, std::vector{hit_on("b")}));
    // Only "b" is allowed: place keeps one of its two hits and when loses its single one, but its
    // empty output still holds its position.
    const std::unordered_set<std::string> allowed{"b"};
    auto store = rows_.store();
    velk_testing::LogCapture log;
    const auto outputs = ok(retrieve(arms, QueryContext{}, store, 10, &allowed, context().pool));
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].kind, SignalKind::place);
    EXPECT_EQ(outputs[0].hits.size(), 1u);
    EXPECT_TRUE(outputs[1].hits.empty());
    EXPECT_EQ(outputs[2].kind, SignalKind::label);

    // This arm fails about 150 ms after the next one, yet its error must win because it stands
    // earlier in the list. The null set passed below means no restriction by file.
    arms.push_back(std::make_unique<FakeArm>(SignalKind::content_fts, 150ms, failure("late but first")));
    arms.push_back(std::make_unique<FakeArm>(SignalKind::content_semantic, 0ms, failure("early but second")));
    const auto failed = retrieve(arms, QueryContext{}, store, 10, nullptr, context().pool);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "late but first");
    // The two failing arms ran only in the second call, so their log lines show that failed arms
    // are timed too.
    for (const auto kind : {SignalKind::place, SignalKind::content_fts, SignalKind::content_semantic}) {
        EXPECT_GE(log.count(fmt::format("search arm {} took ", to_string(kind))), 1u) << to_string(kind);
    }
}

// Arms that answer without the store cost no hand-off to another thread,
// nor does the last arm that reads it; the others run on the pool beside it.
TEST_F(Pipeline, ArmsWithoutStoreReadsAndTheLastReaderRunOnTheAskingThread) {
    Arms arms;
    // Two arms read the store, this one and filename_path. The latter is the last reader and stays
    // on the asking thread, which leaves this one for the pool.
    arms.push_back(std::make_unique<FakeArm>(SignalKind::content_fts, 0ms, std::vector{hit_on("a")}));
    arms.push_back(std::make_unique<FakeArm>(SignalKind::when, 0ms, std::vector<signals::SignalHit>{}, false));
    arms.push_back(std::make_unique<FakeArm>(SignalKind::filename_path, 0ms, std::vector{hit_on("b")}));
    arms.push_back(std::make_unique<FakeArm>(SignalKind::label, 0ms, std::vector<signals::SignalHit>{}, false));
    auto store = rows_.store();
    const auto outputs = ok(retrieve(arms, QueryContext{}, store, 10, nullptr, context().pool));
    ASSERT_EQ(outputs.size(), 4u);
    // The hit shows that the arm ran. An arm that did not would keep a default thread id, which
    // also differs from the asking thread and would pass the check below.
    EXPECT_EQ(outputs[0].hits.size(), 1u);
    EXPECT_EQ(outputs[2].hits.size(), 1u);
    // The cast holds because each arm in this list was created above as a FakeArm.
    const auto thread_of = [&](std::size_t i) { return static_cast<const FakeArm&>(*arms[i]).ran_on; };
    const auto here = std::this_thread::get_id();
    EXPECT_NE(thread_of(0), here);
    for (const std::size_t i : {1, 2, 3}) EXPECT_EQ(thread_of(i), here) << to_string(arms[i]->kind());
}

}  // namespace
