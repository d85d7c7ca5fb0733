/*
 * Checks how text is taken from PDF files and which pages are left for recognition from an image.
 * The first half feeds plain values to the decisions: whether a page's text is usable, which of
 * two extractions to prefer, and how native, recognised and hidden text are merged. The second
 * half writes real documents to a temporary directory and runs the blocking extraction, the search
 * for hidden scans and the rendering of page images on them. Page numbers start at 1 throughout,
 * while the tables that build documents are indexed from 0. Several cases sit just on either side
 * of a limit, so changing a limit means recounting their strings.
 */
#include "korvex/extractor/pdf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <qpdf/QPDF.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "velk_testing/pdf_writer.hpp"
#include "velk_testing/support.hpp"
#include "zip_fixture.hpp"  // write_file

namespace {

namespace pdf = korvex::extractor::pdf;
namespace fs = std::filesystem;
using velk_testing::ok;
using velk_testing::pdf_document;
using velk_testing::pdf_picture_content;
using velk_testing::pdf_text_content;
using velk_testing::PdfPageContent;
using velk_testing::PdfWriter;

std::string repeat(std::string_view chunk, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += chunk;
    return out;
}

// ---- decisions on text ----

TEST(PdfUsableText, LengthAndShares) {
    // Nine letters and a space make ten characters, so four repeats plus the tail give exactly 49
    // or 50.
    const std::string word = "abcdefghi ";
    // Each text fails or passes on one measure. The control case keeps 5 of every 9 characters
    // printable, about 56 %. The marks case has one letter and one space in ten, 20 %. The
    // Cyrillic case has 5 letters and 2 spaces in 9 characters, about 78 %, which holds only if
    // characters are counted and not their UTF-8 bytes.
    const std::vector<std::pair<std::string, bool>> cases = {
        {repeat(word, 4) + "abcdefghi", false},                          // 49 characters of clean prose
        {repeat(word, 4) + "abcdefghij", true},                          // 50
        {"   \n" + repeat(word, 4) + "abcdefghi\t\n ", false},           // surrounding space does not count
        {std::string(48, 'x') + "    " + std::string(48, 'x'), false},   // 4 % white space
        {repeat(std::string(15, 'x') + " ", 6) + "xxxx", true},           // 6 % white space
        {repeat("abcd\x01\x02\x03\x04 ", 7), false},                      // controls: under 85 % printable
        {repeat("abcdefg\t\t ", 7), true},                               // tabs are printable white space
        {repeat("a!?#%&*() ", 7), false},                                // under 55 % letters and spaces
        {repeat("\xD0\xB6\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C 42 ", 10), true},  // any script's letters count
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(pdf::pdf_text_is_usable(text), expected) << text;
}

// A table of contents with 134 leader dots among 235 characters. Counted one by one, the dots
// leave at most 43 % for letters and spaces, under the 55 % needed. With each run counted as one
// mark, 103 characters remain and the page passes.
const std::string contents_page = "Table of Contents\n1. The GNU General Public License " + std::string(70, '.') +
                                  " 1\n2. The GNU Free Documentation License " + std::string(64, '.') + " 8\nclxiv";

TEST(PdfUsableText, LeadersCountAsOneMark) {
    // Leaders may be dots, dots with spaces between them, underscores or dashes. Three dots are
    // too few to be a run: "ab... " has 3 letters and spaces in 6 characters, 50 %, and fails. If
    // the dots shrank to one mark it would be 3 in 4 and pass.
    const std::vector<std::pair<std::string, bool>> cases = {
        {contents_page, true},
        {"Mutex types " + repeat(". ", 40) + "149\nCondition variables " + repeat(". ", 36) + "149", true},
        {"Notes" + std::string(60, '_') + "see the index " + std::string(30, '-') + " 12", true},
        {repeat("a!?#%&*() ", 7) + "....", false},  // symbols that are no leaders still count
        {repeat("ab... ", 10), false},              // nor are three dots
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(pdf::pdf_text_is_usable(text), expected) << text;
}

// Manual-page source: real text, mostly marks.
const std::string markup = R"([\fB\-\-expire\fR=\fI<time>\fR] [\fB\-\-\fR] [\fI<head>\fR...])";

TEST(PdfUsableText, ASecondLookWithWhatThePageHolds) {
    // The first flag says that the page holds a picture, the second that its fonts give reliable
    // characters. The third look sets both, so its refusals come from the picture and not from the
    // fonts.
    const pdf::PageLook plain{false, false}, unicode_fonts{false, true}, picture{true, true};
    struct Case {
        std::string text;
        pdf::PageLook look;
        bool expected;
    };
    // Short text can stand when there is no picture that may hold more. The markup string has 30
    // letters and 2 spaces in 62 characters, about 52 %, so the general test refuses it and the
    // fonts decide. Beside a picture its 62 characters are enough, where the 12 of "GNU Licenses"
    // are not. Control characters and blank text fail even with reliable fonts.
    const std::vector<Case> cases = {
        {"GNU Licenses", plain, true},
        {"  Index\n", plain, true},
        {"README\nThe Valgrind Developers\n128", plain, true},
        {"Notes\n1. https://reproducible-builds.org/specs/source-date-epoch/", unicode_fonts, true},  // 3 % white space
        {"\xE6\x96\x87\xE5\xAD\x97\xE7\x9A\x84\xE8\xA1\x8C" + repeat("\xE5\xAD\x97", 60), unicode_fonts, true},
        {"GNU Licenses", picture, false},  // a scan's stamp: the picture may hold more
        {markup, plain, false},            // mostly marks: may be codes of a font of its own
        {markup, unicode_fonts, true},
        {markup, picture, true},                                  // long enough to stand beside a picture
        {repeat("abcdefghijklmnopqrstuvwxyz", 3), plain, false},  // unspaced and long: spacing is asked again
        {"!?#%&*()", unicode_fonts, true},
        {"abcd\x01\x02\x03\x04", unicode_fonts, false},  // controls
        {" \n\t", unicode_fonts, false},
        {"", unicode_fonts, false},
    };
    for (const auto& c : cases) EXPECT_EQ(pdf::pdf_text_is_usable_on(c.text, c.look), c.expected) << c.text;
}

TEST(PdfSpacedLetters, CountsOneCharacterWords) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"H e l l o", 5}, {"I am 1 of 2", 3}, {"- . ,", 0}, {"words only", 0}, {"", 0}, {"\xC3\xA9 x\xE3\x80\x80y", 3},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(pdf::spaced_char_artifacts(text), count) << text;
}

TEST(PdfChoosePageText, RenderedOnlyForOneLongLine) {
    using Text = std::optional<std::string>;
    // Both strings hold the same eight words and differ only in their line breaks, so line count
    // alone decides between them.
    const std::string one_line = "alpha beta gamma delta epsilon zeta eta theta";
    const std::string four_lines = "alpha beta\ngamma delta\nepsilon zeta\neta theta";
    struct Case {
        const char* name;
        Text structure;
        Text rendered;
        Text expected;
    };
    // The rendered text replaces a structure text of one or two lines if it has at least four
    // lines itself, and a final break does not make a further line. It must also keep the content:
    // "alpha beta gamma delta" has 19 of the 38 letters and loses. "a l p h a" adds five
    // one-character words and loses too, although no letter is gone.
    const std::vector<Case> cases = {
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"structure only", "s", std::nullopt, "s"},
        {"rendered only", std::nullopt, "r", "r"},
        {"one line against four", one_line, four_lines, four_lines},
        {"two lines and a final break", "alpha beta gamma delta\nepsilon zeta eta theta\n", four_lines, four_lines},
        {"three structure lines win", "a\nb\nc", four_lines, "a\nb\nc"},
        {"three rendered lines lose", one_line, "alpha beta gamma\ndelta epsilon\nzeta eta theta", one_line},
        {"rendered lost over a tenth", one_line, "alpha\nbeta\ngamma\ndelta", one_line},
        {"rendered spaced out", one_line, "a l p h a beta\ngamma delta\nepsilon zeta\neta theta", one_line},
    };
    for (const auto& c : cases) EXPECT_EQ(pdf::choose_page_text(c.structure, c.rendered), c.expected) << c.name;
}

