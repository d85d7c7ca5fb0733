// The photo views' commands over a real korvex.db, with real photo files for
// the asset scope and a recording launcher.

#include "velk_terminal/commands/gallery.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "home_rows.hpp"
#include "velk_terminal/commands/drives.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace gallery = velk_terminal::commands::gallery;
namespace drives = velk_terminal::commands::drives;
using velk_testing::FileRow;
using velk_testing::ok;

class RecordingLauncher final : public velk_terminal::file_launcher::Launcher {
public:
    base::Result<base::process::ExitStatus> open(const std::string& uri) override {
        opened.push_back(uri);
        return base::process::ExitStatus{};
    }
    base::Result<base::process::ExitStatus> reveal(const fs::path&) override { return base::process::ExitStatus{}; }
    std::vector<std::string> opened;
};

class Gallery : public ::testing::Test, protected velk_testing::HomeRows {
protected:
    void SetUp() override {
        root_ = fs::canonical(temp.path());
        ok(gallery::register_gallery_commands(
            harness_.router,
            {.open_korvex_db_ro = engine_db(),
             .admit = [this](const fs::path& file) {
                 admitted_.insert(file);
                 return true;
             },
             .placing = {.place = [](std::string_view path) { return korvex::places::Place{.location = std::string(path)}; },
                         .away = [](std::string_view) { return false; }},
             .home = [this] { return std::optional(root_); },
             .now = [] { return std::time_t{1'720'094'400}; },  // 2024-07-04 12:00 UTC
             .launcher = launcher_}));
    }

    std::string photo(const std::string& id, const std::string& path, std::optional<std::string> camera_text = {},
                      std::optional<std::string> hash = {}, std::optional<std::int64_t> created = {},
                      std::optional<std::string> on_device = {}) {
        add({.id = id, .path = path, .file_type = "photo", .created_at = created, .content_hash = hash, .device = on_device});
        if (camera_text) text_field(id, "captured_at_text", *camera_text, "exif");
        return id;
    }

    static std::vector<std::string> ids(const nlohmann::ordered_json& list) {
        std::vector<std::string> out;
        for (const auto& item : list) out.push_back(item["id"]);
        return out;
    }

    velk_testing::ScopedEnv zone_{"TZ", "UTC"};
    fs::path root_;
    std::set<fs::path> admitted_;
    std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
    velk_testing::CommandHarness harness_;
};

TEST_F(Gallery, CopiesOfOnePictureMergeAndOnlyThisDevicesFilesAreAdmitted) {
    photo("late", "/p/a/long-name.jpg", "2021:07:04 18:22:10", "h1", 200);
    photo("early", "/p/b.jpg", "2021:07:04 18:22:10", "h1", 100);
    photo("none", "/p/c.jpg", {}, "", 50);
    photo("null", "/p/c.jpg", {}, {}, 60, other_device);
    photo("theirs", "/etc/shadow", "2020:01:01 10:00:00", {}, 10, other_device);
    photo("bad date", "/p/d.jpg", "2021:02:30 10:00:00", {}, 70);
    const auto list = harness_.value("photo_gallery");
    EXPECT_EQ(ids(list), (std::vector<std::string>{"early", "theirs", "bad date", "null", "none"}));
    EXPECT_EQ(list[0]["taken_ms"], 1'625'422'930'000) << "2021-07-04 18:22:10 local (UTC here)";
    EXPECT_EQ(list[0]["camera_date"], true);
    EXPECT_EQ(list[2]["camera_date"], false) << "an impossible date falls back to file times";
    EXPECT_EQ(list[2]["taken_ms"], 70'000);
    EXPECT_FALSE(admitted_.contains("/etc/shadow")) << "another device's row names any path";
    EXPECT_TRUE(admitted_.contains("/p/b.jpg"));
}

TEST_F(Gallery, OnThisDayReadsCameraTextsAsLocalTime) {
    velk_testing::ScopedEnv east("TZ", "Asia/Shanghai");
    tzset();
    photo("2019 evening", "/p/1.jpg", "2019:07:04 20:00:00");
    photo("2023", "/p/2.jpg", "2023:07:04 08:00:00");
    photo("this year", "/p/3.jpg", "2024:07:04 08:00:00");
    photo("a day later", "/p/4.jpg", "2021:07:05 08:00:00");
    photo("file time only", "/p/5.jpg", {}, {}, 1'562'241'600);  // 2019-07-04 12:00 UTC
    const auto years = harness_.value("photos_on_this_day");
    ASSERT_EQ(years.size(), 2u) << years.dump();
    EXPECT_EQ(years[0]["year"], 2023);
    EXPECT_EQ(years[1]["year"], 2019);
    EXPECT_EQ(ids(years[1]["photos"]), (std::vector<std::string>{"2019 evening"}))
        << "a camera's 20:00 stays on 4 July in a zone east of UTC";
    tzset();
}

TEST_F(Gallery, ShowPhotoFolderOpensOnlyARealFolderHoldingThisDevicesPhotos) {
    fs::create_directories(root_ / "Pictures" / "2019");
    fs::create_directories(root_ / "Papers");
    fs::create_directories(root_ / "Theirs");
    fs::create_symlink(root_ / "Pictures", root_ / "link");
    const std::string pictures = (root_ / "Pictures").native();
    photo("mine", pictures + "/2019/a.jpg");
    photo("theirs", (root_ / "Theirs" / "b.jpg").native(), {}, {}, {}, other_device);
    add({.id = "paper", .path = (root_ / "Papers" / "a.pdf").native()});
    struct Case {
        std::string folder;
        bool opens;
    };
    const std::vector<Case> cases{
        {pictures + "/", true},
        {pictures, true},
        {(root_ / "Pict").native(), false},
        {(root_ / "Papers").native(), false},
        {(root_ / "Theirs").native(), false},
        {pictures + "/2019/a.jpg", false},
        {"photos-library:", false},
        {"Pictures", false},
    };
    for (const Case& c : cases) {
        launcher_->opened.clear();
        const auto answer = harness_.call("show_photo_folder", {{"folder", c.folder}});
        EXPECT_EQ(answer.has_value(), c.opens) << c.folder;
        if (!c.opens) {
            EXPECT_EQ(answer.error(), "not a folder Velk found photos in") << c.folder;
        }
        EXPECT_EQ(launcher_->opened.size(), c.opens ? 1u : 0u) << c.folder;
    }
    harness_.call("show_photo_folder", {{"folder", (root_ / "link").native()}});
    EXPECT_EQ(launcher_->opened, (std::vector<std::string>{"file://" + pictures})) << "the link's own folder opens";
    EXPECT_EQ(harness_.error("open_photos_app"), "There is no Photos app on this computer.");
    EXPECT_EQ(harness_.value("photo_thumb", {{"path", pictures + "/2019/a.jpg"}}), nullptr);
}

TEST_F(Gallery, HomeFindsCountThisDevicesPhotosAndKinds) {
    photo("old", "/p/1971.jpg", "1971:03:01 10:00:00");
    photo("new", "/p/2023.jpg", "2023:08:09 10:00:00");
    photo("1970", "/p/1970.jpg", "1970:12:31 10:00:00");
    photo("theirs", "/q/1960.jpg", "1972:01:01 10:00:00", {}, {}, other_device);
    const auto ids_kind = kind("id_card", "ID card");
    for (const char* id : {"id1", "id2", "id3"}) {
        add({.id = id, .path = std::string("/d/") + id + ".pdf", .indexed_at = id[2] - '0'});
        tag(id, ids_kind);
    }
    const auto card = harness_.value("home_finds");
    EXPECT_EQ(card["photos"], 3);
    EXPECT_EQ(card["first_year"], 1971);
    EXPECT_EQ(card["last_year"], 2023);
    EXPECT_EQ(card["oldest"]["id"], "old");
    EXPECT_EQ(card["ids"], 3);
    EXPECT_EQ(card["id_names"], (nlohmann::json{"id1.pdf", "id2.pdf"}));
    EXPECT_TRUE(admitted_.contains("/p/1971.jpg"));
}

TEST_F(Gallery, AtMostFiveThousandPhotosAreReadNewestFirst) {
    {
        auto writing = ok(db.begin_immediate());
        for (int i = 0; i < 5001; ++i) {
            const std::string id = "p" + std::to_string(i);
            photo(id, "/p/" + id + ".jpg", {}, id, 1'000'000 + i);
        }
        ok(writing.commit());
    }
    const auto list = harness_.value("photo_gallery");
    ASSERT_EQ(list.size(), 5000u);
    for (std::size_t i = 1; i < list.size(); ++i)
        ASSERT_GE(list[i - 1]["taken_ms"].get<std::int64_t>(), list[i]["taken_ms"].get<std::int64_t>()) << i;
}

TEST_F(Gallery, PlacesCountDistinctNamesOfEveryDevice) {
    const struct {
        const char* file;
        std::optional<std::string> device;
        std::optional<std::string> name;
    } rows[] = {
        {"a", {}, "Rome"},  {"b", {}, "Rome"},  {"c", {}, "rome"},  {"d", {}, ""},
        {"e", {}, {}},      {"f", other_device, "Oslo"}, {"g", {}, "Rome "},
    };
    EXPECT_EQ(harness_.value("places_count"), 0);
    for (const auto& row : rows) {
        photo(row.file, std::string("/p/") + row.file + ".jpg", {}, {}, {}, row.device);
        if (row.name) text_field(row.file, "place_name", *row.name, "geo");
    }
    EXPECT_EQ(harness_.value("places_count"), 4) << "Rome, rome, Rome with a space, Oslo";
}

TEST(GalleryPlaces, APhotoOnAnUnmountedVolumeIsAwayAndOneMountedIsNot) {
    velk_testing::HomeRows rows;
    const fs::path root = fs::canonical(rows.temp.path());
    const fs::path media = root / "media" / "u";
    fs::create_directories(media / "Here" / "DCIM");
    fs::create_directories(media / "Gone" / "DCIM");
    ok(base::write_file_atomic(media / "Here" / "DCIM" / "a.jpg", "jpeg"));
    const fs::path mountinfo = root / "mountinfo";
    ok(base::write_file_atomic(mountinfo, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 8:17 / " +
                                              (media / "Here").string() + " rw - ext4 /dev/sdb1 rw\n"));
    std::set<fs::path> admitted;
    velk_testing::CommandHarness harness;
    ok(gallery::register_gallery_commands(
        harness.router, {.open_korvex_db_ro = rows.engine_db(),
                         .admit = [&admitted](const fs::path& file) { return admitted.insert(file).second; },
                         .placing = gallery::Placing::of(korvex::places::Volumes({media}, mountinfo), root / "home"),
                         .home = [&root] { return std::optional(root / "home"); },
                         .launcher = std::make_shared<RecordingLauncher>()}));
    const std::string here = (media / "Here" / "DCIM" / "a.jpg").string();
    const std::string gone = (media / "Gone" / "DCIM" / "b.jpg").string();
    rows.add({.id = "here", .path = here, .file_type = "photo", .created_at = 2});
    rows.add({.id = "gone", .path = gone, .file_type = "photo", .created_at = 1});
    const auto list = harness.value("photo_gallery");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "here");
    EXPECT_EQ(list[0]["away"], false);
    EXPECT_EQ(list[1]["away"], true) << "its volume folder is no mount point now";
    for (const auto& photo : list) {
        EXPECT_EQ(photo["place"]["storage"], "external_disk") << photo.dump();
    }
    EXPECT_EQ(list[1]["place"]["storage_name"], "Gone");
    EXPECT_TRUE(admitted.contains(here));
}

TEST(Forgotten, PlacesOnDisksAndLooseHomeFoldersAreForgotten) {
    using korvex::places::Place;
    using korvex::places::StorageKind;
    const std::vector<Place> found{
        {.storage = StorageKind::this_mac, .trail = {"Pictures"}, .location = "/home/me/Pictures"},
        {.storage = StorageKind::this_mac, .trail = {"pictures"}, .location = "/home/me/pictures"},
        {.storage = StorageKind::this_mac, .trail = {}, .location = "/home/me"},
        {.storage = StorageKind::this_mac, .trail = {}, .location = "/home/me"},
        {.storage = StorageKind::external_disk, .trail = {"Old"}, .location = "/media/me/Back/Old"},
        {.storage = StorageKind::cloud, .trail = {"x"}, .location = "/home/me/Dropbox/x"},
    };
    const auto list = gallery::forgotten_from(found, fs::path("/home/me"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].to_json(), (nlohmann::ordered_json{{"location", "/home/me"}, {"shown", "~/"}, {"count", 2}}));
    EXPECT_EQ(list[1].shown, "/media/me/Back/Old");
    EXPECT_EQ(list[2].shown, "~/pictures");
    EXPECT_EQ(gallery::location_shown("/home/meg/x", fs::path("/home/me")), "/home/meg/x");
}

TEST(Drives, VolumeRootsAreWholeComponents) {
    const std::vector<fs::path> roots{"/media/u"};
    struct Case {
        const char* path;
        std::optional<std::string> root;
    };
    const std::vector<Case> cases{{"/media/u/Backup/a.jpg", "/media/u/Backup"},
                                  {"/media/u/Backup", "/media/u/Backup"},
                                  {"/media/u/", std::nullopt},
                                  {"/media/uu/x", std::nullopt},
                                  {"/home/u/x", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(drives::volume_root(c.path, roots), c.root) << c.path;
}

TEST(Drives, TheMacComesFirstThenDisksInByteOrderWithUnpluggedOnesExternal) {
    const auto list = drives::drives_from("/home/u", {{"/media/u/Zed", false}, {"/media/u/net", true}},
                                          {{"", 4}, {"/media/u/Back", 2}, {"/media/u/Zed", 1}});
    std::vector<nlohmann::ordered_json> shown;
    for (const auto& drive : list) shown.push_back(drive.to_json());
    EXPECT_EQ(shown, (std::vector<nlohmann::ordered_json>{
                         {{"name", ""}, {"path", "/home/u"}, {"kind", "mac"}, {"here", true}, {"files", 4}},
                         {{"name", "Back"}, {"path", "/media/u/Back"}, {"kind", "external"}, {"here", false}, {"files", 2}},
                         {{"name", "Zed"}, {"path", "/media/u/Zed"}, {"kind", "external"}, {"here", true}, {"files", 1}},
                         {{"name", "net"}, {"path", "/media/u/net"}, {"kind", "network"}, {"here", true}, {"files", 0}},
                     }));
}

class DriveContents : public ::testing::Test, protected velk_testing::HomeRows {};

TEST_F(DriveContents, ADriveHoldsOnlyItsOwnPathsOfThisDevice) {
    const std::vector<fs::path> roots{"/media/u"};
    const auto receipt = kind("receipt", "Receipt");
    add({.id = "a", .path = "/media/u/Back/Photos/a.jpg", .file_type = "photo", .indexed_at = 3});
    add({.id = "b", .path = "/media/u/Backup/Photos/b.jpg", .file_type = "photo", .indexed_at = 2});
    add({.id = "c", .path = "/media/u/Back/r.pdf", .file_type = "code", .indexed_at = 1});
    tag("c", receipt);
    add({.id = "d", .path = "/media/u/Back/Photos/d.jpg", .file_type = "photo", .device = other_device});
    const auto contents = ok(drives::contents_of(db, "/media/u/Back", false, roots));
    EXPECT_EQ(contents["kinds"], (nlohmann::ordered_json{{{"what", "photos"}, {"count", 1}}, {{"what", "receipts"}, {"count", 1}}}));
    EXPECT_EQ(contents["folders"], (nlohmann::ordered_json{{{"name", "Photos"}, {"path", "/media/u/Back/Photos"}, {"files", 1}}}));
    ASSERT_EQ(contents["latest"].size(), 2u);
    EXPECT_EQ(contents["latest"][0]["path"], "/media/u/Back/Photos/a.jpg");
    const auto counts = ok(drives::counts_of(db, roots));
    EXPECT_EQ(counts.at("/media/u/Back"), 3) << "other devices' files count for the drive";
}

}  // namespace
