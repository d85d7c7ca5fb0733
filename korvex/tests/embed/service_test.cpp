// The embedding service over a real korvex.db and a real vector service whose
// models are the fixture ONNX models (the meaning model at 1024 values, the
// image model at 512), with pictures read by a real reader process.

#include "korvex/embed/service.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/clock.hpp"
#include "korvex/kinds/store.hpp"
#include "korvex/labels/asked.hpp"
#include "korvex/vector/ort_text.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/peak_memory.hpp"
#include "velk_testing/stage_reports.hpp"
#include "velk_testing/support.hpp"

namespace korvex::embed::service {
namespace {

namespace fs = std::filesystem;
namespace vs = korvex::vector::service;
using namespace std::chrono_literals;
using velk_testing::eventually;
using velk_testing::next_completion;
using velk_testing::ok;
using velk_testing::onnx_models;

// Which fixture each model loads: the engine's widths, the small ones of
// other tests (wrong sizes), or none (a model that cannot load).
enum class Width { engine, small, none };

vs::VectorService fixture_vectors(Width text, Width image, const fs::path& cache) {
    vs::Hooks hooks;
    hooks.load_text = [text](const vs::TextFiles& files, const vs::Source&) -> base::Result<vs::TextModel> {
        const auto& models = onnx_models();
        if (files.dense_file || text == Width::small) {
            // The picture-query model is never asked here; the small meaning
            // model answers 16 values.
            return vs::TextModel::build({.model = models / "text/model.onnx",
                                         .tokenizer = vector::ort_text::TokenizerFiles::in(models / "text"),
                                         .mean_pool = true,
                                         .projection = std::nullopt});
        }
        if (text == Width::none) return base::fail(base::ErrorKind::unavailable, "no meaning model here");
        return vs::TextModel::build({.model = models / "meaning/model.onnx",
                                     .tokenizer = vector::ort_text::TokenizerFiles::in(models / "meaning"),
                                     .mean_pool = true,
                                     .projection = std::nullopt});
    };
    hooks.load_image = [image](const vs::ImageFiles&, const vs::Source&) -> base::Result<vector::ort_image::OrtImage> {
        if (image == Width::none) return base::fail(base::ErrorKind::unavailable, "no image model here");
        const fs::path folder = onnx_models() / (image == Width::engine ? "picture" : "image");
        return vector::ort_image::OrtImage::load(folder / "model.onnx", folder / "preprocessor_config.json");
    };
    vs::VectorConfig config;
    config.cache_dir = cache;
    return ok(vs::VectorService::start(config, {.reader_program = KORVEX_READER_PATH, .hooks = std::move(hooks)}));
}

class EmbedPass : public ::testing::Test {
protected:
    std::string text_file(std::string_view path, std::string_view text) {
        const std::string id = rows_.file(path);
        rows_.content(id, text, 100);
        return id;
    }
    std::string picture(std::string_view name, std::string_view colour, std::int64_t modified_at = 100) {
        const fs::path path = rows_.temp.path() / name;
        if (colour.empty()) {
            ok(base::write_file_atomic(path, "not a picture"));
        } else {
            ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "32x24", "xc:" + std::string(colour), path}));
        }
        return rows_.file(path.string(), modified_at);
    }
    std::int64_t dimensions_of(const std::string& file, std::string_view model) {
        return ok(rows_.db.query_row<std::int64_t>(
                      "SELECT dimensions FROM embeddings WHERE file_id = ?1 AND model_name = ?2", file, model))
            .value_or(-1);
    }

    EmbedHandle start(Width text, Width image, std::uint64_t batch = 128,
                      const base::Clock* clock = &base::system_clock()) {
        return start_embed_configured(
            {.db_path = rows_.db_path, .batch_limit = batch, .timer_secs = 3600, .clock = clock},
            fixture_vectors(text, image, rows_.temp.path() / "model-cache"));
    }

    korvex_testing::EngineRows rows_;
};

