/*
 * Builds Word, spreadsheet and presentation files in memory and compares the text read from them,
 * or the error, with what is expected. Zip formats are made from lists of member names and
 * contents, XLS files from records put into a compound file, and XLSB and XLSX twins from one list
 * of cells. Spreadsheet bytes are written to the fixture's directory first, because their reader
 * takes a path and looks at its extension. In spreadsheet text a space ends each cell and a line
 * feed each row.
 */
#include "korvex/extractor/office.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "velk_testing/peak_memory.hpp"
#include "velk_testing/support.hpp"
#include "velk_testing/workbook_writer.hpp"
#include "xls_fixture.hpp"
#include "zip_fixture.hpp"

namespace {

using korvex_test::Members;
using korvex_test::zip_bytes;
using velk_testing::ok;
namespace fs = std::filesystem;

constexpr std::string_view w_ns = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// The readers find a package's main part through this one relationship, so target decides where
// they look; the Word and XLSX builders both use it.
std::string package_rels(std::string_view target) {
    return std::string(R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)") +
           R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target=")" +
           std::string(target) + R"("/></Relationships>)";
}

// body goes in as raw XML and has to be well formed, with the prefix w. The package holds just the
// two members that the Word reader needs here.
std::string docx_with_body(std::string_view body) {
    return zip_bytes({{"_rels/.rels", package_rels("word/document.xml")},
                      {"word/document.xml", "<w:document " + std::string(w_ns) + "><w:body>" + std::string(body) +
                                                "</w:body></w:document>"}});
}

// ---- Word ----

struct DocxCase {
    const char* name;
    std::string body;
    std::string expected;
};

class DocxText : public ::testing::TestWithParam<DocxCase> {};

TEST_P(DocxText, ReadsTopLevelParagraphsFromDirectRuns) {
    EXPECT_EQ(ok(korvex::extractor::docx::extract_docx_blocking(docx_with_body(GetParam().body))), GetParam().expected);
}

// Only runs directly in a paragraph that is itself directly in the body give text. Tables,
// hyperlinks, insertions and content controls are passed over, though they hold runs. An empty
// paragraph still takes a line, so first and third are parted by an empty one. Tabs and breaks
// inside a run add nothing, so a and &b join.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DocxText,
    ::testing::Values(
        DocxCase{"empty_middle_paragraph",
                 "<w:p><w:r><w:t>first</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>third</w:t></w:r></w:p>",
                 "first\n\nthird"},
        DocxCase{"table_only", "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>", ""},
        DocxCase{"runs_joined_hyperlink_dropped",
                 "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r><w:hyperlink><w:r><w:t> link</w:t></w:r>"
                 "</w:hyperlink><w:r><w:t xml:space=\"preserve\"> </w:t></w:r><w:r><w:t>there</w:t></w:r></w:p>",
                 "Hello there"},
        DocxCase{"tracked_changes_and_controls_dropped",
                 "<w:p><w:ins><w:r><w:t>new</w:t></w:r></w:ins><w:del><w:r><w:delText>old</w:delText></w:r></w:del>"
                 "<w:r><w:t>kept</w:t></w:r></w:p><w:sdt><w:sdtContent><w:p><w:r><w:t>ctl</w:t></w:r></w:p>"
                 "</w:sdtContent></w:sdt>",
                 "kept"},
        DocxCase{"tabs_breaks_add_nothing_entities_decoded",
                 "<w:p><w:r><w:t>a</w:t><w:tab/><w:br/><w:t>&amp;b</w:t></w:r></w:p>", "a&b"},
        DocxCase{"no_paragraphs", "", ""}),
    [](const ::testing::TestParamInfo<DocxCase>& param) { return param.param.name; });

TEST(DocxReader, FollowsThePackageRelationshipToTheMainPart) {
    // The target begins with a slash, which means the package root, while the zip member is named
    // without one; the reader has to drop the slash to find it.
    const std::string bytes =
        zip_bytes({{"_rels/.rels", package_rels("/content/main.xml")},
                   {"content/main.xml", "<w:document " + std::string(w_ns) +
                                            "><w:body><w:p><w:r><w:t>moved</w:t></w:r></w:p></w:body></w:document>"}});
    EXPECT_EQ(ok(korvex::extractor::docx::extract_docx_blocking(bytes)), "moved");
}

TEST(DocxReader, RefusesDamagedPackages) {
    // The second case has the document at its usual place but no relationship to it, and is
    // refused all the same: the reader does not guess the path.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not a zip", "PK\x03\x04 garbage that is not a zip archive"},
        {"no relationships", zip_bytes({{"word/document.xml", "<w:document/>"}})},
        {"main part missing", zip_bytes({{"_rels/.rels", package_rels("word/document.xml")}})},
        {"broken xml", zip_bytes({{"_rels/.rels", package_rels("word/document.xml")},
                                  {"word/document.xml", "<w:document><w:body><w:p>"}})},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_FALSE(korvex::extractor::docx::extract_docx_blocking(bytes).has_value()) << name;
    }
}

TEST(DocxReader, StopsInflatingAPartPastTheCap) {
    // Four MiB of spaces compress to a few KiB: the reader must refuse, not inflate it all.
    const std::string paragraph = "<w:p><w:r><w:t>x</w:t></w:r></w:p>";
    // The spaces stand between elements, so they weigh on the size but add no text: with the usual
    // limits the result is still "x".
    const std::string bytes = docx_with_body(paragraph + std::string(std::size_t{4} << 20, ' '));
    // Shows that the file itself is far below the 1 MiB cap, so the refusal can come only from the
    // inflated size.
    ASSERT_LT(bytes.size(), std::size_t{64} << 10);
    const auto capped =
        korvex::extractor::docx::extract_docx_blocking(bytes, korvex::extractor::zip::Limits{.entry_bytes = 1 << 20});
    ASSERT_FALSE(capped.has_value());
    EXPECT_NE(capped.error().message.find("expands beyond"), std::string::npos) << capped.error().message;
    EXPECT_EQ(ok(korvex::extractor::docx::extract_docx_blocking(bytes)), "x");
}

