#include "velk_terminal/startup/startup.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/sqlite.hpp"
#include "browser_support.hpp"
#include "korvex/db/database.hpp"
#include "korvex/discover/team_file.hpp"
#include "served_app.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/pdf_writer.hpp"
#include "velk_testing/raw_http.hpp"
#include "velk_testing/served_page.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using velk_testing::ok;

using velk_testing::served::call;
using velk_testing::served::Home;
using velk_testing::served::served_address;
using velk_testing::served::ServedAddress;
using velk_testing::served::ServedApp;
using velk_testing::served::signed_in;
using velk_testing::served::StderrLog;
using velk_testing::served::velk_terminal_binary;

TEST(Startup, ArgumentsChooseTheServedModeAndItsPort) {
    using velk_terminal::startup::parse_arguments;
    const std::vector<std::string_view> serve{"--serve"};
    EXPECT_TRUE(parse_arguments(serve)->served);
    const std::vector<std::string_view> port{"--port", "4567"};
    EXPECT_EQ(parse_arguments(port)->port, 4567);
    const std::vector<std::string_view> bad_port{"--port", "65536"};
    EXPECT_EQ(parse_arguments(bad_port).error(), "not a port number: 65536");
    const std::vector<std::string_view> unknown{"--fly"};
    EXPECT_EQ(parse_arguments(unknown).error(), "unknown argument: --fly");
}

// The served helpers hand the application a whole environment of their own:
// its model hub must be on this machine, whatever started the test program.
TEST(Startup, AServedRunFetchesModelsOnlyFromThisMachine) {
    const Home home;
    ServedApp app(home);
    ASSERT_TRUE(app.sign_in());
    ASSERT_TRUE(app.log().after("not found locally; fetching it into")) << app.log().text();
    const auto hosts = velk_testing::served::model_hosts_in(app.log().text());
    ASSERT_FALSE(hosts.empty()) << app.log().text();
    for (const auto& host : hosts) EXPECT_TRUE(velk_testing::served::is_loopback_host(host)) << host;
}

// The service bus starts in the setup step, which may still be running.
ordered_json bus_config_once_started(velk_testing::Page& page) {
    ordered_json config;
    for (int id = 2; id < 40; ++id) {
        config = call(page, id, "get_internal_api_config");
        if (config["ok"] == true) break;
    }
    return config;
}