TEST_F(EmbedPass, EmbedsTextsPassagesPicturesAndTheCataloguesOnce) {
    velk_testing::LogCapture log("info");
    const std::string notes = text_file("/d/notes.txt", "quarterly   report\n of the  garden");
    const std::string long_text = text_file("/d/long.txt", std::string(20000, 'x'));
    const std::string red = picture("red.png", "red");
    const std::string broken = picture("broken.png", "");
    auto handle = start(Width::engine, Width::engine);
    ASSERT_TRUE(eventually([&] { return log.has("Embed service started"); })) << log.text();

    EXPECT_EQ(dimensions_of(notes, "bge_m3_int8"), 1024);
    EXPECT_EQ(dimensions_of(long_text, "bge_m3_int8"), 1024);
    EXPECT_EQ(dimensions_of(red, "clip_vit_b_32"), 512);
    EXPECT_EQ(dimensions_of(broken, "clip_vit_b_32"), -1);
    EXPECT_TRUE(log.has("[EmbedService] image embed failed for " + broken + ": image embedding: ")) << log.text();
    // Offsets count characters of the whitespace-normalised text.
    EXPECT_EQ(ok(rows_.db.query_all<std::int64_t, std::int64_t>(
                  "SELECT char_start, char_end FROM passages WHERE file_id = ?1", notes)),
              (std::vector<std::tuple<std::int64_t, std::int64_t>>{{0, 30}}));
    EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM passages WHERE file_id = ?1 AND dimensions = 1024", long_text), 22)
        << "20,000 letters in windows of 2,048 that end at their midpoints";
    EXPECT_TRUE(ok(kinds::catalog_to_embed(rows_.db, "bge_m3_int8")).empty());
    EXPECT_TRUE(ok(kinds::catalog_names_to_embed(rows_.db, "bge_m3_int8")).empty());
    EXPECT_TRUE(ok(labels::names_to_embed(rows_.db, "bge_m3_int8")).empty());

    // Nothing is left to do: the next pass embeds nothing, and the broken
    // picture waits out its retry.
    auto events = handle.subscribe();
    ok(handle.run_pass(false));
    const auto done = next_completion(events);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (stage::Complete{0, 0}));
    EXPECT_EQ(log.count("image embed failed for " + broken), 1u);
    ok(handle.run_pass(false));
    ASSERT_TRUE(next_completion(events));
    EXPECT_EQ(log.count("image embed failed for " + broken), 2u) << "tried again two passes later";
}

// Counts the rows of the statements that hand texts to the embedding work,
// on every connection the process opens while it lives.
class TextsRead {
public:
    TextsRead() {
        rows_ = 0;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch));
    }
    ~TextsRead() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch)); }
    std::uint64_t rows() const { return rows_; }

private:
    static int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_ROW, &row, nullptr);
        return SQLITE_OK;
    }
    static int row(unsigned, void*, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql != nullptr && std::string_view(sql).starts_with("SELECT f.id, c.full_text")) ++rows_;
        return 0;
    }
    static inline std::atomic<std::uint64_t> rows_{0};
};

// A model that did not load leaves its files waiting, said once, rather than
// each failing and being selected again on every pass; its queue's texts are
// not read, and the other model's files go on.
struct AbsentModel {
    Width text, image;
    std::string_view said;
};

class EmbedWithoutAModel : public EmbedPass, public ::testing::WithParamInterface<AbsentModel> {};

TEST_P(EmbedWithoutAModel, LeavesItsFilesWaitingAndThePassGoesOn) {
    const AbsentModel& absent = GetParam();
    velk_testing::LogCapture log("info");
    TextsRead read;
    std::vector<std::string> notes;
    for (int i = 0; i < 5; ++i) notes.push_back(text_file(fmt::format("/d/notes-{}.txt", i), "quarterly report"));
    const std::string red = picture("red.png", "red");
    auto handle = start(absent.text, absent.image, 2);
    ASSERT_TRUE(eventually([&] { return log.has("Embed service started"); })) << log.text();
    auto events = handle.subscribe();
    ok(handle.run_pass(false));
    ASSERT_TRUE(next_completion(events));

    EXPECT_EQ(log.count(std::string(absent.said)), 1u) << log.text();
    for (const std::string_view failure : {"embed failed", "passages failed", "kinds failed", "selection failed"})
        EXPECT_EQ(log.count(std::string(failure)), 0u) << log.text();
    const bool texts = absent.text != Width::none;
    for (const auto& id : notes) {
        EXPECT_EQ(dimensions_of(id, "bge_m3_int8"), texts ? 1024 : -1);
        EXPECT_EQ(rows_.rows_of("passages", id), texts ? 1 : 0);
    }
    EXPECT_EQ(dimensions_of(red, "clip_vit_b_32"), texts ? -1 : 512);
    // Texts and passages read each text once; without the model, at most the
    // batch taken while it was still loading.
    if (texts)
        EXPECT_EQ(read.rows(), 2 * notes.size());
    else
        EXPECT_LE(read.rows(), 2u);
}

INSTANTIATE_TEST_SUITE_P(EachModel, EmbedWithoutAModel,
                         ::testing::Values(AbsentModel{Width::none, Width::engine, "the meaning model did not load"},
                                           AbsentModel{Width::engine, Width::none, "the picture model did not load"}),
                         [](const auto& info) { return info.param.text == Width::none ? "Meaning" : "Picture"; });

// Files that fail stay in the queue; a batch must not read the texts of the
// batches before it again, so the texts read grow with the files, not their
// square.
class EmbedManyFiles : public EmbedPass, public ::testing::WithParamInterface<int> {};