// When the structure could be read, its page list is final: rendered text fills page 1, which has
// none, but page 3 is dropped because the structure does not know it. When the structure failed,
// the rendered pages stand alone, and if there are none either, the structure's error is passed
// on.
TEST(PdfNativePages, StructureDecidesWhichPagesExist) {
    const std::vector<pdf::PdfPage> rendered = {{1, "rendered one"}, {2, std::nullopt}, {3, "rendered three"}};
    const std::vector<pdf::PdfPage> structure = {{1, std::nullopt}, {2, "structure two"}};
    const base::Error broken{base::ErrorKind::invalid_input, "broken"};

    EXPECT_EQ(pdf::native_pages(std::unexpected(broken), std::nullopt).error(), broken);
    EXPECT_EQ(ok(pdf::native_pages(std::unexpected(broken), rendered)), rendered);
    EXPECT_EQ(ok(pdf::native_pages(structure, std::nullopt)), structure);
    const std::vector<pdf::PdfPage> merged = {{1, "rendered one"}, {2, "structure two"}};
    EXPECT_EQ(ok(pdf::native_pages(structure, rendered)), merged);
}

// A page without text adds no separator of its own, so pages 1 and 3 are one blank line apart. Its
// number is reported instead.
TEST(PdfNativeResult, TextAndPagesLeftForRecognition) {
    const pdf::PdfNative native{{{1, "a"}, {2, std::nullopt}, {3, "b"}}};
    EXPECT_EQ(native.native_text(), "a\n\nb");
    EXPECT_EQ(native.pages_without_text(), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(pdf::PdfNative{}.native_text(), "");
}

// Recognised text is kept wherever it is not blank, even when the hidden layer has text of the
// same length, as with "xyz" and "abc". A blank recognition gives way to the layer, as on page 2,
// and a layer for a page without recognition is added at its place in page order. The blank layer
// of page 4 yields nothing.
TEST(PdfWithHiddenPages, RecognitionWinsHiddenLayerFillsGaps) {
    const std::map<std::uint32_t, std::string> hidden = {{2, "abc"}, {4, "  "}, {5, "layer five"}};
    EXPECT_EQ(pdf::with_hidden_pages({{1, "one"}, {2, " \n"}}, hidden),
              (std::vector<std::string>{"one", "abc", "layer five"}));
    EXPECT_EQ(pdf::with_hidden_pages({{2, "xyz"}, {3, "three"}}, hidden),
              (std::vector<std::string>{"xyz", "three", "layer five"}));
    EXPECT_TRUE(pdf::with_hidden_pages({}, {}).empty());
}

// ---- documents ----

const std::vector<std::string> prose = {
    "The quarterly report shows steady growth in every region.",
    "Revenue rose by twelve percent over the previous year,",
    "while costs stayed flat thanks to the new supplier terms.",
    "The board approved the budget for the coming season.",
};

// A picture of full page height with the prose over it in text rendering mode 3, which PDF defines
// as neither filled nor stroked, so the words can be extracted but not seen. The share scales the
// picture's width against a page 612 points wide: 0.85 gives 520.2 points.
std::string scan_page(double picture_share = 1.0) {
    return pdf_picture_content(612 * picture_share, 792) + pdf_text_content(prose, 3);
}

// GoogleTest builds a new fixture object for each test, so each gets a directory of its own and
// file names may repeat between tests.
class PdfFiles : public ::testing::Test {
protected:
    fs::path write(std::string_view name, std::string_view bytes) const {
        const fs::path path = dir_.path() / name;
        korvex_test::write_file(path, bytes);
        return path;
    }
    // Keeps just the page numbers, which is what the tables can state; the layer's text is checked
    // separately.
    std::vector<std::uint32_t> hidden_numbers(const fs::path& path) const {
        std::vector<std::uint32_t> numbers;
        for (const auto& [number, text] : pdf::hidden_scan_pages(path)) numbers.push_back(number);
        return numbers;
    }
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());
};

