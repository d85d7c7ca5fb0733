#include "korvex/scanner/config.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::scanner::config::DirectorySource;
using korvex::scanner::config::ScanDirectory;
using korvex::scanner::config::ScannerConfig;
using korvex::scanner::config::Surroundings;
using velk_testing::ok;

std::string read(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class ScannerConfigTest : public ::testing::Test {
protected:
    velk_testing::ScopedEnv no_xdg{"XDG_CONFIG_HOME", std::nullopt};
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path top = fs::canonical(temp.path());
    fs::path file = korvex::scanner::config::config_path_for(top / "data" / "korvex.db");
    fs::path home = top / "home";
    fs::path media = top / "media" / "ann";

    Surroundings surroundings() const { return {home, korvex::places::Volumes({media}, top / "mountinfo")}; }

    void write(const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // A volumes folder with `mounted` mounted and every other folder left behind.
    void mount(const std::vector<std::string>& mounted, const std::vector<std::string>& left = {}) {
        std::ofstream table(top / "mountinfo");
        table << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
        for (const auto& name : mounted) {
            fs::create_directories(media / name);
            table << "2 1 8:2 / " << (media / name).string() << " rw - ext4 /dev/sdb1 rw\n";
        }
        for (const auto& name : left) fs::create_directories(media / name);
    }
};

TEST_F(ScannerConfigTest, WithoutAFileTheDefaultsHoldAndNothingIsWritten) {
    EXPECT_EQ(file, top / "data" / ".file_service_config.json");
    EXPECT_EQ(korvex::scanner::config::config_path_for("korvex.db"), fs::path(".") / ".file_service_config.json");
    const auto config = ok(ScannerConfig::load(file));
    EXPECT_EQ(config, ScannerConfig{});
    EXPECT_EQ(config.validation_interval_secs, 21600);
    EXPECT_EQ(config.rate_limit_files_per_sec, 1000u);
    EXPECT_TRUE(config.enable_watching && config.enable_auto_discovery && config.read_volumes && config.read_home);
    EXPECT_TRUE(config.scan_directories.empty());
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(ScannerConfigTest, SavedAsPrettyJsonInItsFixedKeyOrder) {
    ScannerConfig config;
    config.validation_interval_secs = 3600;
    config.rate_limit_files_per_sec = 0;
    config.read_home = false;
    config.scan_directories = {{"/home/ann/Docs \"2\"", true, DirectorySource::user_added},
                               {"/media/ann/Disk", false, DirectorySource::system}};
    ok(config.save(file));
    EXPECT_EQ(read(file),
              "{\n"
              "  \"validation_interval_secs\": 3600,\n"
              "  \"rate_limit_files_per_sec\": 0,\n"
              "  \"enable_watching\": true,\n"
              "  \"enable_auto_discovery\": true,\n"
              "  \"scan_directories\": [\n"
              "    {\n"
              "      \"path\": \"/home/ann/Docs \\\"2\\\"\",\n"
              "      \"enabled\": true,\n"
              "      \"source\": \"UserAdded\"\n"
              "    },\n"
              "    {\n"
              "      \"path\": \"/media/ann/Disk\",\n"
              "      \"enabled\": false,\n"
              "      \"source\": \"System\"\n"
              "    }\n"
              "  ],\n"
              "  \"read_volumes\": true,\n"
              "  \"read_home\": false\n"
              "}");
    EXPECT_EQ(ok(ScannerConfig::load(file)), config);
    EXPECT_NE(ok(ScannerConfig{}.render()).find("\"scan_directories\": [],\n"), std::string::npos);
    EXPECT_EQ(korvex::scanner::config::paths_of(config.enabled_roots()),
              (std::vector<fs::path>{"/home/ann/Docs \"2\""}));
}

TEST_F(ScannerConfigTest, BadFilesAreRefusedWithTheParsersReason) {
    const std::string fields =
        R"("validation_interval_secs": 1, "rate_limit_files_per_sec": 2, "enable_watching": false, )"
        R"("enable_auto_discovery": false)";
    struct Case {
        std::string text;
        std::string reason;  // a part of the message after the fixed start
    };
    const std::vector<Case> cases = {
        {"{" + fields + R"(, "scan_directories": [)", "line 1"},
        {"{" + fields + "}", "missing field \"scan_directories\""},
        {R"({"rate_limit_files_per_sec": 2, "enable_watching": false, "enable_auto_discovery": false,
            "scan_directories": []})",
         "missing field \"validation_interval_secs\""},
        {"{" + fields + R"(, "scan_directories": {}})", "scan_directories"},
        {"{" + fields + R"(, "scan_directories": [{"path": "/a", "enabled": "yes", "source": "UserAdded"}]})",
         "enabled"},
        {"{" + fields + R"(, "scan_directories": [{"path": "/a", "enabled": true, "source": "Mounted"}]})",
         "unknown variant `Mounted`"},
        {"{" + fields + R"(, "scan_directories": [{"path": 7, "enabled": true, "source": "System"}]})", "path"},
        {"{" + fields + R"(, "scan_directories": [{"enabled": true, "source": "System"}]})", "path"},
        {"{" + fields + R"(, "scan_directories": [], "read_home": "no"})", "read_home"},
        {R"({"validation_interval_secs": "6h", "rate_limit_files_per_sec": 2, "enable_watching": false,
            "enable_auto_discovery": false, "scan_directories": []})",
         "validation_interval_secs"},
        {R"({"validation_interval_secs": 1, "rate_limit_files_per_sec": -1, "enable_watching": false,
            "enable_auto_discovery": false, "scan_directories": []})",
         "rate_limit_files_per_sec"},
        {R"({"validation_interval_secs": 1, "rate_limit_files_per_sec": 4294967296, "enable_watching": false,
            "enable_auto_discovery": false, "scan_directories": []})",
         "rate_limit_files_per_sec"},
        {"[]", "object"},
        {"", ""},
    };
    for (const auto& c : cases) {
        write(c.text);
        const auto loaded = ScannerConfig::load(file);
        ASSERT_FALSE(loaded.has_value()) << c.text;
        EXPECT_TRUE(loaded.error().message.starts_with("Failed to parse config: ")) << loaded.error().message;
        EXPECT_NE(loaded.error().message.find(c.reason), std::string::npos) << loaded.error().message;
    }

    write("{" + fields + R"(, "scan_directories": [], "unknown": [1, 2]})");
    const auto lenient = ok(ScannerConfig::load(file));
    EXPECT_TRUE(lenient.read_volumes && lenient.read_home);
    EXPECT_FALSE(lenient.enable_watching);

    fs::remove(file);
    fs::create_directory(file);
    const auto unreadable = ScannerConfig::load(file);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().message.starts_with("Failed to read config file: ")) << unreadable.error().message;
}

