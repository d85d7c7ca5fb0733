#include "korvex/organize.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace organize = korvex::organize;
using organize::Copy;
using organize::Done;
using organize::Photo;
using organize::Plan;
using organize::Presence;
using velk_testing::ok;

constexpr std::int64_t may_3_2024_2330_utc = 1714779000000;
constexpr std::int64_t june_1_2024_0030_utc = 1717201800000;
constexpr std::int64_t new_year_2024_0030_utc = 1704069000000;
constexpr std::int64_t last_minute_of_9999 = 253402300740000;
constexpr std::int64_t year_10000 = 253402300800000;

std::string slurp(const fs::path& path) { return ok(base::read_file(path, 1 << 26)); }

void put(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    ok(base::write_file_atomic(path, content, 0644));
}

// Reads plain files, and serves "photos-library://" addresses from memory as
// the Photos library reader would.
struct FakeSource {
    std::map<std::string, std::string> library;

    base::Result<std::string> operator()(const std::string& from) const {
        if (from.starts_with("photos-library://")) {
            const auto found = library.find(from);
            if (found == library.end()) return base::fail(base::ErrorKind::not_found, "no such asset");
            return found->second;
        }
        return base::read_file(from, 1 << 26);
    }
};

// Every file below `root` whose name ends in ".velk-part".
std::vector<fs::path> part_files(const fs::path& root) {
    std::vector<fs::path> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().native().ends_with(".velk-part")) found.push_back(entry.path());
    }
    return found;
}

struct ProgressLog {
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    organize::Progress callback() {
        return [this](std::size_t done, std::size_t total) { calls.emplace_back(done, total); };
    }
};

// Runs with TZ set to a zone behind UTC, so a date taken from local time
// would land in the month (or year) before.
class FarZone {
public:
    FarZone() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "Pacific/Honolulu", 1);  // UTC-10
        ::tzset();
    }
    ~FarZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// ---- destination ----

TEST(OrganizeDestinationTest, PhotosAreLaidOutByUtcDateAndCleanPlace) {
    struct Case {
        std::string name;
        Photo photo;
        std::string below;  // the destination below the folder
    };
    const std::vector<Case> cases = {
        {"late evening in May, UTC", {"/p/IMG_1.JPG", "Lyon", {}, may_3_2024_2330_utc}, "2024/2024-05 Lyon/IMG_1.JPG"},
        {"just after midnight in June, UTC", {"/p/a.jpg", "", {}, june_1_2024_0030_utc}, "2024/2024-06/a.jpg"},
        {"just after midnight on new year, UTC", {"/p/a.jpg", "", {}, new_year_2024_0030_utc}, "2024/2024-01/a.jpg"},
        {"separators dropped, then dots",
         {"/p/a.jpg", " ../Paris:Nord ", {}, may_3_2024_2330_utc},
         "2024/2024-05 ParisNord/a.jpg"},
        {"a place of nothing but tricks", {"/p/a.jpg", "/ .. : \u0007", {}, may_3_2024_2330_utc}, "2024/2024-05/a.jpg"},
        {"backslash and C1 controls",
         {"/p/a.jpg", "\tRo\\me\u0085\u009F ", {}, may_3_2024_2330_utc},
         "2024/2024-05 Rome/a.jpg"},
        {"inner spaces kept", {"/p/a.jpg", "New York", {}, may_3_2024_2330_utc}, "2024/2024-05 New York/a.jpg"},
        {"zero is undated", {"/p/a.jpg", "", {}, 0}, "未注明日期/a.jpg"},
        {"negative is undated, with place", {"/p/a.jpg", "Lyon", {}, -86'400'000}, "未注明日期/Lyon/a.jpg"},
        {"the last minute of year 9999", {"/p/a.jpg", "", {}, last_minute_of_9999}, "9999/9999-12/a.jpg"},
        {"year 10000 has no four-digit year", {"/p/a.jpg", "", {}, year_10000}, "1970/1970-01/a.jpg"},
        {"the end of time", {"/p/a.jpg", "", {}, INT64_MAX}, "1970/1970-01/a.jpg"},
        {"source without a name", {"/", "", {}, 0}, "未注明日期/photo"},
        {"source named ..", {"/p/..", "", {}, 0}, "未注明日期/photo"},
        {"trailing slash names the last folder", {"/p/q/", "", {}, 0}, "未注明日期/q"},
        {"Photos library address", {"photos-library://A1/L0/001/IMG_9.HEIC", "", {}, 0}, "未注明日期/IMG_9.HEIC"},
        {"invalid UTF-8 name", {"/p/a\377b.jpg", "", {}, 0}, "未注明日期/a\uFFFDb.jpg"},
    };
    const FarZone far_zone;
    const fs::path folder = "/lib";
    for (const Case& c : cases) {
        EXPECT_EQ(organize::destination(folder, c.photo), folder / c.below) << c.name;
    }
}