TEST_F(PdfFiles, PagesWithoutUsableTextGoToRecognition) {
    const fs::path path = write("report.pdf", pdf_document({{pdf_text_content(prose), ""},
                                                            {pdf_text_content({"Page 2"}), ""},
                                                            {pdf_picture_content(), ""},
                                                            {scan_page(), ""}}));
    const pdf::PdfNative native = ok(pdf::extract_pdf_native_blocking(path));
    // Stops here on a wrong count, so that the page numbers below refer to the four pages written
    // above.
    ASSERT_EQ(native.pages.size(), 4U);
    // Page 4 carries the same prose as page 1, which would pass as text. It is still left for
    // recognition because the prose is invisible and lies over a full-page picture.
    EXPECT_EQ(native.pages_without_text(), (std::vector<std::uint32_t>{2, 3, 4}));
    const std::string text = native.native_text();
    for (const auto& line : prose) EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST_F(PdfFiles, TextsFailingTheTestStandWhereRecognitionCouldAddNothing) {
    // Four grey samples, one byte each, for a picture of 2 by 2 pixels.
    const std::string grey(4, '\x80');
    const std::vector<std::string> contents_lines = {
        "Table of Contents", "1. The GNU General Public License " + std::string(70, '.') + " 1",
        "2. The GNU Free Documentation License " + std::string(64, '.') + " 8"};
    // The flag says whether the page's own text stands. The same stamp-sized text is accepted
    // without a picture and refused beside one, while the contents lines and the markup stand in
    // both settings.
    const std::vector<std::pair<velk_testing::PdfScanPage, bool>> pages = {
        {{0, 0, "", contents_lines, 0}, true},
        {{0, 0, "", {"GNU Licenses"}, 0}, true},
        {{0, 0, "", {"README", "The Valgrind Developers", "128"}, 0}, true},
        {{2, 2, grey, {"Page 3"}, 0}, false},  // a scan's stamp: the picture may hold more
        {{2, 2, grey, contents_lines, 0}, true},
        {{2, 2, grey, {markup}, 0}, true},  // in Helvetica, whose codes are the characters
        {{0, 0, "", {}, 0}, false},
        {{2, 2, grey, {}, 0}, false},
        {{0, 0, "", {markup}, 0}, true},  // in Helvetica, whose codes are the characters
    };
    std::vector<velk_testing::PdfScanPage> layouts;
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        layouts.push_back(pages[i].first);
        // Gathers the pages that must go to recognition, here 4, 7 and 8. The index starts at 0
        // and page numbers at 1.
        if (!pages[i].second) expected.push_back(static_cast<std::uint32_t>(i + 1));
    }
    const fs::path path = write("manual.pdf", velk_testing::pdf_scanned_document(layouts));
    const pdf::PdfNative native = ok(pdf::extract_pdf_native_blocking(path));
    EXPECT_EQ(native.pages_without_text(), expected);
    EXPECT_EQ(native.pages[1].text, "GNU Licenses");
    const std::string text = native.native_text();
    // Spans pages 1 to 5. Page 4 is refused, so "Table of Contents" from page 5 follows page 3
    // after a single blank line, with no trace of "Page 3" between them.
    EXPECT_NE(text.find("8\n\nGNU Licenses\n\nREADME\nThe Valgrind Developers\n128\n\nTable of Contents"),
              std::string::npos)
        << text;
}

