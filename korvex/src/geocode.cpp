/*
 * Turns a latitude and longitude into the name of a place, using a gazetteer linked into the
 * program. A lookup goes through a cache with one entry per hundredth of a degree; on a miss the
 * nearest place within 50 km is found in a k-d tree, and a much larger city whose reach covers the
 * point may take over the name. The table is checked and indexed once, on first use, and is
 * read-only afterwards, so only the cache needs a lock. A damaged table is logged and leaves every
 * point unnamed.
 */
#include "korvex/geocode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "velk_text/chars.hpp"

// The packed gazetteer, linked in by the generated gazetteer_table.S.
extern "C" {
// C linkage keeps the symbol names unmangled so they match the assembly file. The array has no
// known bound here, hence the separate size.
extern const unsigned char korvex_gazetteer_table[];
extern const std::uint64_t korvex_gazetteer_table_size;
}

namespace korvex::geocode {

namespace {

constexpr std::string_view log_target = "korvex::geocode";

// ---- the cache ----

struct CellHash {
    std::size_t operator()(const Cell& cell) const noexcept {
        // Each half goes through an unsigned 32-bit type first. A negative longitude would
        // otherwise be sign-extended to 64 bits and overwrite the latitude: -1 must fill only the
        // low 32 bits.
        const auto packed = (std::uint64_t{static_cast<std::uint32_t>(cell.latitude)} << 32) |
                            static_cast<std::uint32_t>(cell.longitude);
        return std::hash<std::uint64_t>{}(packed);
    }
};

// The optional lets "no place here" be remembered as well, so empty sea is not searched again.
// Entries are never removed; the map grows with the number of different cells asked for.
struct Named {
    std::mutex mutex;
    std::unordered_map<Cell, std::optional<PlaceName>, CellHash> names;
};

Named& named() {
    static Named cache;
    return cache;
}

// Cells are a hundredth of a degree wide, centred on the rounded value: 48.8566 gives 4886 and
// -0.126 gives -13. NaN gets 0 because clamping would let it through to the cast, which is
// undefined for it.
std::int32_t cell_coordinate(double degrees) {
    if (std::isnan(degrees)) return 0;
    // Casting a double outside the int32 range is undefined: clamp first
    // (both bounds are exact doubles).
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::round(degrees * 100.0), lowest, highest));
}

// ---- the table (layout: korvex/scripts/gazetteer/main.cpp) ----

constexpr std::uint32_t table_version = 1;
// Four 4-byte fields: the magic "KGAZ", the version, the number of records and the size of the
// text pool.
constexpr std::size_t header_bytes = 16;
// Seven 4-byte fields: latitude, longitude, population and the pool offsets of the four names.
constexpr std::size_t record_bytes = 28;

using Vec3 = std::array<double, 3>;

// The four names are views into the linked table, which lives as long as the program, so copying a
// Place copies no text.
struct Place {
    Vec3 at;  // on the unit sphere
    std::uint32_t population = 0;
    std::string_view city;
    std::string_view admin;
    std::string_view country;
    std::string_view iso2;
};

Vec3 unit_vector(double latitude, double longitude) {
    constexpr double radians = std::numbers::pi / 180;
    const double lat = latitude * radians;
    const double lon = longitude * radians;
    return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

// Reads the low byte first whatever the machine's own byte order is: 01 02 00 00 gives 513. The
// caller must make sure that four bytes are there.
std::uint32_t u32_at(std::span<const unsigned char> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

base::Error broken(std::string message) {
    return {base::ErrorKind::internal, "the built-in gazetteer is damaged: " + std::move(message)};
}

base::Result<std::vector<Place>> read_table(std::span<const unsigned char> table) {
    if (table.size() < header_bytes || std::string_view(reinterpret_cast<const char*>(table.data()), 4) != "KGAZ") {
        return std::unexpected(broken("no header"));
    }
    if (u32_at(table, 4) != table_version) return std::unexpected(broken("unknown version"));
    const std::size_t count = u32_at(table, 8);
    const std::size_t pool_size = u32_at(table, 12);
    // An exact match, not a minimum. With it, every record and the whole pool are known to lie
    // inside the table, so the subspans below need no further checks.
    if (header_bytes + count * record_bytes + pool_size != table.size()) {
        return std::unexpected(broken("sizes do not add up"));
    }
    const auto pool = table.subspan(header_bytes + count * record_bytes);
    // A name is stored as a length byte followed by its bytes. With offset 10 and a length of 5 it
    // occupies bytes 11 to 15, so the pool must hold at least 16. The first test must come first,
    // as the second reads the length at that offset.
    const auto text_at = [&](std::uint32_t offset) -> std::optional<std::string_view> {
        if (offset >= pool.size() || offset + 1 + std::size_t{pool[offset]} > pool.size()) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(pool.data()) + offset + 1, pool[offset]);
    };
    std::vector<Place> places;
    places.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto record = table.subspan(header_bytes + i * record_bytes, record_bytes);
        // Positions are signed counts of 1e-7 degrees: 488566000 is 48.8566. The cast restores the
        // sign of southern and western values.
        const double latitude = static_cast<std::int32_t>(u32_at(record, 0)) * 1e-7;
        const double longitude = static_cast<std::int32_t>(u32_at(record, 4)) * 1e-7;
        if (std::fabs(latitude) > 90 || std::fabs(longitude) > 180) {
            return std::unexpected(broken("a position out of range"));
        }
        Place place{unit_vector(latitude, longitude), u32_at(record, 8), {}, {}, {}, {}};
        const auto fields = {std::pair{&place.city, 12}, {&place.admin, 16}, {&place.country, 20}, {&place.iso2, 24}};
        for (const auto& [field, at] : fields) {
            const auto text = text_at(u32_at(record, at));
            // One bad record rejects the whole table; a partly loaded gazetteer would name points
            // after the wrong neighbour.
            if (!text) return std::unexpected(broken("a name outside the pool"));
            *field = *text;
        }
        places.push_back(place);
    }
    return places;
}

