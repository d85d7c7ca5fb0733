/*
 * Checks how the desktop's named folders are found, from the text of user-dirs.dirs up to the
 * folder where files should go. The first test parses text alone, the second finds that text
 * through the environment and home, and the last two add the fallback to a conventional folder.
 * Lookups that depend on XDG_CONFIG_HOME set or clear it for their scope, so the tester's own
 * settings do not leak in. Homes on disk are made under a private temporary folder.
 */
#include "platform/user_dirs.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace user_dirs = platform::user_dirs;
using user_dirs::UserDir;
using velk_testing::ok;
using velk_testing::ScopedEnv;

TEST(UserDirsTest, EntriesNameFoldersBelowHomeOrAbsolutePaths) {
    // Leading blanks are allowed and escaped quotes lose their backslash. $HOME counts when a
    // slash follows it, so $HOMEWORK/x is no entry. Of two good entries for one key the later
    // wins: Old gives way to Downloads.
    const std::string text =
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "  XDG_PICTURES_DIR=\"$HOME/Bilder und \\\"Fotos\\\"\"\n"
        "XDG_MUSIC_DIR=\"/srv/music\"\n"
        "XDG_VIDEOS_DIR=\"$HOME/\"\n"
        "XDG_TEMPLATES_DIR=\"$HOMEWORK/x\"\n"
        "XDG_PUBLICSHARE_DIR=relative/unquoted\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/Old\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
        "XDG_DOCUMENTS_DIR=\"/home/ann\"\n";
    struct Case {
        UserDir dir;
        // Empty for two reasons: the entry is malformed, as for templates and public_share, or it
        // names home itself, as for videos and documents.
        std::optional<fs::path> folder;
    };
    const std::vector<Case> cases = {
        {UserDir::desktop, "/home/ann/Schreibtisch"},
        {UserDir::pictures, "/home/ann/Bilder und \"Fotos\""},
        {UserDir::music, "/srv/music"},
        {UserDir::videos, std::nullopt},
        {UserDir::templates, std::nullopt},
        {UserDir::public_share, std::nullopt},
        {UserDir::download, "/home/ann/Downloads"},
        {UserDir::documents, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_dirs::parse_user_dir(text, c.dir, "/home/ann"), c.folder) << user_dirs::key_of(c.dir);
    }
}

TEST(UserDirsTest, TheFileIsReadFromTheConfigFolder) {
    auto temp = ok(base::PrivateTempDir::create());
    const fs::path home = temp.path() / "home";
    fs::create_directories(home / ".config");
    // The unnamed stream closes at the end of the statement, so the text is on disk before any
    // lookup reads it.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    fs::create_directories(temp.path() / "xdg");
    // The same key with another folder, so the answer tells which of the two files was read:
    // Bilder or Photos.
    std::ofstream(temp.path() / "xdg" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Photos\"\n";

    {
        const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(user_dirs::user_dir(UserDir::pictures, home), home / "Bilder");
        // A home that does not exist gives no folder rather than an error.
        EXPECT_EQ(user_dirs::user_dir(UserDir::pictures, temp.path() / "nobody"), std::nullopt);
    }
    {
        const ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "xdg").string());
        EXPECT_EQ(user_dirs::user_dir(UserDir::pictures, home), home / "Photos");
    }
    {
        // A relative value counts as unset, so the lookup returns to .config below home.
        const ScopedEnv config("XDG_CONFIG_HOME", "relative/ignored");
        EXPECT_EQ(user_dirs::config_home(home), home / ".config");
    }
    const ScopedEnv set_home("HOME", home.string());
    EXPECT_EQ(user_dirs::home(), home);
}

TEST(UserDirsTest, FilesGoWhereTheFileSaysElseToTheConventionalFolder) {
    struct Case {
        std::string_view name;
        std::optional<std::string> file;      // user-dirs.dirs, none when absent
        std::vector<std::string> folders;     // made in home
        std::optional<std::string> download;  // below home, none for no folder
    };
    // A skipped entry and one naming home end differently. After a skipped one, such as "Fetched"
    // without $HOME, an existing Downloads is still used. "$HOME/" is a valid way to say there is
    // no such folder, so Downloads is passed over although it exists. A named folder need not
    // exist, but the conventional one must.
    const std::vector<Case> cases = {
        {"no file, no Downloads", std::nullopt, {}, std::nullopt},
        {"no file, Downloads made", std::nullopt, {"Downloads"}, "Downloads"},
        {"no file, Downloads is a file", std::nullopt, {}, std::nullopt},
        {"the file names another folder", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", {"Downloads"}, "Fetched"},
        {"a folder not made yet is still named", "XDG_DOWNLOAD_DIR=\"$HOME/Later\"\n", {}, "Later"},
        {"a relative entry is skipped", "XDG_DOWNLOAD_DIR=\"Fetched\"\n", {"Fetched", "Downloads"}, "Downloads"},
        {"an unquoted entry is skipped", "XDG_DOWNLOAD_DIR=$HOME/Fetched\n", {"Fetched"}, std::nullopt},
        {"a good entry outlives a later bad one",
         "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_DOWNLOAD_DIR=x\n",
         {"Downloads"},
         "Fetched"},
        {"only other folders named", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", {"Downloads"}, "Downloads"},
        {"home itself turns it off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", {"Downloads"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto temp = ok(base::PrivateTempDir::create());
        const fs::path home = temp.path() / "home";
        fs::create_directories(home / ".config");
        for (const auto& folder : c.folders) fs::create_directories(home / folder);
        // The folders list can make directories and nothing else, so this row is picked out by its
        // name to put a regular file at Downloads. Changing the name in the table means changing
        // it here.
        if (c.name == "no file, Downloads is a file") std::ofstream(home / "Downloads") << "x";
        if (c.file) std::ofstream(home / ".config" / "user-dirs.dirs") << *c.file;
        // Made anew in each pass, so the variable is back to its former state before the next row.
        const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        const auto expected = c.download ? std::optional(home / *c.download) : std::nullopt;
        EXPECT_EQ(user_dirs::files_folder(UserDir::download, home), expected) << c.name;
    }
}

TEST(UserDirsTest, EachKindFallsBackToItsOwnConventionalName) {
    auto temp = ok(base::PrivateTempDir::create());
    // No user-dirs.dirs is written below this home, which leaves the conventional names as the
    // sole source.
    const fs::path home = temp.path() / "home";
    const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    const std::vector<std::pair<UserDir, std::string>> kinds = {
        {UserDir::desktop, "Desktop"},     {UserDir::documents, "Documents"}, {UserDir::download, "Downloads"},
        {UserDir::music, "Music"},         {UserDir::pictures, "Pictures"},   {UserDir::public_share, "Public"},
        {UserDir::templates, "Templates"}, {UserDir::videos, "Videos"},
    };
    for (const auto& [dir, name] : kinds) {
        // Asked before and after the folder is made. Folders from earlier rounds remain, so this
        // also shows that one kind does not accept another's folder.
        EXPECT_EQ(user_dirs::files_folder(dir, home), std::nullopt) << name;
        fs::create_directories(home / name);
        EXPECT_EQ(user_dirs::files_folder(dir, home), home / name) << name;
    }
}

}  // namespace