// Pages whose only picture is inline in the content or inside a form, a page
// whose short text is inside a form that draws none, marks in a font whose
// codes may not be the characters drawn, and marks in an invisible layer
// over a picture too small to make the page a hidden scan.
TEST_F(PdfFiles, PicturesInlineOrInFormsAndOwnFontsAreSeen) {
    PdfWriter writer;
    // The catalog and the page tree get their numbers first, because each page names the tree as
    // its parent before the tree's list of kids is known.
    const int catalog = writer.reserve();
    const int tree = writer.reserve();
    // Adds a font object and returns the resource entry that binds it to /F1, the name under which
    // the text content selects its font.
    const auto fonts = [&](std::string_view font) {
        return "/Font << /F1 " +
               std::to_string(
                   writer.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica " + std::string(font) + " >>")) +
               " 0 R >>";
    };
    const std::string helvetica = fonts("/Encoding /WinAnsiEncoding");
    // Codes 33 and 34 are mapped to the glyph names g1 and g2, which say nothing about the
    // characters drawn, so text in this font cannot be taken at its codes.
    const std::string own_codes = fonts("/Encoding << /Differences [ 33 /g1 /g2 ] >>");
    const int image = writer.add(PdfWriter::stream(
        "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "\x80"));
    // A form carries its own resources. The image is listed there and not on the page, so finding
    // it takes a look inside the form.
    const auto form = [&](std::string_view content, bool with_image, const std::string& form_fonts) {
        return "/Fm0 " +
               std::to_string(writer.add(PdfWriter::stream(
                   "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << " + form_fonts +
                       (with_image ? " /XObject << /Im0 " + std::to_string(image) + " 0 R >>" : "") + " >>",
                   content))) +
               " 0 R";
    };
    const std::string stamp = pdf_text_content({"Page 7"});
    // Pages 3 and 5 are the ones to keep their text. Page 4 differs from page 5 by the form's
    // font, while the page's own /F1 is plain Helvetica, so the check has to use the fonts of the
    // form. Page 6 draws its picture at 306 by 396 points, a quarter of the page's area, which is
    // too small for a hidden scan but still counts as a picture beside invisible text.
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"q 612 0 0 792 0 0 cm BI /W 1 /H 1 /CS /G /BPC 8 ID \x80 EI Q " + stamp, ""},
        {"/Fm0 Do " + stamp, form(pdf_picture_content(), true, helvetica)},
        {"/Fm0 Do", form(pdf_text_content({"Appendix B"}), false, helvetica)},
        {"/Fm0 Do", form(pdf_text_content({markup}), false, own_codes)},
        {pdf_text_content({markup}), ""},
        {"q 306 0 0 396 0 0 cm /Im0 Do Q " + pdf_text_content({markup}, 3), "/Im0 " + std::to_string(image) + " 0 R"},
    };
    std::string kids;
    for (const auto& [content, xobjects] : pages) {
        const int stream = writer.add(PdfWriter::stream("", content));
        kids += std::to_string(writer.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /Resources << " +
                                          helvetica + " /XObject << " + xobjects + " >> >> /Contents " +
                                          std::to_string(stream) + " 0 R >>")) +
                " 0 R ";
    }
    writer.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
    // The count is written out and must follow the number of entries in the table above. The pages
    // have no MediaBox of their own and inherit this one.
    writer.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count 6 /MediaBox [0 0 612 792] >>");
    const fs::path path = write("forms.pdf", writer.bytes(catalog));
    const pdf::PdfNative native = ok(pdf::extract_pdf_native_blocking(path));
    EXPECT_EQ(native.pages_without_text(), (std::vector<std::uint32_t>{1, 2, 4, 6}));
    EXPECT_EQ(native.native_text(), "Appendix B\n\n" + markup);
}