// The first hit's name once a search for `words` finds anything.
std::string first_found(velk_testing::Page& page, std::string_view words) {
    std::string found;
    for (int id = 101; id < 400 && found.empty(); ++id) {
        const ordered_json reply = call(page, id, "search_file", {{"query", {{"desc", words}}}});
        if (reply["ok"] == true && !reply["value"].empty()) found = reply["value"][0]["name"];
        if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
}

velk_testing::raw_http::Reply search_through_bus(const ordered_json& config, std::string_view body) {
    const std::string base_url = config["value"]["base_url"];
    const auto bus_port = static_cast<std::uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
    return velk_testing::raw_http::exchange_tcp(
        bus_port, fmt::format("POST /v1/search/files HTTP/1.1\r\nHost: h\r\nConnection: close\r\nx-velk-token: {}\r\n"
                              "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                              config["value"]["token"].get<std::string>(), body.size(), body));
}

// The box's first result for `words` once it finds anything; null if it never does.
ordered_json first_in_box(velk_testing::Page& page, int& id, std::string_view words,
                          std::chrono::seconds wait = velk_testing::patience) {
    ordered_json hit;
    velk_testing::eventually(
        [&] {
            ++id;
            const ordered_json boxed = call(page, id, "box_search", {{"query", words}, {"seq", id}});
            if (boxed["ok"] == true && !boxed["value"].empty()) hit = boxed["value"][0];
            if (hit.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return !hit.is_null();
        },
        wait);
    return hit;
}

TEST(Startup, TheServedApplicationAnswersCallsFromItsPage) {
    const Home home;
    auto child = ok(base::process::Child::spawn(
        {.program = velk_terminal_binary, .args = {"--serve"}, .env = home.environment(), .discard_stderr = true}));
    const auto address = velk_testing::first_line(child, std::chrono::seconds(60));
    ASSERT_TRUE(address) << "no address printed";
    const ServedAddress served = served_address(*address);

    velk_testing::Page page;
    ASSERT_TRUE(signed_in(page, served));
    EXPECT_EQ(call(page, 1, "get_app_menu_language"),
              (ordered_json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", "en"}}));
    const ordered_json config = bus_config_once_started(page);
    ASSERT_EQ(config["ok"], true) << config;
    EXPECT_TRUE(config["value"]["base_url"].get<std::string>().starts_with("http://localhost:")) << config;

    // A folder added from the page is catalogued, read and found.
    const fs::path notes = home.folder.path() / "notes";
    fs::create_directories(notes);
    ok(base::write_file_atomic(notes / "alpha.txt", "zebrafish migration notes"));
    ok(base::write_file_atomic(notes / "beta.txt", "quarterly budget"));
    const ordered_json added = call(page, 100, "add_data_source", {{"path", notes.string()}});
    EXPECT_EQ(added["ok"], true) << added;
    EXPECT_EQ(first_found(page, "zebrafish"), "alpha.txt");
    const ordered_json boxed = call(page, 500, "box_search", {{"query", "zebrafish"}, {"seq", 1}});
    ASSERT_EQ(boxed["ok"], true) << boxed;
    ASSERT_FALSE(boxed["value"].empty()) << boxed;
    EXPECT_EQ(boxed["value"][0]["name"], "alpha.txt") << boxed;

    // Local tools find it through the service bus with the run's token.
    const auto reply = search_through_bus(config, R"({"query":"zebrafish","limit":5})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto rows = nlohmann::json::parse(reply.body);
    ASSERT_EQ(rows.size(), 1u) << reply.body;
    EXPECT_EQ(rows[0]["name"], "alpha.txt");
    EXPECT_EQ(rows[0].size(), 6u);  // path, name, snippet, origin_device, provenance, unread

    for (const std::string name : {"korvex.db", "velk.db", "device_id", "vault.sock"}) {
        EXPECT_TRUE(fs::exists(home.data() / name)) << name;
    }
    child.kill_group(SIGTERM);
    (void)child.wait();
}

// The embedding pass in the running application: with the fixture models in
// the data folder's model cache, a folder added from the page is embedded,
// the page hears the "embed" stage complete, a question in words no file
// holds finds the file whose words the meaning model places with it, and the
// box orders its lanes by meaning.
TEST(Startup, TheServedApplicationEmbedsItsFilesAndFindsThemByMeaning) {
    const Home home;
    velk_testing::cache_engine_models(home.data() / "model-cache", true);
    ServedApp app(home);
    ASSERT_TRUE(app.sign_in());
    auto& page = app.page;

    const fs::path notes = home.folder.path() / "notes";
    fs::create_directories(notes);
    ok(base::write_file_atomic(notes / "car.txt", "the car"));
    ok(base::write_file_atomic(notes / "report.txt", "quarterly report"));
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "32x24", "xc:red", (notes / "red.png").string()}));
    EXPECT_EQ(call(page, 100, "add_data_source", {{"path", notes.string()}})["ok"], true);

    const auto embedded_files = [&] {
        auto db = ok(korvex::db::open_sync(home.data() / "korvex.db"));
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM embeddings WHERE dimensions IN (512, 1024)"))
            .value_or(0);
    };
    bool completed = false;
    while (!completed || embedded_files() < 3) {
        const ordered_json frame = page.next();
        ASSERT_FALSE(frame.contains("read_error")) << frame << " before the files were embedded";
        if (frame["type"] == "event" && frame["event"] == "index_stage_event" && frame["payload"]["stage"] == "embed" &&
            frame["payload"]["kind"] == "complete") {
            completed = true;
        }
    }
    EXPECT_EQ(first_found(page, "automobile"), "car.txt") << "\"automobile\" is in no file";

    const ordered_json lanes = call(page, 600, "box_meaning", {{"typed", "the car"}});
    ASSERT_EQ(lanes["ok"], true) << lanes;
    std::vector<std::string> names;
    for (const auto& lane : lanes["value"]) names.push_back(lane[0]);
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"ask", "do", "keep", "mine", "web"})) << lanes;
}

// The speech step in the running application: a spoken recording in a folder
// added from the page is heard by the recognition helper after the recording
// is read, and a word it says finds it in the box.
TEST(Startup, TheServedApplicationHearsARecordingAndFindsItByAWordSaid) {
    const Home home;
    const fs::path voices = home.folder.path() / "voices";
    fs::create_directories(voices);
    const fs::path spoken = home.folder.path() / "spoken.wav";
    ok(velk_testing::run_tool(
        "/usr/bin/flite", {"-voice", "kal16", "-t", "the garden report is ready for the meeting tomorrow morning", "-o",
                           spoken.string()}));
    ok(velk_testing::run_tool("/usr/bin/sox",
                              {spoken.string(), (voices / "standup.wav").string(), "pad", "0.5", "0.5"}));
    ServedApp app(home);
    ASSERT_TRUE(app.sign_in());
    ASSERT_EQ(call(app.page, 100, "add_data_source", {{"path", voices.string()}})["ok"], true);
    int id = 200;
    EXPECT_EQ(first_in_box(app.page, id, "garden")["name"], "standup.wav")
        << "\"garden\" is said in the recording, not written in its name";
}

// Text recognition in the running application: a scanned PDF (pages that are
// only pictures) and a photo of a receipt in a folder added from the page are
// read by both engines, found in the box by a word of each, with the engine
// that read them, and the status names both engines.
TEST(Startup, TheServedApplicationReadsScansAndPhotosOfPaper) {
    const Home home;
    const fs::path papers = home.folder.path() / "papers";
    fs::create_directories(papers);
    const fs::path raw = home.folder.path() / "page.gray";
    ok(velk_testing::run_tool("/usr/bin/convert",
                              {"-size", "1200x800", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "56", "-annotate",
                               "+60+200", "Tenancy agreement", "-depth", "8", "gray:" + raw.string()}));
    ok(base::write_file_atomic(
        papers / "lease.pdf",
        velk_testing::pdf_scanned_document({{1200, 800, ok(base::read_file(raw, std::size_t{8} << 20))}})));
    ok(velk_testing::run_tool("/usr/bin/convert",
                              {"-size", "900x300", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "52", "-annotate",
                               "+40+150", "Bakery receipt", (papers / "photo.jpg").string()}));
    ServedApp app(home);
    ASSERT_TRUE(app.sign_in());
    ASSERT_EQ(call(app.page, 100, "add_data_source", {{"path", papers.string()}})["ok"], true);
    int id = 200;
    // Reading pages is the slowest work of these tests; under every other
    // test at once it may take minutes.
    constexpr std::chrono::seconds reading{600};
    for (const auto& [word, name] : {std::pair{"tenancy", "lease.pdf"}, std::pair{"bakery", "photo.jpg"}}) {
        const ordered_json hit = first_in_box(app.page, id, word, reading);
        ASSERT_FALSE(hit.is_null()) << word << " was never found";
        EXPECT_EQ(hit["name"], name) << word << ": " << hit;
        EXPECT_EQ(hit["provenance"]["extraction_type"], "ocr") << hit;
        const auto engine = hit["provenance"]["ocr_engine"];
        EXPECT_TRUE(engine == "tesseract" || engine == "pp-ocr-onnx") << hit;
    }
    const ordered_json status = call(app.page, ++id, "get_ocr_status");
    ASSERT_EQ(status["ok"], true) << status;
    EXPECT_EQ(status["value"]["backend"], "auto (tesseract for latin \u00b7 pp-ocr-onnx for cjk)") << status;
    EXPECT_EQ(status["value"]["available"], true) << status;
}

// Enrichment in the running application: a photo taken in Lyon, a screenshot
// and a note in a folder added from the page get their origins and the
// photo its place; the status shows them with nothing left to enrich, and
// the place's name finds the photo in the box.
TEST(Startup, TheServedApplicationNamesWherePhotosWereTaken) {
    const Home home;
    const fs::path folder = home.folder.path() / "camera roll";
    fs::create_directories(folder);
    const fs::path photo = folder / "IMG_0412.jpg";
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "64x48", "xc:skyblue", photo.string()}));
    ok(velk_testing::run_tool("/usr/bin/exiftool",
                              {"-q", "-overwrite_original", "-Make=Canon", "-GPSLatitude=45.7676", "-GPSLatitudeRef=N",
                               "-GPSLongitude=4.8344", "-GPSLongitudeRef=E", photo.string()}));
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "64x48", "xc:gray",
                                                   (folder / "Screenshot 2026-05-01 at 10.00.00.png").string()}));
    ok(base::write_file_atomic(folder / "trip.md", "# Trip\n\nThe old town and the river."));
    ServedApp app(home);
    ASSERT_TRUE(app.sign_in());
    ASSERT_EQ(call(app.page, 100, "add_data_source", {{"path", folder.string()}})["ok"], true);
    int id = 200;
    EXPECT_EQ(first_in_box(app.page, id, "Lyon")["name"], "IMG_0412.jpg");

    ordered_json status;
    velk_testing::eventually([&] {
        status = call(app.page, ++id, "get_index_status");
        return status["ok"] == true && status["value"]["files"] == 3 && status["value"]["queue_enrich"] == 0 &&
               status["value"]["queue_extract"] == 0;
    });
    EXPECT_EQ(status["value"]["queue_enrich"], 0) << status;
    EXPECT_EQ(status["value"]["system_tags"], 3) << status;
    auto db = ok(korvex::db::open_sync_ro(home.data() / "korvex.db"));
    const auto tags = ok(db.query_all<std::string, std::string>(
        "SELECT f.filename, v.tag FROM file_tags_view v JOIN files f ON f.id = v.file_id "
        "WHERE v.extractor = 'classify_v6' ORDER BY f.filename, v.tag"));
    EXPECT_EQ(tags, (std::vector<std::tuple<std::string, std::string>>{
                        {"IMG_0412.jpg", "origin:camera"},
                        {"Screenshot 2026-05-01 at 10.00.00.png", "origin:screenshot"},
                        {"trip.md", "origin:born_digital"},
                    }));
    EXPECT_EQ(ok(db.query_all<std::string, std::string>(
                  "SELECT key, value_text FROM file_fields WHERE extractor = 'geocode_v1' ORDER BY key")),
              (std::vector<std::tuple<std::string, std::string>>{{"city", "Lyon"},
                                                                 {"country", "France"},
                                                                 {"country_code", "FR"},
                                                                 {"place_name", "Lyon, France"},
                                                                 {"state", "Auvergne-Rhône-Alpes"}}));
}

