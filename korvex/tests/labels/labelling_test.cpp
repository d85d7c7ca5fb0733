/*
 * Tests labelling from the helper's raw output up to the rows a pass leaves in the database. Shell
 * scripts stand in for the helper: they read one path per line and answer with the path, a tab and
 * a list of label:confidence pieces. parse_label_lines reads such output, read_labels runs the
 * helper over a batch, and label_photos takes batches from needing_labels and stores the answers.
 * A path with an empty list counts as labelled with nothing, while a path without a usable answer
 * is only marked as tried, and the pass tests rely on that difference.
 */
#include "korvex/labels/labelling.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/fs.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::labels {
namespace {

using testing::ElementsAre;
using testing::Pair;
using velk_testing::ok;

// A labelling helper written as a shell script.
class FakeLabeller : public velk_testing::ShellScript {
public:
    using ShellScript::ShellScript;
    // The long default keeps a busy machine from cutting a script short; the test of a slow helper
    // passes its own short limit.
    HelperRun run(std::chrono::milliseconds limit = std::chrono::seconds(60)) const { return {program(), limit}; }
};

// Answers every path read with the same label list.
std::string answering(const std::string& list) {
    // IFS= and -r keep blanks and backslashes in the path as they were sent. The list becomes part
    // of printf's format, so it must not hold a percent sign, a backslash or a single quote.
    return "while IFS= read -r path; do printf '%s\\t" + list + "\\n' \"$path\"; done";
}

TEST(LabelLines, KeepsTheLabelsOfEveryReadableLine) {
    struct Case {
        std::string name;
        std::string output;
        Answers answers;
    };
    // The floor includes 0.30 itself. An exclamation mark leaves the path out of the answers,
    // while nothing after the tab keeps it with no labels. Among the broken pieces, dog has no
    // colon, :0.9 no identifier, cat: no number, and cow:abc and owl:0.5x no clean number; only
    // hen survives, with its blanks trimmed. 1e400 is too large for a floating-point value. The
    // line for unheard_of has no newline and is still read.
    const Case cases[] = {
        {"labels in the helper's order",
         "/a.jpg\tdog:0.90,grass:0.41\n",
         {{"/a.jpg", {{"dog", 0.90f}, {"grass", 0.41f}}}}},
        {"the floor is 0.3", "/a.jpg\tdog:0.30,cat:0.29\n", {{"/a.jpg", {{"dog", 0.30f}}}}},
        {"no tab", "/a.jpg dog:0.9\n", {}},
        {"not classified", "/a.jpg\t ! \n", {}},
        {"nothing passed", "/a.jpg\t\n", {{"/a.jpg", {}}}},
        {"a carriage return ends the line", "/a.jpg\tdog:0.50\r\n", {{"/a.jpg", {{"dog", 0.5f}}}}},
        {"the last colon splits", "/a.jpg\tlabel:x:0.70\n", {{"/a.jpg", {{"label:x", 0.7f}}}}},
        {"broken pieces", "/a.jpg\tdog,:0.9,cat:,cow:abc,owl:0.5x, hen : 0.60 \n", {{"/a.jpg", {{"hen", 0.6f}}}}},
        {"numbers that are no confidence", "/a.jpg\ta:nan,b:1e400,c:-0.5,d:inf\n", {{"/a.jpg", {}}}},
        {"the second line for a path wins", "/a.jpg\tdog:0.9\n/a.jpg\tcat:0.8\n", {{"/a.jpg", {{"cat", 0.8f}}}}},
        {"an identifier the dictionary lacks is kept", "/a.jpg\tunheard_of:0.8", {{"/a.jpg", {{"unheard_of", 0.8f}}}}},
        {"the path is kept as written", " /a b.jpg  \tdog:0.9\n", {{" /a b.jpg  ", {{"dog", 0.9f}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_label_lines(c.output), c.answers) << c.name;
}

TEST(ReadLabels, RunsTheHelperOverTheBatch) {
    Labels twelve;
    for (const char id : std::string("abcdefghijkl")) twelve.emplace_back(std::string(1, id), 0.9f);
    struct Case {
        std::string name;
        std::string body;
        Answers answers;
    };
    // The mebibyte of x ends in a newline and holds no tab, so it is dropped as a line of its own
    // and the answers after it are still read. Octal 377 is the byte 0xFF, which UTF-8 never
    // contains; it becomes U+FFFD, written as EF BF BD. That literal is split before dog because d
    // would otherwise be read as one more hex digit. The same script reads a single path, so b.jpg
    // has no answer.
    const Case cases[] = {
        {"labels for each path",
         answering("dog:0.91"),
         {{"/p/a.jpg", {{"dog", 0.91f}}}, {"/p/b.jpg", {{"dog", 0.91f}}}}},
        {"nothing classified", answering("!"), {}},
        {"twelve labels are all kept",
         answering("a:0.9,b:0.9,c:0.9,d:0.9,e:0.9,f:0.9,g:0.9,h:0.9,i:0.9,j:0.9,k:0.9,l:0.9"),
         {{"/p/a.jpg", twelve}, {"/p/b.jpg", twelve}}},
        // A helper that fills its output pipe before reading must not stall the exchange.
        {"a mebibyte before reading",
         "head -c 1048576 /dev/zero | tr '\\0' 'x'; echo; " + answering("cat:0.5"),
         {{"/p/a.jpg", {{"cat", 0.5f}}}, {"/p/b.jpg", {{"cat", 0.5f}}}}},
        {"invalid UTF-8 is replaced",
         "read -r path; printf '%s\\t\\377dog:0.9\\n' \"$path\"",
         {{"/p/a.jpg",
           {{"\xEF\xBF\xBD"
             "dog",
             0.9f}}}}},
    };
    const std::vector<std::string> paths{"/p/a.jpg", "/p/b.jpg"};
    for (const auto& c : cases) {
        const FakeLabeller helper(c.body);
        EXPECT_EQ(ok(read_labels(helper.run(), paths)), c.answers) << c.name;
    }
}

// Running out of time is not an error: the line that arrived before the 500 ms were over is kept,
// and b.jpg is simply missing from the answers.
TEST(ReadLabels, StopsASlowHelperAndKeepsWhatItSaid) {
    const FakeLabeller helper("read -r path; printf '%s\\tdog:0.9\\n' \"$path\"; sleep 30");
    const auto answers =
        ok(read_labels(helper.run(std::chrono::milliseconds(500)), std::vector<std::string>{"/p/a.jpg", "/p/b.jpg"}));
    EXPECT_THAT(answers, ElementsAre(Pair("/p/a.jpg", ElementsAre(Pair("dog", 0.9f)))));
}

TEST(ReadLabels, SendsNoPathTheLineProtocolCannotCarry) {
    // The script also logs each path it reads to a file beside itself. The log shows that the two
    // paths were held back before sending and not merely lost from the answers: a newline would
    // split a path in two, and a tab would end it early in the reply. A trailing blank does no
    // harm and must survive.
    const FakeLabeller helper(
        "while IFS= read -r path; do printf '%s\\n' \"$path\" >> \"$(dirname \"$0\")/read\"; "
        "printf '%s\\tdog:0.9\\n' \"$path\"; done");
    const std::vector<std::string> paths{"/p/new\nline.jpg", "/p/tab\t.jpg", "/p/plain.jpg "};
    const auto answers = ok(read_labels(helper.run(), paths));
    EXPECT_THAT(answers, ElementsAre(Pair("/p/plain.jpg ", ElementsAre(Pair("dog", 0.9f)))));
    EXPECT_EQ(ok(base::read_file(helper.dir() / "read", 1 << 20)), "/p/plain.jpg \n");
}

// An empty HelperRun means there is no helper and gives an empty success; a program that is set
// but cannot be run gives an error.
TEST(ReadLabels, WithoutAHelperNothingRunsAndABrokenOneIsAnError) {
    EXPECT_TRUE(ok(read_labels(HelperRun{}, std::vector<std::string>{"/p/a.jpg"})).empty());
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    ok(base::write_file_atomic(dir.path() / "not-a-program", "text"));
    const auto failed = read_labels({dir.path() / "not-a-program"}, std::vector<std::string>{"/p/a.jpg"});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, testing::StartsWith("run the labelling helper"));
}

class LabelPass : public ::testing::Test {
protected:
    std::string photo(std::string_view path, std::int64_t indexed_at = 100) {
        const std::string id = rows_.file(path);
        // Files start out as something other than photos, so the type has to be set here for the
        // queue to offer them. indexed_at decides their place in it, newest first.
        ok(rows_.db.execute("UPDATE files SET file_type = 'photo', indexed_at = ?2 WHERE id = ?1", id, indexed_at));
        return id;
    }
    // The tag is looked up by name, so a name missing from tag_defs inserts no row and still
    // succeeds; define the tag before calling this.
    void tag(const std::string& file, std::string_view name, std::string_view source, std::int64_t at) {
        ok(
            rows_.db.execute("INSERT INTO file_tags (file_id, tag_id, source, created_at) SELECT ?1, id, ?3, ?4 "
                             "FROM tag_defs WHERE name = ?2",
                             file, name, source, at));
    }
    // (tag name, confidence or -1) of the photo's labels, by name.
    std::vector<std::pair<std::string, double>> labels_of(const std::string& file) {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& [name, confidence] : ok(rows_.db.query_all<std::string, std::optional<double>>(
                 "SELECT td.name, ft.confidence FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id "
                 "WHERE ft.file_id = ?1 AND td.family = 'label' ORDER BY td.name",
                 file))) {
            // A label without a confidence reads as -1, which no helper answer can produce because
            // the floor is 0.3.
            out.emplace_back(name, confidence.value_or(-1));
        }
        return out;
    }
    // The extractor is part of the check because a repaired row keeps its key and changes only its
    // extractor. Both strings are joined into the SQL text, so pass plain literals without quotes.
    bool has_field(const std::string& file, std::string_view key, std::string_view extractor = "vision_labels_v1") {
        return rows_.count("SELECT COUNT(*) FROM file_fields WHERE file_id = ?1 AND key = '" + std::string(key) +
                               "' AND extractor = '" + std::string(extractor) + "'",
                           file) == 1;
    }

    korvex_testing::EngineRows rows_;
};

TEST_F(LabelPass, LabelsWhatTheHelperSeesAndMarksTheRestTried) {
    const FakeLabeller helper(
        "while IFS= read -r path; do case \"$path\" in *dog*) printf '%s\\tdog:0.91,grass:0.40\\n' \"$path\";; "
        "*none*) printf '%s\\t\\n' \"$path\";; *) printf '%s\\t!\\n' \"$path\";; esac; done");
    const std::string dog = photo("/p/dog.jpg");
    const std::string none = photo("/p/none.jpg");
    const std::string blurry = photo("/p/blurry.jpg");
    const std::string library = photo("photos-library://ABC/IMG_1.HEIC");
    // This photo and the document below have dog in their names, so the script would label them if
    // the queue ever offered them.
    const std::string elsewhere = rows_.file("/p/dog-elsewhere.jpg", 100, 1000, rows_.other_device);
    ok(rows_.db.execute("UPDATE files SET file_type = 'photo' WHERE id = ?1", elsewhere));
    const std::string document = rows_.file("/p/dog.pdf");
    // A person's label stays; an old system label goes.
    ok(
        rows_.db.execute("INSERT INTO tag_defs (name, family, is_system, created_at) VALUES ('label:mine', 'label', 0, "
                         "0), ('label:old', 'label', 1, 0)"));
    tag(none, "label:mine", "user", 0);
    tag(none, "label:old", "system", 0);

    // The two are dog and none: an empty answer counts as a labelling, an exclamation mark does
    // not.
    EXPECT_EQ(ok(label_photos(rows_.db_path, batch_size, pass_limit, helper.run())), 2u);
    EXPECT_THAT(labels_of(dog), ElementsAre(Pair("label:dog", testing::DoubleNear(0.91, 1e-6)),
                                            Pair("label:grass", testing::DoubleNear(0.40, 1e-6))));
    EXPECT_TRUE(has_field(dog, "labelled_at"));
    EXPECT_THAT(labels_of(none), ElementsAre(Pair("label:mine", testing::_))) << "an empty answer clears labels";
    EXPECT_TRUE(has_field(none, "labelled_at"));
    for (const auto& tried : {blurry, library}) {
        EXPECT_TRUE(labels_of(tried).empty());
        EXPECT_TRUE(has_field(tried, "labels_tried_at")) << tried;
        EXPECT_FALSE(has_field(tried, "labelled_at")) << tried;
    }
    EXPECT_EQ(rows_.rows_of("file_fields", elsewhere), 0) << "another device's photo";
    EXPECT_EQ(rows_.rows_of("file_fields", document), 0) << "not a photo";

    EXPECT_EQ(ok(label_photos(rows_.db_path, batch_size, pass_limit, helper.run())), 0u)
        << "labelled and recently tried photos wait";
    // 86401 seconds is one day and one second. Moving the stamps back puts blurry and library past
    // the waiting time without a real wait; the two labelled photos stay out.
    ok(rows_.db.execute("UPDATE file_fields SET value_num = value_num - 86401 WHERE key = 'labels_tried_at'"));
    EXPECT_TRUE(ok(needing_labels(rows_.db, 10)).size() == 2) << "a day later they are asked again";
}

// The queue reads the photos only: its statement takes as many steps among
// 20 other files as among 420, and still offers every photo newest first.
TEST_F(LabelPass, TheQueueVisitsOnlyThePhotos) {
    for (int i = 0; i < 3; ++i) photo("/p/" + std::to_string(i) + ".jpg", 100 + i);
    int others = 0;
    // The count is a total and not an increase: the second call, with 420, adds only the 400 files
    // still missing.
    const auto steps_among = [&](int count) {
        for (; others < count; ++others) rows_.file("/t/" + std::to_string(others) + ".txt");
        std::int64_t steps = 0;
        // SQLite takes a plain function pointer here, so the lambda captures nothing and receives
        // the sum through the context argument.
        const auto count_steps = [](unsigned, void* sum, void* statement, void*) {
            auto* stmt = static_cast<sqlite3_stmt*>(statement);
            // The queue's statement is recognised by the literal 'photo' in its SQL; other
            // statements on this connection are not counted. The final 1 resets the step counter,
            // so a statement that is used again does not carry its old steps into the next
            // measurement.
            if (std::string_view(sqlite3_sql(stmt)).find("'photo'") != std::string_view::npos)
                *static_cast<std::int64_t*>(sum) += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
            return 0;
        };
        EXPECT_EQ(sqlite3_trace_v2(rows_.db.raw(), SQLITE_TRACE_PROFILE, count_steps, &steps), SQLITE_OK);
        EXPECT_THAT(
            ok(needing_labels(rows_.db, 10)),
            ElementsAre(Pair(testing::_, "/p/2.jpg"), Pair(testing::_, "/p/1.jpg"), Pair(testing::_, "/p/0.jpg")));
        // The trace holds a pointer to the local steps, so it has to be removed before the lambda
        // returns.
        sqlite3_trace_v2(rows_.db.raw(), 0, nullptr, nullptr);
        return steps;
    };
    const std::int64_t few = steps_among(20);
    // Without this check, a callback that matched no statement would give 0 both times and the
    // comparison below would pass for nothing.
    EXPECT_GT(few, 0);
    EXPECT_EQ(steps_among(420), few);
}

TEST_F(LabelPass, BatchesAndTheLimitBoundThePass) {
    const FakeLabeller helper(answering("cat:0.8"));
    for (int i = 0; i < 5; ++i) photo("/p/" + std::to_string(i) + ".jpg", 100 + i);
    EXPECT_THAT(ok(needing_labels(rows_.db, 2)),
                ElementsAre(Pair("/p/4.jpg", "/p/4.jpg"), Pair("/p/3.jpg", "/p/3.jpg")))
        << "newest first";
    EXPECT_EQ(ok(label_photos(rows_.db_path, 2, 0, helper.run())), 0u);
    // The limit is looked at between batches: after the first two photos 2 is below 3, so a second
    // batch runs and the pass ends at 4. That leaves one photo for the unlimited pass.
    EXPECT_EQ(ok(label_photos(rows_.db_path, 2, 3, helper.run())), 4u) << "whole batches until the limit is reached";
    EXPECT_EQ(ok(label_photos(rows_.db_path, 2, std::nullopt, helper.run())), 1u);
    EXPECT_EQ(ok(label_photos(rows_.db_path, 2, std::nullopt, HelperRun{})), 0u);
}

TEST_F(LabelPass, LostLabellingsAreRepairedAndDoneAgain) {
    const FakeLabeller helper(answering("cat:0.8"));
    const std::string lost = photo("/p/lost.jpg");
    const std::string kept = photo("/p/kept.jpg");
    // Both photos carry a labelling stamp of 1000 and a later system tag of another kind from
    // 2000. What sets them apart is the label written to kept below, so lost is the one that
    // claims a labelling with no label to show for it.
    for (const auto& file : {lost, kept}) {
        ok(
            rows_.db.execute("INSERT INTO file_fields (file_id, key, value_num, extractor) VALUES (?1, 'labelled_at', "
                             "1000, 'vision_labels_v1')",
                             file));
        tag(file, "kind:receipt", "system", 2000);
    }
    ok(write_labels(rows_.db, kept, {{"dog", 0.9f}}, 1000));
    // A limit of 0 labels nothing but still runs the repair, which makes its effect visible before
    // the next pass labels the photo again.
    EXPECT_EQ(ok(label_photos(rows_.db_path, batch_size, 0, helper.run())), 0u) << "the repair alone";
    EXPECT_TRUE(has_field(lost, "labelled_at", "vision_labels_lost"));
    EXPECT_TRUE(has_field(kept, "labelled_at"));
    EXPECT_EQ(ok(label_photos(rows_.db_path, batch_size, pass_limit, helper.run())), 1u);
    EXPECT_THAT(labels_of(lost), ElementsAre(Pair("label:cat", testing::_)));
}

TEST_F(LabelPass, ADatabaseErrorEndsThePassAndEarlierPhotosKeepTheirLabels) {
    const FakeLabeller helper(answering("cat:0.8"));
    const std::string first = photo("/p/first.jpg", 200);
    const std::string second = photo("/p/second.jpg", 100);
    // The trigger is not TEMP because label_photos is given the path of the database and not this
    // connection, and a TEMP trigger would not be seen elsewhere. File ids equal their paths here,
    // so it stops the second photo alone. The first has the higher indexed_at and is stored before
    // the failure.
    ok(
        rows_.db.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON file_tags WHEN NEW.file_id = '/p/second.jpg' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_FALSE(label_photos(rows_.db_path, batch_size, pass_limit, helper.run()));
    EXPECT_EQ(labels_of(first).size(), 1u);
    EXPECT_FALSE(has_field(second, "labelled_at")) << "rolled back whole";
}

TEST_F(LabelPass, TheRealHelperWithoutPictureModelsLeavesEveryPhotoTried) {
    const base::PrivateTempDir empty_cache = ok(base::PrivateTempDir::create());
    const velk_testing::ScopedEnv cache("KORVEX_MODEL_CACHE", empty_cache.path().string());
    const std::string missing = photo("/p/missing.jpg");
    // The two trailing blanks must come through the exchange with the real helper unchanged, or
    // the result could not be matched to this photo's row.
    const std::string spaced = photo("/p/trailing.jpg  ");
    EXPECT_EQ(ok(label_photos(rows_.db_path, batch_size, pass_limit, {KORVEX_GLYPH_SCAN_BUILT})), 0u);
    for (const auto& file : {missing, spaced}) {
        EXPECT_TRUE(has_field(file, "labels_tried_at")) << file;
        EXPECT_FALSE(has_field(file, "labelled_at")) << file;
        EXPECT_TRUE(labels_of(file).empty()) << file;
    }
}

TEST(SeeAPicture, GivesItsEightStrongestLabelsWithTheirNames) {
    // Labels in its labels mode; a picture's lines when given the picture.
    const FakeLabeller helper(
        "if [ \"$1\" != --labels ]; then printf '0.9\\tBeach  party\\n  \\n0.8\\tJune\\n'; exit 0; fi\n" +
        answering("dog:0.50,cat:0.90,sunset_sunrise:0.70,unheard_of_thing:0.70,tree:0.60,car:0.55,beach:0.52,food:0.51,"
                  "people:0.40,flower:0.35,weak:0.29,ocean:0.31"));
    // The helper answers in two modes, once for the labels and once for the text. Of the twelve
    // labels, weak at 0.29 falls below the floor, and people, flower and ocean are the weakest of
    // the eleven left, so the cut at eight drops them.
    const Seen seen = ok(see(helper.run(), "/p/a.jpg"));
    std::vector<std::string> ids;
    for (const auto& label : seen.labels) ids.push_back(label.id);
    EXPECT_THAT(ids, ElementsAre("cat", "sunset_sunrise", "unheard_of_thing", "tree", "car", "beach", "food", "dog"));
    // A known label shows the first name the dictionary has in each language. One it lacks is
    // shown by its identifier with spaces for underscores and no Chinese name.
    EXPECT_EQ(seen.labels[1], (SeenLabel{"sunset_sunrise", "sunset", "日落", 0.70f}));
    EXPECT_EQ(seen.labels[2], (SeenLabel{"unheard_of_thing", "unheard of thing", "", 0.70f}));
    // The number and tab in front of each line are removed, while the double blank inside the
    // first line stays.
    EXPECT_EQ(seen.text, "Beach  party\nJune") << "the helper's lines, blank ones left out";
    const Seen without = ok(see(HelperRun{}, "/p/a.jpg"));
    EXPECT_TRUE(without.labels.empty());
    EXPECT_TRUE(without.text.empty()) << "no helper: no text, no failure";
}

}  // namespace
}  // namespace korvex::labels
