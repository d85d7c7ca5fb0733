/*
 * Calls the dashboard, index status, group and statistics commands through the router and checks
 * their JSON, their error texts and what they log. A test seeds rows, calls `start` to register
 * the commands with callbacks in place of the real services, and then asks by command name. The
 * database path and the installed models are read from the fixture at each call, so they can
 * change after `start`, while the recognition engine and the start failures are fixed by it.
 * Failures give the caller a short text, with the detail of several checked in the log.
 */
#include "velk_terminal/commands/dashboard.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "home_rows.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace dashboard = velk_terminal::commands::dashboard;
namespace files = velk_terminal::commands::files;
using velk_testing::ok;

class IndexStatus : public ::testing::Test {
protected:
    // Registers the commands with a clock fixed at 100,000, which puts the cutoff for files
    // indexed today at 13,600. `engine` and `failures` are copied into their callbacks; `db_path_`
    // and `models_` are reached through `this`. The database opener comes from `rows_` and does
    // not look at `db_path_`, so changing that path affects only what asks for the path itself.
    void start(std::optional<files::OcrEngine> engine, std::vector<korvex::engine::StartFailure> failures = {}) {
        ok(dashboard::register_dashboard_commands(
            harness_.router, dashboard::Services{.korvex_db_path = [this] { return db_path_; },
                                                 .open_korvex_db_ro = rows_.engine_db(),
                                                 .open_app_db = rows_.app_db(),
                                                 .now_s = [] { return std::int64_t{100'000}; },
                                                 .ocr_engine = [engine] { return engine; },
                                                 .models_here = [this] { return models_; },
                                                 .start_failures = [failures] { return failures; }}));
    }

    // Returns the ids in the order of the answer, so a test can check sorting and the limit
    // together.
    std::vector<std::string> group(nlohmann::json args) {
        std::vector<std::string> out;
        for (const auto& f : harness_.value("get_group_files", std::move(args))) out.push_back(f["id"]);
        return out;
    }

    velk_testing::HomeRows rows_;
    // Starts at the seeded database; a test points it at a missing folder to make the report fail.
    std::filesystem::path db_path_ = rows_.db_path;
    // The default means that both models are present: resetting to `{}` later moves the waiting
    // files into the queues.
    korvex::engine::ModelsHere models_{};
    velk_testing::CommandHarness harness_;
};

TEST_F(IndexStatus, TheReportIsFlattenedWithTheRecognitionStateAfterIt) {
    rows_.file("/d/a.txt", 100, 40);
    start(std::nullopt);
    const auto status = harness_.value("get_index_status");
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    // The answer is one flat object, with the recognition fields and `not_running` following the
    // report's own. Comparing the list of keys fixes their order and also catches a field that is
    // added or lost.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"files",         "content_rows",     "content_with_text", "system_tags",
                                        "user_tags",     "fields",           "embeddings",        "index_bytes",
                                        "managed_bytes", "unread",           "queue_extract",     "queue_ocr",
                                        "queue_enrich",  "queue_embed_text", "queue_embed_image", "waiting_for_model",
                                        "measuring",     "ocr_available",    "ocr_backend",       "not_running"}));
    EXPECT_EQ(status["files"], 1);
    EXPECT_EQ(status["managed_bytes"], 40);
    EXPECT_EQ(status["measuring"], false) << "a first report is measured, not kept";
    EXPECT_EQ(status["ocr_available"], false);
    // No engine yet is reported as `starting` and not as an error, so the rest of the status can
    // still be shown.
    EXPECT_EQ(status["ocr_backend"], "starting");
    EXPECT_EQ(status["not_running"], nlohmann::json::array());
}

TEST_F(IndexStatus, AServiceWhoseStartKeepsFailingIsNamedWithWhy) {
    // The failure is handed over at registration and comes back as a `service` and `message` pair,
    // with the message unchanged.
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
    // The parent folder is missing too, so no database can be opened at this path. The answer is a
    // fixed sentence that does not show the path.
    db_path_ = rows_.temp.path() / "missing" / "korvex.db";
    start(std::nullopt);
    EXPECT_EQ(harness_.error("get_index_status"), "Could not load index status.");
}

using Dashboard = IndexStatus;

