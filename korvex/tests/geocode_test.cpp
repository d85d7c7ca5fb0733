#include "korvex/geocode.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace korvex::geocode {

// Failure messages show the texts rather than bytes.
void PrintTo(const PlaceName& place, std::ostream* out) {
    // Quotes set a present text apart from an absent one: an empty string prints as a pair of
    // quotes, while a missing value prints as a bare none.
    const auto text = [](const std::optional<std::string>& t) { return t ? "\"" + *t + "\"" : std::string("none"); };
    *out << "{locality " << text(place.locality) << ", area " << text(place.administrative_area) << ", country "
         << text(place.country) << ", iso " << text(place.iso_country_code) << ", name " << text(place.name) << "}";
}

}  // namespace korvex::geocode

namespace {

namespace geocode = korvex::geocode;
using geocode::PlaceName;

// Declared in the unnamed namespace and shared by the cell tests and the gazetteer tests, which
// expect different things of it: cell_of turns NaN into 0, while platform::name_of gives no name
// for it.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

// A gazetteer answer: the city is both the locality and the name.
PlaceName city(std::string name, std::optional<std::string> area, std::string country, std::string iso) {
    // The name is copied into both the first and the last member, so it is not moved like the
    // others. Braced initialisers run left to right, and moving it into the first would leave the
    // last one with a moved-from string.
    return {name, std::move(area), std::move(country), std::move(iso), name};
}

// ---- the cache key ----

TEST(GeocodeCell, EachCoordinateIsRoundedToHundredthsAndClamped) {
    struct Case {
        const char* name;
        double degrees;
        std::int32_t cell;
    };
    // Each value is multiplied by 100, rounded and then held to the 32-bit range. For example
    // 1.2349 gives 123.49 and so 123, and 1.2351 gives 123.51 and so 124. The value 0.125 gives
    // exactly 12.5, which goes to 13. For 21474836.48 the product is 2147483648, one more than an
    // int32 can hold, so the cell stays at the maximum. NaN has no order to clamp by and gets a
    // fixed 0.
    const std::vector<Case> cases = {
        {"below a half rounds down", 1.234, 123},
        {"just below a half rounds down", 1.2349, 123},
        {"just above a half rounds up", 1.2351, 124},
        {"negative rounds away from zero", -1.2351, -124},
        {"1.005 times 100 is 100.49999999999999", 1.005, 100},
        {"an exact half rounds away from zero", 0.125, 13},
        {"a negative exact half rounds away from zero", -0.125, -13},
        {"the largest cell that fits", 21474836.47, int32_max},
        {"one past the largest cell", 21474836.48, int32_max},
        {"not a number", nan, 0},
        {"infinity", inf, int32_max},
        {"minus infinity", -inf, int32_min},
        {"far too large", 1e12, int32_max},
        {"far too small", -1e12, int32_min},
    };
    for (const Case& c : cases) {
        // The other coordinate is held at 0.5, which is cell 50 and is expected in no case, so a
        // swap of latitude and longitude fails here. The third check below would not notice a
        // swap, since both its coordinates are equal.
        EXPECT_EQ(geocode::cell_of(c.degrees, 0.5).latitude, c.cell) << c.name;
        EXPECT_EQ(geocode::cell_of(0.5, c.degrees).longitude, c.cell) << c.name;
        EXPECT_EQ(geocode::cell_of(c.degrees, c.degrees), (geocode::Cell{c.cell, c.cell})) << c.name;
    }
}

// ---- the cached lookup ----
// NAMED lives for the whole test process, so every test here works in
// Antarctic cells of its own, which no other test and no gazetteer place uses.

class CountingLookup {
public:
    // The answer is fixed for the life of the object. Tests give different objects different
    // answers, so a returned name also tells which lookup produced it.
    explicit CountingLookup(std::optional<PlaceName> answer) : answer_(std::move(answer)) {}

