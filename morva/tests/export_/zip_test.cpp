// Zips read back by Info-ZIP's own tools: entry order, methods, times and
// modes as zipinfo lists them, and an archive past 65,535 entries that
// unzip still tests clean (it needs ZIP64's end records).

#include "morva/export_/zip.hpp"

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morva::export_::zip {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velk_testing::ok;

// The zip is written beside the packed folder, not inside it, so an archive can't pick up its own
// half-written file.
class ZipTest : public ::testing::Test {
protected:
    fs::path folder() const { return temp_.temp.path() / "folder"; }
    fs::path zip_path() const { return temp_.temp.path() / "out.zip"; }

    // Plain writes: synced ones would make the many-entry case slow.
    void put(const std::string& name, std::string_view bytes) const {
        fs::create_directories((folder() / name).parent_path());
        // The stream is a temporary that closes at the end of this statement, so the bytes have
        // left its buffer before pack reads the file.
        std::ofstream(folder() / name, std::ios::binary) << bytes;
    }

    // O_EXCL refuses an existing file, so a test can pack once. The result is the number of
    // entries zip_dir reports, which callers compare with the number of files they put.
    std::uint64_t pack(std::string_view top) const {
        base::UniqueFd fd(::open(zip_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        EXPECT_TRUE(fd);
        return ok(zip_dir(folder(), fd.get(), top));
    }

    // Stops the test only if the program can't be run at all; its exit status is left to the
    // caller, who checks success() and can print the output.
    static base::process::Output run(const char* program, std::vector<std::string> args) {
        return ok(
            base::process::run({.program = program, .args = std::move(args), .time_limit = std::chrono::minutes(5)}));
    }

    velk_testing::TempFiles temp_;
};

TEST_F(ZipTest, EntriesAreFilesInByteOrderStoredOrDeflatedWithFixedTimesAndModes) {
    // Long runs of one letter deflate well, so the "stor" rows for the jpg and png show a choice
    // made by file kind, not by how well the bytes shrink.
    const std::string text(5000, 'a');
    put("manifest.json", text);
    put("chats/b/index.html", text);
    put("chats/B/index.html", text);
    put("media/ff.png", text);
    put("media/00.jpg", text);
    put("index.html", text);
    fs::create_directories(folder() / "empty");
    // Neither byte is valid in UTF-8, and each becomes one U+FFFD, the bytes ef bf bd. This is the
    // seventh entry; the empty folder adds none. It sorts after "B" (0x42) and "b" (0x62).
    put("chats/\xff\xfe.md", "bad name");
    EXPECT_EQ(pack("velk-export-2025-03-14"), 7u);

    const auto listed = run("/usr/bin/zipinfo", {"-T", zip_path().string()});
    ASSERT_TRUE(listed.success()) << listed.stderr_data;
    std::vector<std::string> rows;
    std::istringstream lines(listed.stdout_data);
    // Rows of regular files begin with "-" in their mode column, which leaves out the header and
    // the totals line.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("-")) rows.push_back(line);
    // mode, method, DOS time and name; "80-Jan-01 00:00" in -T form.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"defN", "velk-export-2025-03-14/chats/B/index.html"},
        {"defN", "velk-export-2025-03-14/chats/b/index.html"},
        {"defN", "velk-export-2025-03-14/chats/\xef\xbf\xbd\xef\xbf\xbd.md"},
        {"defN", "velk-export-2025-03-14/index.html"},
        {"defN", "velk-export-2025-03-14/manifest.json"},
        {"stor", "velk-export-2025-03-14/media/00.jpg"},
        {"stor", "velk-export-2025-03-14/media/ff.png"},
    };
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(rows.size(), expected.size()) << listed.stdout_data;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        EXPECT_TRUE(rows[i].starts_with("-rw-r--r--"));
        // 1 January 1980 is the earliest date a DOS time can hold. The spaces on both sides make
        // the method match a whole column.
        EXPECT_THAT(rows[i], HasSubstr(" " + expected[i].first + " 19800101.000000 "));
        EXPECT_TRUE(rows[i].ends_with(expected[i].second));
    }
    const auto tested = run("/usr/bin/unzip", {"-tq", zip_path().string()});
    EXPECT_TRUE(tested.success()) << tested.stdout_data << tested.stderr_data;
}

// A classic end record counts entries in 16 bits, up to 65,535. Dividing by 1000 spreads the files
// over 70 folders of 1000, so the last one is media/69/69999.
TEST_F(ZipTest, SeventyThousandEntriesStillTestClean) {
    constexpr int count = 70'000;
    for (int i = 0; i < count; ++i) put("media/" + std::to_string(i / 1000) + "/" + std::to_string(i), "x");
    EXPECT_EQ(pack("top"), static_cast<std::uint64_t>(count));
    const auto tested = run("/usr/bin/unzip", {"-tq", zip_path().string()});
    EXPECT_TRUE(tested.success()) << tested.stdout_data << tested.stderr_data;
    EXPECT_THAT(tested.stdout_data, HasSubstr("No errors detected"));
    const auto listed = run("/usr/bin/zipinfo", {"-t", zip_path().string()});
    EXPECT_THAT(listed.stdout_data, HasSubstr("70000 files"));
}

// Nothing calls put here, so the folder does not exist, while its parent does and the zip can
// still be opened. The result must be a failure before error() is read.
TEST_F(ZipTest, AMissingFolderFailsWithItsPath) {
    base::UniqueFd fd(::open(zip_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    const auto zipped = zip_dir(folder(), fd.get(), "top");
    ASSERT_FALSE(zipped);
    EXPECT_THAT(zipped.error().message, HasSubstr(folder().string()));
}

}  // namespace
}  // namespace morva::export_::zip