TEST_F(Dashboard, TheWholeDashboardInOneAnswerForAnyDeviceChoice) {
    // Against the cutoff of 13,600, the file at 99,000 counts as today's and the one at 5 does
    // not, so `indexed_today` is 1.
    rows_.add({.id = "a", .path = "/h/a.pdf", .indexed_at = 99'000});
    rows_.add({.id = "b", .path = "/o/b.pdf", .indexed_at = 5, .device = rows_.other_device});
    start(std::nullopt);
    const auto all = harness_.value("get_file_dashboard");
    std::vector<std::string> keys;
    for (const auto& [key, value] : all.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"totals", "formats", "file_types", "kinds", "user_tags", "origins",
                                              "cameras", "health", "duplicates", "top_directories", "recent_files",
                                              "devices"}));
    EXPECT_EQ(all["totals"].dump(), R"({"total_files":2,"total_size_bytes":2000,"indexed_today":1,"device_count":2})");
    // A missing `deviceId`, a null one and `all` must give the same whole answer, not just the
    // same totals.
    EXPECT_EQ(harness_.value("get_file_dashboard", {{"deviceId", nullptr}}), all);
    EXPECT_EQ(harness_.value("get_file_dashboard", {{"deviceId", "all"}}), all);
    const auto here = harness_.value("get_file_dashboard", {{"deviceId", rows_.device}});
    // Choosing a device narrows the files to 1 but leaves the device count and list at 2, so the
    // other device can still be chosen.
    EXPECT_EQ(here["totals"]["total_files"], 1);
    EXPECT_EQ(here["totals"]["device_count"], 2);
    EXPECT_EQ(here["devices"].size(), 2u);
    EXPECT_EQ(harness_.value("get_devices").size(), 2u);
}

