// The enrichment stage over a real korvex.db, with a place lookup the tests
// give (counting its calls) in place of the gazetteer.

#include "korvex/enricher/service.hpp"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/engine_rows.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/stage_reports.hpp"
#include "velk_testing/support.hpp"

namespace korvex::enricher::service {
namespace {

using geocode::PlaceName;
using testing::HasSubstr;
using velk_testing::eventually;
using velk_testing::next_completion;
using velk_testing::ok;

// Each test looks places up in cells of its own: answers are kept for the
// life of the process, per 0.01° cell.
class EnrichPass : public ::testing::Test {
protected:
    // The one-hour interval keeps the timer out of the way while a test runs, so the passes a test
    // sees are the one at start-up and those it asks for with run_pass. A small batch_size makes
    // one pass select several times.
    EnricherHandle start(std::uint64_t batch_size = 512) {
        // The lookup captures the fixture, so the handle has to go before the fixture does; the
        // tests hold it as a local. It calls the virtual look_up, which lets HeldPass step in
        // without a configuration of its own.
        return start_enricher_configured({.db_path = rows_.db_path,
                                          .batch_size = batch_size,
                                          .interval_secs = 3600,
                                          .place_names = [this](double lat, double lon) { return look_up(lat, lon); },
                                          .by_format = {{"kind:book", {"epub", "mobi"}}}});
    }

    virtual std::optional<PlaceName> look_up(double lat, double lon) {
        // Counted before the search, so a position with no place counts as a lookup too.
        ++lookups_;
        // The match is on the exact doubles, so a test has to use the same literals in places_ and
        // in located(). A position nearby in the same cell finds nothing here by itself.
        if (const auto place = places_.find({lat, lon}); place != places_.end()) return place->second;
        return std::nullopt;
    }

    // A catalogued file with content indexed at `indexed_at`, newest first by `modified`.
    std::string file(const std::string& path, std::int64_t indexed_at = 500, std::int64_t modified = 100) {
        // The id handed back equals the path, which is why a trigger below can compare file_id
        // with '/d/stuck.txt'.
        const auto id = rows_.file(path, modified);
        rows_.content(id, "", indexed_at, "image");
        return id;
    }
    // Stores a position as the two extractor fields the enricher reads it from. Call it before the
    // pass that should see the file, since a file already marked for its indexed_at is not taken
    // again.
    void located(const std::string& id, double lat, double lon) {
        rows_.number_field(id, "gps_lat", lat, "extract_v1");
        rows_.number_field(id, "gps_lon", lon, "extract_v1");
    }

    // Tag name to (extractor, confidence) of the file's system tags.
    std::map<std::string, std::pair<std::string, float>> tags_of(const std::string& id) {
        std::map<std::string, std::pair<std::string, float>> tags;
        for (const auto& [name, extractor, confidence] : ok(rows_.db.query_all<std::string, std::string, double>(
                 "SELECT tag, extractor, confidence FROM file_tags_view WHERE file_id = ?1 AND source = 'system'",
                 id))) {
            // The database gives doubles; narrowing to float makes a stored 0.95 equal to the
            // 0.95f in the expectations.
            tags[name] = {extractor, static_cast<float>(confidence)};
        }
        return tags;
    }
    // Key to the stored value (text, or the number as text) of one extractor's fields.
    std::map<std::string, std::string> fields_of(const std::string& id, const std::string& extractor) {
        std::map<std::string, std::string> fields;
        for (const auto& [key, text, number, confidence] :
             ok(rows_.db.query_all<std::string, std::optional<std::string>, std::optional<double>,
                                   std::optional<double>>(
                 "SELECT key, value_text, value_num, confidence FROM file_fields WHERE file_id = ?1 AND extractor = ?2",
                 id, extractor))) {
            EXPECT_FALSE(confidence) << key << ": facts, not readings";
            // Numbers lose their fraction, so a marker of 700 reads as "700". A row with neither
            // text nor number shows as "-1" instead of vanishing from the map.
            fields[key] = text ? *text : std::to_string(static_cast<std::int64_t>(number.value_or(-1)));
        }
        return fields;
    }
    // The marker holds the indexed_at the file had when it was enriched, not the time of the pass.
    // No value means the file has not been enriched successfully, so the next pass takes it again.
    std::optional<std::string> marker_of(const std::string& id) {
        const auto fields = fields_of(id, "classify_v6");
        const auto marker = fields.find("classified_at");
        return marker == fields.end() ? std::nullopt : std::optional(marker->second);
    }

