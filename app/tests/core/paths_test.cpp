/*
 * Asks for the app's data, log, model and database paths and the user's standard folders, and
 * compares them with a temporary home that each test fills as it needs. The fixture makes the
 * temporary folder first and then points `HOME` into it, so lookups read the test's own tree.
 * Environment variables are shared by the whole process, which is why they are set through scoped
 * objects. The database path stays fixed once asked for, so its test runs in a child process.
 */
#include "velk_terminal/core/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ScopedEnv;
using velk_testing::ok;

namespace fs = std::filesystem;
namespace paths = velk_terminal::paths;


class Paths : public ::testing::Test {
protected:
    // Members are built in the order written: `home_dir` needs `temp`, and `home` needs
    // `home_dir`. The home folder itself is not made here, so a test starts without one.
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path home_dir = temp.path() / "home";
    ScopedEnv home{"HOME", home_dir.string()};
    // Unset, so that `user-dirs.dirs` is looked for in `.config` below the temporary home and not
    // in the developer's own settings.
    ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
};

mode_t mode_of(const fs::path& path) {
    // Keeps the permission bits and drops the file type. A path that cannot be read gives 0, which
    // fails any comparison with 0700.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST_F(Paths, DataRootFollowsXdgThenHomeAndIsPrivate) {
    // This folder is there to be passed over: the answers below still lie in `Velk` under the data
    // folder.
    fs::create_directories(home_dir / ".velk");
    {
        ScopedEnv data("XDG_DATA_HOME", (temp.path() / "xdg").string());
        EXPECT_EQ(paths::data_root(), temp.path() / "xdg" / "Velk");
    }
    {
        // A relative value counts as if the variable were unset, so the answer falls back to
        // `.local/share` in home.
        ScopedEnv relative("XDG_DATA_HOME", "relative/not/allowed");
        EXPECT_EQ(paths::data_root(), home_dir / ".local" / "share" / "Velk");
    }
    // Nothing in this test made the folder, so `data_root` creates it itself, with access for the
    // owner alone.
    EXPECT_EQ(mode_of(home_dir / ".local" / "share" / "Velk"), 0700u);

    // Widened by hand to give the next lookup something to tighten. That lookup is `logs_dir`, so
    // asking for a subfolder mends the root as well.
    fs::permissions(home_dir / ".local" / "share" / "Velk", fs::perms(0755));
    ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(paths::logs_dir(), home_dir / ".local" / "share" / "Velk" / "logs");
    EXPECT_EQ(mode_of(home_dir / ".local" / "share" / "Velk"), 0700u) << "a wider folder is tightened";
    EXPECT_FALSE(fs::exists(paths::logs_dir())) << "subfolders are made by their writers";
}

TEST_F(Paths, DataRootUnderARegularFileIsStillAnswered) {
    // No folder can be made below a regular file, yet the path is still returned. Callers cannot
    // take an answer from `data_root` as proof that the folder exists.
    std::ofstream(temp.path() / "plain") << "x";
    ScopedEnv data("XDG_DATA_HOME", (temp.path() / "plain").string());
    EXPECT_EQ(paths::data_root(), temp.path() / "plain" / "Velk");
}