TEST(OfficeFiles, PathReadersMatchTheByteReaders) {
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    const std::string docx = docx_with_body("<w:p><w:r><w:t>from a file</w:t></w:r></w:p>");
    const std::string pptx = zip_bytes({{"ppt/slides/slide1.xml",
                                         "<p:sld><a:p><a:r><a:t>slide text</a:t></a:r></a:p></p:sld>"}});
    korvex_test::write_file(dir.path() / "a.docx", docx);
    korvex_test::write_file(dir.path() / "a.pptx", pptx);
    EXPECT_EQ(ok(korvex::extractor::docx::extract_docx(dir.path() / "a.docx")), "from a file");
    EXPECT_EQ(ok(korvex::extractor::pptx::extract_pptx(dir.path() / "a.pptx")), "slide text");
    EXPECT_FALSE(korvex::extractor::docx::extract_docx(dir.path() / "missing.docx").has_value());
    EXPECT_FALSE(korvex::extractor::pptx::extract_pptx(dir.path()).has_value());
}

TEST(OfficeFiles, PipesAreRefusedWithoutWaiting) {
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    // Opening a named pipe for reading waits until a writer opens it, so a reader that opened
    // these plainly would hang the test rather than fail it. Each name goes to all three readers,
    // and the last has no extension, where the spreadsheet reader tries its formats in turn.
    for (const char* name : {"pipe.docx", "pipe.pptx", "pipe.xlsx", "pipe.xls", "pipe.xlsb", "pipe.ods", "pipe"}) {
        const fs::path path = dir.path() / name;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        EXPECT_FALSE(korvex::extractor::xlsx::extract_xlsx_blocking(path).has_value()) << name;
        EXPECT_FALSE(korvex::extractor::docx::extract_docx(path).has_value()) << name;
        EXPECT_FALSE(korvex::extractor::pptx::extract_pptx(path).has_value()) << name;
    }
}

// ---- Spreadsheets ----

struct NumberCase {
    double value;
    const char* text;
};

TEST(SpreadsheetNumbers, ShortestRoundTripWithoutExponent) {
    // The text is the shortest that reads back as the same double: 1/3 needs sixteen digits, 3.0
    // only "3". Exponents are written out, 1e20 with its twenty zeros and 1e-7 as 0.0000001.
    const std::vector<NumberCase> cases = {{3.0, "3"},       {0.1, "0.1"},     {-2.5, "-2.5"},
                                           {1e20, "100000000000000000000"}, {1e-7, "0.0000001"},
                                           {1.0 / 3.0, "0.3333333333333333"}, {45292.5, "45292.5"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(korvex::extractor::xlsx::number_text(value), text) << text;
}

class SpreadsheetFiles : public ::testing::Test {
protected:
    // A second write under the same name replaces the file, so loops must read the result before
    // they write the next case.
    fs::path write(std::string_view name, std::string_view bytes) const {
        const fs::path path = dir_.path() / name;
        korvex_test::write_file(path, bytes);
        return path;
    }
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());
};

constexpr std::string_view s_ns =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// Sheets given as (name, sheetData inner XML), listed in the workbook in this
// order but stored under reversed file numbers.
std::string xlsx_bytes(const std::vector<std::pair<std::string, std::string>>& sheets,
                       std::string_view shared = "") {
    std::string workbook = "<workbook " + std::string(s_ns) + "><sheets>";
    std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    Members members = {{"_rels/.rels", package_rels("xl/workbook.xml")}};
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // With five sheets the first lands in sheet5.xml and the last in sheet1.xml. A reader that
        // went by file names instead of the workbook's list would return them backwards.
        const std::string file = "worksheets/sheet" + std::to_string(sheets.size() - i) + ".xml";
        workbook += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rS" +
                    std::to_string(i) + "\"/>";
        rels += "<Relationship Id=\"rS" + std::to_string(i) +
                "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"" +
                file + "\"/>";
        members.emplace_back("xl/" + file, "<worksheet " + std::string(s_ns) + "><sheetData>" + sheets[i].second +
                                               "</sheetData></worksheet>");
    }
    rels += R"(<Relationship Id="rSS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
    members.emplace_back("xl/workbook.xml", workbook + "</sheets></workbook>");
    members.emplace_back("xl/_rels/workbook.xml.rels", rels);
    members.emplace_back("xl/sharedStrings.xml", "<sst " + std::string(s_ns) + ">" + std::string(shared) + "</sst>");
    return zip_bytes(members);
}

