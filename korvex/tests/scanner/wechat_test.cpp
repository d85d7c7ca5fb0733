/*
 * Checks how WeChat's received files are located, from both ends: received_root works back from a
 * file path to its folder, while received_file_folders searches a home folder for such folders.
 * The first test uses plain strings; the others build real trees in private temporary folders. Two
 * layouts run through the cases, xwechat_files/.../msg/file and the 2.0b tree with
 * MessageTemp/.../File.
 */
#include "korvex/scanner/wechat.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wechat = korvex::scanner::wechat;
using velk_testing::ok;

TEST(WeChatTest, TheReceivedFilesFolderHoldingAPath) {
    const std::string data = "/Users/ann/Library/Containers/com.tencent.xinWeChat/Data";
    const std::string account = data + "/Documents/xwechat_files/wxid_1/msg/file";
    const std::string chat =
        data + "/Library/Application Support/com.tencent.xinWeChat/2.0b/acc/Message/MessageTemp/c1/File";
    const std::string native = "/home/ann/Documents/xwechat_files/wxid_2/msg/file";
    struct Case {
        std::string path;
        std::optional<std::string> root;
    };
    // A root is returned just for paths below it, so the folder itself gives nothing, with or
    // without a trailing slash. The parents count too: msg/video and Temp/MessageTemp are refused.
    // The name of the documents folder does not matter, as the 文档 case shows.
    const std::vector<Case> cases = {
        {account + "/2024-05/report.pdf", account},
        {account + "/a.pdf", account},
        {account, std::nullopt},
        {account + "/", std::nullopt},
        {data + "/Documents/xwechat_files/wxid_1/msg/video/a.mp4", std::nullopt},
        {chat + "/b.docx", chat},
        {chat, std::nullopt},
        {data + "/Library/Application Support/com.tencent.xinWeChat/2.0b/acc/Temp/MessageTemp/c1/File/b", std::nullopt},
        {native + "/2025-01/c.xlsx", native},
        {"/home/ann/Documents/report.pdf", std::nullopt},
        {"/home/ann/文档/xwechat_files/wxid_3/msg/file/d.pdf", "/home/ann/文档/xwechat_files/wxid_3/msg/file"},
        {"/home/ann/Documents/xwechat_files/wxid_2/msg/video/c.mp4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(wechat::received_root(c.path), c.root) << c.path;
}

TEST(WeChatTest, ReceivedFileFoldersOfBothLayoutsAreFoundSorted) {
    // With the variable unset, the lookup falls back to .config under the test's home, where
    // user-dirs.dirs names Dokumente. A value from the developer's machine would hide that file.
    const velk_testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    auto temp = ok(base::PrivateTempDir::create());
    const fs::path home = temp.path();
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_TRUE(wechat::received_file_folders(home).empty());

    const fs::path data = home / "Library/Containers/com.tencent.xinWeChat/Data";
    const fs::path older = data / "Library/Application Support/com.tencent.xinWeChat/2.0b";
    // Listed out of order on purpose, wxid_b before wxid_a, so an unsorted result cannot pass by
    // luck.
    const std::vector<fs::path> expected = {
        data / "Documents/xwechat_files/wxid_b/msg/file",
        data / "Documents/xwechat_files/wxid_a/msg/file",
        older / "acc/Message/MessageTemp/chat1/File",
        home / "Documents/xwechat_files/wxid_n/msg/file",
        home / "Dokumente/xwechat_files/wxid_l/msg/file",
    };
    for (const auto& folder : expected) fs::create_directories(folder);
    fs::create_directories(data / "Documents/xwechat_files/wxid_nofiles/msg");
    fs::create_directories(older / "acc/Message/MessageTemp/chat2");
    std::ofstream(older / "acc/Message/MessageTemp/chat2/File") << "a file, not a folder";

    auto sorted = expected;
    std::ranges::sort(sorted);
    EXPECT_EQ(wechat::received_file_folders(home), sorted);
}

TEST(WeChatTest, ChildrenAreTheSubFoldersLinksFollowed) {
    auto temp = ok(base::PrivateTempDir::create());
    const fs::path dir = temp.path();
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "a");
    std::ofstream(dir / "file") << "x";
    // The link is reported under its own path, not its target's; the dangling one leads to no
    // folder and is left out.
    fs::create_directory_symlink(dir / "b", dir / "c-link");
    fs::create_symlink(dir / "gone", dir / "d-dangling");
    EXPECT_EQ(wechat::children(dir), (std::vector<fs::path>{dir / "a", dir / "b", dir / "c-link"}));
    EXPECT_TRUE(wechat::children(dir / "missing").empty());
}

}  // namespace