// A folder read through, with photos that carry camera dates, and no model
// installed: every count the library shows agrees, and nothing is "to go".
TEST_F(Dashboard, EveryCountAgreesAndNothingWaitsOnlyForAnAbsentModelAsWork) {
    struct File {
        const char* path;
        const char* type;
        std::int64_t size;
        const char* text;
        std::optional<std::int64_t> captured_at;
    };
    // Two files have real text and `blank.txt` holds a single space, which must not count as text.
    // The three pictures have empty text but still need the image model. The sizes add up to
    // 104,025 bytes, 100,900 of them in pictures.
    const File folder[] = {
        {"/h/notes.txt", "txt", 120, "garden plans", std::nullopt},
        {"/h/letter.pdf", "pdf", 3'000, "dear friend", std::nullopt},
        {"/h/blank.txt", "txt", 5, " ", std::nullopt},
        {"/h/cam/a.jpg", "photo", 40'000, "", 1'600'000'000},
        {"/h/cam/b.jpg", "photo", 60'000, "", 1'650'000'000},
        {"/h/cam/c.png", "photo", 900, "", std::nullopt},
    };
    std::uint64_t bytes = 0, photo_bytes = 0;
    for (const auto& f : folder) {
        rows_.add({.id = f.path,
                   .path = f.path,
                   .file_type = f.type,
                   .modified_at = 50,
                   .indexed_at = 99'000,
                   .captured_at = f.captured_at,
                   .size_bytes = f.size});
        // `type` is a plain `const char*`, so it is wrapped in a `string_view` to compare the
        // characters; a bare `==` would compare addresses.
        rows_.content(f.path, f.text, 60, std::string_view(f.type) == "photo" ? "ocr" : "txt_read",
                      std::string_view(f.type) == "photo" ? std::optional<std::string>("tesseract") : std::nullopt);
        bytes += f.size;
        if (std::string_view(f.type) == "photo") photo_bytes += f.size;
    }
    // Both models are absent from the start, so files that only lack an embedding must show as
    // waiting for a model and not as queued work.
    models_ = {.text = false, .image = false};
    start(files::OcrEngine{.backend = "tesseract", .available = true});

    const auto board = harness_.value("get_file_dashboard", {{"deviceId", nullptr}});
    const auto stats = harness_.value("get_knowledge_stats", {{"deviceId", "all"}});
    const auto status = harness_.value("get_index_status");
    EXPECT_EQ(board["totals"]["total_files"], 6);
    EXPECT_EQ(board["totals"]["total_size_bytes"], bytes);
    // The same total has to come from three separate commands, and the byte sum from two, so a
    // query that filters differently from the others shows up here.
    EXPECT_EQ(stats["total_files"], board["totals"]["total_files"]);
    EXPECT_EQ(status["files"], board["totals"]["total_files"]);
    EXPECT_EQ(status["managed_bytes"], board["totals"]["total_size_bytes"]);
    EXPECT_EQ(board["health"]["total"], 6);
    EXPECT_EQ(board["health"]["indexed"], 6);
    EXPECT_EQ(board["health"]["pending"], 0);
    // The rows are searched by key, so the check does not depend on the order of the formats.
    const auto photos = std::find_if(board["formats"].begin(), board["formats"].end(),
                                     [](const auto& row) { return row["key"] == "photos"; });
    ASSERT_NE(photos, board["formats"].end());
    EXPECT_EQ((*photos)["count"], 3);
    EXPECT_EQ((*photos)["size_bytes"], photo_bytes);
    EXPECT_EQ(group({{"axis", "format"}, {"key", "photos"}}).size(), 3u);

    // `notes.txt` and `letter.pdf`; the single space in `blank.txt` is not counted.
    EXPECT_EQ(status["content_with_text"], 2);
    EXPECT_EQ(status["queue_embed_text"], 0);
    EXPECT_EQ(status["queue_embed_image"], 0);
    EXPECT_EQ(status["waiting_for_model"], 2 + 3) << "two texts and three pictures wait for the absent models";
    // Changed after registration without adding a row: the next status call sees both models, and
    // the same 2 + 3 files move from waiting into the two embedding queues.
    models_ = {};
    const auto with_models = harness_.value("get_index_status");
    EXPECT_EQ(with_models["queue_embed_text"], 2);
    EXPECT_EQ(with_models["queue_embed_image"], 3);
    EXPECT_EQ(with_models["waiting_for_model"], 0);
}

TEST_F(Dashboard, FailuresNameTheStepAndLogWhy) {
    // Made before the commands are called, so that it catches what they log.
    const velk_testing::LogCapture log;
    db_path_ = rows_.temp.path() / "missing" / "korvex.db";
    // Registered here and not through `start`, because the opener must use `db_path_` to fail; the
    // one in `start` would still open the seeded database.
    ok(dashboard::register_dashboard_commands(
        harness_.router,
        dashboard::Services{.korvex_db_path = [this] { return db_path_; },
                            .open_korvex_db_ro = [this] { return korvex::db::open_sync_ro(db_path_); },
                            .open_app_db = rows_.app_db(),
                            .now_s = [] { return std::int64_t{0}; }}));
    EXPECT_EQ(harness_.error("get_file_dashboard"), "Could not load opening the index.");
    EXPECT_EQ(harness_.error("get_devices"), "Could not load opening the index.");
    EXPECT_EQ(harness_.error("get_group_files", {{"axis", "format"}, {"key", "audio"}}),
              "Could not load opening the index.");
    // This command words its failure differently, with a prefix followed by the reason, so only
    // the start is compared.
    EXPECT_TRUE(harness_.error("get_knowledge_stats").starts_with("open korvex.db: "));
    EXPECT_TRUE(log.has("dashboard: opening the index failed: "));
}

TEST_F(Dashboard, GroupFilesDefaultToTwoHundredAndRefuseAnUnknownAxis) {
    // The times run from 0 to 200, one file more than the default limit. The newest 200 are `s200`
    // down to `s1`, and `s0` is dropped.
    for (int i = 0; i < 201; ++i) rows_.add({.id = "s" + std::to_string(i), .path = "/m/s" + std::to_string(i) + ".mp3", .file_type = "audio",
                                             .indexed_at = i});
    // A file of another format, which must not turn up in the audio group.
    rows_.add({.id = "doc", .path = "/m/a.pdf"});
    start(std::nullopt);
    const auto audio = group({{"axis", "format"}, {"key", "audio"}});
    ASSERT_EQ(audio.size(), 200u);
    EXPECT_EQ(audio.front(), "s200");
    EXPECT_EQ(group({{"axis", "format"}, {"key", "audio"}, {"limit", 2}}), (std::vector<std::string>{"s200", "s199"}));
    const velk_testing::LogCapture log;
    // The caller gets the general sentence, and the refused axis is named in the log.
    EXPECT_EQ(harness_.error("get_group_files", {{"axis", "size"}, {"key", "x"}}), "Could not load group files.");
    EXPECT_TRUE(log.has("unknown group axis: size"));
    // Both `axis` and `key` are required, and a limit has to be a whole number that is not
    // negative. Only a non-empty error is asked for, so the wording may change.
    for (const auto& bad : {nlohmann::json{{"key", "x"}}, nlohmann::json{{"axis", "format"}},
                            nlohmann::json{{"axis", "format"}, {"key", "x"}, {"limit", -1}},
                            nlohmann::json{{"axis", "format"}, {"key", "x"}, {"limit", 1.5}}})
        EXPECT_FALSE(harness_.error("get_group_files", bad).empty()) << bad.dump();
}

TEST_F(Dashboard, KnowledgeStatsWithoutScannerSettingsListNoSources) {
    rows_.add({.id = "p", .path = "/h/p.jpg", .file_type = "photo"});
    start(std::nullopt);
    const auto stats = harness_.value("get_knowledge_stats");
    EXPECT_EQ(stats["total_files"], 1);
    // One file is indexed, yet no source is listed: sources are not worked out from the files, and
    // missing settings give an empty list instead of an error.
    EXPECT_EQ(stats["active_data_nodes"], 0);
    EXPECT_EQ(stats["data_sources"], nlohmann::json::array());
    EXPECT_EQ(stats["file_type_distribution"][0]["label"], "Photos");
    EXPECT_EQ(stats["total_web_pages"], 0);
}

}  // namespace