TEST_F(SpreadsheetFiles, XlsxCellsByKind) {
    const std::string shared = "<si><t>a</t></si><si><r><t>ri</t></r><r><t>ch</t></r></si>";
    // A row is as wide as the used range, and empty cells still give their space: B2 to E3 spans
    // four columns, so the first line is x and four spaces. Row 1 and column A lie outside the
    // range, and the empty F3 does not widen it. Cells without an r attribute take the next
    // column.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"1 a \ntrue  \n",
         R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1" t="s"><v>0</v></c></row><row r="2"><c r="A2" t="b"><v>1</v></c></row>)"},
        {"rich inline 3 false \n",
         R"(<row r="1"><c t="s"><v>1</v></c><c t="inlineStr"><is><t>inline</t></is></c><c><v>3.0</v></c><c t="b"><v>0</v></c></row>)"},
        {"#DIV/0! #N/A #DATA! \n",
         R"(<row r="1"><c r="A1" t="e"><v>#DIV/0!</v></c><c r="B1" t="e"><v>#N/A</v></c><c r="C1" t="e"><v>#GETTING_DATA</v></c></row>)"},
        {"x    \n  2024-01-02T00:00:00 formula \n",
         R"(<row r="2"><c r="B2" t="str"><v>x</v></c></row><row r="3"><c r="D3" t="d"><v>2024-01-02T00:00:00</v></c><c r="E3" t="str"><v>formula</v></c><c r="F3"/></row>)"},
    };
    for (const auto& [expected, data] : cases) {
        const fs::path path = write("book.xlsx", xlsx_bytes({{"One", data}}, shared));
        EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(path)), expected);
    }
}

TEST_F(SpreadsheetFiles, XlsxSheetsInWorkbookOrderSkippingUnreadableOnes) {
    // Three sheets vanish without failing the book. #BOGUS! is no known error value. Huge has two
    // cells, but the range between them would span 1048576 * 16384 = 17179869184 cells. Empty has
    // no range and adds no line.
    const fs::path path = write(
        "book.xlsx", xlsx_bytes({{"First", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"},
                                 {"Broken", R"(<row r="1"><c r="A1" t="e"><v>#BOGUS!</v></c></row>)"},
                                 {"Huge", R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)"},
                                 {"Empty", ""},
                                 {"Last", R"(<row r="1"><c r="A1" t="str"><v>z</v></c></row>)"}}));
    EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(path)), "1 \nz \n");
}

std::string ods_bytes(std::string_view tables) {
    return zip_bytes(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
         {"content.xml",
          R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)" +
              std::string(tables) + "</office:spreadsheet></office:body></office:document-content>"}});
}

TEST_F(SpreadsheetFiles, OdsRepeatsAndKinds) {
    // The first row comes twice and holds 1 and a repeated "a  b", whose text:s stands for two
    // spaces. The 16000 empty cells and the 1048000 empty rows lie outside the used range and add
    // nothing. The sheet Bomb claims 1048576 * 16384 filled cells and is skipped.
    const std::string tables =
        R"(<table:table table:name="S"><table:table-row table:number-rows-repeated="2">)"
        R"(<table:table-cell office:value-type="float" office:value="1"/>)"
        R"(<table:table-cell table:number-columns-repeated="2" office:value-type="string"><text:p>a<text:s text:c="2"/>b</text:p></table:table-cell>)"
        R"(<table:table-cell table:number-columns-repeated="16000"/></table:table-row>)"
        R"(<table:table-row><table:table-cell office:value-type="boolean" office:boolean-value="true"/><table:table-cell/>)"
        R"(<table:table-cell office:value-type="date" office:date-value="2024-01-02"/></table:table-row>)"
        R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)"
        R"(</table:table>)"
        // A few bytes that would repeat one value into billions of cells.
        R"(<table:table table:name="Bomb"><table:table-row table:number-rows-repeated="1048576">)"
        R"(<table:table-cell table:number-columns-repeated="16384" office:value-type="float" office:value="9"/>)"
        R"(</table:table-row></table:table>)";
    const fs::path path = write("book.ods", ods_bytes(tables));
    EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(path)),
              "1 a  b a  b \n1 a  b a  b \ntrue  2024-01-02 \n");
}

TEST_F(SpreadsheetFiles, TextLimitSkipsASheetOrFailsTheBook) {
    const auto table = [](std::string_view name, std::size_t columns, std::size_t length) {
        return "<table:table table:name=\"" + std::string(name) +
               "\"><table:table-row><table:table-cell table:number-columns-repeated=\"" + std::to_string(columns) +
               "\" office:value-type=\"string\" office:string-value=\"" + std::string(length, 'v') +
               "\"/></table:table-row></table:table>";
    };
    // The limit is 65536 bytes. Big would need 100 * 1001 + 1 = 100101 and is left out alone. A
    // and B take 40 * 1001 + 1 = 40041 each, so each fits, but the 80082 of both do not, and then
    // the whole book fails.
    const korvex::extractor::zip::Limits limits{.text_bytes = 64 * 1024};
    const fs::path one_too_big = write("big.ods", ods_bytes(table("Big", 100, 1000) + table("Small", 1, 3)));
    EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(one_too_big, limits)), "vvv \n");
    const fs::path together_too_big = write("two.ods", ods_bytes(table("A", 40, 1000) + table("B", 40, 1000)));
    EXPECT_FALSE(korvex::extractor::xlsx::extract_xlsx_blocking(together_too_big, limits).has_value());
    EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(together_too_big)).size(), 2U * (40U * 1001U + 1U));
}

TEST_F(SpreadsheetFiles, OdsDeeplyNestedTextIsWalkedWithoutRecursion) {
    // With a million nested spans, a walk that called itself once per level would use up the
    // stack. The text in the innermost span must still come out.
    std::string spans;
    for (int i = 0; i < 1'000'000; ++i) spans += "<text:span>";
    spans += "deep";
    for (int i = 0; i < 1'000'000; ++i) spans += "</text:span>";
    const fs::path path = write("deep.ods", ods_bytes(R"(<table:table><table:table-row><table:table-cell office:value-type="string"><text:p>)" +
                                                      spans + "</text:p></table:table-cell></table:table-row></table:table>"));
    EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(path)), "deep \n");
}