// ---- the spatial index ----

double chord_squared(const Vec3& a, const Vec3& b) {
    const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return x * x + y * y + z * z;
}

constexpr double earth_radius_km = 6371;

// Straight-line distance through the unit sphere, squared, of an arc of `km`
// on the earth: the tree compares these, which order like arcs do.
double chord_squared_of_km(double km) {
    // An arc of km spans an angle of km / R, and its chord on the unit sphere is 2 sin(angle / 2).
    // For 50 km the chord is about 0.00785 and its square about 6.16e-5.
    const double chord = 2 * std::sin(km / (2 * earth_radius_km));
    return chord * chord;
}

// A k-d tree over the places' unit vectors, laid out implicitly: the node of
// the range [lo, hi) sits at its middle, with the lower half before it and
// the upper half after; short ranges are scanned whole. Each node also knows
// the largest population of its range, so a search for large cities skips
// the many ranges of small places.
class Index {
public:
    struct Hit {
        std::uint32_t place = 0;
        double chord_squared = std::numeric_limits<double>::infinity();
    };

    // The nodes copy position and population and remember the place's number, since build()
    // reorders them. The index keeps no reference to the vector, which may be moved afterwards.
    explicit Index(const std::vector<Place>& places) {
        nodes_.reserve(places.size());
        for (std::size_t i = 0; i < places.size(); ++i) {
            const std::uint32_t population = places[i].population;
            nodes_.push_back({places[i].at, static_cast<std::uint32_t>(i), population, population, 0});
        }
        build(0, nodes_.size());
    }