TEST_F(PdfFiles, HiddenScanNeedsAPageSizedPictureAndOnlyInvisibleText) {
    // A width of 95 % or 105 % of the page still counts as page-sized, 85 % does not. A MediaBox
    // with three numbers gives no size, while one with a stray name among four numbers is still
    // read. In the last case the two matrices multiply to 306 by 396 points, so a check that took
    // only the first would wrongly see a full page. These are ten pages, the most a document may
    // have and still be tested, so a further case needs a document of its own.
    const std::vector<std::pair<PdfPageContent, bool>> pages = {
        {{scan_page(), ""}, true},
        {{scan_page(0.95), ""}, true},
        {{scan_page(1.05), ""}, true},
        {{scan_page(0.85), ""}, false},
        {{scan_page() + pdf_text_content({"visible footer"}), ""}, false},
        {{pdf_picture_content(), ""}, false},       // no text at all
        {{pdf_text_content(prose, 3), ""}, false},  // no picture
        {{scan_page(), "/MediaBox [0 0 612]"}, false},
        {{scan_page(), "/MediaBox [0 /Bad 0 612 792]"}, true},
        {{"q 612 0 0 792 0 0 cm 0.5 0 0 0.5 0 0 cm /Im0 Do Q " + pdf_text_content(prose, 3), ""}, false},
    };
    std::vector<PdfPageContent> layouts;
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        layouts.push_back(pages[i].first);
        if (pages[i].second) expected.push_back(static_cast<std::uint32_t>(i + 1));
    }
    const fs::path path = write("mixed.pdf", pdf_document(layouts));
    EXPECT_EQ(hidden_numbers(path), expected);
    const auto hidden = pdf::hidden_scan_pages(path);
    // Guards the at(1) calls below, which would throw if the page had not been found.
    ASSERT_TRUE(hidden.contains(1));
    EXPECT_NE(hidden.at(1).find("quarterly report"), std::string::npos) << hidden.at(1);
    // Finding a hidden layer does not make it native text: page 1 is still first in line for
    // recognition.
    EXPECT_EQ(ok(pdf::extract_pdf_native_blocking(path)).pages_without_text().front(), 1U);
}