TEST_F(SpreadsheetFiles, FormatFollowsTheExactExtension) {
    const std::string xlsx = xlsx_bytes({{"S", R"(<row r="1"><c r="A1"><v>7</v></c></row>)"}});
    const std::string xls = korvex_test::xls::compound_file(
        "Workbook", korvex_test::xls::workbook({{"S", korvex_test::xls::number(0, 0, 8)}}));
    // The last argument of workbook picks Excel 5 records, which belong in a stream named Book;
    // the newer ones go in Workbook.
    const std::string excel5 = korvex_test::xls::compound_file(
        "Book", korvex_test::xls::workbook({{"S", korvex_test::xls::number(0, 0, 4)}}, {}, "", true));
    // A stream with only its opening record, whose version field 0x0400 marks a workbook older
    // than Excel 5.
    const std::string excel4 = korvex_test::xls::compound_file(
        "Workbook", korvex_test::xls::record(0x0809, korvex_test::xls::le(0x0400, 2) + korvex_test::xls::le(5, 2)));
    const std::string xlsb =
        zip_bytes(velk_testing::workbook::xlsb_members({{"S", {velk_testing::workbook::number(0, 0, 9)}}}));
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;  // else the error
    };
    // A known extension in lower case settles the format, so XLSX bytes named .ods or .xls fail.
    // BOOK.XLSX, like a name without extension, goes through the formats until one accepts it.
    // That also changes the error: the Excel 4 stream gets its own message as book.xls but only
    // "Cannot detect file format" as book.XLS.
    const std::vector<Case> cases = {
        {"book.xlsx", xlsx, "7 \n"},
        {"BOOK.XLSX", xlsx, "7 \n"},  // tried as each format in turn
        {"book", xlsx, "7 \n"},
        {"book.xlsm", xlsx, "7 \n"},
        {"book.ods", xlsx, std::nullopt},
        {"book.xls", xls, "8 \n"},
        {"BOOK.XLS", xls, "8 \n"},
        {"book.xla", xls, "8 \n"},
        {"book.xlsx", xls, std::nullopt},
        {"book.xls", excel5, "4 \n"},
        {"book.xls", excel4, "XLS workbooks older than Excel 5 cannot be read on this system"},
        {"book.xls", xlsx, "not an XLS workbook"},
        {"book.xlsb", xlsx, "xl/workbook.xml is not an XLSB workbook part"},
        {"book.xlsb", xlsb, "9 \n"},
        {"BOOK.XLSB", xlsb, "9 \n"},
        {"book", xlsb, "9 \n"},
        {"book.xlsx", xlsb, std::nullopt},
        {"book.ods", xlsb, std::nullopt},
        {"book.bin", "plain words", "Cannot detect file format"},
        {"book.XLS", excel5, "4 \n"},
        {"book.XLS", excel4, "Cannot detect file format"},
    };
    for (const auto& c : cases) {
        const auto result = korvex::extractor::xlsx::extract_xlsx_blocking(write(c.name, c.bytes));
        // text has two meanings: the extracted text if reading succeeds, the message if it fails.
        // nullopt accepts any error; should reading succeed then, "an error" makes the comparison
        // fail.
        if (result) {
            EXPECT_EQ(*result, c.text.value_or("an error")) << c.name;
        } else if (c.text) {
            EXPECT_EQ(result.error().message, *c.text) << c.name;
        }
    }
}

TEST_F(SpreadsheetFiles, XlsCellsByKind) {
    namespace x = korvex_test::xls;
    const std::vector<std::string> sst = {x::sst_header(2) + x::narrow("a") + x::narrow("rich")};
    // The low two bits of an RK number are flags: 2 marks an integer, 1 a division by 100, so (5
    // << 2) | 3 is 5 / 100 = 0.05. With neither set, the value is the upper half of a double, and
    // 3FF80000 is 1.5. A formula marked as text takes the string record that comes later, even
    // past another record; "orphan" follows a boolean and is ignored.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"1 a \ntrue  \n", x::number(0, 0, 1) + x::label_sst(0, 1, 0) + x::boolerr(1, 0, 1, false)},
        {"3 0.05 -7 1.5 \n", x::rk(0, 0, (3 << 2) | 2) + x::rk(0, 1, (5 << 2) | 3) +
                                 x::mulrk(0, 2, {static_cast<std::uint32_t>(-7 * 4) | 2, 0x3FF80000})},
        {"#DIV/0! #N/A false label \n",
         x::boolerr(0, 0, 0x07, true) + x::boolerr(0, 1, 0x2A, true) + x::boolerr(0, 2, 0, false) + x::label(0, 3, "label")},
        {"2.5 text true #REF!  \n",
         x::formula(0, 0, std::bit_cast<std::uint64_t>(2.5)) + x::formula(0, 1, x::marked_result(0, 0)) +
             x::record(0x04BC, std::string(8, '\0')) + x::string_result("text") +
             x::formula(0, 2, x::marked_result(1, 1)) + x::string_result("orphan") +
             x::formula(0, 3, x::marked_result(2, 0x17)) + x::formula(0, 4, x::marked_result(3, 0))},
        {"1  \n  \n rich \n", x::number(0, 0, 1) + x::label_sst(2, 1, 1) + x::blank(1, 1)},
    };
    for (const auto& [expected, records] : cases) {
        // A compound file can keep short streams in its mini stream, which has smaller sectors and
        // a table of its own, so each workbook is read from both layouts.
        for (const bool small : {false, true}) {
            const fs::path path = write("book.xls", x::compound_file("Workbook", x::workbook({{"S", records}}, sst), small));
            EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(path)), expected) << (small ? "mini " : "") << expected;
        }
    }
}

