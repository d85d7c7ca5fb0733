/*
 * Builds OneNote section files in memory, runs them through store::read_store, and checks either
 * the object graph that comes back or the error text. One test reads an undamaged file and walks
 * it from section to series to pages. The other two collect broken inputs as DamagedCase rows and
 * hand them to expect_damaged. The rows come from two sources: patched overwrites bytes of a
 * finished file, while page_file wraps a page that was built wrong from the start.
 */
#include "korvex/extractor/onenote_store.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/onenote_section_writer.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fixture = onenote_fixture;
namespace store = korvex::extractor::onenote::store;
using fixture::file_of;
using fixture::SpaceBuilder;
using testing::StartsWith;
using velk_testing::ok;

// Both lookups throw when the root is unset or absent from the map, which fails the test. The
// reference points into the space, so the parsed contents must outlive it.
const store::Object& root_of(const store::ObjectSpace& space) { return space.objects.at(space.root.value()); }

TEST(OneNoteStoreTest, ReadsEverySpaceWithItsRootAndProperties) {
    SpaceBuilder sized;
    const auto outline =
        sized.add(fixture::jcid::outline, {fixture::with_data(fixture::property::font_size, {0x2C, 0x01})});
    const auto bytes =
        file_of(fixture::section_of({{fixture::paragraphs_page(u"a", {}), sized.page(std::nullopt, {outline})}}));
    const auto contents = ok(store::read_store(bytes));

    // One space for the section itself plus one for each of the two pages.
    ASSERT_EQ(contents.spaces.size(), 3u);
    const store::Object& section = root_of(contents.spaces.at(contents.root));
    EXPECT_EQ(section.jcid, fixture::jcid::section);
    // Pages hang two levels down: the section's first child is the series, and the series lists
    // the ids of the page spaces.
    const auto& series = contents.spaces.at(contents.root)
                             .objects.at(section.properties.at(fixture::property::element_children).ids.at(0));
    const auto& pages = series.properties.at(fixture::property::page_spaces).ids;
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& page : pages) EXPECT_EQ(root_of(contents.spaces.at(page)).jcid, fixture::jcid::page_manifest);

    const auto& sized_space = contents.spaces.at(pages[1]);
    // Searched by type, because the test does not know the id under which the outline was stored.
    const auto found = std::find_if(sized_space.objects.begin(), sized_space.objects.end(),
                                    [](const auto& entry) { return entry.second.jcid == fixture::jcid::outline; });
    ASSERT_NE(found, sized_space.objects.end());
    const auto data = found->second.properties.at(fixture::property::font_size).data;
    // The bytes must come back in file order: 2C 01 is 300 in little-endian.
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), (std::vector<std::uint8_t>{0x2C, 0x01}));
}

// Reads a little-endian integer. The caller keeps at + width inside the buffer and width at 8 or
// less. Each byte is widened before the shift, since shifting an int by 32 or more is undefined.
std::uint64_t load(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}
// Inverse of load: 1 << 30 with width 4 is written as 00 00 00 40. Bytes outside the width stay as
// they were.
void put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A sound file with `change` applied to its bytes; `root` is where the root
// list's fragment starts and `tail` where its next-fragment reference starts.
template <class Change>
std::vector<std::uint8_t> patched(Change change) {
    // Both offsets are read before the change runs, so a change may overwrite the header fields
    // they came from.
    std::vector<std::uint8_t> bytes = file_of(fixture::section_of({{fixture::paragraphs_page(u"t", {u"p"})}}));
    const std::size_t root = load(bytes, 172, 8);
    // A fragment ends with a 12-byte reference (8 for the offset, 4 for the length) and an 8-byte
    // footer, hence 20 bytes back from its end.
    const std::size_t tail = root + load(bytes, 180, 4) - 20;
    change(bytes, root, tail);
    return bytes;
}

std::vector<std::uint8_t> page_file(fixture::Space page) { return file_of(fixture::section_of({{std::move(page)}})); }

struct DamagedCase {
    std::string label;
    std::vector<std::uint8_t> bytes;
    std::string error;
};