// The team's rules in the running application: a team file kept from an
// earlier run is in force before the first walk, so a document in its
// never-read folder inside an added folder is neither catalogued nor found,
// while the one beside it is.
TEST(Startup, TheServedApplicationKeepsTheTeamsNeverReadPlacesOut) {
    const Home home;
    const fs::path work = home.folder.path() / "work";
    fs::create_directories(work / "pay");
    ok(base::write_file_atomic(work / "plan.md", "zephyrine quarterly plan"));
    ok(base::write_file_atomic(work / "pay" / "salaries.md", "zephyrine salaries"));
    fs::create_directories(home.data());
    fs::permissions(home.data(), fs::perms::owner_all);
    {
        auto velk_db = ok(base::sqlite::Connection::open(home.data() / "velk.db", {}));
        const korvex::discover::team::TeamFile file{
            .name = "Acme", .domains = {"acme.example"}, .never_read = {(work / "pay").string()}};
        ASSERT_TRUE(velk_terminal::velk_chat::account_link::kept::put(velk_db, velk_terminal::velk_chat::account_link::kept::this_machine,
                                                        "team:file",
                                                        nlohmann::json(korvex::discover::team::to_json(file)), 1));
    }
    ServedApp app(home);
    ASSERT_TRUE(app.sign_in());
    const ordered_json state = call(app.page, 100, "team_file_state");
    ASSERT_EQ(state["ok"], true) << state;
    EXPECT_EQ(state["value"]["name"], "Acme");
    EXPECT_EQ(state["value"]["never_read"], ordered_json::array({(work / "pay").string()}));
    ASSERT_EQ(call(app.page, 101, "add_data_source", {{"path", work.string()}})["ok"], true);
    int id = 200;
    EXPECT_EQ(first_in_box(app.page, id, "zephyrine")["name"], "plan.md");
    const ordered_json boxed = call(app.page, ++id, "box_search", {{"query", "zephyrine salaries"}, {"seq", id}});
    ASSERT_EQ(boxed["ok"], true) << boxed;
    for (const auto& hit : boxed["value"]) EXPECT_NE(hit["name"], "salaries.md") << boxed;
    auto db = ok(korvex::db::open_sync_ro(home.data() / "korvex.db"));
    EXPECT_EQ(ok(db.query_all<std::string>("SELECT filename FROM files ORDER BY filename")),
              std::vector<std::string>{"plan.md"});
}

