#include "morva/proto/place.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(ProtoPlace, WordsNameThePlaceThenItsCoordinates) {
    struct Case {
        double lat;
        double lng;
        std::string name;
        std::string address;
        std::string_view words;
    };
    const Case cases[] = {
        {22.2855, 114.1577, "  Harbour Steps ", "", "Location: Harbour Steps (22.28550, 114.15770)"},
        {22.2855, 114.1577, "  Harbour Steps ", "1 Pier Road", "Location: Harbour Steps, 1 Pier Road (22.28550, 114.15770)"},
        {22.2855, 114.1577, "", "1 Pier Road", "Location: 1 Pier Road (22.28550, 114.15770)"},
        // White space of any kind counts as nothing (here an ideographic space).
        {22.2855, 114.1577, " \t", "\u3000", "Location: 22.28550, 114.15770"},
        {-33.8688, 151.2093, "", "", "Location: -33.86880, 151.20930"},
        {0, 0, "", "", "Location: 0.00000, 0.00000"},
        // A negative value that rounds to zero keeps its sign; a tie rounds the exact double.
        {-0.000001, 0.000005, "", "", "Location: -0.00000, 0.00001"},
    };
    for (const auto& c : cases) {
        const morva::proto::v0::Location location{.lat = c.lat, .lng = c.lng, .name = c.name, .address = c.address};
        EXPECT_EQ(morva::proto::place::words(location), c.words) << c.name << "|" << c.address;
    }
}

}  // namespace
