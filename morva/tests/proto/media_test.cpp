#include "morva/proto/media.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(ProtoMedia, OnlyTheSixTypesByteForByteArePictures) {
    struct Case {
        std::string_view media_type;
        bool picture;
    };
    const Case cases[] = {
        {"image/jpeg", true},
        {"image/png", true},
        {"image/heic", true},
        {"image/heif", true},
        {"image/webp", true},
        {"image/gif", true},
        // Near misses of the right lengths, so the compares, not the length test, refuse them.
        {"image/jpg", false},
        {"image/bmp", false},
        {"image/tiff", false},
        {"Image/jpeg", false},
        {"IMAGE/PNG", false},
        {"image/avif", false},
        // Nothing is trimmed or cut at a parameter.
        {"image/jpeg ", false},
        {" image/png", false},
        {"image/png; q=1", false},
        {"image/svg+xml", false},
        {"image/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(morva::proto::media::is_picture(c.media_type), c.picture) << c.media_type;
}

}  // namespace
