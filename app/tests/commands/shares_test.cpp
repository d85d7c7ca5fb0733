// The drives view's network commands through the router: a typed server
// address normalised and handed to the opener (a stub recording its
// arguments), refusals, and browsing where no mDNS daemon answers.

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "velk_terminal/commands/drives.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace drives = velk_terminal::commands::drives;
using velk_testing::ok;

class Shares : public ::testing::Test {
protected:
    void install(const std::filesystem::path& opener) {
        ok(drives::register_drives_commands(
            harness.router, {.open_korvex_db_ro = [] { return base::sqlite::Connection::open_in_memory(); },
                             .volumes = korvex::places::Volumes({}, "/nonexistent/mountinfo"),
                             .home = [] { return std::string("/home/u"); },
                             .opener = {.program = opener, .leading_args = {"open"}}}));
    }
    velk_testing::CommandHarness harness;
};

TEST_F(Shares, ATypedAddressIsOpenedInItsNormalForm) {
    const velk_testing::ShellScript opener(R"(printf '%s\n' "$@" >> "$(dirname "$0")/args")");
    install(opener.program());
    EXPECT_EQ(harness.value("connect_share", {{"address", R"( \\nas\photos )"}}), "smb://nas/photos");
    EXPECT_EQ(harness.error("connect_share", {{"address", "ftp://nas"}}), drives::not_a_server);
    EXPECT_EQ(harness.error("connect_share", {{"address", "-nas"}}), drives::not_a_server);
    EXPECT_NE(harness.error("connect_share"), "");
    EXPECT_EQ(ok(base::read_file(opener.dir() / "args", 1024)), "open\nsmb://nas/photos\n") << "refusals start nothing";
}

TEST_F(Shares, AFailingOpenerIsTheCommandsFailure) {
    const velk_testing::ShellScript opener("exit 3");
    install(opener.program());
    EXPECT_EQ(harness.error("connect_share", {{"address", "nas"}}), "open smb://nas: exit status: 3");
}

TEST_F(Shares, WithoutAnMdnsDaemonNothingIsNearby) {
    const velk_testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velk-bus");
    install("/bin/true");
    EXPECT_EQ(harness.value("shares_nearby"), nlohmann::ordered_json::array());
}

}  // namespace
