#include "morva/proto/place.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velk_text/chars.hpp"

namespace morva::proto::place {

std::string words(const v0::Location& location) {
    // fmt rounds the exact double to nearest and keeps the sign of a value
    // that rounds to zero ("-0.00000").
    const std::string coordinates = fmt::format("{:.5f}, {:.5f}", location.lat, location.lng);
    std::vector<std::string> kept;
    for (const auto& text : {location.name, location.address}) {
        if (std::string trimmed = velk_text::trim_space(text); !trimmed.empty()) kept.push_back(std::move(trimmed));
    }
    if (kept.empty()) return fmt::format("Location: {}", coordinates);
    return fmt::format("Location: {} ({})", fmt::join(kept, ", "), coordinates);
}

}  // namespace morva::proto::place
