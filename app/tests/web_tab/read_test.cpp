#include "velk_terminal/web_tab/read.hpp"

#include <gtest/gtest.h>

namespace {

using velk_terminal::web_tab::read::open_at;

TEST(OpenAt, OnlyAVideoOnTheVideoSiteFromFiveSecondsGetsAStartTime) {
    struct Case {
        const char* name;
        const char* address;
        const char* kind;
        std::int64_t position;
        const char* opened;
    };
    const Case cases[] = {
        {"plain", "https://www.youtube.com/watch?v=abc", "video", 95, "https://www.youtube.com/watch?v=abc&t=95s"},
        {"the site itself", "https://youtube.com/watch?v=abc", "video", 5, "https://youtube.com/watch?v=abc&t=5s"},
        {"old t pairs go, others keep order", "https://m.youtube.com/watch?t=3&v=abc&t=9s&list=x#c", "video", 40,
         "https://m.youtube.com/watch?v=abc&list=x&t=40s#c"},
        {"no query", "https://youtube.com/shorts/abc", "video", 12, "https://youtube.com/shorts/abc?t=12s"},
        {"under five seconds", "https://youtube.com/watch?v=abc", "video", 4, "https://youtube.com/watch?v=abc"},
        {"audio", "https://youtube.com/watch?v=abc", "audio", 60, "https://youtube.com/watch?v=abc"},
        {"another site", "https://vimeo.com/1", "video", 60, "https://vimeo.com/1"},
        {"a look-alike host", "https://notyoutube.com/watch?v=a", "video", 60, "https://notyoutube.com/watch?v=a"},
        {"a name that is no pair", "https://youtube.com/watch?v=a&tt=1", "video", 60,
         "https://youtube.com/watch?v=a&tt=1&t=60s"},
        {"not an address", "not a url", "video", 60, "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_at(c.address, c.kind, c.position), c.opened) << c.name;
}

}  // namespace
