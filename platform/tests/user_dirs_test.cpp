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
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    fs::create_directories(temp.path() / "xdg");
    std::ofstream(temp.path() / "xdg" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Photos\"\n";

    {
        const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(user_dirs::user_dir(UserDir::pictures, home), home / "Bilder");
        EXPECT_EQ(user_dirs::user_dir(UserDir::pictures, temp.path() / "nobody"), std::nullopt);
    }
    {
        const ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "xdg").string());
        EXPECT_EQ(user_dirs::user_dir(UserDir::pictures, home), home / "Photos");
    }
    {
        const ScopedEnv config("XDG_CONFIG_HOME", "relative/ignored");
        EXPECT_EQ(user_dirs::config_home(home), home / ".config");
    }
    const ScopedEnv set_home("HOME", home.string());
    EXPECT_EQ(user_dirs::home(), home);
}

}  // namespace
