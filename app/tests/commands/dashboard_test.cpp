#include "velk_terminal/commands/dashboard.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace dashboard = velk_terminal::commands::dashboard;
namespace files = velk_terminal::commands::files;
using velk_testing::ok;

class IndexStatus : public ::testing::Test {
protected:
    void start(std::optional<files::OcrEngine> engine, std::vector<korvex::engine::StartFailure> failures = {}) {
        ok(dashboard::register_dashboard_commands(
            harness_.router, dashboard::Services{.korvex_db_path = [this] { return db_path_; },
                                                 .ocr_engine = [engine] { return engine; },
                                                 .start_failures = [failures] { return failures; }}));
    }

    korvex_testing::EngineRows rows_;
    std::filesystem::path db_path_ = rows_.db_path;
    velk_testing::CommandHarness harness_;
};

TEST_F(IndexStatus, TheReportIsFlattenedWithTheRecognitionStateAfterIt) {
    rows_.file("/d/a.txt", 100, 40);
    start(std::nullopt);
    const auto status = harness_.value("get_index_status");
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"files", "content_rows", "content_with_text", "system_tags", "user_tags",
                                              "fields", "embeddings", "index_bytes", "managed_bytes", "unread",
                                              "queue_extract", "queue_ocr", "queue_enrich", "queue_embed_text",
                                              "queue_embed_image", "ocr_available", "ocr_backend", "not_running"}));
    EXPECT_EQ(status["files"], 1);
    EXPECT_EQ(status["managed_bytes"], 40);
    EXPECT_EQ(status["ocr_available"], false);
    EXPECT_EQ(status["ocr_backend"], "starting");
    EXPECT_EQ(status["not_running"], nlohmann::json::array());
}

TEST_F(IndexStatus, AServiceWhoseStartKeepsFailingIsNamedWithWhy) {
    start(std::nullopt, {{"scanner", "Failed to register device: database is locked"}});
    EXPECT_EQ(harness_.value("get_index_status")["not_running"],
              nlohmann::ordered_json::parse(
                  R"([{"service":"scanner","message":"Failed to register device: database is locked"}])"));
}

TEST_F(IndexStatus, ARunningRecognitionServiceIsNamed) {
    start(files::OcrEngine{.backend = "pp-ocr-onnx", .available = true});
    const auto status = harness_.value("get_index_status");
    EXPECT_EQ(status["ocr_available"], true);
    EXPECT_EQ(status["ocr_backend"], "pp-ocr-onnx");
}

TEST_F(IndexStatus, AReportThatFailsSaysWhatCouldNotLoad) {
    db_path_ = rows_.temp.path() / "missing" / "korvex.db";
    start(std::nullopt);
    EXPECT_EQ(harness_.error("get_index_status"), "Could not load index status.");
}

}  // namespace