TEST_P(EmbedManyFiles, APassReadsEachTextOnceWhateverTheBatch) {
    const int files = GetParam();
    velk_testing::LogCapture log("info");
    TextsRead read;
    for (int i = 0; i < files; ++i) text_file(fmt::format("/d/n-{}.txt", i), fmt::format("report {}", i));
    auto handle = start(Width::small, Width::engine, 3);
    ASSERT_TRUE(eventually([&] { return log.has("Embed service started"); })) << log.text();
    EXPECT_EQ(log.count("text embed failed for "), std::size_t(files)) << "16 values, not 1024: each fails";
    EXPECT_GE(read.rows(), std::uint64_t(files));
    EXPECT_LE(read.rows(), 2u * files) << "texts, then passages: each text once";
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmbedManyFiles, ::testing::Values(8, 40));

// A batch ends at its texts' bytes, not only its rows: what a pass over long
// texts holds at its peak does not grow with the number of files.
TEST_F(EmbedPass, APassOverLongTextsHoldsNoMoreForMoreFiles) {
    const std::string long_text(std::size_t{4} << 20, 'w');
    const auto peak_of_pass = [&](int files, std::string_view folder) {
        for (int i = 0; i < files; ++i) text_file(fmt::format("/{}/n-{}.txt", folder, i), long_text);
        velk_testing::LogCapture log("info");
        EXPECT_TRUE(velk_testing::reset_peak_memory());
        const std::uint64_t before = velk_testing::peak_memory_kib();
        {
            // The small model answers the wrong width, so each text fails at
            // once after its batch was read.
            auto handle = start(Width::small, Width::engine);
            EXPECT_TRUE(eventually([&] { return log.has("Embed service started"); })) << log.text();
        }
        return velk_testing::peak_memory_kib() - before;
    };
    const std::uint64_t few = peak_of_pass(4, "few");
    const std::uint64_t many = peak_of_pass(16, "many");
    EXPECT_LE(many, few + 12 * 1024) << "KiB over the start: 4 files " << few << ", 16 more " << many;
}

TEST_F(EmbedPass, VectorsOfTheWrongWidthAreRefused) {
    velk_testing::LogCapture log("info");
    const std::string notes = text_file("/d/notes.txt", "quarterly report");
    const std::string red = picture("red.png", "red");
    auto handle = start(Width::small, Width::small);
    ASSERT_TRUE(eventually([&] { return log.has("Embed service started"); })) << log.text();
    EXPECT_TRUE(log.has("text embed failed for " + notes + ": text embedding dim 16 != 1024")) << log.text();
    EXPECT_TRUE(log.has("image embed failed for " + red + ": image embedding dim 8 != 512")) << log.text();
    EXPECT_EQ(ok(rows_.db.query_row<std::int64_t>("SELECT COUNT(*) FROM embeddings")), 0);
}

TEST_F(EmbedPass, FailingFilesAtTheHeadOfAQueueDoNotHideTheRest) {
    velk_testing::LogCapture log("info");
    std::vector<std::string> good;
    for (int i = 0; i < 5; ++i) picture("broken" + std::to_string(i) + ".png", "", 200);  // newest: first in line
    for (int i = 0; i < 3; ++i) good.push_back(picture("good" + std::to_string(i) + ".png", "blue", 100));
    auto handle = start(Width::engine, Width::engine, 2);
    ASSERT_TRUE(eventually([&] { return log.has("Embed service started"); })) << log.text();
    for (const auto& file : good) EXPECT_EQ(dimensions_of(file, "clip_vit_b_32"), 512) << file;
    EXPECT_EQ(log.count("image embed failed for "), 5u);
}

TEST_F(EmbedPass, TheTimerBringsAPassAndMissedTicksComeAtOnce) {
    velk_testing::LogCapture log("info");
    base::ManualClock clock;
    auto handle = start(Width::engine, Width::engine, 128, &clock);
    ASSERT_TRUE(eventually([&] { return log.has("Embed service started"); })) << log.text();
    auto events = handle.subscribe();
    clock.wait_for_sleepers(1);
    const std::string notes = text_file("/d/notes.txt", "quarterly report");
    clock.advance(3600s);
    ASSERT_TRUE(next_completion(events));
    EXPECT_TRUE(eventually([&] { return dimensions_of(notes, "bge_m3_int8") == 1024; })) << "the tick's pass";
    // Two periods passed while it waited: two passes, one after the other.
    clock.wait_for_sleepers(1);
    clock.advance(7200s);
    ASSERT_TRUE(next_completion(events));
    ASSERT_TRUE(next_completion(events));
}

TEST_F(EmbedPass, AHandleWithoutAServiceSaysSo) {
    auto handle = start(Width::engine, Width::engine);
    handle.stop();
    const auto sent = handle.run_pass(false);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message, testing::StartsWith("embed service is gone: "));
}

}  // namespace
}  // namespace korvex::embed::service
