#include "velk_terminal/commands/access.hpp"

#include <gtest/gtest.h>

namespace {

using velk_terminal::commands::access::shown;

TEST(AccessShown, APlaceIsShownInItsShortestHonestForm) {
    const struct {
        std::string path;
        std::string home;
        std::string text;
    } cases[] = {
        {"/home/ann/Documents/xwechat_files/wxid_2/msg/file", "/home/ann", "WeChat"},
        {"/home/ann/Documents/xwechat_files/wxid_2/msg/file/2025-01", "/home/ann", "WeChat"},
        {"/home/ann/Documents/xwechat_files/wxid_2/msg", "/home/ann", "~/Documents/xwechat_files/wxid_2/msg"},
        {"/home/ann/docs/plans", "/home/ann", "~/docs/plans"},
        {"/home/ann", "/home/ann", "~/"},
        {"/home/anna/docs", "/home/ann", "/home/anna/docs"},
        {"/srv/share/x", "/home/ann", "/srv/share/x"},
        {"/home/ann/docs", "", "/home/ann/docs"},
        {"/tmp/bad\xff", "/home/ann", "/tmp/bad\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.path, c.home), c.text) << c.path;
}

}  // namespace