TEST_F(Paths, StandardFoldersComeFromUserDirs) {
    EXPECT_EQ(paths::home(), home_dir);
    // Home has not been made yet, so there is no `Pictures` folder to fall back on either.
    EXPECT_FALSE(paths::pictures_dir()) << "no user-dirs.dirs";
    fs::create_directories(home_dir / ".config");
    std::ofstream(home_dir / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                               "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                                                               "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                                                               "XDG_DOWNLOAD_DIR=\"relative\"\n";
    // `$HOME` is expanded, and the folder is answered although nobody made it: a folder named in
    // the file is not checked for existence. The relative download entry is dropped.
    EXPECT_EQ(paths::pictures_dir(), home_dir / "Bilder");
    EXPECT_EQ(paths::documents_dir(), fs::path("/srv/docs"));
    EXPECT_FALSE(paths::downloads_dir());
}

// Saving and landing take their folders from these three.
TEST_F(Paths, WithoutAFolderNamedTheConventionalOneInHomeIsTaken) {
    struct Case {
        std::string_view name;
        std::optional<std::string> file;                            // user-dirs.dirs, none when absent
        std::vector<std::string> folders;                           // made in home
        std::optional<std::string> downloads, pictures, documents;  // below home
    };
    // The conventional folder is a fallback and must exist to be taken. In the last row the
    // relative entry is ignored even though `Fetched` is there in home, so `Downloads` wins.
    const std::vector<Case> cases = {
        {"no file, no folders", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt},
        {"no file, only Downloads", std::nullopt, {"Downloads"}, "Downloads", std::nullopt, std::nullopt},
        {"no file, only Documents", std::nullopt, {"Documents"}, std::nullopt, std::nullopt, "Documents"},
        {"no file, all three",
         std::nullopt,
         {"Downloads", "Pictures", "Documents"},
         "Downloads",
         "Pictures",
         "Documents"},
        {"the file names other folders",
         "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n",
         {"Downloads", "Pictures", "Documents"},
         "Fetched",
         "Bilder",
         "Documents"},
        {"a relative entry",
         "XDG_DOWNLOAD_DIR=\"Fetched\"\n",
         {"Fetched", "Downloads"},
         "Downloads",
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row starts from an empty home, or folders left by the row before would serve as
        // fallbacks.
        fs::remove_all(home_dir);
        fs::create_directories(home_dir / ".config");
        for (const auto& folder : c.folders) fs::create_directories(home_dir / folder);
        if (c.file) std::ofstream(home_dir / ".config" / "user-dirs.dirs") << *c.file;
        const auto below = [&](const std::optional<std::string>& name) -> std::optional<fs::path> {
            if (!name) return std::nullopt;
            return home_dir / *name;
        };
        EXPECT_EQ(paths::downloads_dir(), below(c.downloads)) << c.name;
        EXPECT_EQ(paths::pictures_dir(), below(c.pictures)) << c.name;
        EXPECT_EQ(paths::documents_dir(), below(c.documents)) << c.name;
    }
}

TEST_F(Paths, ModelsFolderIsAdoptedOnlyWhenAlone) {
    struct Case {
        std::string_view name;
        bool old_folder;
        bool old_is_file;
        bool new_folder;
        bool adopted;
    };
    const Case cases[] = {
        {"only old", true, false, false, true},
        {"both", true, false, true, false},
        {"old is a file", false, true, false, false},
        {"neither", false, false, false, false},
    };
    for (const auto& c : cases) {
        const auto root = temp.path() / c.name;
        fs::create_directories(root);
        // The inner `model` folder is a marker. Finding it under `model-cache` afterwards shows
        // that the old folder's content came along and that no empty folder was made instead.
        if (c.old_folder) fs::create_directories(root / "fastembed_cache" / "model");
        if (c.old_is_file) std::ofstream(root / "fastembed_cache") << "x";
        if (c.new_folder) fs::create_directories(root / "model-cache");
        EXPECT_EQ(paths::adopt_models_folder(root), c.adopted) << c.name;
        if (c.adopted) {
            EXPECT_TRUE(fs::exists(root / "model-cache" / "model")) << c.name;
        }
    }
}

TEST_F(Paths, DatabasePathsStayFixedForTheProcess) {
    // The child process keeps both the remembered path and the changed variable away from the
    // other tests. It exits with 0 when the second answer equals the first although
    // `XDG_DATA_HOME` has changed in between.
    EXPECT_EXIT(
        {
            const auto first = paths::velk_db();
            setenv("XDG_DATA_HOME", (temp.path() / "elsewhere").c_str(), 1);
            std::exit(paths::velk_db() == first && first.filename() == "velk.db" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