TEST_F(SpreadsheetFiles, XlsSharedStringsAcrossContinueRecords) {
    namespace x = korvex_test::xls;
    // "abcdef": three narrow characters, then the rest after a break that switches to two-byte characters.
    const std::vector<std::string> sst = {x::sst_header(2) + x::le(6, 2) + '\0' + "abc",
                                          std::string("\x01") + x::le('d', 2) + x::le('e', 2) + x::le(0x00E9, 2) +
                                              x::wide(u"\u4E2D")};
    // The count 6 covers both pieces, but the flag byte 01 that opens the second is not a
    // character. Taken as one, it would shift the rest of the text and the string after it; the
    // second cell shows that the reader ends up at the right place.
    const std::string stream = x::workbook({{"S", x::label_sst(0, 0, 0) + x::label_sst(0, 1, 1)}}, sst);
    const fs::path path = write("book.xls", x::compound_file("Workbook", stream));
    EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(path)), "abcde\xC3\xA9 \xE4\xB8\xAD \n");
}

TEST_F(SpreadsheetFiles, XlsExcel5StringsInTheWorkbookCodePage) {
    namespace x = korvex_test::xls;
    const auto code_page = [](std::uint16_t number) { return x::record(0x0042, x::le(number, 2)); };
    struct Case {
        const char* name;
        std::string globals;
        std::string bytes;  // one string in that code page
        std::string text;
    };
    // Excel 5 stores single bytes whose meaning hangs on the code page record: E9 is é in the
    // Western page, 8E is é in Mac Roman, and in Shift JIS two bytes make one character. No
    // record, or an unknown number, falls back to Western.
    const std::vector<Case> cases = {
        {"Cyrillic", code_page(1251), "\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"Western, the default", "", "caf\xE9", "caf\xC3\xA9"},
        {"Mac Roman", code_page(0x8000), "\x8E", "\xC3\xA9"},
        {"Shift JIS", code_page(932), "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"unknown, read as Western", code_page(9999), "\xE9", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const std::string first = x::code_page_label(0, 0, c.bytes) + x::number(0, 1, 2.5) + x::rk(1, 0, (3 << 2) | 2) +
                                  x::boolerr(1, 1, 1, false);
        // Together with the label cell above, the same bytes pass through three kinds of text: a
        // label, the result of a formula, and a rich string with formatting after its characters.
        // They serve as the first sheet's name too.
        const std::string second =
            x::formula(0, 0, x::marked_result(0, 0)) + x::record(0x0207, x::code_page_string(c.bytes)) +
            x::record(0x00D6, x::cell(0, 1) + x::code_page_string(c.bytes) + "\x01\x01" + std::string(2, '\0'));
        const std::string stream = x::workbook({{c.bytes, first}, {"Two", second}}, {}, c.globals, true);
        for (const bool small : {false, true}) {
            const fs::path path = write("old.xls", x::compound_file("Book", stream, small));
            EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(path)),
                      c.text + " 2.5 \n3 true \n" + c.text + " " + c.text + " \n")
                << c.name << (small ? " mini" : "");
        }
    }
}

TEST_F(SpreadsheetFiles, XlsSheetsRepeatingALongStringStayWithinTheTextLimit) {
    namespace x = korvex_test::xls;
    // 4 MB of cell text per sheet from 7 KB of records, seven times over.
    const std::vector<std::string> sst = {x::sst_header(1) + x::narrow(std::string(8000, 'w'))};
    std::string cells;
    // One string of 8000 characters in 500 rows makes 500 * 8002 = 4001000 bytes of text, almost
    // four times the limit of 1048576, so each of the seven sheets is dropped and the text is
    // empty.
    for (std::uint16_t row = 0; row < 500; ++row) cells += x::label_sst(row, 0, 0);
    const std::vector<x::Sheet> sheets(7, x::Sheet{"S", cells});
    const fs::path path = write("long.xls", x::compound_file("Workbook", x::workbook(sheets, sst)));
    const korvex::extractor::zip::Limits limits{.text_bytes = 1 << 20};
    // Reset first, or an earlier peak in this process would hide what the extraction uses. The
    // growth allowed, 12 MiB, is far below the 28 MB of text that the seven sheets would make
    // together.
    ASSERT_TRUE(velk_testing::reset_peak_memory());
    const std::uint64_t before = velk_testing::peak_memory_kib();
    EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(path, limits)), "");
    EXPECT_LT(velk_testing::peak_memory_kib() - before, 12U * 1024U);
}