TEST(OrganizeDestinationTest, UndatedFolderIsTheFixedText) {
    EXPECT_EQ(organize::undated_folder.size(), 15u);
    EXPECT_EQ(organize::destination("/lib", Photo{"/p/x", "", {}, 0}).parent_path().filename(), "未注明日期");
}

// ---- names ----

TEST(OrganizeNamesTest, NumberedNamesKeepFolderAndExtension) {
    struct Case {
        std::string name;
        fs::path path;
        std::uint32_t n;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"first is unchanged", "/l/IMG_1.JPG", 1, "/l/IMG_1.JPG"},
        {"extension kept", "/l/IMG_1.JPG", 2, "/l/IMG_1 (2).JPG"},
        {"no extension", "/l/README", 3, "/l/README (3)"},
        {"only the last extension", "/l/a.tar.gz", 2, "/l/a.tar (2).gz"},
        {"a leading dot is no extension", "/l/.hidden", 2, "/l/.hidden (2)"},
        {"large numbers", "/l/x.png", 4294967295u, "/l/x (4294967295).png"},
        {"invalid UTF-8 replaced", "/l/a\xff.jpg", 2, "/l/a\uFFFD (2).jpg"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(organize::numbered(c.path, c.n), c.expected) << c.name;
    }
}

TEST(OrganizeNamesTest, NameKeysMatchExactlyTheNamesThatDifferOnlyInCase) {
    struct Case {
        std::string name;
        fs::path a;
        fs::path b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"ASCII case", "/l/2024/IMG_1.JPG", "/l/2024/img_1.jpg", true},
        {"non-ASCII case", "/l/ÄRZTE.jpg", "/l/ärzte.jpg", true},
        {"folders fold too", "/L/A/x.jpg", "/l/a/X.JPG", true},
        {"other names", "/l/IMG_1.JPG", "/l/IMG_1 (2).JPG", false},
        {"other folders", "/l/2023/a.jpg", "/l/2024/a.jpg", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(organize::name_key(c.a) == organize::name_key(c.b), c.same) << c.name;
    }
    EXPECT_EQ(organize::name_key("/l/A\xff.JPG"), "/l/a\uFFFD.jpg");
}

// ---- presence ----

class OrganizePresenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = temp.path() / "2024" / "2024-05";
        put(folder / "IMG_1.JPG", "the photo");
        fs::create_directories(folder / "Folder.JPG");
    }
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path folder;
    const std::string photo_hash = base::blake3_hex(std::string_view("the photo"));
    const std::string other_hash = base::blake3_hex(std::string_view("another photo"));
};