// Organising photos in the running application: two folders added from the
// page hold a photo twice and two photos of one name; the plan counts the
// duplicate, the run sends one event per copy and lays the copies out, a
// second run copies nothing, and there is no Photos library to allow.
TEST(Startup, TheServedApplicationOrganisesPhotoCopies) {
    const Home home;
    const fs::path trip = home.folder.path() / "Trip";
    const fs::path backup = home.folder.path() / "Backup";
    fs::create_directories(trip);
    fs::create_directories(backup);
    const auto picture = [](const fs::path& path, const char* colour) {
        ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "32x24", std::string("xc:") + colour, path.string()}));
        ok(velk_testing::run_tool("/usr/bin/exiftool", {"-q", "-overwrite_original",
                                                        "-DateTimeOriginal=2021:07:04 18:22:10", path.string()}));
    };
    picture(trip / "IMG_1.jpg", "red");
    picture(trip / "IMG_2.jpg", "green");
    fs::copy_file(trip / "IMG_1.jpg", backup / "IMG_1 copy.jpg");
    picture(backup / "img_2.JPG", "blue");
    ServedApp app(home);
    ASSERT_TRUE(app.sign_in());
    auto& page = app.page;
    for (const auto& folder : {trip, backup})
        ASSERT_EQ(call(page, 100, "add_data_source", {{"path", folder.string()}})["ok"], true);

    const fs::path library = home.folder.path() / "Organised";
    // Once every photo is catalogued with its hash and its camera's date.
    const std::string summary =
        R"({"library":")" + library.string() + R"(","copies":3,"duplicates":1,"undated":0,"by_year":[["2021",3]]})";
    ordered_json plan;
    int id = 200;
    velk_testing::eventually([&] {
        plan = call(page, ++id, "photos_organize_plan", {{"library", library.string()}});
        return plan["ok"] == true && plan["value"].dump() == summary;
    });
    EXPECT_EQ(plan["value"].dump(), summary) << plan;

    // The events come before the reply.
    page.send({{"type", "call"}, {"id", ++id}, {"cmd", "photos_organize"}, {"args", {{"library", library.string()}}}});
    std::vector<std::string> progress;
    ordered_json done;
    for (done = page.next(); done["type"] == "event"; done = page.next()) {
        if (done["event"] == "photos-organizing") progress.push_back(done["payload"].dump());
    }
    EXPECT_EQ(done["value"].dump(), R"({"copied":3,"failed":[]})") << done;
    EXPECT_EQ(progress, (std::vector<std::string>{R"({"done":1,"total":3})", R"({"done":2,"total":3})",
                                                  R"({"done":3,"total":3})"}));
    std::vector<std::string> laid_out;
    for (const auto& entry : fs::recursive_directory_iterator(library)) {
        if (entry.is_regular_file()) laid_out.push_back(fs::relative(entry.path(), library).string());
    }
    std::ranges::sort(laid_out);
    // Path order decides which of equal photos is copied: Backup comes first.
    EXPECT_EQ(laid_out, (std::vector<std::string>{".velk-library", "2021/2021-07 Backup/IMG_1 copy.jpg",
                                                  "2021/2021-07 Backup/img_2.JPG", "2021/2021-07 Trip/IMG_2.jpg"}));
    EXPECT_EQ(call(page, ++id, "photos_organize", {{"library", library.string()}})["value"].dump(),
              R"({"copied":0,"failed":[]})");
    EXPECT_EQ(call(page, ++id, "photos_library_access")["value"], "unavailable");
}