    // The nearest place closer than sqrt(limit); of equally near places the
    // one listed first.
    std::optional<Hit> nearest(const Vec3& to, double limit) const {
        // The limit is entered as the distance to beat and an impossible number as the place. If
        // that number is still there after the search, nothing was near enough.
        Hit best{std::numeric_limits<std::uint32_t>::max(), limit};
        nearest(0, nodes_.size(), to, best);
        if (best.place == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return best;
    }

    // Calls visit(place, chord_squared) for every place of at least
    // `min_population` people within sqrt(limit).
    template <class Visit>
    void within(const Vec3& to, double limit, std::uint32_t min_population, Visit&& visit) const {
        within(0, nodes_.size(), to, limit, min_population, visit);
    }

private:
    // build() and both searches must share this size and the same middle formula: the tree has no
    // stored links, so a mismatch would take unsorted nodes for split points.
    static constexpr std::size_t leaf_size = 8;

    struct Node {
        Vec3 at;
        std::uint32_t place;
        std::uint32_t population;
        std::uint32_t most;  // the largest population of the node's range
        std::uint8_t axis;
    };

    // Returns the largest population of the range, which the parent needs for its own "most".
    // Nodes in short ranges are never split, so their axis is not used.
    std::uint32_t build(std::size_t lo, std::size_t hi) {
        if (hi - lo <= leaf_size) {
            std::uint32_t most = 0;
            for (std::size_t i = lo; i < hi; ++i) most = std::max(most, nodes_[i].population);
            return most;
        }
        // Coordinates of unit vectors lie between -1 and 1, so starting from the opposite ends
        // lets the first node set both bounds.
        Vec3 low{1, 1, 1}, high{-1, -1, -1};
        for (std::size_t i = lo; i < hi; ++i) {
            for (int a = 0; a < 3; ++a) {
                low[a] = std::min(low[a], nodes_[i].at[a]);
                high[a] = std::max(high[a], nodes_[i].at[a]);
            }
        }
        std::uint8_t axis = 0;
        for (std::uint8_t a = 1; a < 3; ++a) {
            if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        // Puts the median at mid, with nothing greater before it and nothing smaller after it.
        // Equal coordinates may land on either side, so a search must not assume they are all on
        // one.
        std::nth_element(nodes_.begin() + lo, nodes_.begin() + mid, nodes_.begin() + hi,
                         [axis](const Node& a, const Node& b) { return a.at[axis] < b.at[axis]; });
        // The reference stays valid during the recursion: the vector is not resized, and the two
        // halves leave out mid.
        Node& node = nodes_[mid];
        node.axis = axis;
        node.most = std::max({node.population, build(lo, mid), build(mid + 1, hi)});
        return node.most;
    }

    void consider(const Node& node, const Vec3& to, Hit& best) const {
        const double d = chord_squared(node.at, to);
        // Equal distances go to the lower place number, so the answer does not depend on the order
        // in which the tree is walked.
        if (d < best.chord_squared || (d == best.chord_squared && node.place < best.place)) best = {node.place, d};
    }

    void nearest(std::size_t lo, std::size_t hi, const Vec3& to, Hit& best) const {
        if (hi - lo <= leaf_size) {
            for (std::size_t i = lo; i < hi; ++i) consider(nodes_[i], to, best);
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        const Node& node = nodes_[mid];
        consider(node, to, best);
        // Signed distance to the splitting plane. Anything on the far side is at least this far
        // away, so that side is searched only if the best hit so far is no closer. The near side
        // goes first because it shrinks that distance early.
        const double across = to[node.axis] - node.at[node.axis];
        if (across < 0) {
            nearest(lo, mid, to, best);
            // `<=`: a place exactly as near on the other side may be listed first.
            if (across * across <= best.chord_squared) nearest(mid + 1, hi, to, best);
        } else {
            nearest(mid + 1, hi, to, best);
            if (across * across <= best.chord_squared) nearest(lo, mid, to, best);
        }
    }

    template <class Visit>
    void within(std::size_t lo, std::size_t hi, const Vec3& to, double limit, std::uint32_t min_population,
                Visit& visit) const {
        const auto visit_if_near = [&](const Node& node) {
            if (node.population < min_population) return;
            const double d = chord_squared(node.at, to);
            if (d <= limit) visit(node.place, d);
        };
        if (hi - lo <= leaf_size) {
            for (std::size_t i = lo; i < hi; ++i) visit_if_near(nodes_[i]);
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        const Node& node = nodes_[mid];
        // No place in this range is large enough, so both halves are skipped along with the node.
        if (node.most < min_population) return;
        visit_if_near(node);
        const double across = to[node.axis] - node.at[node.axis];
        // When the point lies exactly on the plane both conditions hold, which is needed because
        // equal coordinates can sit in either half.
        if (across <= 0 || across * across <= limit) within(lo, mid, to, limit, min_population, visit);
        if (across >= 0 || across * across <= limit) within(mid + 1, hi, to, limit, min_population, visit);
    }

    std::vector<Node> nodes_;
};

struct Gazetteer {
    std::vector<Place> places;
    // Built from the member above it, so the declaration order matters: places must be filled
    // before this initializer runs.
    Index index{places};
};

// Loads on the first call; the language makes other threads wait until that is done. A table that
// fails to load is logged once and not tried again, and the empty index then finds nothing.
const Gazetteer& gazetteer() {
    static const Gazetteer loaded = [] {
        auto places = read_table({korvex_gazetteer_table, korvex_gazetteer_table_size});
        if (!places) {
            base::log::error(log_target, "{}; no place will be named", places.error().message);
            return Gazetteer{};
        }
        return Gazetteer{std::move(*places)};
    }();
    return loaded;
}

// ---- naming ----

constexpr double cut_off_km = 50;
// A city must have at least ten times the people of the nearest place to take over its name.
constexpr std::uint32_t takeover_ratio = 10;
constexpr double max_reach_km = 25;
constexpr std::uint32_t own_city_population = 1'000'000;

// Grows with the square root of the population: 1.5 km for 100,000 people, about 4.7 km for a
// million, and capped at 25 km from roughly 28 million.
double reach_km(std::uint32_t population) { return std::min(max_reach_km, 1.5 * std::sqrt(population / 100'000.0)); }

// The gazetteer lists districts and suburbs as places of their own, often
// nearer a point in a city than the city's own point is; a much larger city
// whose reach covers the point names it instead.
std::uint32_t large_city_over(std::uint32_t nearest, const Vec3& at, const Gazetteer& g) {
    const std::uint32_t small = g.places[nearest].population;
    // A place this large keeps its name. The return also keeps the multiplication by ten below
    // within 32 bits.
    if (small >= own_city_population) return nearest;
    // A place of unknown size (0) gives way to any city that reaches it.
    const auto least = std::max<std::uint32_t>(1, takeover_ratio * small);
    std::uint32_t chosen = nearest;
    std::uint32_t chosen_population = 0;
    // Searches the widest possible reach, then tests each city against its own. For a suburb of
    // 30,000 the city needs 300,000 people; one of 2.1 million reaches about 6.9 km and takes over
    // only within that.
    g.index.within(at, chord_squared_of_km(max_reach_km), least, [&](std::uint32_t place, double d) {
        const std::uint32_t population = g.places[place].population;
        if (d > chord_squared_of_km(reach_km(population))) return;
        // The largest city wins, then the lower number, so the order of the visits does not
        // matter.
        if (population > chosen_population || (population == chosen_population && place < chosen)) {
            chosen = place;
            chosen_population = population;
        }
    });
    return chosen;
}

bool blank(std::string_view text) {
    // The loop has no step of its own: next_char moves the position forward. Empty text counts as
    // blank.
    for (std::size_t at = 0; at < text.size();) {
        if (!velk_text::is_space(velk_text::next_char(text, at))) return false;
    }
    return true;
}

std::optional<std::string> present(std::string_view text) {
    if (blank(text)) return std::nullopt;
    return std::string(text);
}

// The values are given by position, so they must follow the field order of PlaceName. The city is
// used twice, for the first and the last field.
PlaceName name_of_place(const Place& place) {
    return {present(place.city), present(place.admin), present(place.country), present(place.iso2),
            present(place.city)};
}

}  // namespace

Cell cell_of(double latitude, double longitude) { return {cell_coordinate(latitude), cell_coordinate(longitude)}; }

std::optional<PlaceName> named_by(const Lookup& lookup, double latitude, double longitude) {
    const Cell cell = cell_of(latitude, longitude);
    Named& cache = named();
    {
        // The lock is not held during the lookup, so a slow one does not block other cells. Two
        // threads may then look up the same cell, and the later result replaces the earlier.
        const std::lock_guard lock(cache.mutex);
        if (const auto it = cache.names.find(cell); it != cache.names.end()) return it->second;
    }
    // The lookup sees the exact point, but its answer then serves the whole cell. The key does not
    // include the lookup, so different lookups share their answers.
    auto found = lookup(latitude, longitude);
    const std::lock_guard lock(cache.mutex);
    cache.names.insert_or_assign(cell, found);
    return found;
}

std::optional<PlaceName> name_of(double latitude, double longitude) {
    static const Lookup gazetteer_lookup = platform::name_of;
    return named_by(gazetteer_lookup, latitude, longitude);
}

std::string words(const PlaceName& place) {
    // The area stands in only when there is no locality at all, not when the locality is blank.
    const auto& first_source = place.locality ? place.locality : place.administrative_area;
    const std::string first = first_source ? velk_text::trim_space(*first_source) : std::string();
    const std::string second = place.country ? velk_text::trim_space(*place.country) : std::string();
    if (!first.empty() && !second.empty()) {
        // Avoids "Singapore, Singapore" for a city named like its country. With only one part
        // present that part is returned alone, and with neither the result is empty.
        return base::ascii_lower(first) == base::ascii_lower(second) ? first : first + ", " + second;
    }
    return first.empty() ? second : first;
}

namespace platform {

std::optional<PlaceName> name_of(double latitude, double longitude) {
    // NaN needs its own test because every comparison with it is false, so the range checks alone
    // would let it through.
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 ||
        std::fabs(longitude) > 180) {
        return std::nullopt;
    }
    const Gazetteer& g = gazetteer();
    const Vec3 at = unit_vector(latitude, longitude);
    const auto nearest = g.index.nearest(at, chord_squared_of_km(cut_off_km));
    if (!nearest) return std::nullopt;
    return name_of_place(g.places[large_city_over(nearest->place, at, g)]);
}

}  // namespace platform

}  // namespace korvex::geocode
