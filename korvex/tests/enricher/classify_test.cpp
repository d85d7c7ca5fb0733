// Where a file came from, by its path and extension, and the kinds its
// format settles.

#include "korvex/enricher/classify.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvex::enricher::classify {
namespace {

TEST(OriginOfAFile, TheFirstRuleThePathMeetsDecides) {
    struct Case {
        const char* path;
        const char* extension;
        std::optional<std::string> tag;
        float confidence = 0;
    };
    const std::vector<Case> cases = {
        {"/Users/me/Screenshots/a.png", "png", "origin:screenshot", 0.95f},
        {"/Users/me/Downloads/Screen Shot 2024.png", "png", "origin:screenshot", 0.95f},
        {"/home/me/Pictures/屏幕快照 2024.png", "png", "origin:screenshot", 0.95f},
        {"/home/me/CleanShot 2024.png", "png", "origin:screenshot", 0.95f},
        {"/home/me/Downloads/lease.pdf", "pdf", "origin:download", 0.8f},
        {"C:\\Users\\me\\Downloads\\lease.pdf", "pdf", "origin:download", 0.8f},
        {"/home/me/downloads-old.pdf", "pdf", std::nullopt},
        {"/Volumes/Scans/page.pdf", "pdf", "origin:scan", 0.7f},
        {"/home/me/from the scanner.jpg", "jpg", "origin:scan", 0.7f},
        {"/home/me/notes/plan.md", "md", "origin:born_digital", 0.9f},
        {"/home/me/notes/plan.MD", "MD", std::nullopt},  // callers lower-case the extension
        {"/home/me/notes/photo.jpg", "jpg", std::nullopt},
        {"/home/me/notes/lease.pdf", "pdf", std::nullopt},
        {"/HOME/ME/DOWNLOADS/X.PDF", "pdf", "origin:download", 0.8f},
    };
    for (const auto& c : cases) {
        const auto origin = classify_origin(c.path, c.extension);
        ASSERT_EQ(origin.has_value(), c.tag.has_value()) << c.path;
        if (!origin) continue;
        EXPECT_EQ(*origin, (store::SystemTag{*c.tag, "classify_v6", c.confidence})) << c.path;
    }
}

TEST(KindsOfAFormat, AFormatSettlesTheKindsWhoseListsHoldItExactly) {
    // Keys as the catalogue writes them, and one without the prefix.
    const FormatKinds by_format = {
        {"kind:book", {"epub", "mobi", "azw", "azw3"}},
        {"kind:presentation", {"pptx", "ppt", "key"}},
        {"kind:zine", {"epub"}},
        {"notes", {"one"}},
    };
    struct Case {
        const char* format;
        std::vector<std::string> kinds;  // in kind-name order
    };
    const std::vector<Case> cases = {
        {"epub", {"kind:book", "kind:zine"}},
        {"azw3", {"kind:book"}},
        {"one", {"kind:notes"}},
        {"az", {}},  // exact, not a prefix
        {"EPUB", {}},
        {"pdf", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<store::SystemTag> want;
        for (const auto& kind : c.kinds) want.push_back({kind, "classify_v6", 1.0f});
        EXPECT_EQ(classify_format(by_format, c.format), want) << c.format;
    }
}

}  // namespace
}  // namespace korvex::enricher::classify