// The shared objects a process has mapped, by file name.
std::vector<std::string> mapped_libraries(pid_t pid) {
    const std::string maps = ok(base::read_file(fmt::format("/proc/{}/maps", pid), 16 << 20));
    std::vector<std::string> names;
    for (std::size_t at = 0; at < maps.size();) {
        const auto end = std::min(maps.find('\n', at), maps.size());
        const std::string_view line(maps.data() + at, end - at);
        if (const auto slash = line.rfind('/');
            slash != std::string_view::npos && line.find(".so", slash) != line.npos) {
            names.emplace_back(line.substr(slash + 1));
        }
        at = end + 1;
    }
    std::ranges::sort(names);
    names.erase(std::ranges::unique(names).begin(), names.end());
    return names;
}

// A start without a window loads none of the desktop shell's libraries, and a
// start that converts no recording none of FFmpeg's: they were most of a
// restart's loading and symbol binding.
TEST(Startup, TheServedModeLoadsNeitherTheDesktopShellNorFFmpeg) {
    const Home home;
    auto child = ok(base::process::Child::spawn(
        {.program = velk_terminal_binary, .args = {"--serve"}, .env = home.environment(), .discard_stderr = true}));
    const auto address = velk_testing::first_line(child, std::chrono::seconds(60));
    ASSERT_TRUE(address) << "no address printed";
    velk_testing::Page page;
    ASSERT_TRUE(signed_in(page, served_address(*address)));
    ASSERT_EQ(bus_config_once_started(page)["ok"], true);

    const auto libraries = mapped_libraries(child.pid());
    EXPECT_TRUE(std::ranges::any_of(libraries, [](const std::string& name) { return name.starts_with("libc.so"); }));
    for (const std::string_view unneeded :
         {"libvelk_shell_gtk.so", "libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
          "libsoup-3.0.so", "libvelk_m4a.so", "libavcodec.so", "libavformat.so", "libswresample.so"}) {
        EXPECT_FALSE(std::ranges::any_of(libraries, [&](const std::string& name) {
            return name.starts_with(unneeded);
        })) << unneeded;
    }
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_EQ(ok(child.wait()).exit_code, 0);
}