    // The returned function captures this, so the object must outlive every lookup taken from it.
    // All lookups from one object add to the same count, which lets a test call lookup() afresh
    // for each named_by and still read one total.
    geocode::Lookup lookup() {
        return [this](double, double) {
            ++calls_;
            return answer_;
        };
    }
    int calls() const { return calls_; }

private:
    std::optional<PlaceName> answer_;
    // Atomic because a lookup can run on another thread, as it does in the test that starts a
    // second caller with std::async. It also makes the class impossible to copy or move, so the
    // captured this cannot go stale that way.
    std::atomic<int> calls_{0};
};

const PlaceName somewhere = city("Somewhere", "Region", "Country", "SW");

TEST(GeocodeNamedBy, ASecondCallInTheSameCellIsAnsweredFromTheCache) {
    CountingLookup counting(somewhere);
    // Both calls fall in cell {-8000, 1000}: -80.001 gives -8000.1, and -80.0049 gives -8000.49,
    // which still rounds to -8000. Likewise 10.001 and 10.0049 both give 1000.
    EXPECT_EQ(geocode::named_by(counting.lookup(), -80.001, 10.001), somewhere);
    EXPECT_EQ(geocode::named_by(counting.lookup(), -80.0049, 10.0049), somewhere);
    EXPECT_EQ(counting.calls(), 1);
}

TEST(GeocodeNamedBy, NoNameIsCachedToo) {
    CountingLookup nothing(std::nullopt);
    // This lookup would return a name if it were asked, so the nullopt expected from the second
    // call can only be the remembered answer of the first.
    CountingLookup named(somewhere);
    EXPECT_EQ(geocode::named_by(nothing.lookup(), -80.1, 20.1), std::nullopt);
    EXPECT_EQ(geocode::named_by(named.lookup(), -80.1, 20.1), std::nullopt);
    EXPECT_EQ(nothing.calls(), 1);
    EXPECT_EQ(named.calls(), 0);
}

TEST(GeocodeNamedBy, EveryOtherCellIsLookedUp) {
    CountingLookup counting(somewhere);
    struct Case {
        const char* name;
        double latitude;
        double longitude;
    };
    // Neighbouring cells differ by one in one coordinate: -80.2 is -8020 and -80.21 is -8021. The
    // rounding edge lies at -80.195, so -80.1949 gives -8019.49 and lands in -8019. The swapped
    // pair catches a key or comparison that mixes the two coordinates without regard to order.
    const std::vector<Case> cells = {
        {"first", -80.2, 30.2},
        {"next latitude", -80.21, 30.2},
        {"next longitude", -80.2, 30.21},
        {"just across a rounding edge", -80.1949, 30.2},
        {"the same numbers the other way round", 30.2, -80.2},
    };
    for (const Case& c : cells) {
        // Comparing with the count just before the call judges each case by itself, so one failure
        // does not make the following ones fail too.
        const int before = counting.calls();
        EXPECT_EQ(geocode::named_by(counting.lookup(), c.latitude, c.longitude), somewhere) << c.name;
        EXPECT_EQ(counting.calls(), before + 1) << c.name;
    }
}

// While the first caller's lookup runs, a second caller misses the same cell,
// looks it up and stores its answer; the first then stores its own over it.
// The second caller could not get in at all if the lock were held during a
// lookup.
TEST(GeocodeNamedBy, LookupsRunOutsideTheLockAndTheLaterResultIsKept) {
    const PlaceName first = city("First", std::nullopt, "Country", "FI");
    const PlaceName second = city("Second", std::nullopt, "Country", "SE");
    // Declared before the future and so destroyed after it. The destructor of a future from
    // std::async waits for its task, which may still be using this counter if the wait below ran
    // out of time.
    CountingLookup inner(second);
    // Kept out here: were the lock held, the second caller could only finish
    // after the first lookup returns, and waiting for it inside would hang.
    std::future<std::optional<PlaceName>> other;
    bool inner_finished = false;
    const geocode::Lookup outer = [&](double latitude, double longitude) -> std::optional<PlaceName> {
        other = std::async(std::launch::async, [&] { return geocode::named_by(inner.lookup(), latitude, longitude); });
        // The wait has a bound so that a blocked second caller ends in a failed assertion instead
        // of a hang: after ten seconds this lookup returns anyway and the first caller can go on.
        inner_finished = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        return first;
    };
    EXPECT_EQ(geocode::named_by(outer, -80.3, 40.3), first);
    ASSERT_TRUE(inner_finished) << "the second caller waited for the first caller's lookup";
    // The second caller gets the answer of its own lookup, even though the first caller's answer
    // replaces it in the cache afterwards.
    EXPECT_EQ(other.get(), second);
    EXPECT_EQ(inner.calls(), 1);

    CountingLookup later(std::nullopt);
    EXPECT_EQ(geocode::named_by(later.lookup(), -80.3, 40.3), first);
    EXPECT_EQ(later.calls(), 0);
}

// ---- the short words ----

TEST(GeocodeWords, CityOrAreaThenCountry) {
    struct Case {
        const char* name;
        PlaceName place;
        std::string words;
    };
    // The places are written in member order: locality, area, country, ISO code, name. A locality
    // that is present wins over the area before anything is trimmed, so one of spaces gives an
    // empty city part and the area is not tried again. The parts are trimmed before the comparison
    // that drops a repeated country. That comparison folds only ASCII letters, so "é" and "É"
    // count as different and both parts stay.
    const std::vector<Case> cases = {
        {"city and country", {"Paris", std::nullopt, "France", std::nullopt, std::nullopt}, "Paris, France"},
        {"equal ignoring ASCII case",
         {"Singapore", std::nullopt, "singapore", std::nullopt, std::nullopt},
         "Singapore"},
        {"other letters keep their case",
         {"Québec", std::nullopt, "QUÉBEC", std::nullopt, std::nullopt},
         "Québec, QUÉBEC"},
        {"the locality before the area", {"Lyon", "Auvergne-Rhône-Alpes", "France", "FR", "Lyon"}, "Lyon, France"},
        {"the area without a locality",
         {std::nullopt, "Bavaria", "Germany", std::nullopt, std::nullopt},
         "Bavaria, Germany"},
        {"only a country", {std::nullopt, std::nullopt, "Iceland", std::nullopt, std::nullopt}, "Iceland"},
        {"only an area", {std::nullopt, "Tuscany", std::nullopt, std::nullopt, std::nullopt}, "Tuscany"},
        {"a locality of spaces hides the area", {"   ", "Tuscany", std::nullopt, std::nullopt, std::nullopt}, ""},
        {"a locality of spaces leaves the country", {"   ", "Tuscany", "Italy", std::nullopt, std::nullopt}, "Italy"},
        {"both parts trimmed", {" \tLyon ", std::nullopt, "  France\n", std::nullopt, std::nullopt}, "Lyon, France"},
        {"trimmed before they are compared",
         {" Monaco ", std::nullopt, "MONACO ", std::nullopt, std::nullopt},
         "Monaco"},
        {"the name is not used", {std::nullopt, std::nullopt, std::nullopt, "FR", "Lyon"}, ""},
        {"nothing at all", {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(geocode::words(c.place), c.words) << c.name;
}

// ---- the table tool ----
// korvex_gazetteer reads the npm package's place list, which is outside
// input: what it cannot use is left out, and only a file with nothing usable
// fails the build.

// One record of a packed table, its texts looked up in the pool.
struct Row {
    std::int32_t latitude = 0;  // 1e-7 degrees
    std::int32_t longitude = 0;
    std::uint32_t population = 0;
    std::string city, admin, country, iso2;
    // Lets one EXPECT_EQ compare a whole record, so a case also fails when a field it is not about
    // has changed.
    bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << "{" << row.latitude << ", " << row.longitude << ", " << row.population << ", \"" << row.city << "\", \""
         << row.admin << "\", \"" << row.country << "\", \"" << row.iso2 << "\"}";
}

// The rows hold texts already looked up, which cannot show whether records share them. The pool
// size is kept beside them for that check.
struct Packed {
    std::vector<Row> rows;
    std::size_t pool_bytes = 0;
};

// Reads four bytes with the lowest first, starting from the highest one. The bytes 2C 01 00 00
// give 0, 0, 1 and then 1 << 8 | 0x2C, which is 300. The cast to unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the bits already set. Nothing here checks the range,
// so callers must know that at + 3 lies inside the table.
std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The layout korvex/scripts/gazetteer/main.cpp describes; none when it does not hold.
std::optional<Packed> unpack(std::string_view table) {
    // The size test must come first: it guarantees the 16 header bytes that the following reads
    // rely on.
    if (table.size() < 16 || table.substr(0, 4) != "KGAZ" || u32_at(table, 4) != 1) return std::nullopt;
    const std::size_t count = u32_at(table, 8), pool_bytes = u32_at(table, 12);
    // Records of 28 bytes follow the header and the pool fills the rest exactly. Two records and a
    // pool of 27 bytes make 16 + 56 + 27 = 99. Once this holds, every record read in the loop
    // below stays inside the table.
    if (16 + count * 28 + pool_bytes != table.size()) return std::nullopt;
    const std::string_view pool = table.substr(16 + count * 28);
    // A text is stored as one length byte followed by that many bytes, and a record holds the
    // offset of the length byte within the pool. An offset past the pool makes at() throw, which
    // gtest reports as a failure of the test.
    const auto text = [&](std::uint32_t at) {
        return std::string(pool.substr(at + 1, static_cast<unsigned char>(pool.at(at))));
    };
    Packed packed{{}, pool_bytes};
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 16 + i * 28;
        // Seven 32-bit fields lie four bytes apart: latitude, longitude, population and four text
        // offsets. The positions are signed, so the cast turns the raw bits of a southern or
        // western value back into a negative number.
        packed.rows.push_back({static_cast<std::int32_t>(u32_at(table, at)),
                               static_cast<std::int32_t>(u32_at(table, at + 4)), u32_at(table, at + 8),
                               text(u32_at(table, at + 12)), text(u32_at(table, at + 16)), text(u32_at(table, at + 20)),
                               text(u32_at(table, at + 24))});
    }
    return packed;
}

// Runs the real tool on a small list and hands back the decoded table. Googletest builds a new
// fixture for each test, so each has a directory of its own, while the pack calls within one test
// share the same two paths.
class GazetteerTool : public ::testing::Test {
protected:
    // Must stay the first member: input and output are built from its path, and members are
    // initialised in the order they are declared.
    base::PrivateTempDir temp = velk_testing::ok(base::PrivateTempDir::create());
    std::filesystem::path input = temp.path() / "cities.json";
    std::filesystem::path output = temp.path() / "table.bin";

    // The tool's table for `places` (a JSON text); none when the tool failed.
    std::optional<Packed> pack(std::string_view places) {
        // A table from an earlier pack call in the same test must go first. Otherwise it could
        // pass for the result of this run, or trip the check that a failed run leaves nothing
        // behind.
        std::filesystem::remove(output);
        velk_testing::ok(base::write_file_atomic(input, places));
        const auto ran = velk_testing::ok(
            base::process::run({.program = KORVEX_GAZETTEER_TOOL, .args = {input.string(), output.string()}}));
        if (!ran.success()) {
            EXPECT_FALSE(std::filesystem::exists(output)) << "a failed run left a table";
            return std::nullopt;
        }
        // None also comes back here when the table cannot be read or does not have the expected
        // layout, so a test that needs a table asserts on the result before using it.
        const auto table = base::read_file(output, std::size_t{1} << 20);
        return table ? unpack(*table) : std::nullopt;
    }
};

// A place with every field; `fields` override them (the last of repeated keys wins).
std::string place_with(std::string_view fields) {
    // There is no position among the defaults, so the caller supplies lat and lng. The defaults
    // end in a comma, so fields must hold at least one member for the text to be valid JSON.
    return R"({"city": "Here", "admin_name": "Area", "country": "Land", "iso2": "LD", "population": "5", )" +
           std::string(fields) + "}";
}

// Larger than any case, so it stays first.
const std::string anchor = R"({"city": "Anchor", "lat": "1", "lng": "1", "population": "4000000000"})";

TEST_F(GazetteerTool, PlacesWithoutAUsablePositionOrNameAreLeftOut) {
    // The length of a text is stored in one byte, so 255 is the longest that fits and 256 is the
    // first that does not.
    const std::string long_name(256, 'x');
    const std::string longest_name(255, 'x');
    struct Case {
        std::string name;
        std::string place;
        std::optional<Row> row;  // none: left out
    };
    // The expected record for the plain place: 45.7640 degrees times 1e7 is 457640000 and 4.8357
    // is 48357000. The other kept cases state only how they differ from it.
    const Row here{457640000, 48357000, 5, "Here", "Area", "Land", "LD"};
    const auto here_with = [&](auto change) {
        Row row = here;
        change(row);
        return row;
    };
    // An unusable position or city drops the whole place, while an unusable population only
    // becomes 0 and the place stays. A population of 5e9 counts as unusable because 32 bits end at
    // 4294967295. The limits of the map themselves are allowed, so -90 and 180 are kept while
    // 90.0001 is not. A missing region, country or code becomes an empty text.
    const std::vector<Case> cases = {
        {"a plain place", place_with(R"("lat": "45.7640", "lng": "4.8357")"), here},
        {"numbers as JSON numbers", place_with(R"("lat": 45.764, "lng": -4.8357, "population": 12)"),
         here_with([](Row& r) { r.longitude = -48357000, r.population = 12; })},
        {"the corners of the map", place_with(R"("lat": "-90", "lng": "180")"),
         here_with([](Row& r) { r.latitude = -900000000, r.longitude = 1800000000; })},
        {"latitude past the pole", place_with(R"("lat": "90.0001", "lng": "0")"), std::nullopt},
        {"longitude past -180", place_with(R"("lat": "0", "lng": "-180.5")"), std::nullopt},
        {"latitude not a number", place_with(R"("lat": "abc", "lng": "0")"), std::nullopt},
        {"empty latitude", place_with(R"("lat": "", "lng": "0")"), std::nullopt},
        {"text after the number", place_with(R"("lat": "45.7x", "lng": "0")"), std::nullopt},
        {"space before the number", place_with(R"("lat": " 45.7", "lng": "0")"), std::nullopt},
        {"NaN spelled out", place_with(R"("lat": "nan", "lng": "0")"), std::nullopt},
        {"too large for a double", place_with(R"("lat": "1e999", "lng": "0")"), std::nullopt},
        {"latitude as an array", place_with(R"("lat": [45], "lng": "0")"), std::nullopt},
        {"no longitude", R"({"city": "Here", "lat": "45"})", std::nullopt},
        {"blank city", place_with(R"("lat": "45.764", "lng": "4.8357", "city": " \t ")"), std::nullopt},
        {"city of the wrong type", place_with(R"("lat": "45.764", "lng": "4.8357", "city": 7)"), std::nullopt},
        {"a name longer than the pool holds",
         place_with(R"("lat": "45.764", "lng": "4.8357", "city": ")" + long_name + "\""), std::nullopt},
        {"the longest name the pool holds",
         place_with(R"("lat": "45.764", "lng": "4.8357", "city": ")" + longest_name + "\""),
         here_with([&](Row& r) { r.city = longest_name; })},
        {"no region, country or code", R"({"city": "Here", "lat": "45.764", "lng": "4.8357"})",
         Row{457640000, 48357000, 0, "Here", "", "", ""}},
        {"population with decimals", place_with(R"("lat": "45.764", "lng": "4.8357", "population": "108860.00")"),
         here_with([](Row& r) { r.population = 108860; })},
        {"empty population", place_with(R"("lat": "45.764", "lng": "4.8357", "population": "")"),
         here_with([](Row& r) { r.population = 0; })},
        {"negative population", place_with(R"("lat": "45.764", "lng": "4.8357", "population": "-5")"),
         here_with([](Row& r) { r.population = 0; })},
        {"population past 32 bits", place_with(R"("lat": "45.764", "lng": "4.8357", "population": "5e9")"),
         here_with([](Row& r) { r.population = 0; })},
        {"a text, not a place", R"("Lyon")", std::nullopt},
        {"null, not a place", "null", std::nullopt},
    };
    for (const Case& c : cases) {
        // The anchor keeps the list usable when the case itself is left out. Without it the tool
        // would fail as a whole, and a skipped place could not be told from a rejected file.
        const auto packed = pack("[" + anchor + ", " + c.place + "]");
        ASSERT_TRUE(packed) << c.name;
        // Two rows mean the place was kept, one that it was left out. This has to be an ASSERT,
        // because the checks below index the rows.
        ASSERT_EQ(packed->rows.size(), c.row ? 2u : 1u) << c.name;
        EXPECT_EQ(packed->rows[0].city, "Anchor") << c.name;
        if (c.row) {
            EXPECT_EQ(packed->rows[1], *c.row) << c.name;
        }
    }
}

TEST_F(GazetteerTool, RecordsGoLargestFirstAndEachTextIsStoredOnce) {
    // The populations 10, 300 and 20 are in neither rising nor falling order, so a table left in
    // input order, or sorted the wrong way, does not give B, C, A.
    const auto packed = pack("[" + place_with(R"("lat": "1", "lng": "1", "city": "A", "population": "10")") + "," +
                             place_with(R"("lat": "2", "lng": "2", "city": "B", "population": "300")") + "," +
                             place_with(R"("lat": "3", "lng": "3", "city": "C", "population": "20")") + "]");
    ASSERT_TRUE(packed);
    std::vector<std::string> cities;
    for (const Row& row : packed->rows) cities.push_back(row.city);
    EXPECT_EQ(cities, (std::vector<std::string>{"B", "C", "A"}));
    // The empty text, then "A", "B", "C", "Area", "Land" and "LD" once each, each after its length byte.
    EXPECT_EQ(packed->pool_bytes, 1u + 3 * 2 + 5 + 5 + 3);
}

TEST_F(GazetteerTool, AFileWithNothingUsableFails) {
    struct Case {
        const char* name;
        const char* places;
    };
    const std::vector<Case> cases = {
        {"not JSON", "[{\"city\": "},
        {"an object, not a list", R"({"city": "Here", "lat": "1", "lng": "1"})"},
        {"an empty list", "[]"},
        {"no usable place", R"([{"city": "Here", "lat": "91", "lng": "1"}])"},
    };
    // A none alone does not say why there is no table. When the tool does report failure, pack
    // also checks that it left no output file.
    for (const Case& c : cases) EXPECT_EQ(pack(c.places), std::nullopt) << c.name;
}

// ---- the gazetteer ----

TEST(GazetteerPlaces, PositionsAreNamedByTheNearestPlaceOrTheLargeCityAroundIt) {
    struct Case {
        const char* name;
        double latitude;
        double longitude;
        PlaceName place;
    };
    // Seen from longitude 179.9 this place is 0.92 degrees away across the meridian, about 41 km
    // at this latitude. Subtracting the longitudes directly would give some 359 degrees and put it
    // out of reach.
    const PlaceName egvekinot = city("Egvekinot", "Chukotskiy Avtonomnyy Okrug", "Russia", "RU");
    // The nearest point names a position unless a far larger city close by takes it over. A
    // seventh or an eighth of the city's size is enough to keep a name. Distance alone does not
    // decide: Tachikawa at 24.6 km becomes Tokyo, while Versailles at 17 km from Paris stays
    // itself. The cases sit close to these limits on purpose of the rule, so new gazetteer data or
    // a changed threshold can move an answer from one group to the other.
    const std::vector<Case> cases = {
        // City centres.
        {"Lyon", 45.764, 4.8357, city("Lyon", "Auvergne-Rhône-Alpes", "France", "FR")},
        {"Paris", 48.8566, 2.3522, city("Paris", "Île-de-France", "France", "FR")},
        {"Sydney", -33.8688, 151.2093, city("Sydney", "New South Wales", "Australia", "AU")},
        {"São Paulo", -23.5505, -46.6333, city("São Paulo", "São Paulo", "Brazil", "BR")},
        {"Reykjavik", 64.1466, -21.9426, city("Reykjavík", "Reykjavík", "Iceland", "IS")},
        {"Singapore, which has no region", 1.2903, 103.8519, city("Singapore", std::nullopt, "Singapore", "SG")},
        // Districts whose own points lie nearer than the city's.
        {"Tokyo, nearest Suginami's point", 35.6762, 139.6503, city("Tokyo", "Tōkyō", "Japan", "JP")},
        {"Shinjuku", 35.6938, 139.7034, city("Tokyo", "Tōkyō", "Japan", "JP")},
        {"lower Manhattan, nearest Hoboken's point", 40.7075, -74.0113,
         city("New York", "New York", "United States", "US")},
        {"Montrouge, a suburb 5 km from Paris", 48.8172, 2.3219, city("Paris", "Île-de-France", "France", "FR")},
        {"midtown, within Manhattan's reach as well", 40.7945, -73.9943,
         city("New York", "New York", "United States", "US")},
        {"Tachikawa, 24.6 km from Tokyo's point", 35.6939, 139.4194, city("Tokyo", "Tōkyō", "Japan", "JP")},
        // Neighbours that keep their names.
        {"Villeurbanne, a third of Lyon", 45.7667, 4.8803,
         city("Villeurbanne", "Auvergne-Rhône-Alpes", "France", "FR")},
        {"Versailles, 17 km from Paris", 48.8049, 2.1204, city("Versailles", "Île-de-France", "France", "FR")},
        {"Brooklyn, 2.7 million, a seventh of New York", 40.6501, -73.9496,
         city("Brooklyn", "New York", "United States", "US")},
        {"Kawasaki, a million and a half next to Tokyo", 35.5308, 139.7029,
         city("Kawasaki", "Kanagawa", "Japan", "JP")},
        {"Tlaquepaque, an eighth of Guadalajara, 7 km away", 20.6167, -103.3167,
         city("Tlaquepaque", "Jalisco", "Mexico", "MX")},
        {"Gurgaon, 26 km from Delhi's point: reach stops at 25", 28.4560, 77.0290,
         city("Gurgaon", "Haryāna", "India", "IN")},
        {"Hachiōji, 36 km from Tokyo's point", 35.6664, 139.3160, city("Hachiōji", "Tōkyō", "Japan", "JP")},
        // The gazetteer knows points, not borders: the French bank of the
        // Rhine lies nearer Kehl's point than Strasbourg's, and Strasbourg is
        // under ten times Kehl's size.
        {"Strasbourg", 48.5818, 7.7509, city("Strasbourg", "Grand Est", "France", "FR")},
        {"the French bank of the Rhine", 48.5690, 7.7980, city("Kehl", "Baden-Württemberg", "Germany", "DE")},
        // Thônex and Chêne-Bougeries share one point; the larger names it.
        {"two places at one point", 46.1833, 6.1833, city("Thônex", "Genève", "Switzerland", "CH")},
        // Egvekinot lies at 179.18 degrees west.
        {"west of the 180th meridian", 66.3, -179.9, egvekinot},
        {"on the 180th meridian, west", 66.3, -180.0, egvekinot},
        {"on the 180th meridian, east", 66.3, 180.0, egvekinot},
        {"east of the 180th meridian", 66.3, 179.9, egvekinot},
        // Funafuti has no other place within 700 km: 49 km due north of it.
        {"just inside the cut-off", -8.0760, 179.2, city("Funafuti", "Funafuti", "Tuvalu", "TV")},
    };
    for (const Case& c : cases) {
        // Asks the gazetteer directly instead of going through geocode::name_of, so no answer
        // depends on what an earlier test left in the cache.
        EXPECT_EQ(geocode::platform::name_of(c.latitude, c.longitude), c.place) << c.name;
    }
}

// Joins the real table to the wording: the locality and the country must be spelled alike in the
// data for words to drop the repeat.
TEST(GazetteerPlaces, SingaporeIsOneWord) {
    const auto singapore = geocode::platform::name_of(1.2903, 103.8519);
    ASSERT_TRUE(singapore);
    EXPECT_EQ(geocode::words(*singapore), "Singapore");
}

TEST(GazetteerNoName, NoPlaceWithinFiftyKilometresOrNoPosition) {
    struct Case {
        const char* name;
        double latitude;
        double longitude;
    };
    // Two reasons lead to no name. Valid positions such as the poles have no place near enough:
    // the point near Funafuti is 51 km away, just past the cut-off that the 49 km case above stays
    // within. Positions that are not finite or lie off the map are refused outright. The last case
    // would be Lyon if longitudes were reduced by whole turns, so it shows that they are not.
    const std::vector<Case> cases = {
        {"the mid-Atlantic", 30, -40},
        {"the North Pole", 90, 0},
        {"the South Pole", -90, 0},
        {"51 km due north of Funafuti", -8.0580, 179.2},
        {"Taveuni, 80 km from Labasa across the 180th meridian", -16.83, -179.97},
        {"latitude not a number", nan, 0},
        {"longitude not a number", 45.764, nan},
        {"latitude infinite", inf, 4.8357},
        {"longitude minus infinity", 45.764, -inf},
        {"latitude past the pole", 90.0001, 0},
        {"latitude past the south pole", -91, 0},
        {"longitude past 180", 45.764, 180.5},
        {"longitude past -180", 45.764, -181},
        {"a huge longitude that wraps onto Lyon", 45.764, 4.8357 + 360 * 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(geocode::platform::name_of(c.latitude, c.longitude), std::nullopt) << c.name;
    }
}

// name_of answers as the gazetteer does and leaves the answer in NAMED, so a
// later lookup of the cell is not made.
TEST(GeocodeNameOf, AnswersFromTheGazetteerAndRemembersTheCell) {
    const double latitude = 64.1466, longitude = -21.9426;  // Reykjavik; no other cache test uses it
    const auto named = geocode::name_of(latitude, longitude);
    EXPECT_EQ(named, geocode::platform::name_of(latitude, longitude));
    ASSERT_TRUE(named);
    EXPECT_EQ(geocode::words(*named), "Reykjavík, Iceland");
    CountingLookup counting(std::nullopt);
    // Adding 0.004 moves the point but not the cell: 64.1466 gives 6414.66 and 64.1506 gives
    // 6415.06, and both round to 6415. The counting lookup would answer nullopt, so a miss would
    // show in the result as well as in the count.
    EXPECT_EQ(geocode::named_by(counting.lookup(), latitude + 0.004, longitude), named);
    EXPECT_EQ(counting.calls(), 0);
}

}  // namespace
