#pragma once
// What a URL is filed under: its exact origin (default ports written out) and
// its registrable domain by the public suffix list.

#include <optional>
#include <string>
#include <string_view>

namespace drusk::matching {

struct NormalizedOrigin {
    std::string origin;  // scheme://host[:port]
    std::string domain;  // registrable domain, or the origin where there is none
    bool operator==(const NormalizedOrigin&) const = default;
};

// Nothing for a text that is no URL or a URL without a host.
std::optional<NormalizedOrigin> normalize(std::string_view url);

}  // namespace drusk::matching