// A stop from the terminal, while files are read, is a quit: the process ends
// by itself with 0 and leaves no reading behind to count as a crash.
TEST(Startup, AStopSignalQuitsCleanlyWhileReading) {
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number);
        const Home home;
        auto child = ok(base::process::Child::spawn(
            {.program = velk_terminal_binary, .args = {"--serve"}, .env = home.environment(), .discard_stderr = true}));
        const auto address = velk_testing::first_line(child, std::chrono::seconds(60));
        ASSERT_TRUE(address) << "no address printed";
        const ServedAddress served = served_address(*address);
        velk_testing::Page page;
        ASSERT_TRUE(signed_in(page, served));
        ASSERT_EQ(bus_config_once_started(page)["ok"], true);

        const fs::path notes = home.folder.path() / "notes";
        fs::create_directories(notes);
        for (int i = 0; i < 300; ++i) ok(base::write_file_atomic(notes / fmt::format("{}.txt", i), "a note"));
        EXPECT_EQ(call(page, 100, "add_data_source", {{"path", notes.string()}})["ok"], true);

        ASSERT_EQ(::kill(child.pid(), number), 0);
        const auto status = ok(child.wait());
        EXPECT_EQ(status.exit_code, 0) << "signal " << status.term_signal;
        // Both logs went into their databases.
        for (const std::string name : {"korvex.db-wal", "velk.db-wal"}) {
            std::error_code error;
            const auto size = fs::file_size(home.data() / name, error);
            EXPECT_TRUE(error == std::errc::no_such_file_or_directory || size == 0) << name << ": " << size;
        }
        auto db = ok(base::sqlite::Connection::open(home.data() / "korvex.db", {}));
        EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM extraction_journal")), 0);
    }
}