TEST_F(ScannerConfigTest, SavingFailuresLeaveTheOldFile) {
    write("{}");
    ScannerConfig config;
    config.scan_directories = {{"/media/\xff\xfe", true, DirectorySource::user_added}};
    const auto refused = config.save(file);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Failed to serialize config: path contains invalid UTF-8 characters");
    EXPECT_EQ(read(file), "{}");

    std::ofstream(top / "plain-file") << "x";
    const auto no_folder = ScannerConfig{}.save(top / "plain-file" / "sub" / "settings.json");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_TRUE(no_folder.error().message.starts_with("Failed to create config directory: "))
        << no_folder.error().message;
}

TEST_F(ScannerConfigTest, AFirstRunFindsCommonFoldersThenVolumesThenWeChatAndWritesOnce) {
    for (const char* folder : {"Schreibtisch", "Documents", "Pictures", "Movies", "Music-not-a-folder"}) {
        fs::create_directories(home / folder);
    }
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                       << "XDG_VIDEOS_DIR=\"$HOME/Movies\"\n";
    const fs::path wechat = home / "Documents/xwechat_files/wxid_1/msg/file";
    fs::create_directories(wechat);
    mount({"Disk", "Documents-Disk"}, {"Unplugged"});

    const auto prepared = ok(ScannerConfig::load_prepared(file, surroundings()));
    const auto root = [](const fs::path& path) { return ScanDirectory{path, true, DirectorySource::auto_discovered}; };
    EXPECT_EQ(prepared.scan_directories,
              (std::vector<ScanDirectory>{root(home / "Schreibtisch"), root(home / "Documents"),
                                          root(home / "Pictures"), root(home / "Movies"), root(media / "Disk"),
                                          root(media / "Documents-Disk"), root(wechat)}));
    EXPECT_EQ(read(file), ok(prepared.render()));

    const ino_t written = inode_of(file);
    EXPECT_EQ(ok(ScannerConfig::load_prepared(file, surroundings())), prepared);
    EXPECT_EQ(inode_of(file), written) << "an unchanged record was written again";
}

TEST_F(ScannerConfigTest, VanishedRootsGoUnlessTheirDiskIsAway) {
    mount({}, {});
    fs::create_directories(home / "kept");
    ScannerConfig config;
    config.enable_auto_discovery = false;
    config.scan_directories = {{home / "kept", true, DirectorySource::user_added},
                               {home / "deleted", true, DirectorySource::user_added},
                               {media / "Unplugged" / "Photos", false, DirectorySource::auto_discovered}};
    ok(config.save(file));

    auto prepared = ok(ScannerConfig::load_prepared(file, surroundings()));
    EXPECT_EQ(korvex::scanner::config::paths_of(prepared.scan_directories),
              (std::vector<fs::path>{home / "kept", media / "Unplugged" / "Photos"}));
    EXPECT_EQ(ok(ScannerConfig::load(file)), prepared);

    const ino_t written = inode_of(file);
    ok(ScannerConfig::load_prepared(file, surroundings()));
    EXPECT_EQ(inode_of(file), written);
}

TEST_F(ScannerConfigTest, AVolumeThatIsAlreadyARootIsNotAddedAgain) {
    mount({"Disk"});
    ScannerConfig config;
    config.scan_directories = {{media / "Disk/", true, DirectorySource::user_added}};
    ok(config.save(file));
    const ino_t written = inode_of(file);
    EXPECT_EQ(ok(ScannerConfig::load_prepared(file, surroundings())).scan_directories, config.scan_directories);
    EXPECT_EQ(inode_of(file), written);

    EXPECT_FALSE(config.add_roots(std::vector<fs::path>{media / "Disk", "/media/\xff"}, "A volume"));
}

TEST_F(ScannerConfigTest, ChangesFromManyWritersAreAllKept) {
    constexpr int writers = 4;
    constexpr int roots_each = 25;
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < roots_each; ++i) {
                const fs::path root = top / ("w" + std::to_string(w) + "-" + std::to_string(i));
                ok(ScannerConfig::update(file, [&](ScannerConfig& c) {
                    c.scan_directories.push_back({root, true, DirectorySource::user_added});
                }));
            }
        });
    }
    threads.clear();
    EXPECT_EQ(ok(ScannerConfig::load(file)).scan_directories.size(), std::size_t{writers * roots_each});
}

}  // namespace
