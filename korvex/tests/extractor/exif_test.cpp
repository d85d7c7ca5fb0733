/*
 * Tests reading camera make, model, date and position from Exif data. Most inputs are built in
 * memory: Entry values describe an IFD, TiffWriter lays them out as a TIFF in either byte order,
 * and segment and jpeg wrap the result as a photo would. Those bytes go to parse_exif, or to
 * ifd_entries for single offsets. The file tests at the end go through read_exif, with HEIC files
 * made by external tools.
 */
#include "korvex/extractor/exif.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace exif = korvex::extractor::exif;
using exif::ExifData;
using velk_testing::ok;
using namespace std::string_literals;

// One IFD entry as a test writes it: a text, rationals, a pointer to another
// IFD of the same file, or raw type and count with its value words.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    // Counts values, not bytes: the letters plus the closing zero for a text, and pairs of words
    // for rationals. Tests may set it apart from the real length to describe a broken entry.
    std::uint32_t count;
    std::string text{};                      // ASCII values
    std::vector<std::uint32_t> words{};      // LONG/RATIONAL words
    // An index into the list given to build, not a byte position. If several of these fields are
    // set, write_ifd takes ifd first, then offset, then the value itself.
    std::optional<std::size_t> ifd{};        // offset of this IFD of the file
    std::optional<std::uint32_t> offset{};   // a value offset given outright
};

Entry ascii(std::uint16_t tag, const std::string& text) {
    // The closing zero is part of the value, so "N" takes 2 bytes and fits into its entry, while
    // "Acme" takes 5 and does not.
    return {tag, 2, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
}
Entry rationals(std::uint16_t tag, std::vector<std::uint32_t> words) {
    // Two words make one rational. Braces are evaluated left to right, so the size is read before
    // words is moved away.
    return {tag, 5, static_cast<std::uint32_t>(words.size() / 2), {}, std::move(words)};
}
Entry pointer(std::uint16_t tag, std::size_t ifd) { return {tag, 4, 1, {}, {}, ifd}; }
Entry dms(std::uint16_t tag, std::uint32_t d, std::uint32_t m, std::uint32_t s) {
    return rationals(tag, {d, 1, m, 1, s, 1});
}

using Ifd = std::vector<Entry>;

// Works in two passes: build first computes where each IFD will start, so a pointer can name an
// IFD that is written later, and then writes them in order. An IFD is followed directly by its
// values of more than four bytes. Both passes must agree on these sizes, or the pointers land in
// the wrong place.
class TiffWriter {
public:
    explicit TiffWriter(bool big) : big_(big) {}

    std::string build(const std::vector<Ifd>& ifds) {
        std::vector<std::size_t> starts;
        std::size_t at = 8;
        for (const auto& ifd : ifds) {
            starts.push_back(at);
            // Two bytes for the entry count, 12 for each entry and 4 for the closing link. An IFD
            // with only "Acme" takes 18 bytes plus 5 for the text, so the next one starts at 8 +
            // 23 = 31.
            at += 6 + 12 * ifd.size();
            for (const auto& entry : ifd) at += value_bytes(entry).size() > 4 ? value_bytes(entry).size() : 0;
        }
        // Assigning instead of appending lets one writer build several files. The byte order mark
        // must match big_, which also governs the numbers after it.
        out_ = big_ ? "MM"s : "II"s;
        u16(42);
        u32(8);
        for (std::size_t i = 0; i < ifds.size(); ++i) write_ifd(ifds[i], starts);
        return out_;
    }

private:
    std::string value_bytes(const Entry& entry) const {
        if (!entry.text.empty()) return entry.text;
        std::string bytes;
        for (auto word : entry.words) append(bytes, word, 4);
        return bytes;
    }

    void write_ifd(const Ifd& ifd, const std::vector<std::size_t>& starts) {
        // Taken before anything of this IFD is written, while out_ still ends at its start. The
        // result is the file position just behind its table, where the first long value will go.
        std::size_t spill = out_.size() + 6 + 12 * ifd.size();
        std::string spilled;
        u16(static_cast<std::uint32_t>(ifd.size()));
        for (const auto& entry : ifd) {
            u16(entry.tag);
            u16(entry.type);
            u32(entry.count);
            std::string value = value_bytes(entry);
            if (entry.ifd) {
                u32(static_cast<std::uint32_t>(starts.at(*entry.ifd)));
            } else if (entry.offset) {
                u32(*entry.offset);
            } else if (value.size() > 4) {
                u32(static_cast<std::uint32_t>(spill));
                spill += value.size();
                spilled += value;
            } else {
                // A value of up to four bytes sits in the entry itself, padded with zeros, in the
                // place where a longer one has its offset.
                value.resize(4, '\0');
                out_ += value;
            }
        }
        // No IFD links to a next one, so those after the first are reached only through pointer
        // entries.
        u32(0);
        out_ += spilled;
    }

    void append(std::string& to, std::uint32_t value, int width) const {
        for (int i = 0; i < width; ++i) {
            // For the number 42 in two bytes, big-endian order gives 00 2A and little-endian 2A
            // 00.
            const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
            to += static_cast<char>((value >> shift) & 0xFF);
        }
    }
    void u16(std::uint32_t value) { append(out_, value, 2); }
    void u32(std::uint32_t value) { append(out_, value, 4); }

    bool big_;
    std::string out_;
};

std::string segment(std::uint8_t marker, const std::string& payload) {
    // The length covers its own two bytes but not the marker, so a payload of 2 bytes is stored as
    // 4. It has to fit into 16 bits, which limits a payload to 65533 bytes.
    const std::size_t length = payload.size() + 2;
    return "\xFF"s + static_cast<char>(marker) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
           payload;
}

std::string jpeg(const std::vector<std::string>& segments) {
    std::string out = "\xFF\xD8"s;
    for (const auto& s : segments) out += s;
    return out + "\xFF\xD9"s;
}

// Uses the same marker as the Exif segment but another heading, so a parser has to look at the
// payload and go on. The s suffix keeps the zero byte inside the literal.
const std::string xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s);
const std::string scan = segment(0xDA, "\x00\x01"s);

