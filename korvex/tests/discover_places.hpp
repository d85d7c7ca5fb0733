#pragma once
// What the discovery tests share: writing a fixture file in a temp home,
// and the names of the places found, in order.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/discover/source.hpp"

namespace korvex_testing {

inline void write_fixture(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::vector<std::string> names_of(const std::vector<korvex::discover::Source>& places) {
    std::vector<std::string> names;
    for (const auto& place : places) names.push_back(place.name);
    return names;
}

}  // namespace korvex_testing
