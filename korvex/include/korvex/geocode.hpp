#pragma once
// Place names from coordinates. The names come from an offline gazetteer (the
// SimpleMaps world cities table, about 44,700 places, compiled into the
// library), never from a network service. Every answer, "no name" included, is
// remembered for the rest of the process by its 0.01-degree cell, and words()
// makes the short "City, Country" text the enricher stores with a located file.
//
// No call fails outward: whatever cannot be named is "no name" (nullopt).
// Every function may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvex::geocode {

// What one lookup found. Each text is absent when the source has none or only
// white space; a present text is kept exactly as given, untrimmed.
struct PlaceName {
    std::optional<std::string> locality;             // the city or town
    std::optional<std::string> administrative_area;  // state, province or region
    std::optional<std::string> country;
    std::optional<std::string> iso_country_code;  // ISO 3166-1 alpha-2, "FR"
    std::optional<std::string> name;              // the place's own name; here the city's

    bool operator==(const PlaceName&) const = default;
};

// The cache's key: latitude and longitude times 100, each rounded to the
// nearest integer with halves away from zero (the product is rounded as a
// 64-bit float, so 1.005 gives 100.49999999999999 and the cell 100), then
// clamped to the 32-bit range; a coordinate that is not a number gives 0.
struct Cell {
    std::int32_t latitude = 0;
    std::int32_t longitude = 0;

    bool operator==(const Cell&) const = default;
};
Cell cell_of(double latitude, double longitude);

// Any operation from (latitude, longitude) in degrees to a name.
using Lookup = std::function<std::optional<PlaceName>(double latitude, double longitude)>;

// The cached lookup. The process-wide cache NAMED answers a cell it holds,
// a stored "no name" included, without calling `lookup`; otherwise `lookup`
// runs with no lock held and its result, whatever it is, is stored for the
// cell. Two callers missing the same cell at once both look it up, and the
// later result is the one kept. Entries are never removed. `lookup` must hold
// an operation.
std::optional<PlaceName> named_by(const Lookup& lookup, double latitude, double longitude);

// named_by with platform::name_of: at most one gazetteer search per cell in
// the life of the process, and no pause after it (nothing remote to spare).
std::optional<PlaceName> name_of(double latitude, double longitude);

// The short place words: the locality, else the administrative area, trimmed
// (a present locality is used even when it trims to nothing), and the country,
// trimmed. Both non-empty: "first, country", or the first alone when the two
// are equal ignoring the case of ASCII letters ("Singapore"). One non-empty:
// that one. Neither: the empty text.
std::string words(const PlaceName& place);

namespace platform {

// One gazetteer search, in memory; the table is read and indexed once, on the
// first call. No name for a coordinate that is not finite or lies outside
// [-90, 90] x [-180, 180], or when no place lies within 50 km (great-circle
// distance on a sphere of 6371 km, so positions near the poles or across the
// 180th meridian find their neighbours like any other).
//
// Otherwise the nearest place names the position (of places equally near,
// the more populous), unless a large city around it takes over: a city wins
// when it has at least 10 times the nearest place's population (any known
// population beats an unknown one) and the position lies within its reach, 1.5 km x sqrt(population / 100,000), at
// most 25 km; of several such cities the most populous. A nearest place of a
// million people or more is a city in its own right and keeps its name. So a
// point in Shinjuku or lower Manhattan is "Tokyo" or "New York", while
// Villeurbanne (a third of Lyon's size), Versailles (beyond Paris's 16 km
// reach) and Kawasaki (1.5 million, next to Tokyo) keep their own names.
//
// The answer's locality and name are the city, administrative_area its region,
// country and iso_country_code its country's.
std::optional<PlaceName> name_of(double latitude, double longitude);

}  // namespace platform

}  // namespace korvex::geocode