    korvex_testing::EngineRows rows_;
    // Atomic because the lookup runs inside the service while the test reads the count. The map
    // below has no such guard, so the tests fill it before start().
    std::atomic<int> lookups_ = 0;
    std::map<std::pair<double, double>, PlaceName> places_;
};

using Tags = std::map<std::string, std::pair<std::string, float>>;
using Fields = std::map<std::string, std::string>;

TEST_F(EnrichPass, EveryFileGetsItsTagsItsPlaceAndAMarker) {
    velk_testing::LogCapture log("info");
    places_[{45.7712, 4.8212}] = {"Lyon", "Auvergne-Rhône-Alpes", "France", "FR", "Lyon"};
    // A place with nothing but a country: the fields without a value are left out, and place_name
    // is the country alone, with no comma.
    places_[{10.0101, 10.0101}] = {std::nullopt, std::nullopt, "Nowhere Land", std::nullopt, std::nullopt};
    // The path makes this a screenshot and the camera_make field a camera picture; the two origin
    // tags stand side by side. Its indexed_at of 700 differs from the default 500, so the marker
    // check shows the value comes from the file's own row.
    const auto photo = file("/home/me/Pictures/Screenshots/IMG_1.JPG", 700);
    rows_.text_field(photo, "camera_make", "Canon", "extract_v1");
    located(photo, 45.7712, 4.8212);
    const auto blank_make = file("/home/me/Pictures/IMG_2.jpg");
    // A make of nothing but blanks counts as no make, so this file ends with no origin:camera tag.
    rows_.text_field(blank_make, "camera_make", " \t ", "extract_v1");
    const auto country_only = file("/home/me/Pictures/IMG_3.jpg");
    located(country_only, 10.0101, 10.0101);
    const auto at_sea = file("/home/me/Pictures/IMG_4.jpg");
    // Two hundredths of a degree away from country_only, so in another cell: it costs a lookup of
    // its own and cannot borrow that answer.
    located(at_sea, 10.0301, 10.0301);
    // The upper-case ending still matches "epub" in by_format.
    const auto book = file("/home/me/books/Moby Dick.EPUB");
    const auto bare = file("/home/me/Downloads/README");
    const auto notes = file("/home/me/notes/plan.md");

    auto handle = start();
    // The start-up pass is over when this line is logged, so the results can be read straight
    // after it without further waiting.
    ASSERT_TRUE(eventually([&] { return log.has("Enricher service started"); })) << log.text();

    EXPECT_EQ(tags_of(photo),
              (Tags{{"origin:screenshot", {"classify_v6", 0.95f}}, {"origin:camera", {"classify_v6", 0.95f}}}));
    EXPECT_EQ(fields_of(photo, "geocode_v1"), (Fields{{"city", "Lyon"},
                                                      {"state", "Auvergne-Rhône-Alpes"},
                                                      {"country", "France"},
                                                      {"country_code", "FR"},
                                                      {"place_name", "Lyon, France"}}));
    EXPECT_EQ(marker_of(photo), "700");
    EXPECT_EQ(tags_of(blank_make), Tags{});
    EXPECT_EQ(fields_of(country_only, "geocode_v1"),
              (Fields{{"country", "Nowhere Land"}, {"place_name", "Nowhere Land"}}));
    EXPECT_EQ(fields_of(at_sea, "geocode_v1"), Fields{}) << "no place found";
    EXPECT_EQ(marker_of(at_sea), "500") << "a file no place was found for is enriched all the same";
    EXPECT_EQ(tags_of(book),
              (Tags{{"kind:book", {"classify_v6", 1.0f}}, {"origin:born_digital", {"classify_v6", 0.9f}}}));
    EXPECT_EQ(tags_of(bare), (Tags{{"origin:download", {"classify_v6", 0.8f}}}));
    EXPECT_EQ(tags_of(notes), (Tags{{"origin:born_digital", {"classify_v6", 0.9f}}}));
    for (const auto& id : {blank_make, book, bare, notes}) EXPECT_EQ(marker_of(id), "500") << id;
    // One each for photo, country_only and at_sea; the files without a position cause none.
    EXPECT_EQ(lookups_, 3);

    // Nothing is left; a re-indexed file is enriched again, its place not
    // looked up again once it has a name.
    auto events = handle.subscribe();
    ok(handle.run_pass());
    // Complete carries the files enriched, then the files that failed.
    EXPECT_EQ(next_completion(events), (stage::Complete{0, 0}));
    // The marker still says 700, so an indexed_at of 900 no longer agrees with it and the file is
    // due again.
    ok(rows_.db.execute("UPDATE file_content SET indexed_at = 900 WHERE file_id = ?1", photo));
    // The count of lookups alone could not prove the point, as the answer for this cell is kept
    // anyway. A changed city can: if the pass wrote the place again, "Kept" would turn back into
    // "Lyon".
    ok(rows_.db.execute("UPDATE file_fields SET value_text = 'Kept' WHERE file_id = ?1 AND key = 'city'", photo));
    ok(handle.run_pass());
    EXPECT_EQ(next_completion(events), (stage::Complete{1, 0}));
    EXPECT_EQ(marker_of(photo), "900");
    EXPECT_EQ(fields_of(photo, "geocode_v1").at("city"), "Kept");
    EXPECT_EQ(lookups_, 3);
}

TEST_F(EnrichPass, PositionsInOneCellAreLookedUpOnce) {
    velk_testing::LogCapture log("info");
    places_[{20.0101, 20.0101}] = {"Twin", std::nullopt, "Pairs", "PP", std::nullopt};
    const auto first = file("/p/a.jpg", 500, 200);  // newest, so looked up first
    located(first, 20.0101, 20.0101);
    const auto second = file("/p/b.jpg");
    // 20.0099 and 20.0104 both round to 20.01, as 20.0101 does; cutting off the digits would put
    // 20.0099 in 20.00. places_ has no entry for this exact pair, so the name can come only from
    // the first file's answer. Taken in the other order, this file would find no place.
    located(second, 20.0099, 20.0104);  // the same 0.01° cell
    auto handle = start();
    ASSERT_TRUE(eventually([&] { return log.has("Enricher service started"); })) << log.text();
    EXPECT_EQ(lookups_, 1);
    EXPECT_EQ(fields_of(second, "geocode_v1").at("place_name"), "Twin, Pairs");
}

TEST_F(EnrichPass, AFileThatFailsIsTakenOncePerPassAndDoesNotHideTheRest) {
    velk_testing::LogCapture log("info");
    // The newest file, first in line, can never be marked; batches of one.
    const auto stuck = file("/d/stuck.txt", 500, 900);
    std::vector<std::string> others;
    // Modified at 100, 99 and 98, all behind the stuck file's 900. With batches of one, a
    // selection that kept starting from the newest unmarked file would return the stuck one each
    // time and never reach these.
    for (int i = 0; i < 3; ++i) others.push_back(file("/d/other" + std::to_string(i) + ".txt", 500, 100 - i));
    // Refuses just the marker of that one file, so its failure comes at the last step and the
    // other files are written as usual.
    ok(rows_.db.execute_batch(
        "CREATE TRIGGER no_marker BEFORE INSERT ON file_fields WHEN NEW.file_id = '/d/stuck.txt' "
        "AND NEW.key = 'classified_at' BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
    auto handle = start(1);
    ASSERT_TRUE(eventually([&] { return log.has("Enricher service started"); })) << log.text();
    for (const auto& id : others) EXPECT_EQ(marker_of(id), "500") << id;
    EXPECT_EQ(marker_of(stuck), std::nullopt);
    // Exactly one message, although the pass goes on to select further batches while the file is
    // still unmarked.
    EXPECT_EQ(log.count("[EnricherService] enrich failed for /d/stuck.txt: write enrichment marker: "), 1u)
        << log.text();

    auto events = handle.subscribe();
    ok(handle.run_pass());
    // The other files carry their markers by now. The stuck one is tried again in the new pass and
    // fails again, giving none enriched and one failed.
    EXPECT_EQ(next_completion(events), (stage::Complete{0, 1}));
}

TEST_F(EnrichPass, AFileWhoseTagsCannotBeWrittenIsNotMarked) {
    velk_testing::LogCapture log("info");
    const auto notes = file("/d/notes.md");
    // Refuses every tag insert, so the .md file's single tag, origin:born_digital, fails. Marking
    // it regardless would hide the file from later passes and leave it untagged.
    ok(
        rows_.db.execute_batch("CREATE TRIGGER no_tags BEFORE INSERT ON file_tags "
                               "BEGIN SELECT RAISE(ABORT, 'tags refused'); END;"));
    auto handle = start();
    ASSERT_TRUE(eventually([&] { return log.has("Enricher service started"); })) << log.text();
    EXPECT_TRUE(log.has("tagging failed for /d/notes.md: assigning system tag origin:born_digital: ")) << log.text();
    EXPECT_EQ(marker_of(notes), std::nullopt);

    // Nothing about the file changes here; the missing marker alone brings it back in the next
    // pass.
    ok(rows_.db.execute_batch("DROP TRIGGER no_tags;"));
    auto events = handle.subscribe();
    ok(handle.run_pass());
    EXPECT_EQ(next_completion(events), (stage::Complete{1, 0}));
    EXPECT_EQ(tags_of(notes), (Tags{{"origin:born_digital", {"classify_v6", 0.9f}}}));
}

TEST_F(EnrichPass, ASelectionThatFailsEndsThePassWithAnError) {
    velk_testing::LogCapture log("info");
    auto handle = start();
    ASSERT_TRUE(eventually([&] { return log.has("Enricher service started"); })) << log.text();
    auto events = handle.subscribe();
    // With the table renamed the selection query itself fails, which is a different case from a
    // file that fails within a pass.
    ok(rows_.db.execute_batch("ALTER TABLE file_content RENAME TO file_content_away;"));
    ok(handle.run_pass());
    const auto event = events.recv_until(base::system_clock(), base::system_clock().now() + velk_testing::patience);
    ASSERT_TRUE(event);
    // The first event is examined as it comes: a Complete sent ahead of the error would give a
    // null pointer here.
    const auto* failed = std::get_if<stage::Failed>(&*event);
    ASSERT_NE(failed, nullptr) << "no Complete before the error";
    EXPECT_THAT(failed->message, testing::StartsWith("selection failed: "));

    ok(rows_.db.execute_batch("ALTER TABLE file_content_away RENAME TO file_content;"));
    ok(handle.run_pass());
    EXPECT_EQ(next_completion(events), (stage::Complete{0, 0})) << "the next request tries again";
}

// A lookup that holds the first pass until the test lets it go.
class HeldPass : public EnrichPass {
protected:
    std::optional<PlaceName> look_up(double lat, double lon) override {
        // lookups_ stays 0 until the base class counts the call, so just the first lookup stops
        // here. A second set_value on the same promise would throw.
        if (lookups_ == 0) {
            entered_.set_value();
            released_.get_future().wait();
        }
        return EnrichPass::look_up(lat, lon);
    }
    // entered_ tells the test that the pass is under way; released_ lets the pass go on. Each
    // works once, which fits a single held lookup.
    std::promise<void> entered_;
    std::promise<void> released_;
};

TEST_F(HeldPass, RequestsQueuedDuringAPassFoldIntoOne) {
    const auto photo = file("/p/held.jpg");
    located(photo, 30.0101, 30.0101);
    auto handle = start();
    // The subscription is made while the pass is held, before released_ is set, so the completion
    // of the start-up pass is received as well. Elsewhere the tests subscribe after start-up and
    // do not see it.
    auto events = handle.subscribe();
    entered_.get_future().wait();
    // The wait above guarantees that the pass has already begun, so these requests can't be met by
    // it and have to lead to another one.
    for (int i = 0; i < 10; ++i) ok(handle.run_pass());
    released_.set_value();
    EXPECT_EQ(next_completion(events), (stage::Complete{1, 0}));
    EXPECT_EQ(next_completion(events), (stage::Complete{0, 0})) << "one pass for the ten requests";
    // The pass after that is the one asked for now, with the work it finds.
    const auto later = file("/p/later.txt");
    // The file has no position, so this pass makes no lookup. A request left over from the ten
    // could put an extra Complete{0, 0} ahead of the one expected.
    ok(handle.run_pass());
    EXPECT_EQ(next_completion(events), (stage::Complete{1, 0}));
    EXPECT_EQ(marker_of(later), "500");
}

TEST_F(EnrichPass, AHandleWithoutAServiceSaysSo) {
    auto handle = start();
    handle.stop();
    // After stop() a request comes back as an error for the caller to handle, rather than waiting
    // or being dropped silently.
    const auto sent = handle.run_pass();
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message, testing::StartsWith("enricher service is gone: "));
}

}  // namespace
}  // namespace korvex::enricher::service
