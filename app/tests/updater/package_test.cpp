#include "velk_terminal/updater/package.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "update_fixtures.hpp"

namespace {

namespace package = velk_terminal::updater::package;
namespace fs = std::filesystem;
using velk_testing::files_under;
using velk_testing::ok;
using velk_testing::TarMember;

class Packages : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        fs::create_directories(install_ / "lib");
        ok(base::write_file_atomic(install_ / "velk-terminal", "old program"));
        ok(base::write_file_atomic(install_ / "lib" / "old.so", "old library"));
    }

    // Everything beside the install but the install and the package.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp.path()))
            if (entry.path() != install_ && entry.path() != archive_) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    const std::vector<std::pair<std::string, std::string>> old_files{{"lib/old.so", "old library"},
                                                                      {"velk-terminal", "old program"}};
    fs::path install_ = temp.path() / "velk";
    fs::path archive_ = temp.path() / "package.tar";
};

TEST_F(Packages, ANewInstallTakesThePlaceOfTheOldWhichWaitsBesideUntilCleared) {
    velk_testing::write_tar(archive_, {{.name = "./", .type = AE_IFDIR, .perm = 0755},
                                       {.name = "./velk-terminal", .body = "#!/bin/sh\necho new\n", .perm = 0755},
                                       {.name = "share/", .type = AE_IFDIR, .perm = 0700},
                                       {.name = "share/notes.txt", .body = "notes", .perm = 0666}});
    const auto staged = ok(package::unpack_beside(archive_, install_));
    EXPECT_EQ(staged.parent_path(), temp.path());
    EXPECT_EQ(files_under(install_), old_files) << "the install is untouched until the swap";
    ok(package::swap_in(staged, install_));

    EXPECT_EQ(files_under(install_), (std::vector<std::pair<std::string, std::string>>{
                                         {"share/notes.txt", "notes"}, {"velk-terminal", "#!/bin/sh\necho new\n"}}));
    EXPECT_EQ(fs::status(install_ / "velk-terminal").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(install_ / "share/notes.txt").permissions() & fs::perms::all, fs::perms(0644)) << "modes are not taken";
    const auto ran = ok(base::process::run({.program = install_ / "velk-terminal"}));
    EXPECT_EQ(ran.stdout_data, "new\n");
    EXPECT_EQ(files_under(package::previous_of(install_)), old_files);

    package::clear_leftovers(install_);
    EXPECT_TRUE(beside().empty());
}

TEST_F(Packages, AMemberThatIsNoPlainFileOrFolderInsideRefusesTheWholePackage) {
    const struct {
        std::string name;
        std::vector<TarMember> members;
        std::string error_part;
    } cases[] = {
        {"a parent step", {{.name = "../x", .body = "x"}}, "outside its folder"},
        {"a parent step inside", {{.name = "lib/../../x", .body = "x"}}, "outside its folder"},
        {"an absolute path", {{.name = "/etc/x", .body = "x"}}, "outside its folder"},
        {"a symbolic link", {{.name = "lib", .type = AE_IFLNK, .link = "/etc"}}, "not a file or folder"},
        {"a hard link", {{.name = "a", .body = "a"}, {.name = "b", .link = "a", .hard_link = true}}, "a link"},
        {"a device", {{.name = "tty", .type = AE_IFCHR}}, "not a file or folder"},
        {"a pipe", {{.name = "fifo", .type = AE_IFIFO}}, "not a file or folder"},
        {"the same file twice", {{.name = "a", .body = "1"}, {.name = "a", .body = "2"}}, "create"},
        {"nothing", {}, "empty"},
    };
    for (const auto& c : cases) {
        velk_testing::write_tar(archive_, c.members);
        const auto unpacked = package::unpack_beside(archive_, install_);
        ASSERT_FALSE(unpacked) << c.name;
        EXPECT_NE(unpacked.error().message.find(c.error_part), std::string::npos) << c.name << ": " << unpacked.error().message;
        EXPECT_TRUE(beside().empty()) << c.name << ": nothing is left beside the install";
        EXPECT_EQ(files_under(install_), old_files) << c.name;
        EXPECT_FALSE(fs::exists(temp.path() / "x")) << c.name;
    }
}

TEST_F(Packages, TheCapsAreHeldWhileUnpacking) {
    velk_testing::write_tar(archive_, {{.name = "a", .body = std::string(600, 'a')}, {.name = "b", .body = std::string(600, 'b')}});
    const auto too_big = package::unpack_beside(archive_, install_, {.max_bytes = 1000, .max_members = 10});
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().message.find("more than"), std::string::npos) << too_big.error().message;
    const auto too_many = package::unpack_beside(archive_, install_, {.max_bytes = 1 << 20, .max_members = 1});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message, "the package holds too many files");
    ok(base::write_file_atomic(archive_, std::string(5000, 'z')));
    EXPECT_FALSE(package::unpack_beside(archive_, install_)) << "not a tar";
    EXPECT_TRUE(beside().empty());
}

// A stop between the unpack and the swap leaves the old install whole, and
// what it left beside goes at the next start.
TEST_F(Packages, AStopBeforeTheSwapLeavesTheOldInstallWhole) {
    velk_testing::write_tar(archive_, {{.name = "velk-terminal", .body = "new"}});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (package::unpack_beside(archive_, install_)) ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed after unpacking";
    EXPECT_EQ(files_under(install_), old_files);
    EXPECT_EQ(beside().size(), 1u) << "the unfinished unpack";
    package::clear_leftovers(install_);
    EXPECT_TRUE(beside().empty());
    EXPECT_EQ(files_under(install_), old_files);
}

}  // namespace
