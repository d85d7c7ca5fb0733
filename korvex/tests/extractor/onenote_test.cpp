/*
 * Checks the reading of OneNote sections at several depths: the cleaning of one rich text string,
 * the walk over a section built in memory, and the parsing of whole files that a fixture writes as
 * bytes. The walk and file tests compare one joined string, with pieces separated by line breaks,
 * so order and omissions show as well as content. File tests go through a helper that folds an
 * error into a string, which lets tables state expected text and expected failures in the same
 * form. Damaged bytes come next, and last the entry point that takes a pool and a path.
 */
#include "korvex/extractor/onenote.hpp"

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/onenote_section_writer.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace onenote = korvex::extractor::onenote;
using onenote::NoText;
using onenote::Outline;
using onenote::OutlineElement;
using onenote::OutlineGroup;
using onenote::OutlineItem;
using onenote::Page;
using onenote::RichText;
using onenote::Table;
using testing::StartsWith;
using velk_testing::ok;

// U+FDDF opens a hyperlink field in rich text. It is a Unicode noncharacter, so it should not turn
// up in ordinary prose and can serve as a marker.
const std::string marker = "\uFDDF";

TEST(OneNotePlainTest, HyperlinkFieldCodesGoAndShownTextStays) {
    struct Case {
        std::string rich;
        std::string plain;
    };
    // A field is dropped when the marker is followed by HYPERLINK, one space and a closed quoted
    // target. If any part of that is off, as with the open quote or the two spaces, the marker
    // goes and the rest stays as text. Without a marker the same words are ordinary text. The
    // result is trimmed at both ends, and the trim covers the ideographic space U+3000.
    const std::vector<Case> cases = {
        {marker + "HYPERLINK \"https://example.com/a\"Example site", "Example site"},
        {"see " + marker + "HYPERLINK \"http://x\"x and " + marker + "HYPERLINK \"http://y\"y", "see x and y"},
        {"before" + marker + "after", "beforeafter"},
        {marker + "HYPERLINK \"never closed", "HYPERLINK \"never closed"},
        {marker + "HYPERLINK  \"two spaces\"", "HYPERLINK  \"two spaces\""},
        {"HYPERLINK \"no marker\"kept", "HYPERLINK \"no marker\"kept"},
        {"  \t padded \u3000\n", "padded"},
        {marker, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(onenote::plain(c.rich), c.plain) << c.rich;
}

// The second, empty brace is the element's list of children, so this paragraph is a leaf.
OutlineItem paragraph(std::string text) { return {OutlineElement{{RichText{std::move(text)}}, {}}}; }
// Puts each string in a cell of its own, as one element with one text, so the walk should yield
// one piece per string, row by row.
Table table_of(const std::vector<std::vector<std::string>>& rows) {
    Table table;
    for (const auto& texts : rows) {
        onenote::TableRow row;
        for (const auto& text : texts) {
            onenote::TableCell cell;
            cell.elements.push_back(OutlineElement{{RichText{text}}, {}});
            row.cells.push_back(std::move(cell));
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}
Outline outline_of(std::vector<OutlineItem> items) { return {std::move(items)}; }

onenote::Section section_of(std::vector<Page> pages) { return {{onenote::PageSeries{std::move(pages)}}}; }

TEST(OneNoteWalkTest, PagesGiveTitlesAndParagraphsInOrder) {
    // Holds both contents and children, to pin the order between them: the table's cells must come
    // before the child paragraph "after table".
    OutlineElement with_table;
    with_table.contents.push_back(RichText{"table:"});
    with_table.contents.push_back(table_of({{"a1", "b1"}, {"a2", "b2"}}));
    with_table.children.push_back(paragraph("after table"));
    OutlineItem nested{OutlineGroup{{paragraph("g1"), OutlineItem{OutlineGroup{{paragraph("g2")}}}}}};
    struct Case {
        std::string label;
        onenote::Section section;
        std::string text;
    };
    // The walk prints a title and then the body without comparing them, so a title equal to the
    // first paragraph appears twice. It invents no title either: a page with std::nullopt starts
    // directly with its body. Taking a title from the opening text is the file reader's work,
    // tested further down.
    const std::vector<Case> cases = {
        {"two titled pages",
         section_of({Page{"One", {outline_of({paragraph("first")})}}, Page{"Two", {outline_of({paragraph("second")})}}}),
         "One\nfirst\nTwo\nsecond"},
        {"an untitled page's opening text comes twice",
         section_of({Page{"only line", {outline_of({paragraph("only line")})}}}), "only line\nonly line"},
        {"tables row by row, then children; groups nest",
         section_of({Page{std::nullopt, {outline_of({OutlineItem{with_table}, nested})}}}),
         "table:\na1\nb1\na2\nb2\nafter table\ng1\ng2"},
        {"images and empty texts leave nothing",
         section_of({Page{std::nullopt, {NoText{}}},
                     Page{"  ", {outline_of({paragraph(""), paragraph(marker), OutlineItem{OutlineElement{{NoText{}}, {}}}})}}}),
         ""},
        {"page series follow each other",
         onenote::Section{{{{Page{"s1", {}}}}, {{Page{"s2", {NoText{}, outline_of({paragraph("p")})}}}}}},
         "s1\ns2\np"},
        {"hyperlinks in titles and cells are cleaned",
         section_of({Page{marker + "HYPERLINK \"u\"Linked title", {outline_of({paragraph(" x ")})}}}),
         "Linked title\nx"},
    };
    for (const auto& c : cases) EXPECT_EQ(onenote::text_of(c.section), c.text) << c.label;

    // element_text appends to the caller's list and must not clear it. Seven pieces are the
    // earlier "kept", then "table:", four cells and "after table".
    std::vector<std::string> pieces{"kept"};
    onenote::element_text(with_table, pieces);
    EXPECT_EQ(pieces.size(), 7u);
    EXPECT_EQ(pieces.front(), "kept");
}

namespace fixture = onenote_fixture;
using fixture::SpaceBuilder;

using fixture::file_of;

// The path is just a label for messages, as the bytes are handed over directly. The "(error) "
// prefix keeps a failure from passing as section text in the comparisons below.
std::string text_of_file(const std::vector<std::uint8_t>& bytes) {
    auto text = onenote::text_of_section(bytes, "/s/Notes.one");
    return text ? *text : "(error) " + text.error().message;
}

// One page with a title, a rich outline (a link, children, a group, a table),
// an image and a second outline in single-byte text.
fixture::Space groceries_page() {
    SpaceBuilder b;
    const auto linked =
        b.element({b.rich(u"Link: \uFDDFHYPERLINK \"https://shop.example\"shop")}, {b.paragraph(u"child")});
    const auto group = b.holding(fixture::jcid::outline_group, {b.paragraph(u"in group")});
    const auto table = b.element({b.table({{u"a1", u"b1"}, {u"a2", u"b2"}})});
    const auto first = b.holding(fixture::jcid::outline, {b.paragraph(u"Milk"), linked, group, table});
    const auto image = b.add(fixture::jcid::image);
    // Single-byte text is expected to read as in Windows-1252: 0xE9 gives é and 0x80 gives the
    // euro sign, not a control character. Nothing after the zero byte may show up in the result.
    const auto second = b.holding(fixture::jcid::outline, {b.element({b.ascii("caf\xE9 \x80\0junk")})});
    return b.page(u"Groceries", {first, image, second});
}

// Builds a page that says "draft", then lists a replacement for that same object id with the text
// "final". With elsewhere set, the replacement belongs to another context and the reader must keep
// "draft".
fixture::Space revised_page(bool elsewhere) {
    SpaceBuilder b;
    const auto draft = b.rich(u"draft");
    fixture::Space page = b.page(u"Note", {b.holding(fixture::jcid::outline, {b.element({draft})})});
    page.revised_elsewhere = elsewhere;
    page.revised = {{draft,
                     fixture::jcid::rich_text,
                     {fixture::with_data(fixture::property::unicode_text, SpaceBuilder::utf16(u"final"))}}};
    return page;
}

TEST(OneNoteSectionFileTest, ReadsPagesFromTheRevisionStore) {
    // Index 0 is the section's root space and the pages follow it, so index 2 is the page titled
    // "Lost".
    std::vector<fixture::Space> uncommitted =
        fixture::section_of({{fixture::paragraphs_page(u"Kept", {}), fixture::paragraphs_page(u"Lost", {})}});
    uncommitted[2].committed = false;
    SpaceBuilder image_only;
    struct Case {
        std::string label;
        std::vector<fixture::Space> spaces;
        std::string text;
    };
    // In the untitled page the blank paragraph is passed over both as title and as body, so "only
    // line" serves as the title and then appears again as the paragraph. U+1F600 is stored as two
    // UTF-16 units that must be joined, while the single unit 0xD800 has no partner and becomes
    // U+FFFD.
    const std::vector<Case> cases = {
        {"title, outlines, links, children, groups, a table and single-byte text",
         fixture::section_of({{groceries_page()}}),
         "Groceries\nMilk\nLink: shop\nchild\nin group\na1\nb1\na2\nb2\ncaf\u00E9 \u20AC"},
        {"an untitled page opens with its first outline's text",
         fixture::section_of({{fixture::paragraphs_page(std::nullopt, {u"  ", u"only line"})}}),
         "only line\nonly line"},
        {"series and pages keep their order",
         fixture::section_of(
             {{fixture::paragraphs_page(u"One", {u"first"}), fixture::paragraphs_page(u"Two", {u"second"})},
              {fixture::paragraphs_page(u"Three", {})}}),
         "One\nfirst\nTwo\nsecond\nThree"},
        {"surrogate pairs join; a lone surrogate is replaced",
         fixture::section_of({{fixture::paragraphs_page(u"smile \U0001F600", {u"\xD800x"})}}),
         "smile \U0001F600\n\uFFFDx"},
        {"a page holding only an image gives nothing",
         fixture::section_of({{image_only.page(std::nullopt, {image_only.add(fixture::jcid::image)})}}), ""},
        {"a section without pages gives nothing", fixture::section_of({}), ""},
        {"a later revision replaces an edited paragraph", fixture::section_of({{revised_page(false)}}), "Note\nfinal"},
        {"a revision in another context leaves the page as it is", fixture::section_of({{revised_page(true)}}),
         "Note\ndraft"},
        {"a node past the committed count is not read", uncommitted, "Kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of_file(file_of(c.spaces)), c.text) << c.label;
}

std::vector<fixture::Space> with_page(fixture::Space page) { return fixture::section_of({{std::move(page)}}); }

TEST(OneNoteSectionFileTest, SectionsItCannotReadGiveTheSectionError) {
    std::vector<fixture::Space> root_is_a_page = with_page(fixture::paragraphs_page(u"t", {}));
    // Overwrites the root space with the page's space, so the file is well formed but its root
    // object has the wrong type.
    root_is_a_page[0] = root_is_a_page[1];
    SpaceBuilder circle;
    const auto looped = circle.paragraph(u"again");
    // Adds the element's own id to one of its reference lists. back() has to be the element that
    // paragraph() just made, so nothing may be added to the builder between these two lines.
    circle.space().objects.back().properties[1].objects.push_back(looped);
    const auto circle_page = circle.page(std::nullopt, {circle.holding(fixture::jcid::outline, {looped})});
    // Forty levels, each naming the next twice: 2^40 visits if nothing stops them.
    SpaceBuilder fan;
    std::uint32_t level = fan.paragraph(u"leaf");
    // The file grows by one element per pass while the paths to the leaf double: 2, 4, 8 and so
    // on. The expected message speaks of references and not of depth, so forty levels must stay
    // within the nesting limit.
    for (int i = 0; i < 40; ++i) level = fan.element({}, {level, level});
    const auto fan_page = fan.page(std::nullopt, {fan.holding(fixture::jcid::outline, {level})});
    struct Case {
        std::string label;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "0 bytes are too few"},
        {"the root object is not a section", file_of(root_is_a_page), "the section's root object is not a section"},
        {"an element inside itself", file_of(with_page(circle_page)), "the section's outlines nest too deep"},
        {"objects shared without end", file_of(with_page(fan_page)),
         "the section's objects refer to each other too often"},
    };
    for (const auto& c : cases) {
        // Matches a prefix, which leaves the reader free to add detail after the reason.
        EXPECT_THAT(text_of_file(c.bytes), StartsWith("(error) not a OneNote section /s/Notes.one: " + c.error))
            << c.label;
    }
}

TEST(OneNoteSectionFileTest, RandomAndTruncatedBytesNeverCrashTheReader) {
    const std::vector<std::uint8_t> sound =
        file_of(fixture::section_of({{groceries_page(), fixture::paragraphs_page(u"p", {u"q"})}}));
    // Proves that the undamaged file can be read; otherwise the truncation checks below would pass
    // for the wrong reason.
    ASSERT_THAT(text_of_file(sound), StartsWith("Groceries"));
    // Even a file short of just its last byte must be refused, not read in part.
    for (std::size_t length = 0; length < sound.size(); ++length) {
        const std::vector<std::uint8_t> cut(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THAT(text_of_file(cut), StartsWith("(error) not a OneNote section")) << length;
    }
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 random(20261217);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes = sound;
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; ++i) {
            // Every fifth round damages bytes 96 to 191, the others the region from 1024 on. The
            // modulus needs a file longer than 1024 bytes, since the unsigned subtraction would
            // wrap or give zero otherwise.
            const std::size_t at = round % 5 == 0 ? 96 + random() % 96 : 1024 + random() % (sound.size() - 1024);
            bytes[at] = static_cast<std::uint8_t>(random());
        }
        (void)text_of_file(bytes);  // any text or error, within bounds
    }
    for (int round = 0; round < 500; ++round) {
        std::vector<std::uint8_t> noise(1024 + random() % 4096);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        // The noise starts with 64 bytes of a real section, so a check confined to those bytes
        // cannot be what refuses it. The minimum length of 1024 leaves room for the copy.
        std::copy(sound.begin(), sound.begin() + 64, noise.begin());
        EXPECT_THAT(text_of_file(noise), StartsWith("(error) not a OneNote section")) << round;
    }
}

TEST(OneNoteSectionReaderTest, ExtractReadsTheFileOnTheBlockingPool) {
    const auto temp = ok(base::PrivateTempDir::create());
    base::BlockingPool pool(1);
    const fs::path junk = temp.path() / "junk.one";
    // The temporary stream closes at the end of this statement, so all 13 bytes are in the file
    // before it is read.
    std::ofstream(junk) << "not a section";
    const auto text = onenote::extract_onenote(pool, junk);
    // Must stop the test here, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "not a OneNote section " + junk.string() + ": 13 bytes are too few");
    EXPECT_FALSE(onenote::extract_onenote(pool, temp.path() / "missing.one").has_value());
}

}  // namespace
