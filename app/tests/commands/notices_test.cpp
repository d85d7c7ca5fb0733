#include "velk_terminal/commands/notices.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::commands::notices {
namespace {

namespace fs = std::filesystem;
using velk_testing::ok;

TEST(Notices, TheFileBesideTheProgramAsItIs) {
    const velk_testing::TempFiles files;
    const fs::path build = files.temp.path() / "build";
    const fs::path installed = files.temp.path() / "bin";
    fs::create_directories(build / "resources");
    fs::create_directories(files.temp.path() / "share" / "velk");
    fs::create_directories(installed);
    velk_testing::CommandHarness harness;
    fs::path folder = build;
    ok(register_notices_commands(harness.router, [&folder] { return std::optional(folder); }));

    EXPECT_FALSE(harness.error("third_party_notices").empty()) << "no file: the read error";
    files.write("build/resources/THIRD_PARTY_NOTICES.txt", "");
    EXPECT_EQ(harness.value("third_party_notices"), "");
    files.write("build/resources/THIRD_PARTY_NOTICES.txt", "zlib — ©\n");
    EXPECT_EQ(harness.value("third_party_notices"), "zlib — ©\n");
    files.write("build/resources/THIRD_PARTY_NOTICES.txt", "bad \xff byte");
    EXPECT_NE(harness.error("third_party_notices").find("valid UTF-8"), std::string::npos);

    folder = installed;
    files.write("share/velk/THIRD_PARTY_NOTICES.txt", "installed");
    EXPECT_EQ(harness.value("third_party_notices"), "installed");
}

// The build's own file names what the program links and embeds.
TEST(Notices, TheBuiltFileNamesWhatIsLinked) {
    const auto text = ok(third_party_notices(fs::path(VELK_BINARY_DIR) / "app"));
    // WebKitGTK: the desktop shell's library, which the program opens for a window.
    for (const char* component : {"libcurl", "libsodium", "libavcodec", "libpulse", "libboost1.81-dev", "libwebkit2gtk",
                                  "==== react ", "==== scheduler ", "better-sqlite3"})
        EXPECT_NE(text.find(component), std::string::npos) << component;
}

}  // namespace
}  // namespace velk_terminal::commands::notices