TEST(Startup, ASecondStartOnTheSameDataFolderGivesTheFirstOnesAddressAndEnds) {
    const Home home;
    auto first = ok(base::process::Child::spawn(
        {.program = velk_terminal_binary, .args = {"--serve"}, .env = home.environment(), .discard_stderr = true}));
    const auto address = velk_testing::first_line(first, std::chrono::seconds(60));
    ASSERT_TRUE(address) << "no address printed";

    auto environment = home.environment();
    environment.back() = "VELK_LOG=info";  // so that opening a database would show
    const auto second = ok(base::process::run({.program = velk_terminal_binary,
                                               .args = {"--serve"},
                                               .env = environment,
                                               .time_limit = std::chrono::seconds(60)}));
    EXPECT_EQ(second.exit_code, 0) << second.stderr_data;
    EXPECT_EQ(second.stdout_data, *address + "\n");
    EXPECT_NE(second.stderr_data.find("velk-terminal: already running for this data folder"), std::string::npos)
        << second.stderr_data;
    EXPECT_EQ(second.stderr_data.find("Database path"), std::string::npos) << second.stderr_data;

    // The first goes on serving its page.
    const ServedAddress served = served_address(*address);
    velk_testing::Page page;
    ASSERT_TRUE(signed_in(page, served));
    EXPECT_EQ(call(page, 1, "get_app_menu_language")["ok"], true);
    first.kill_group(SIGTERM);
    (void)first.wait();
}

TEST(Startup, AStaleEngineDatabaseEndsTheProcessWithItsMessage) {
    const Home home;
    fs::create_directories(home.data());
    {
        auto stale = ok(base::sqlite::Connection::open(home.data() / "korvex.db"));
        ok(stale.execute_batch("CREATE TABLE files (id TEXT PRIMARY KEY, path TEXT)"));
    }
    const auto output = ok(base::process::run({.program = velk_terminal_binary,
                                               .args = {"--serve"},
                                               .env = home.environment(),
                                               .time_limit = std::chrono::seconds(60)}));
    EXPECT_NE(output.exit_code, 0);
    EXPECT_TRUE(output.stderr_data.find("Failed to initialize file index database: ") != std::string::npos)
        << output.stderr_data;
    EXPECT_EQ(output.stdout_data, "");
}