// Compresses with qpdf's pipeline: the flate stage feeds the buffer stage.
std::string deflated(std::string_view data) {
    Pl_Buffer buffer("deflated");
    Pl_Flate flate("deflate", &buffer, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Flushes the compressor and closes the buffer; getBuffer() cannot be called before that.
    flate.finish();
    // getBuffer() hands over ownership, hence the unique_ptr.
    const std::unique_ptr<Buffer> bytes(buffer.getBuffer());
    return std::string(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
}

TEST_F(PdfFiles, ContentThatInflatesPastTheCapIsNotTested) {
    // 65 MiB is 68,157,440 spaces. White space draws nothing in a content stream, so the second
    // page looks just like the first and differs only in its inflated size.
    const std::string padding(std::size_t{65} << 20, ' ');  // under a megabyte once compressed
    const fs::path path = write("bomb.pdf", pdf_document({{deflated(scan_page()), "", "/Filter /FlateDecode"},
                                                          {deflated(padding + scan_page()), "", "/Filter /FlateDecode"}}));
    // The limit applies page by page: the oversized page is passed over and the first page is
    // still found.
    EXPECT_EQ(hidden_numbers(path), (std::vector<std::uint32_t>{1}));
}

TEST_F(PdfFiles, DocumentsOverTenPagesAreNotTested) {
    // One page more than the ten that are still tested, with every page a hidden scan on its own.
    const std::vector<PdfPageContent> eleven(11, PdfPageContent{scan_page(), ""});
    const fs::path path = write("eleven.pdf", pdf_document(eleven));
    EXPECT_TRUE(pdf::hidden_scan_pages(path).empty());
    // Without the test for hidden scans the invisible prose counts as ordinary native text, so no
    // page is left for recognition.
    EXPECT_TRUE(ok(pdf::extract_pdf_native_blocking(path)).pages_without_text().empty());
}

// A one-page scan whose MediaBox sits `depth` page-tree levels above the page;
// with `loop`, the tree's top node is its own parent and holds no MediaBox.
std::string inherited_box_pdf(int depth, bool loop = false) {
    PdfWriter writer;
    const int catalog = writer.reserve();
    const int font = writer.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int image = writer.add(PdfWriter::stream(
        "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "\x80"));
    const int contents = writer.add(PdfWriter::stream("", scan_page()));
    const int page = writer.reserve();
    std::vector<int> nodes;  // nearest ancestor first
    // Expects a depth of at least 1, because front() and back() are used on this list below.
    for (int i = 0; i < depth; ++i) nodes.push_back(writer.reserve());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // With depth 3, nodes[0] holds the page, nodes[1] holds nodes[0] and nodes[2] is the top
        // with the MediaBox. Parents run the other way, from nodes[0] up to nodes[2].
        const int kid = i == 0 ? page : nodes[i - 1];
        const bool top = i + 1 == nodes.size();
        // 0 stands for no parent, and the entry is then left out.
        const int parent = top ? (loop ? nodes[i] : 0) : nodes[i + 1];
        writer.set(nodes[i], "<< /Type /Pages /Kids [" + std::to_string(kid) + " 0 R] /Count 1" +
                                 (parent != 0 ? " /Parent " + std::to_string(parent) + " 0 R" : "") +
                                 (top && !loop ? " /MediaBox [0 0 612 792]" : "") + " >>");
    }
    writer.set(page, "<< /Type /Page /Parent " + std::to_string(nodes.front()) + " 0 R /Resources << /Font << /F1 " +
                         std::to_string(font) + " 0 R >> /XObject << /Im0 " + std::to_string(image) +
                         " 0 R >> >> /Contents " + std::to_string(contents) + " 0 R >>");
    // The catalog points at the top of the tree, which is the last node in the list.
    writer.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(nodes.back()) + " 0 R >>");
    return writer.bytes(catalog);
}

TEST_F(PdfFiles, PageSizeInheritedUpToSixteenLevels) {
    struct Case {
        int depth;
        bool loop;
        bool hidden;
    };
    // Counting the page itself, depth 15 makes sixteen levels and the box is still found; at depth
    // 16 it lies one level too high and the page has no known size. The looped tree has no box to
    // find, so the climb must give up instead of circling.
    for (const auto& c : {Case{1, false, true}, Case{15, false, true}, Case{16, false, false}, Case{3, true, false}}) {
        const fs::path path = write("tree.pdf", inherited_box_pdf(c.depth, c.loop));
        EXPECT_EQ(pdf::hidden_scan_pages(path).size(), c.hidden ? 1U : 0U) << c.depth << (c.loop ? " loop" : "");
    }
}

TEST_F(PdfFiles, DamagedAndProtectedDocuments) {
    const std::string plain = pdf_document({{pdf_text_content(prose), ""}});
    const fs::path source = write("plain.pdf", plain);
    // Rewrites the plain document with encryption. The owner password is the same in both uses,
    // and the user password decides whether the file opens without one: an empty one lets a reader
    // in unasked.
    const auto encrypt = [&](const char* name, const char* user_password) {
        QPDF in;
        in.processFile(source.c_str());
        const fs::path out = dir_.path() / name;
        QPDFWriter writer(in, out.c_str());
        // The encryption settings have to be in place before write() produces the file.
        writer.setR6EncryptionParameters(user_password, "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
        writer.write();
        return out;
    };
    const fs::path locked = encrypt("locked.pdf", "secret");
    const fs::path owner_only = encrypt("owner.pdf", "");

    // A document that needs a password is an error, not a document with empty pages.
    EXPECT_FALSE(pdf::extract_pdf_native_blocking(locked).has_value());
    EXPECT_NE(ok(pdf::extract_pdf_native_blocking(owner_only)).native_text().find("quarterly"), std::string::npos);
    const fs::path broken =
        write("broken.pdf", pdf_document({{pdf_text_content(prose), ""}}, "/MediaBox [0 0 612 792]", true));
    // Damage of this kind must be repaired or worked around, so that the text is still found.
    EXPECT_NE(ok(pdf::extract_pdf_native_blocking(broken)).native_text().find("quarterly"), std::string::npos);

    // Covers words that are no PDF, a PDF cut after 40 bytes, a path that does not exist and a
    // directory. Extraction reports an error for each of them, while the search for hidden scans
    // returns an empty result, so its callers cannot tell a bad file from one without scans.
    for (const fs::path& bad : {write("text.pdf", "just some words"), write("cut.pdf", plain.substr(0, 40)),
                                dir_.path() / "missing.pdf", dir_.path()}) {
        EXPECT_FALSE(pdf::extract_pdf_native_blocking(bad).has_value()) << bad;
        EXPECT_TRUE(pdf::hidden_scan_pages(bad).empty()) << bad;
    }
    const auto missing = pdf::extract_pdf_native_blocking(dir_.path() / "missing.pdf");
    // An absent file keeps a kind of its own, so callers can tell it from a damaged one.
    EXPECT_EQ(missing.error().kind, base::ErrorKind::not_found) << missing.error().message;
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here. If one of
// the three functions opened it that way, the test would hang rather than fail an expectation.
TEST_F(PdfFiles, PipesAreRefusedWithoutWaiting) {
    const fs::path pipe = dir_.path() / "pipe.pdf";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(pdf::extract_pdf_native_blocking(pipe).has_value());
    EXPECT_TRUE(pdf::hidden_scan_pages(pipe).empty());
    EXPECT_FALSE(pdf::rasterize_blocking(pipe, std::nullopt, 1).has_value());
}

// ---- page images ----

TEST_F(PdfFiles, RasterisesChosenPagesAtFixedWidth) {
    // Everything below needs the renderer, so the test stops here if it cannot be loaded.
    ASSERT_TRUE(pdf::pdfium_available());
    std::vector<PdfPageContent> pages(5, PdfPageContent{pdf_text_content(prose), ""});
    pages[2] = PdfPageContent{pdf_picture_content(), ""};
    // At a width of 1200 pixels a page of 100 by 10000 points scales by 12. Such a page is left
    // out of the result and does not make the whole call fail.
    pages[3].entries = "/MediaBox [0 0 100 10000]";  // would be 120,000 pixels tall
    const fs::path path = write("five.pdf", pdf_document(pages));

    // Reduces the rendered images to their page numbers, in the order returned.
    const auto numbers = [&](const std::optional<std::vector<std::uint32_t>>& asked, std::uint32_t limit) {
        std::vector<std::uint32_t> rendered;
        for (const auto& image : ok(pdf::rasterize_blocking(path, asked, limit))) rendered.push_back(image.page);
        return rendered;
    };
    // Pages come in the order asked, and the limit is applied to that order: of 3 and 1 with room
    // for one, page 3 remains.
    EXPECT_EQ(numbers(std::vector<std::uint32_t>{3, 1}, 1), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(numbers(std::nullopt, 200), (std::vector<std::uint32_t>{1, 2, 3, 5}));
    EXPECT_EQ(numbers(std::nullopt, 2), (std::vector<std::uint32_t>{1, 2}));
    // Numbers outside the document, here 9 and 0, are skipped without an error.
    EXPECT_EQ(numbers(std::vector<std::uint32_t>{9, 0, 2}, 200), (std::vector<std::uint32_t>{2}));

    const auto images = ok(pdf::rasterize_blocking(path, std::vector<std::uint32_t>{1, 3}, 2));
    ASSERT_EQ(images.size(), 2U);
    for (const auto& image : images) {
        EXPECT_EQ(image.width, pdf::raster_width);
        // 792 / 612 × 1200 is 1552.9, rounded to 1553.
        EXPECT_EQ(image.height, 1553);  // letter proportions
        EXPECT_EQ(image.gray.size(), static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    }
    // The samples lie row by row, one byte per pixel. For 1200 by 1553 the middle is row 776,
    // column 600, at index 931,800.
    const auto centre = [](const pdf::PageImage& image) {
        return image.gray[static_cast<std::size_t>(image.height / 2) * static_cast<std::size_t>(image.width) +
                          static_cast<std::size_t>(image.width / 2)];
    };
    EXPECT_EQ(centre(images[0]), 255);                // a text page is white in the middle
    // The tolerance of 2 leaves room for rounding when the single grey sample is scaled up to the
    // page.
    EXPECT_NEAR(centre(images[1]), 0x80, 2);          // the picture fills the page

    EXPECT_FALSE(pdf::rasterize_blocking(write("junk.pdf", "junk"), std::nullopt, 5).has_value());
}

}  // namespace