// Errors are matched by prefix, so a message may carry further detail. A case that parses ends the
// loop, as it has no error to inspect; a wrong message is recorded and the loop goes on.
void expect_damaged(const std::vector<DamagedCase>& cases) {
    for (const auto& c : cases) {
        const auto contents = store::read_store(c.bytes);
        ASSERT_FALSE(contents.has_value()) << c.label;
        EXPECT_THAT(contents.error().message, StartsWith(c.error)) << c.label;
    }
}

TEST(OneNoteStoreTest, DamagedFilesGiveAnError) {
    expect_damaged({
        {"empty", {}, "0 bytes are too few"},
        {"text", std::vector<std::uint8_t>(2048, 'a'), "the file does not start with a section header"},
        {"a notebook's table of contents", patched([](auto& b, auto, auto) {
             put(b, 0, 0x4C76EFD943FF2FA1ULL, 8);
             put(b, 8, 0x5F762257EA10E29EULL, 8);
         }),
         "a notebook's table of contents, not a section"},
        {"root list past the end", patched([](auto& b, auto, auto) { put(b, 180, 1u << 30, 4); }),
         "a reference points past the end of the file"},
        {"no root list", patched([](auto& b, auto, auto) { put(b, 172, 0, 12); }),
         "the section has no root file node list"},
        {"a fragment chains to itself", patched([](auto& b, auto root, auto tail) {
             put(b, tail, root, 8);
             // From root to tail + 20 is the whole fragment, so the reference is valid in itself
             // and only the repetition is wrong.
             put(b, tail + 8, tail + 20 - root, 4);
             put(b, 96, 0, 4);  // without a log the chain is followed
         }),
         "a file node list loops"},
        {"a broken footer", patched([](auto& b, auto, auto tail) { b[tail + 19] ^= 1; }),
         "a file node list fragment is damaged"},
        {"a node longer than its fragment", patched([](auto& b, auto root, auto) { b[root + 18] |= 0x7C; }),
         "a file node runs past its fragment"},
        {"the transaction log loops", patched([](auto& b, auto, auto) {
             // The log's last 12 bytes are its next-fragment reference; pointing its offset at the
             // log's own start closes the loop.
             const std::size_t log = load(b, 160, 8);
             put(b, 96, 2, 4);
             put(b, log + load(b, 168, 4) - 12, log, 8);
         }),
         "the transaction log loops"},
        {"no root object space", patched([](auto& b, auto root, auto) { b[root + 16] = 0x05; }),
         "the section names no root object space"},
    });
}

TEST(OneNoteStoreTest, DamagedPagesGiveAnError) {
    // An ordinary page apart from the storage value, so the refusal can only come from that field.
    fixture::Space encrypted = fixture::paragraphs_page(u"secret", {});
    encrypted.storage = 2;
    SpaceBuilder odd;
    // Bits 26 to 30 of a property id hold its type; here they are all ones, giving 31.
    const auto odd_page =
        odd.page(std::nullopt, {odd.add(fixture::jcid::outline, {fixture::with_data(0x7C000001, {})})});
    SpaceBuilder short_data;
    // One byte for a property that takes two, as in the reading test above.
    const auto short_page = short_data.page(
        std::nullopt,
        {short_data.add(fixture::jcid::outline, {fixture::with_data(fixture::property::font_size, {1})})});
    // An object-id property (a picture container) with no id behind it in the stream.
    SpaceBuilder unnamed;
    const auto unnamed_page =
        unnamed.page(std::nullopt, {unnamed.add(fixture::jcid::outline, {fixture::with_data(0x20001C3F, {})})});
    expect_damaged({
        {"a password-protected page", page_file(encrypted), "the section is password-protected"},
        {"a property of no known type", page_file(odd_page), "a property set is damaged"},
        {"a fixed-width property cut short", page_file(short_page), "a property set is damaged"},
        {"an object id missing from the stream", page_file(unnamed_page), "a property set is damaged"},
    });
}

}  // namespace