TEST_F(SpreadsheetFiles, XlsDamagedAndProtectedWorkbooks) {
    namespace x = korvex_test::xls;
    const std::string good = x::workbook({{"First", x::number(0, 0, 1)}, {"Second", x::number(0, 0, 2)}});
    std::string bad_offset = good;
    // In a sheet's entry the position starts 8 bytes before the name: four bytes of offset, two of
    // state and type, one of length, one of flags. 0xFFFFFF lies past the end of the stream, so
    // only the first sheet is left.
    bad_offset.replace(bad_offset.find("Second") - 8, 4, x::le(0xFFFFFF, 4));  // the second sheet's position
    std::string looped = x::compound_file("Workbook", good);
    // The sector table follows the 512-byte header, four bytes to an entry, so 512 + 8 is entry 2.
    // With 2 as its own successor the chain has no end, and the reader has to give up with an
    // error.
    looped.replace(512 + 8, 4, x::le(2, 4));  // the stream's first sector points at itself

    EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(write("a.xls", x::compound_file("Workbook", good)))),
              "1 \n2 \n");
    EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(write("b.xls", x::compound_file("Workbook", bad_offset)))),
              "1 \n");
    const auto protected_book =
        x::compound_file("Workbook", x::workbook({{"S", x::number(0, 0, 1)}}, {}, x::record(0x002F, std::string(6, '\0'))));
    const auto refused = korvex::extractor::xlsx::extract_xlsx_blocking(write("c.xls", protected_book));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "the workbook is protected by a password");
    EXPECT_FALSE(korvex::extractor::xlsx::extract_xlsx_blocking(write("d.xls", looped)).has_value());
    // The cut falls inside a sector: 1100 bytes are 512 of header, one sector of 512 and 76 more.
    const std::string cut = x::compound_file("Workbook", good);
    EXPECT_FALSE(korvex::extractor::xlsx::extract_xlsx_blocking(write("e.xls", cut.substr(0, 1100))).has_value());
}

// ---- XLSB, beside XLSX of the same content ----

namespace wb = velk_testing::workbook;

struct WorkbookCase {
    const char* name;
    std::vector<wb::Sheet> sheets;
    std::string text;
};

TEST_F(SpreadsheetFiles, XlsbGivesTheTextOfTheSameXlsx) {
    using wb::Kind;
    // Each list of cells is written in both formats and must give the same text. Dates stay serial
    // numbers. A blank cell does not stretch the range: in the sparse case column D is blank, yet
    // rows are two columns wide. An empty string does count, which leaves the extra space after
    // calc.
    const std::vector<WorkbookCase> cases = {
        {"strings",
         {{"S",
           {wb::text(0, 0, "a"), wb::text(0, 1, "b"), wb::text(0, 2, "a"), wb::text(0, 3, "kept", Kind::inline_string),
            wb::text(0, 4, "\xE4\xB8\xAD\xC3\xA9 \xF0\x9F\x98\x80"), wb::text(0, 5, "calc", Kind::formula_string),
            wb::text(0, 6, "", Kind::inline_string)}}},
         "a b a kept \xE4\xB8\xAD\xC3\xA9 \xF0\x9F\x98\x80 calc  \n"},
        {"numbers",
         {{"S",
           {wb::number(0, 0, 1), wb::number(0, 1, 3.0), wb::number(0, 2, 0.1), wb::number(0, 3, 1e20),
            wb::number(1, 0, -7, Kind::rk), wb::number(1, 1, 1.5, Kind::rk), wb::number(1, 2, 0.05, Kind::rk),
            wb::number(1, 3, 2.5, Kind::formula_number)}}},
         "1 3 0.1 100000000000000000000 \n-7 1.5 0.05 2.5 \n"},
        {"booleans and errors",
         {{"S",
           {wb::coded(0, 0, Kind::boolean, 1), wb::coded(0, 1, Kind::boolean, 0), wb::coded(0, 2, Kind::error, 0x07),
            wb::coded(0, 3, Kind::error, 0x2A), wb::coded(0, 4, Kind::error, 0x2B),
            wb::coded(0, 5, Kind::formula_bool, 1), wb::coded(0, 6, Kind::formula_error, 0x17)}}},
         "true false #DIV/0! #N/A #DATA! true #REF! \n"},
        {"dates as serial days",
         {{"S", {wb::number(0, 0, 45292, Kind::date), wb::number(0, 1, 45292.75, Kind::date)}}},
         "45292 45292.75 \n"},
        {"sparse rows and blank cells",
         {{"S", {wb::text(1, 1, "x"), wb::coded(2, 3, Kind::blank, 0), wb::number(3, 0, 1)}}},
         " x \n  \n1  \n"},
        {"several sheets, one empty and one past the range limit",
         {{"First", {wb::number(0, 0, 1)}},
          {"Empty", {}},
          {"Huge", {wb::number(0, 0, 1), wb::number(1048575, 16383, 2)}},
          {"Last", {wb::text(2, 1, "z")}}},
         "1 \nz \n"},
    };
    for (const auto& c : cases) {
        const fs::path xlsb = write("book.xlsb", zip_bytes(wb::xlsb_members(c.sheets)));
        const fs::path xlsx = write("book.xlsx", zip_bytes(wb::xlsx_members(c.sheets)));
        EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(xlsb)), c.text) << c.name;
        EXPECT_EQ(ok(korvex::extractor::xlsx::extract_xlsx_blocking(xlsx)), c.text) << c.name;
    }
}

// The members of `sheets` as XLSB with one member's content changed.
std::string xlsb_with(const std::vector<wb::Sheet>& sheets, std::string_view name,
                      const std::function<std::string(std::string)>& change) {
    Members members = wb::xlsb_members(sheets);
    for (auto& [member, content] : members) {
        if (member == name) content = change(std::move(content));
    }
    return zip_bytes(members);
}

