// The embedding service over a real korvex.db and a real vector service whose
// models are the fixture ONNX models (the meaning model at 1024 values, the
// image model at 512), with pictures read by a real reader process.

#include "korvex/embed/service.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "korvex/kinds/store.hpp"
#include "korvex/labels/asked.hpp"
#include "korvex/vector/ort_text.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/onnx_models.hpp"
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

TEST_F(EmbedPass, AMeaningModelThatCannotLoadFailsEveryTextAndThePassGoesOn) {
    velk_testing::LogCapture log("info");
    const std::string notes = text_file("/d/notes.txt", "quarterly report");
    const std::string red = picture("red.png", "red");
    auto handle = start(Width::none, Width::engine);
    ASSERT_TRUE(eventually([&] { return log.has("Embed service started"); })) << log.text();
    EXPECT_TRUE(log.has("[EmbedService] text embed failed for " + notes + ": text embedding: ")) << log.text();
    EXPECT_FALSE(log.has("passages failed")) << "a file that failed waits out its retry in every phase";
    EXPECT_TRUE(log.has("[EmbedService] kinds failed: ")) << log.text();
    EXPECT_EQ(dimensions_of(notes, "bge_m3_int8"), -1);
    EXPECT_EQ(dimensions_of(red, "clip_vit_b_32"), 512) << "the pass reached the pictures";
    EXPECT_EQ(rows_.rows_of("passages", notes), 0);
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