// The first IFD points to the position in the second and the date in the third. The spaces around
// Cam 1 and the lower-case w with spaces are there on purpose: the expected result has a trimmed
// model and a negative longitude.
std::string pittsburgh(bool big) {
    return TiffWriter(big).build({
        {ascii(271, "Acme"), ascii(272, "  Cam 1  "), pointer(34853, 1), pointer(34665, 2)},
        {ascii(1, "N"), dms(2, 40, 26, 46), ascii(3, " w "), dms(4, 79, 58, 56)},
        {ascii(36867, "2026:12:01 10:00:00")},
    });
}

TEST(ExifParserTest, FindsTheFactsInJpegAndTiffOfEitherByteOrder) {
    // The numbers are compared exactly, so the expected position is written as the sum of degrees,
    // minutes and seconds, about 40.4461 and -79.9822, rather than as rounded decimals.
    const ExifData full{std::pair{40.0 + 26.0 / 60 + 46.0 / 3600, -(79.0 + 58.0 / 60 + 56.0 / 3600)}, "Acme", "Cam 1",
                        "2026:12:01 10:00:00"};
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<ExifData> expected;
    };
    // Offsets in the TIFF count from its own first byte, so they do not include the six bytes of
    // heading put in front here.
    const std::string exif_segment = segment(0xE1, "Exif\0\0"s + pittsburgh(false));
    // A result without a single fact is nullopt, which is why blank text as the only entry gives
    // nothing while a lone make does not. The unreadable date claims 2000 bytes that are not
    // there; it still displaces the readable date from the first IFD.
    const std::vector<Case> cases = {
        {"little-endian jpeg after xmp", jpeg({xmp, exif_segment}), full},
        {"big-endian tiff", pittsburgh(true), full},
        {"fill bytes and standalone markers", "\xFF\xD8\xFF\xFF\xD0"s + exif_segment, full},
        {"exif after start of scan", jpeg({scan, exif_segment}), std::nullopt},
        {"make only", TiffWriter(false).build({{ascii(271, "Acme")}}), ExifData{std::nullopt, "Acme", {}, {}}},
        {"later entry replaces earlier",
         TiffWriter(false).build({{ascii(271, "First"), ascii(271, "Second")}}),
         ExifData{std::nullopt, "Second", {}, {}}},
        {"exif ifd date replaces ifd0 date even when unreadable",
         TiffWriter(false).build({{ascii(271, "A"), ascii(36867, "2020:01:01 00:00:00"), pointer(34665, 1)},
                                  {{36867, 2, 2000, "x"s}}}),
         ExifData{std::nullopt, "A", {}, {}}},
        {"blank text is no value", TiffWriter(false).build({{ascii(271, "   ")}}), std::nullopt},
        {"text stops at its first zero", TiffWriter(false).build({{ascii(271, "Ac\0me"s)}}),
         ExifData{std::nullopt, "Ac", {}, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(exif::parse_exif(c.bytes), c.expected) << c.name;
}

TEST(ExifParserTest, GpsNeedsValidRationalsAndAPlaceOnEarth) {
    struct Case {
        std::string name;
        Ifd gps;
        std::optional<std::pair<double, double>> position;
    };
    // 10 degrees 30 minutes south gives -(10 + 30/60) = -10.5, and only a one-letter reference
    // turns the sign. Zero and zero counts as no position. In the last case three rationals need
    // 24 bytes, and 0xFFFFFFF0 + 24 in 32 bits would wrap round to 8, inside the data, so the
    // bounds check must not overflow.
    const std::vector<Case> cases = {
        {"south and east", {ascii(1, "s"), dms(2, 10, 30, 0), ascii(3, "E"), dms(4, 20, 0, 0)}, std::pair{-10.5, 20.0}},
        {"reference of two letters keeps the sign",
         {ascii(1, "SS"), dms(2, 10, 0, 0), dms(4, 20, 0, 0)},
         std::pair{10.0, 20.0}},
        {"zero and zero", {dms(2, 0, 0, 0), dms(4, 0, 0, 0)}, std::nullopt},
        {"latitude 91", {dms(2, 91, 0, 0), dms(4, 1, 0, 0)}, std::nullopt},
        {"longitude 181 west", {dms(2, 1, 0, 0), ascii(3, "W"), dms(4, 181, 0, 0)}, std::nullopt},
        {"zero denominator", {rationals(2, {1, 1, 2, 0, 3, 1}), dms(4, 1, 0, 0)}, std::nullopt},
        {"two rationals only", {rationals(2, {1, 1, 2, 1}), dms(4, 1, 0, 0)}, std::nullopt},
        {"wrong type", {{2, 10, 3, {}, {1, 1, 2, 1, 3, 1}}, dms(4, 1, 0, 0)}, std::nullopt},
        {"longitude missing", {dms(2, 1, 0, 0)}, std::nullopt},
        {"value offset past the end", {{2, 5, 3, {}, {}, {}, 0xFFFFFFF0u}, dms(4, 1, 0, 0)}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The make is there so that parse_exif still returns a value when the position is
        // rejected. The test can then tell a lost position from a failed parse.
        const auto bytes = TiffWriter(false).build({{ascii(271, "M"), pointer(34853, 1)}, c.gps});
        const auto parsed = exif::parse_exif(bytes);
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(parsed->gps, c.position) << c.name;
    }
}

TEST(ExifParserTest, HostileLayoutsGiveNothingOrWhatLiesWithinTheData) {
    std::string many_entries = TiffWriter(false).build({{ascii(271, "Acme")}});
    // Bytes 8 and 9 hold the entry count of the first IFD, low byte first, so 5000 becomes 88 13.
    // That many entries would need 60,000 bytes, far more than the data has.
    many_entries[8] = static_cast<char>(5000 & 0xFF);
    many_entries[9] = static_cast<char>(5000 >> 8);
    const std::string valid = TiffWriter(false).build({{ascii(271, "Acme")}});
    std::string far_ifd0 = valid;
    // Bytes 4 to 7 hold the offset of the first IFD. It changes from 8 to 0x7F0000F0.
    far_ifd0[4] = '\xF0';
    far_ifd0[7] = '\x7F';

    // The 16 bytes of the truncated IFD end after the header, the count and half of the first
    // entry. A segment length of 1 cannot cover its own two bytes, and the valid Exif segment
    // behind it must not be found. The 1024 letters count 1025 with their closing zero, one over
    // the limit.
    const std::vector<std::pair<std::string, std::string>> nothing = {
        {"empty", ""},
        {"one byte", "I"},
        {"5000 entries", many_entries},
        {"truncated ifd", valid.substr(0, 16)},
        {"ifd0 past the end", far_ifd0},
        {"not 42", "II\x2B\0\x08\0\0\0"s},
        {"equal pair but not II or MM", "AA\x2A\0\x08\0\0\0"s},
        {"short tiff", "II\x2A\0"s},
        {"png", "\x89PNG\r\n\x1a\n"s},
        {"segment past the end", "\xFF\xD8\xFF\xE1\x10\x00Exif\0\0"s},
        {"segment length below 2", "\xFF\xD8\xFF\xE1\x00\x01"s + segment(0xE1, "Exif\0\0"s + valid)},
        {"exif tiff of unequal bytes", jpeg({segment(0xE1, "Exif\0\0IM*\0"s)})},
        {"jpeg without a marker byte", "\xFF\xD8\x00\xFF"s},
        {"text longer than 1024", TiffWriter(false).build({{ascii(271, std::string(1024, 'a'))}})},
    };
    for (const auto& [name, bytes] : nothing) EXPECT_EQ(exif::parse_exif(bytes), std::nullopt) << name;

    // A broken GPS or Exif IFD loses only what it held.
    const std::string dangling = TiffWriter(false).build(
        {{ascii(271, "Acme"), {34853, 4, 1, {}, {0x00FFFFFF}}, {34665, 4, 1, {}, {0x00FFFFFF}}}});
    EXPECT_EQ(exif::parse_exif(dangling), (ExifData{std::nullopt, "Acme", {}, {}}));
}

TEST(ExifParserTest, EntriesPointAtTheirValues) {
    const std::string bytes = TiffWriter(true).build({{ascii(271, "Abc"), ascii(272, "Longer")}});
    const exif::Tiff tiff{bytes, true};
    const auto entries = exif::ifd_entries(tiff, 8);
    ASSERT_TRUE(entries);
    // "Abc" with its zero fills exactly four bytes, so it stays in the first entry, which starts
    // at 10 and has its value field 8 bytes on, at 18. "Longer" needs 7 and goes behind the table,
    // at 38.
    EXPECT_EQ(*entries, (std::vector<exif::IfdEntry>{{271, 2, 4, 18}, {272, 2, 7, 8 + 2 + 24 + 4}}));
    EXPECT_EQ(exif::ascii_value(tiff, (*entries)[1]), "Longer");
}

TEST(ExifFileTest, OnlyTheFirst128KiBAreRead) {
    const auto temp = ok(base::PrivateTempDir::create());
    const std::string exif_segment = segment(0xE1, "Exif\0\0"s + pittsburgh(false));
    // A padding segment takes 60,004 bytes with its marker and length. After one, the Exif segment
    // starts at 60,006, within the 131,072 bytes read; after three it starts at 180,014, beyond
    // them.
    const std::string padding = segment(0xE2, std::string(60000, 'p'));
    const std::string near = jpeg({padding, exif_segment});
    const std::string far = jpeg({padding, padding, padding, exif_segment});
    ok(base::write_file_atomic(temp.path() / "near.jpg", near));
    ok(base::write_file_atomic(temp.path() / "far.jpg", far));

    EXPECT_EQ(exif::read_exif(temp.path() / "near.jpg")->camera_make, "Acme");
    EXPECT_EQ(exif::read_exif(temp.path() / "far.jpg"), std::nullopt);
    // A missing file and a directory give no facts, just like a photo without Exif data.
    EXPECT_EQ(exif::read_exif(temp.path() / "missing.jpg"), std::nullopt);
    EXPECT_EQ(exif::read_exif(temp.path()), std::nullopt);
}

// HEIC files as a phone writes them: the camera facts live in an Exif item
// that libheif finds, anywhere in the file.
TEST(ExifFileTest, HeifFilesGiveTheirExifBlock) {
    const auto temp = ok(base::PrivateTempDir::create());
    const auto made = [&](const std::string& name, std::vector<std::string> tags) {
        const auto path = temp.path() / name;
        ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "64x48", "gradient:red-blue", path.string()}));
        if (!tags.empty()) {
            // The options go in front and the path at the end, on the lambda's own copy of the
            // list. Without -overwrite_original, exiftool would leave a backup of the untagged
            // file beside the new one.
            tags.insert(tags.begin(), {"-q", "-overwrite_original"});
            tags.push_back(path.string());
            ok(velk_testing::run_tool("/usr/bin/exiftool", tags));
        }
        return path;
    };
    const auto phone = made("phone.heic", {"-Make=Apple", "-Model=iPhone 12", "-DateTimeOriginal=2021:07:04 18:22:10",
                                           "-GPSLatitude=45.7676", "-GPSLatitudeRef=N", "-GPSLongitude=4.8344",
                                           "-GPSLongitudeRef=W"});
    const auto facts = exif::read_exif(phone);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->camera_make, "Apple");
    EXPECT_EQ(facts->camera_model, "iPhone 12");
    EXPECT_EQ(facts->date_time_original, "2021:07:04 18:22:10");
    ASSERT_TRUE(facts->gps);
    // The degrees are stored as rationals, so they come back close to the given decimals but not
    // always equal. The west reference makes the longitude negative.
    EXPECT_NEAR(facts->gps->first, 45.7676, 1e-4);
    EXPECT_NEAR(facts->gps->second, -4.8344, 1e-4);

    EXPECT_EQ(exif::read_exif(made("bare.heic", {})), std::nullopt) << "no Exif item";
    const std::string whole = ok(base::read_file(phone, exif::max_heif_bytes));
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> hostile{
        {"cut after its header", whole.substr(0, 40)},
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"a brand and nothing else", whole.substr(0, 24)},
    };
    for (const Case& c : hostile) {
        ok(base::write_file_atomic(temp.path() / "hostile.heic", c.bytes));
        const auto read = exif::read_exif(temp.path() / "hostile.heic");
        // Both outcomes are accepted: no facts, or facts with the true make. What fails is a make
        // read from anything but the file's own data.
        if (read) EXPECT_EQ(read->camera_make, "Apple") << c.what << ": only what lies within the data";
    }
}

}  // namespace