TEST_F(SpreadsheetFiles, XlsbDamagedPartsAreRefusedOrTheirSheetSkipped) {
    const std::vector<wb::Sheet> sheets = {
        {"Kept", {wb::number(0, 0, 1), wb::text(0, 1, "one")}},
        {"Second", {wb::number(0, 0, 5), wb::text(1, 0, "two")}},
    };
    const auto appended = [](std::string tail) { return [tail](std::string part) { return part + tail; }; };
    // Records that claim more than the part holds: a two-byte type, then a size of 127 or a size field run on.
    const std::string cut_record = std::string("\x9C\x01\x7F", 3) + "abc";
    // Sizes are stored seven bits to a byte over four bytes at most, the high bit saying that more
    // follows; here the fourth byte still has it set.
    const std::string endless_size = std::string("\x13\xFF\xFF\xFF\xFF\x01", 6);
    // A string item whose count of characters runs past its record.
    const std::string long_string = wb::record(0x13, std::string("\0\xFF\xFF\x00\x00", 5) + "ab");
    struct Case {
        const char* member;
        std::function<std::string(std::string)> change;
        std::optional<std::string> text;  // else the error
    };
    // All sheets rely on the workbook part and the shared strings, so damage there fails the book
    // with a message naming the part. The long string item claims 65535 characters and has two
    // bytes. In sheet2.bin the faults include an error code 99 hex that stands for nothing, a
    // string index 9 beyond the list, and a number cell with one byte of value; each costs that
    // sheet alone.
    const std::vector<Case> cases = {
        {"xl/workbook.bin", appended(cut_record),
         "damaged XLSB workbook: xl/workbook.bin: a record claims 127 bytes where 3 remain"},
        {"xl/sharedStrings.bin", appended(endless_size),
         "damaged XLSB workbook: xl/sharedStrings.bin: a record size is cut short"},
        {"xl/sharedStrings.bin", appended(long_string),
         "damaged XLSB workbook: xl/sharedStrings.bin: record 19 is shorter than its fields"},
        {"xl/workbook.bin", [](std::string part) { return part.substr(2); },
         "xl/workbook.bin is not an XLSB workbook part"},
        // The second sheet's part: none of its cells is kept, not even those before the damage.
        {"xl/worksheets/sheet2.bin", appended(cut_record), "1 one \n"},
        {"xl/worksheets/sheet2.bin", appended(wb::record(0x03, std::string(8, '\0') + "\x99")), "1 one \n"},
        {"xl/worksheets/sheet2.bin", appended(wb::record(0x07, std::string(8, '\0') + std::string("\x09\0\0\0", 4))),
         "1 one \n"},
        {"xl/worksheets/sheet2.bin", appended(wb::record(0x05, std::string(8, '\0') + "\x01")), "1 one \n"},
        {"xl/worksheets/sheet2.bin", [](std::string) { return std::string(); }, "1 one \n"},
    };
    for (const auto& c : cases) {
        const auto result =
            korvex::extractor::xlsx::extract_xlsx_blocking(write("book.xlsb", xlsb_with(sheets, c.member, c.change)));
        if (result) {
            EXPECT_EQ(*result, c.text.value_or("an error")) << c.member;
        } else {
            EXPECT_EQ(result.error().message, c.text.value_or("")) << c.member;
        }
    }
    // Read undamaged, the book gives both sheets, so the results above are due to the damage and
    // not to the builder.
    EXPECT_EQ(
        ok(korvex::extractor::xlsx::extract_xlsx_blocking(write("whole.xlsb", zip_bytes(wb::xlsb_members(sheets))))),
        "1 one \n5 \ntwo \n");
}

TEST_F(SpreadsheetFiles, XlsbPartsPastTheEntryLimitAsInXlsx) {
    // Parts that inflate past the limit from a few compressed bytes: the strings fail the book, a sheet is skipped.
    const korvex::extractor::zip::Limits limits{.entry_bytes = 16 * 1024};
    std::vector<wb::Cell> many;
    // In either format 2000 rows take more than 16384 bytes, as does the single string of 20000
    // characters further down.
    for (std::uint32_t row = 0; row < 2000; ++row) many.push_back(wb::number(row, 0, 7));
    const std::vector<wb::Sheet> big_sheet = {{"Big", many}, {"Small", {wb::text(0, 0, "s")}}};
    const std::vector<wb::Sheet> big_strings = {{"S", {wb::text(0, 0, std::string(20000, 'w'))}}};
    for (const bool binary : {true, false}) {
        const auto book = [&](const std::vector<wb::Sheet>& sheets) {
            return zip_bytes(binary ? wb::xlsb_members(sheets) : wb::xlsx_members(sheets));
        };
        const std::string extension = binary ? ".xlsb" : ".xlsx";
        EXPECT_EQ(
            ok(korvex::extractor::xlsx::extract_xlsx_blocking(write("sheet" + extension, book(big_sheet)), limits)),
            "s \n")
            << extension;
        const auto refused =
            korvex::extractor::xlsx::extract_xlsx_blocking(write("strings" + extension, book(big_strings)), limits);
        ASSERT_FALSE(refused.has_value()) << extension;
        EXPECT_EQ(refused.error().message,
                  "xl/sharedStrings." + std::string(binary ? "bin" : "xml") + " expands beyond 16384 bytes");
    }
}

TEST_F(SpreadsheetFiles, MissingFileIsAnError) {
    EXPECT_FALSE(korvex::extractor::xlsx::extract_xlsx_blocking(dir_.path() / "gone.xlsx").has_value());
}

// ---- Presentations ----

std::string slide(std::string_view paragraphs) {
    return R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="p"><p:txBody>)" +
           std::string(paragraphs) + "</p:txBody></p:sld>";
}
// para makes one paragraph with one run, and slide wraps as many as it is given. Both insert their
// text raw, so entities must be written by the caller.
std::string para(std::string_view text) { return "<a:p><a:r><a:t>" + std::string(text) + "</a:t></a:r></a:p>"; }