TEST_F(OrganizePresenceTest, FilesAreFoundWhateverTheirCaseAndComparedByHash) {
    struct Case {
        std::string name;
        std::string file;
        std::optional<std::string> hash;
        Presence expected;
    };
    const std::vector<Case> cases = {
        {"same name, same content", "IMG_1.JPG", photo_hash, Presence::same},
        {"other case, same content", "img_1.jpg", photo_hash, Presence::same},
        {"other case, other content", "img_1.jpg", other_hash, Presence::other},
        {"nothing of that name", "IMG_2.JPG", photo_hash, Presence::absent},
        {"nothing of that name, no hash", "IMG_2.JPG", std::nullopt, Presence::absent},
        {"no hash cannot show it is the photo", "img_1.jpg", std::nullopt, Presence::other},
        {"a folder cannot be read as a file", "folder.jpg", photo_hash, Presence::other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(organize::there_on_disk(folder / c.file, c.hash), c.expected) << c.name;
    }
    EXPECT_EQ(organize::there_on_disk(temp.path() / "missing" / "IMG_1.JPG", photo_hash), Presence::absent);
}

TEST_F(OrganizePresenceTest, WithoutAHashThePhotosOwnBytesDecide) {
    const FakeSource source{
        {{"photos-library://same/IMG_1.JPG", "the photo"}, {"photos-library://other/IMG_1.JPG", "another photo"}}};
    struct Case {
        std::string name;
        Photo photo;
        Presence expected;
    };
    const std::vector<Case> cases = {
        {"same bytes", {"photos-library://same/IMG_1.JPG", "", {}, 0}, Presence::same},
        {"other bytes", {"photos-library://other/IMG_1.JPG", "", {}, 0}, Presence::other},
        {"unreadable source", {"photos-library://gone/IMG_1.JPG", "", {}, 0}, Presence::other},
        {"a hash wins over the bytes", {"photos-library://other/IMG_1.JPG", "", photo_hash, 0}, Presence::same},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(organize::there_on_disk(folder / "img_1.jpg", c.photo, source), c.expected) << c.name;
    }
    EXPECT_EQ(organize::there_on_disk(folder / "IMG_7.JPG", cases[0].photo, source), Presence::absent);
}

// ---- may_be_library ----

TEST(OrganizeLibraryTest, OnlyAFreshOrOrganisedFolderMayTakeTheCopies) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string folder;                  // below the temp folder
        std::optional<std::string> refusal;  // with "{}" for the folder
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, "lib", std::nullopt},
        {"missing parents too", [](const fs::path&) {}, "a/b/lib", std::nullopt},
        {"empty", [](const fs::path& t) { fs::create_directory(t / "lib"); }, "lib", std::nullopt},
        {"only .DS_Store", [](const fs::path& t) { put(t / "lib" / ".DS_Store", "x"); }, "lib", std::nullopt},
        {"marked, whatever else it holds",
         [](const fs::path& t) {
             put(t / "lib" / ".velk-library", "x");
             put(t / "lib" / "2024" / "a.jpg", "x");
         },
         "lib", std::nullopt},
        {"other things",
         [](const fs::path& t) {
             put(t / "lib" / ".DS_Store", "x");
             put(t / "lib" / "notes.txt", "x");
         },
         "lib", "{} already holds other things; choose an empty folder, or one Velk organized before"},
        {"only an empty folder", [](const fs::path& t) { fs::create_directories(t / "lib" / "2024"); }, "lib",
         "{} already holds other things; choose an empty folder, or one Velk organized before"},
        {"a marker that is a folder is no marker",
         [](const fs::path& t) { fs::create_directories(t / "lib" / ".velk-library"); }, "lib",
         "{} already holds other things; choose an empty folder, or one Velk organized before"},
        {"a file", [](const fs::path& t) { put(t / "lib", "x"); }, "lib", "{} is not a folder"},
        {"under a file", [](const fs::path& t) { put(t / "lib", "x"); }, "lib/sub", "{}: Not a directory"},
    };
    for (const Case& c : cases) {
        const auto temp = ok(base::PrivateTempDir::create());
        c.make(temp.path());
        const fs::path folder = temp.path() / c.folder;
        std::optional<std::string> expected;
        if (c.refusal) {
            expected = *c.refusal;
            expected->replace(expected->find("{}"), 2, folder.native());
        }
        EXPECT_EQ(organize::may_be_library(folder), expected) << c.name;
    }
}

// ---- by_year ----

TEST(OrganizeByYearTest, CopiesAreCountedPerTopFolderInByteOrder) {
    const fs::path folder = "/lib";
    Plan plan{folder, {}, 0, 0};
    for (const char* to : {"/lib/2024/2024-05/a.jpg", "/lib/未注明日期/b.jpg", "/lib/2019/2019-02 Rome/c.jpg",
                           "/lib/2024/2024-06/d.jpg", "/elsewhere/e.jpg", "/library/2024/f.jpg"}) {
        plan.copies.push_back(Copy{"/p/x.jpg", to});
    }
    const auto counts = organize::by_year(plan, folder);
    const std::vector<std::pair<const std::string, std::uint64_t>> in_order(counts.begin(), counts.end());
    EXPECT_EQ(in_order, (std::vector<std::pair<const std::string, std::uint64_t>>{
                            {"", 2}, {"2019", 1}, {"2024", 2}, {"未注明日期", 1}}));
    EXPECT_EQ(organize::by_year(plan, "/lib/"), counts) << "a trailing slash names the same folder";
    EXPECT_TRUE(organize::by_year(Plan{folder, {}, 0, 0}, folder).empty());
}

