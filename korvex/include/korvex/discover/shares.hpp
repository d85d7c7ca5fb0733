#pragma once
// File shares as places: those mounted in the volume folders (ready), then,
// when asked to browse, those announced nearby (they need a sign-in).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex/discover/source.hpp"
#include "korvex/lan/nearby.hpp"
#include "korvex/places.hpp"

namespace korvex::discover::shares {

using Mount = std::pair<std::filesystem::path, places::MountInfo>;

// Network mounts are named by their folder and host and seen "mounted from"
// their source without its user part; other mounts are left out.
std::vector<Source> shares_from(const std::vector<Mount>& mounts, const std::vector<lan::Share>& nearby,
                                std::optional<std::string_view> domain);

// No browse time: no nearby shares.
std::vector<Source> on_this_mac(std::optional<std::chrono::milliseconds> browse, std::optional<std::string_view> domain,
                                const places::Volumes& volumes = places::Volumes());

}  // namespace korvex::discover::shares