TEST(PptxReader, SlidesThenNotesEachInNumberOrder) {
    // Order goes by number, not by name or place in the zip: 10 comes after 2 and +3. The sign is
    // accepted, but a letter, no digits at all, or 4294967296, one more than 32 bits hold, leave a
    // member out. Case matters in the folder name, and _rels is not searched. Slide 5 has only
    // blanks and leaves no gap.
    const std::string bytes = zip_bytes({
        {"ppt/notesSlides/notesSlide2.xml", slide(para("note two"))},
        {"ppt/slides/slide10.xml", slide(para("ten"))},
        {"ppt/slides/slide2.xml", slide(para("two") + para("  ") + para("two b"))},
        {"ppt/slides/_rels/slide2.xml.rels", slide(para("rels"))},
        {"ppt/slides/slide1.xml", slide(para("one"))},
        {"ppt/slides/slide+3.xml", slide(para("plus three"))},
        {"ppt/slides/slideA.xml", slide(para("letter"))},
        {"ppt/slides/slide.xml", slide(para("bare"))},
        {"ppt/slides/slide4294967296.xml", slide(para("too big"))},
        {"ppt/slides/slide5.xml", slide("<a:p><a:r><a:t>   </a:t></a:r></a:p>")},
        {"ppt/notesSlides/notesSlide1.xml", slide(para("note one"))},
        {"ppt/Slides/slide6.xml", slide(para("wrong case"))},
    });
    EXPECT_EQ(ok(korvex::extractor::pptx::extract_pptx_bytes(bytes)),
              "one\n\ntwo\ntwo b\n\nplus three\n\nten\n\nnote one\n\nnote two");
}

TEST(PptxReader, ParagraphScanRules) {
    // Entities are decoded once, so &amp;amp; gives &amp; and not a bare ampersand, and the
    // numeric &#169; stays as it is. a:pPr, a:tabLst and a:tab begin like a:p and a:t, so the scan
    // has to compare whole tag names. A paragraph that is never closed yields no text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {para("a &amp;amp; b &lt;i&gt; &quot;q&quot; &apos;s&apos; &#169;"), "a &amp; b <i> \"q\" 's' &#169;"},
        {R"(<a:p><a:pPr><a:tabLst><a:tab pos="1"/></a:tabLst></a:pPr><a:r><a:t>run</a:t></a:r><a:r><a:t xml:space="preserve"> two</a:t></a:r></a:p>)",
         "run two"},
        // Plain openers first, then openers with attributes, whatever the document order.
        {R"(<a:p algn="r"><a:r><a:t>attr</a:t></a:r></a:p>)" + para("plain"), "plain\nattr"},
        {"<a:p><a:r><a:t>unclosed", ""},
        {"", ""},
    };
    for (const auto& [xml, expected] : cases) {
        const std::string bytes = zip_bytes({{"ppt/slides/slide1.xml", slide(xml)}});
        EXPECT_EQ(ok(korvex::extractor::pptx::extract_pptx_bytes(bytes)), expected) << xml;
    }
}

TEST(PptxReader, TextPastTheLimitFailsTheFile) {
    Members members;
    // Forty slides of 500 characters are 20000 bytes, over the limit of 8192. Each slide but the
    // last is followed by two line feeds, hence 40 * 502 - 2 = 20078 with the usual limits.
    for (int i = 1; i <= 40; ++i) {
        members.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", slide(para(std::string(500, 'x'))));
    }
    const std::string bytes = zip_bytes(members);
    EXPECT_FALSE(korvex::extractor::pptx::extract_pptx_bytes(bytes, korvex::extractor::zip::Limits{.text_bytes = 8192}));
    EXPECT_EQ(ok(korvex::extractor::pptx::extract_pptx_bytes(bytes)).size(), 40U * 502U - 2U);
}

TEST(PptxReader, OneBadSlideFailsTheFileButOtherPartsDoNot) {
    // A lone E9 is not valid UTF-8. In a slide this fails the file; in a media part the same bytes
    // do no harm, as the text comes from slides and notes.
    const std::string latin1 = slide(para("caf\xE9"));
    EXPECT_FALSE(korvex::extractor::pptx::extract_pptx_bytes(zip_bytes({{"ppt/slides/slide1.xml", latin1}})));
    EXPECT_EQ(ok(korvex::extractor::pptx::extract_pptx_bytes(
                  zip_bytes({{"ppt/media/image1.xml", latin1}, {"ppt/slides/slide1.xml", slide(para("ok"))}}))),
              "ok");
    // The two checks on this list differ only in the lock on the first member. Plain, the media
    // part is ignored; locked, it fails the file although it is no slide.
    const Members media_first = {{"ppt/media/image1.xml", "<x/>"}, {"ppt/slides/slide1.xml", slide(para("ok"))}};
    EXPECT_EQ(ok(korvex::extractor::pptx::extract_pptx_bytes(zip_bytes(media_first))), "ok");
    EXPECT_FALSE(korvex::extractor::pptx::extract_pptx_bytes(korvex_test::with_first_member_locked(zip_bytes(media_first))));
    EXPECT_FALSE(korvex::extractor::pptx::extract_pptx_bytes("not a zip at all"));
    // 2 MiB of blanks against a cap of 1 MiB: unlike a workbook, which drops a sheet that is too
    // big, a presentation fails as a whole.
    const std::string bomb = zip_bytes({{"ppt/slides/slide1.xml", slide(std::string(std::size_t{2} << 20, ' '))}});
    EXPECT_FALSE(korvex::extractor::pptx::extract_pptx_bytes(bomb, korvex::extractor::zip::Limits{.entry_bytes = 1 << 20}));
}

}  // namespace