// ---- run ----

class OrganizeRunTest : public ::testing::Test {
public:  // the case tables' set-up functions take the fixture
    fs::path source(const std::string& name, std::string_view content, std::optional<std::time_t> mtime = {}) {
        const fs::path path = temp.path() / "photos" / name;
        put(path, content);
        if (mtime) {
            const timespec times[2] = {{0, UTIME_OMIT}, {*mtime, 123456789}};
            EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        return path;
    }

    Copy copy_of(const fs::path& from, const std::string& below) const { return Copy{from.native(), library / below}; }

    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path library = temp.path() / "library";
    FakeSource bytes;
    ProgressLog progress;
};

TEST_F(OrganizeRunTest, CopiesHoldTheBytesAndTimeOfTheirSourceAndTheFolderIsMarked) {
    const fs::path a = source("IMG_1.JPG", "first photo", 1'500'000'000);
    const fs::path b = source("IMG_2.JPG", std::string(3 << 20, 'b'), 1'600'000'000);
    bytes.library["photos-library://A1/IMG_3.HEIC"] = "from the library";
    const Plan plan{library,
                    {copy_of(a, "2017/2017-07/IMG_1.JPG"), copy_of(b, "2020/2020-09 Lyon/IMG_2.JPG"),
                     Copy{"photos-library://A1/IMG_3.HEIC", library / "未注明日期" / "IMG_3.HEIC"}},
                    0,
                    1};
    const std::time_t before = std::time(nullptr);

    const Done done = organize::run(plan, bytes, progress.callback());

    EXPECT_EQ(organize::to_json(done).dump(), R"({"copied":3,"failed":[]})");
    EXPECT_EQ(progress.calls, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {2, 3}, {3, 3}}));
    for (const Copy& copy : plan.copies) {
        EXPECT_EQ(slurp(copy.to), ok(bytes(copy.from))) << copy.to;
    }
    struct stat info {};
    for (const auto& [copy, seconds] :
         {std::pair{plan.copies[0], 1'500'000'000}, std::pair{plan.copies[1], 1'600'000'000}}) {
        ASSERT_EQ(::stat(copy.to.c_str(), &info), 0) << copy.to;
        EXPECT_EQ(info.st_mtim.tv_sec, seconds) << copy.to;
        EXPECT_EQ(info.st_mtim.tv_nsec, 123456789) << copy.to;
        EXPECT_EQ(info.st_nlink, 1u) << "the part name is gone";
    }
    ASSERT_EQ(::stat(plan.copies[2].to.c_str(), &info), 0);
    EXPECT_GE(info.st_mtim.tv_sec, before) << "a library photo keeps the time of writing";

    EXPECT_EQ(slurp(library / ".velk-library"), organize::marker_text);
    EXPECT_EQ(organize::marker_text.size(), 168u);
    EXPECT_TRUE(part_files(library).empty());
    EXPECT_EQ(organize::may_be_library(library), std::nullopt) << "an organised folder may take more";
}

TEST_F(OrganizeRunTest, AnExistingMarkerIsLeftAsItIs) {
    put(library / ".velk-library", "written by an older version\n");
    const Done done = organize::run(Plan{library, {}, 0, 0}, bytes, progress.callback());
    EXPECT_EQ(done.copied, 0u);
    EXPECT_TRUE(done.failed.empty());
    EXPECT_EQ(slurp(library / ".velk-library"), "written by an older version\n");
    EXPECT_TRUE(progress.calls.empty());
}

TEST_F(OrganizeRunTest, OneFailedCopyIsListedAndTheRunGoesOn) {
    const fs::path a = source("a.jpg", "a");
    const fs::path c = source("c.jpg", "c");
    const Plan plan{
        library,
        {copy_of(a, "x/a.jpg"), Copy{"photos-library://gone/b.jpg", library / "x" / "b.jpg"}, copy_of(c, "x/c.jpg")},
        0,
        0};
    const Done done = organize::run(plan, bytes, progress.callback());
    EXPECT_EQ(done.copied, 2u);
    EXPECT_EQ(done.failed, std::vector<std::string>{"photos-library://gone/b.jpg: no such asset"});
    EXPECT_EQ(progress.calls, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_FALSE(fs::exists(library / "x" / "b.jpg"));
    EXPECT_EQ(slurp(library / "x" / "c.jpg"), "c");
}

// Things that change between planning and running, and hostile sources: each
// copy fails alone, replaces nothing and leaves no part file.
TEST_F(OrganizeRunTest, CopiesThatCannotBeMadeFailWithoutHarm) {
    struct Case {
        std::string name;
        std::function<Copy(OrganizeRunTest&)> make;
        std::string error;                               // the failure text after "{from}: "
        std::optional<std::string> left_at_destination;  // what the destination holds afterwards
    };
    const std::vector<Case> cases = {
        {"destination created after planning",
         [](OrganizeRunTest& t) {
             put(t.library / "x" / "a.jpg", "someone else's file");
             return t.copy_of(t.source("a.jpg", "mine"), "x/a.jpg");
         },
         "File exists", "someone else's file"},
        {"source deleted after planning",
         [](OrganizeRunTest& t) {
             const fs::path from = t.source("gone.jpg", "x");
             fs::remove(from);
             return t.copy_of(from, "x/gone.jpg");
         },
         "", std::nullopt},
        {"source named ..",
         [](OrganizeRunTest& t) {
             fs::create_directories(t.temp.path() / "photos");
             return Copy{(t.temp.path() / "photos" / "..").native(), t.library / "未注明日期" / "photo"};
         },
         "", std::nullopt},
        {"destination folder is a file",
         [](OrganizeRunTest& t) {
             put(t.library / "2024", "a file");
             return t.copy_of(t.source("a.jpg", "mine"), "2024/2024-05/a.jpg");
         },
         "", std::nullopt},
        {"something that is no file at the part name",
         [](OrganizeRunTest& t) {
             fs::create_directories(t.library / "x" / "a.jpg.velk-part" / "inside");
             return t.copy_of(t.source("a.jpg", "mine"), "x/a.jpg");
         },
         "File exists", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp.path() / "photos");
        fs::remove_all(library);
        fs::create_directories(library);
        const Copy copy = c.make(*this);
        const Done done = organize::run(Plan{library, {copy}, 0, 0}, bytes, {});
        EXPECT_EQ(done.copied, 0u);
        ASSERT_EQ(done.failed.size(), 1u);
        EXPECT_TRUE(done.failed[0].starts_with(copy.from + ": ")) << done.failed[0];
        if (!c.error.empty()) {
            EXPECT_EQ(done.failed[0], copy.from + ": " + c.error);
        }
        if (c.left_at_destination) {
            EXPECT_EQ(slurp(copy.to), *c.left_at_destination);
        } else {
            EXPECT_FALSE(fs::is_regular_file(copy.to));
        }
        for (const fs::path& part : part_files(library)) {
            EXPECT_TRUE(fs::is_directory(part)) << "a part file was left: " << part;
        }
    }
}

TEST_F(OrganizeRunTest, AStalePartFileFromACrashIsReplacedAndRemoved) {
    const fs::path from = source("a.jpg", "the whole photo");
    put(library / "x" / "a.jpg.velk-part", "the who");
    const Done done = organize::run(Plan{library, {copy_of(from, "x/a.jpg")}, 0, 0}, bytes, {});
    EXPECT_EQ(done.copied, 1u) << (done.failed.empty() ? "" : done.failed[0]);
    EXPECT_EQ(slurp(library / "x" / "a.jpg"), "the whole photo");
    EXPECT_TRUE(part_files(library).empty());
}

TEST_F(OrganizeRunTest, AFolderThatCannotBeMarkedStopsTheRunWithOneText) {
    struct Case {
        std::string name;
        fs::path folder;
    };
    put(temp.path() / "a-file", "x");
    const std::vector<Case> cases = {
        {"folder under a file", temp.path() / "a-file" / "library"},
        {"folder is a file", temp.path() / "a-file"},
    };
    const fs::path from = source("a.jpg", "a");
    for (const Case& c : cases) {
        ProgressLog log;
        const Done done =
            organize::run(Plan{c.folder, {Copy{from.native(), c.folder / "a.jpg"}}, 0, 0}, bytes, log.callback());
        EXPECT_EQ(done.copied, 0u) << c.name;
        ASSERT_EQ(done.failed.size(), 1u) << c.name;
        EXPECT_TRUE(done.failed[0].starts_with(c.folder.native() + ": ")) << c.name << ": " << done.failed[0];
        EXPECT_GT(done.failed[0].size(), c.folder.native().size() + 2) << c.name;
        EXPECT_TRUE(log.calls.empty()) << c.name;
    }
}

// A folder on the way swapped for a link (to a folder elsewhere, or back
// into the library) or a destination outside the plan's folder: the copy
// fails alone and nothing is written where the link points.
TEST_F(OrganizeRunTest, LinksOnTheWayAreNeverFollowed) {
    struct Case {
        std::string name;
        std::string linked;  // the folder below the library that becomes a link to `outside`
        std::string below;   // the copy's destination below the library
        std::string error;   // the failure text after "{from}: "
    };
    const fs::path outside = temp.path() / "outside";
    const std::vector<Case> cases = {
        {"the year folder", "2024", "2024/2024-05 Lyon/a.jpg",
         (library / "2024").native() + " is a link or a file, not a folder"},
        {"the month folder", "2024/2024-05 Lyon", "2024/2024-05 Lyon/a.jpg",
         (library / "2024/2024-05 Lyon").native() + " is a link or a file, not a folder"},
        {"a folder deeper down", "未注明日期/Lyon", "未注明日期/Lyon/a.jpg",
         (library / "未注明日期/Lyon").native() + " is a link or a file, not a folder"},
        {"a destination above the library", "", "../outside/a.jpg",
         (library / "../outside/a.jpg").native() + " is not inside the library"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library);
        fs::remove_all(outside);
        fs::create_directories(outside);
        ok(organize::mark(library));
        if (!c.linked.empty()) {
            fs::create_directories((library / c.linked).parent_path());
            fs::create_directory_symlink(outside, library / c.linked);
        }
        const Copy copy = copy_of(source("a.jpg", "mine"), c.below);
        const Done done = organize::run(Plan{library, {copy}, 0, 0}, bytes, {});
        EXPECT_EQ(done.copied, 0u);
        EXPECT_EQ(done.failed, std::vector<std::string>{copy.from + ": " + c.error});
        EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
        EXPECT_TRUE(part_files(library).empty());
    }
}

int refuse_with(int err) {
    errno = err;
    return -1;
}

// File systems without hard links (vfat, exFAT) answer link() with EPERM and
// the like; the rename that cannot replace takes over, and where that is
// refused too the copy fails plainly.
TEST_F(OrganizeRunTest, WithoutHardLinksARenameThatCannotReplacePublishes) {
    const auto system = organize::Publishing::system();
    struct Case {
        std::string name;
        organize::Publishing publishing;
        bool existing;  // a file already sits at the destination
        bool copied;
        std::string error;  // the failure text after "{from}: "
    };
    const std::vector<Case> cases = {
        {"EPERM, rename publishes",
         {[](int, const char*, const char*) { return refuse_with(EPERM); }, system.rename_noreplace},
         false,
         true,
         ""},
        {"EOPNOTSUPP, rename publishes",
         {[](int, const char*, const char*) { return refuse_with(EOPNOTSUPP); }, system.rename_noreplace},
         false,
         true,
         ""},
        {"EXDEV, rename publishes",
         {[](int, const char*, const char*) { return refuse_with(EXDEV); }, system.rename_noreplace},
         false,
         true,
         ""},
        {"rename never replaces",
         {[](int, const char*, const char*) { return refuse_with(EPERM); }, system.rename_noreplace},
         true,
         false,
         "File exists"},
        {"both refused",
         {[](int, const char*, const char*) { return refuse_with(EPERM); },
          [](int, const char*, const char*) { return refuse_with(EINVAL); }},
         false,
         false,
         "this file system allows neither a hard link (Operation not permitted) nor a rename that cannot replace a "
         "file (Invalid argument)"},
        {"a link error of the copy's own is no refusal",
         {[](int, const char*, const char*) { return refuse_with(ENOSPC); },
          [](int, const char*, const char*) -> int { throw std::logic_error("no fallback expected"); }},
         false,
         false,
         "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library);
        const fs::path from = source("a.jpg", "the photo", 1'500'000'000);
        const Copy copy = copy_of(from, "x/a.jpg");
        if (c.existing) put(copy.to, "older");
        const Done done = organize::run(Plan{library, {copy}, 0, 0}, bytes, {}, c.publishing);
        EXPECT_EQ(done.copied, c.copied ? 1u : 0u);
        if (c.copied) {
            EXPECT_TRUE(done.failed.empty()) << done.failed[0];
            EXPECT_EQ(slurp(copy.to), "the photo");
            struct stat info {};
            ASSERT_EQ(::stat(copy.to.c_str(), &info), 0);
            EXPECT_EQ(info.st_mtim.tv_sec, 1'500'000'000);
        } else {
            EXPECT_EQ(done.failed, std::vector<std::string>{copy.from + ": " + c.error});
            if (c.existing) {
                EXPECT_EQ(slurp(copy.to), "older");
            } else {
                EXPECT_FALSE(fs::exists(copy.to));
            }
        }
        EXPECT_TRUE(part_files(library).empty());
    }
}

// ---- crash ----

// The child organises two photos and is killed while the second, written and
// flushed, waits to be published: the first is whole under its name, the
// second's name is absent, and a run planned again afterwards completes.
TEST(OrganizeCrashTest, AKilledRunLeavesNoHalfCopyAndTheNextRunCompletes) {
    const auto temp = ok(base::PrivateTempDir::create());
    const fs::path library = temp.path() / "library";
    const FakeSource bytes;
    std::vector<Photo> photos;
    for (const char* name : {"IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG"}) {
        const fs::path from = temp.path() / "photos" / name;
        put(from, std::string(1 << 20, name[4]));
        photos.push_back(Photo{from.native(), "Lyon", base::blake3_hex(slurp(from)), may_3_2024_2330_utc});
    }
    // As the photos commands plan: skip what is already there with the same content.
    const auto plan_now = [&] {
        Plan plan{library, {}, 0, 0};
        for (const Photo& photo : photos) {
            const fs::path to = organize::destination(library, photo);
            if (organize::there_on_disk(to, photo.hash) != Presence::same) plan.copies.push_back({photo.path, to});
        }
        return plan;
    };
    const Plan first_plan = plan_now();
    ASSERT_EQ(first_plan.copies.size(), 3u);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        int links = 0;
        auto publishing = organize::Publishing::system();
        const auto real_link = publishing.link;
        publishing.link = [&](int folder, const char* part, const char* to) {
            if (++links == 2) {
                const char byte = 1;
                (void)!::write(ready[1], &byte, 1);
                for (;;) ::pause();
            }
            return real_link(folder, part, to);
        };
        organize::run(first_plan, bytes, {}, publishing);
        ::_exit(3);
    }
    ::close(ready[1]);
    pollfd wait_for{ready[0], POLLIN, 0};
    const int polled = ::poll(&wait_for, 1, 60'000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ASSERT_EQ(polled, 1) << "the child never reached the second publish";
    ASSERT_TRUE(WIFSIGNALED(status));

    const fs::path folder = first_plan.copies[0].to.parent_path();
    EXPECT_EQ(slurp(first_plan.copies[0].to), slurp(photos[0].path));
    EXPECT_FALSE(fs::exists(first_plan.copies[1].to));
    EXPECT_FALSE(fs::exists(first_plan.copies[2].to));
    EXPECT_EQ(part_files(library), std::vector<fs::path>{folder / "IMG_2.JPG.velk-part"});
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".velk-part") continue;
        const auto photo = std::find_if(photos.begin(), photos.end(), [&](const Photo& p) {
            return fs::path(p.path).filename() == entry.path().filename();
        });
        ASSERT_NE(photo, photos.end()) << entry.path();
        EXPECT_EQ(slurp(entry.path()), slurp(photo->path)) << "half a copy under a final name";
    }

    const Plan second_plan = plan_now();
    ASSERT_EQ(second_plan.copies.size(), 2u) << "the first photo is found as already there";
    const Done done = organize::run(second_plan, bytes, {});
    EXPECT_EQ(done.copied, 2u);
    EXPECT_TRUE(done.failed.empty());
    for (const Photo& photo : photos) {
        EXPECT_EQ(slurp(organize::destination(library, photo)), slurp(photo.path)) << photo.path;
    }
    EXPECT_TRUE(part_files(library).empty());
    EXPECT_TRUE(plan_now().copies.empty());
}

}  // namespace