// Local answers carry unmasked facts, so the model server must be on this machine.
TEST(Startup, AModelServerOffThisMachineIsRefusedAtStart) {
    const Home home;
    for (const std::string address : {"http://192.168.1.5:11434", "http://ann:pw@127.0.0.1:11434",
                                      "http://127.0.0.1:11434/models"}) {
        auto environment = home.environment();
        environment.push_back("VELK_LOCAL_MODEL_SERVER=" + address);
        const auto output = ok(base::process::run({.program = velk_terminal_binary,
                                                   .args = {"--serve"},
                                                   .env = environment,
                                                   .time_limit = std::chrono::seconds(60)}));
        EXPECT_NE(output.exit_code, 0) << address;
        EXPECT_NE(output.stderr_data.find("VELK_LOCAL_MODEL_SERVER: the model service address is invalid: "),
                  std::string::npos)
            << output.stderr_data;
        EXPECT_EQ(output.stdout_data, "") << address;
    }
}

bool keys_to_window(const std::string& display, const std::string& window, const std::string& keys) {
    const auto pressed = base::process::run({.program = "/usr/bin/xdotool",
                                             .args = {"windowfocus", "--sync", window, "key", keys},
                                             .env = std::vector<std::string>{"DISPLAY=" + display},
                                             .time_limit = std::chrono::seconds(30)});
    return pressed && pressed->success();
}

TEST(Startup, ClosingTheWindowShutsTheCompanionBrowserDownFirst) {
    auto x = velk_testing::VirtualDisplay::start();
    if (!x || !fs::exists("/usr/bin/xdotool")) SKIP_WITHOUT_SETUP("needs Xvfb and xdotool");
    const Home home;
    auto environment = home.environment();
    environment.back() = "VELK_LOG=info";
    environment.push_back("DISPLAY=" + x->display);
    environment.push_back("VELK_BROWSER=" STAND_IN_BROWSER);
    std::optional<StderrLog> gathered;  // outlives the child, whose end closes its stderr
    auto child = ok(base::process::Child::spawn({.program = velk_terminal_binary, .env = environment}));
    const StderrLog& log = gathered.emplace(child.stderr_fd());

    const auto found =
        base::process::run({.program = "/usr/bin/xdotool",
                            .args = {"search", "--sync", "--onlyvisible", "--pid", std::to_string(child.pid())},
                            .env = std::vector<std::string>{"DISPLAY=" + x->display},
                            .time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(found && found->success()) << log.text();
    const std::string window = found->stdout_data.substr(0, found->stdout_data.find('\n'));

    // The menu's Ctrl+B opens a companion browser.
    ASSERT_TRUE(keys_to_window(x->display, window, "ctrl+b"));
    const auto started = log.after("Browser process started with PID: ");
    ASSERT_TRUE(started) << log.text();
    const pid_t browser = std::stoi(*started);
    ASSERT_TRUE(velk_testing::browser::alive(browser));

    // Quit asks the window to close: the browser goes first, then the process.
    ASSERT_TRUE(keys_to_window(x->display, window, "ctrl+q"));
    std::optional<base::process::ExitStatus> status;
    for (int i = 0; i < 600 && !(status = child.try_wait()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(status) << "still running after the close\n" << log.text();
    EXPECT_EQ(status->exit_code, 0);
    EXPECT_FALSE(velk_testing::browser::alive(browser));
    const auto closing = log.after("Window closing, shutting down all browsers...");
    ASSERT_TRUE(closing) << log.text();
    const auto in_order = [&](std::initializer_list<std::string_view> lines) {
        std::size_t from = 0;
        for (const auto line : lines) {
            from = closing->find(line, from);
            if (from == std::string::npos) return false;
        }
        return true;
    };
    EXPECT_TRUE(in_order({"Shutting down browser process (PID: " + std::to_string(browser) + ")", "All browsers closed",
                          "Browser cleanup complete, closing window", "[exit] ending the process (0)"}))
        << *closing;
}

}  // namespace
