/*
 * Tests the e-book readers from small string helpers up to whole books. An EPUB is followed from
 * its container to the package file, from there through the spine's ids to manifest paths, and
 * then to chapters stripped down to one line each. The fixture writes the same member list as a
 * zip or as a folder, so both forms can be compared. Mobipocket books are built byte by byte in
 * memory, since their reader needs a record table with correct offsets.
 */
#include "korvex/extractor/ebook.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"
#include "zip_fixture.hpp"

namespace {

namespace epub = korvex::extractor::epub;
namespace fs = std::filesystem;
using korvex_test::Members;
using velk_testing::ok;

// Reserving the full size first keeps the million-fold repeats below from reallocating as they
// grow.
std::string repeat(std::string_view chunk, std::size_t times) {
    std::string out;
    out.reserve(chunk.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += chunk;
    return out;
}

// ---- container, package and references ----

TEST(EpubRootfile, FirstRootfileElementOnly) {
    // The first rootfile element decides alone: if its path is empty or absent, a good one after
    // it is not tried. Prefixes such as c: are ignored, entities stay as written, and a byte that
    // is not UTF-8 becomes U+FFFD. Broken markup ends the search, so a rootfile before it is found
    // and one after it is not.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)",
         "OEBPS/content.opf"},
        {R"(<c:container xmlns:c="x"><c:rootfile c:full-path="book.opf"></c:rootfile></c:container>)", "book.opf"},
        {R"(<container><rootfile full-path=""/><rootfile full-path="late.opf"/></container>)", std::nullopt},
        {R"(<container><rootfile media-type="x"/><rootfile full-path="late.opf"/></container>)", std::nullopt},
        {R"(<container><rootfile full-path="a&amp;b.opf"/></container>)", "a&amp;b.opf"},
        {"<container><rootfile full-path=\"caf\xE9.opf\"/></container>", "caf\xEF\xBF\xBD.opf"},
        {R"(<container><rootfile full-path="ok.opf"/><broken</container>)", "ok.opf"},
        {R"(<container><broken <rootfile full-path="no.opf"/></container>)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [xml, expected] : cases) EXPECT_EQ(epub::rootfile_of(xml), expected) << xml;
}

TEST(EpubRootfile, DeepNestingIsWalkedWithoutRecursion) {
    // One stack frame per level would exhaust the stack at a million levels. The second input
    // below never closes its elements, and the itemref inside must still be found.
    const std::size_t depth = 1'000'000;
    const std::string container =
        repeat("<d>", depth) + R"(<rootfile full-path="deep.opf"/>)" + repeat("</d>", depth);
    EXPECT_EQ(epub::rootfile_of(container), "deep.opf");
    EXPECT_EQ(epub::package_of(repeat("<d>", depth) + R"(<itemref idref="x"/>)").spine,
              std::vector<std::string>{"x"});
}

TEST(EpubPackage, ManifestAndSpineWhereverTheyStand) {
    // A repeated id takes the later href, so c1 ends as one-later.xhtml, while an item without
    // href and an itemref without idref are dropped. Position does not matter: the item inside
    // group and the itemref after the spine both count. The last item lacks its closing bracket;
    // the attributes read up to there are kept, but the itemref named lost is not.
    const epub::Package package = epub::package_of(
        R"(<package><manifest><item id="c1" href="one.xhtml"/><item id="c2" href="two.xhtml"/>)"
        R"(<item id="c1" href="one-later.xhtml"/><item id="nohref"/><group><opf:item opf:id="deep" opf:href="d.xhtml"/></group></manifest>)"
        R"(<spine><itemref idref="c1"/><itemref linear="no"/><itemref idref="c2"/></spine>)"
        R"(<itemref idref="after"/><item id="cut" href="x.xhtml" <itemref idref="lost"/>)");
    const std::map<std::string, std::string> manifest = {
        {"c1", "one-later.xhtml"}, {"c2", "two.xhtml"}, {"cut", "x.xhtml"}, {"deep", "d.xhtml"}};
    EXPECT_EQ(package.manifest, manifest);
    EXPECT_EQ(package.spine, (std::vector<std::string>{"c1", "c2", "after"}));
}

TEST(EpubResolve, ReferencesWithinTheBook) {
    struct Case {
        const char* folder;
        const char* reference;
        const char* name;
    };
    // The fragment is cut, percent escapes are decoded, and the path is then walked from the
    // folder, or from the book's root if it begins with a slash. Going up stops at the root, so
    // four steps up from OEBPS still give up.xhtml. %2F becomes a real separator, incomplete
    // escapes such as %zz and %4 stay as text, and a decoded byte that is not UTF-8 becomes
    // U+FFFD.
    const std::vector<Case> cases = {
        {"OEBPS", "Text/ch1.xhtml#start", "OEBPS/Text/ch1.xhtml"},
        {"OEBPS/Text", "../Images/a.svg", "OEBPS/Images/a.svg"},
        {"OEBPS", "Text/ch%201.xhtml#p2", "OEBPS/Text/ch 1.xhtml"},
        {"OEBPS", "/root.xhtml", "root.xhtml"},
        {"OEBPS", "../../../../up.xhtml", "up.xhtml"},
        {"OEBPS", "100%.xhtml", "OEBPS/100%.xhtml"},
        {"OEBPS", "a%2Fb%zz%4.xhtml", "OEBPS/a/b%zz%4.xhtml"},
        {"OEBPS", "%E9t%C3%A9.xhtml", "OEBPS/\xEF\xBF\xBDt\xC3\xA9.xhtml"},
        {"", ".//./ch.xhtml", "ch.xhtml"},
        {"OEBPS", "#only-fragment", "OEBPS"},
    };
    for (const auto& c : cases) EXPECT_EQ(epub::resolve(c.folder, c.reference), c.name) << c.reference;
}

TEST(EpubStripTags, OneLinePerChapter) {
    // A tag counts as a space and runs of whitespace shrink to one, which is why in<b>line</b>word
    // falls into three words. U+3000 is whitespace too. Script text is kept, entities are not
    // decoded, and an unclosed tag swallows the rest. The literal before "d" is split because the
    // hex escape would otherwise take the d as another digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>First para.</p><p>Second</p>", "First para. Second"},
        {"<html><head><title>Title</title><script>var x;</script></head><body>Body</body></html>",
         "Title var x; Body"},
        {"<div><br/><img src='a.png'/></div>", ""},
        {"Fish &amp; chips", "Fish &amp; chips"},
        {"in<b>line</b>word", "in line word"},
        {"a > b\n\n\tc\xE3\x80\x80" "d", "a b c d"},
        {"<unclosed tail", ""},
    };
    for (const auto& [markup, line] : cases) EXPECT_EQ(epub::strip_html_tags(markup), line) << markup;
}

// ---- whole books ----

const std::string container_xml =
    R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>)"
    R"(<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)";

// Ids and hrefs go in without escaping, so they must not hold quotes or ampersands. The spine may
// name ids that have no item, which the tests use for missing chapters.
std::string opf(const std::vector<std::pair<std::string, std::string>>& items, const std::vector<std::string>& spine) {
    std::string xml = R"(<package xmlns="http://www.idpf.org/2007/opf"><manifest>)";
    for (const auto& [id, href] : items) xml += "<item id=\"" + id + "\" href=\"" + href + "\"/>";
    xml += "</manifest><spine>";
    for (const auto& id : spine) xml += "<itemref idref=\"" + id + "\"/>";
    return xml + "</spine></package>";
}

std::string chapter(std::string_view words) { return "<html><body><p>" + std::string(words) + "</p></body></html>"; }

// Holds one temporary directory per test and builds books in it. Books in the same test need
// different names, or they would share a path.
class EpubBooks : public ::testing::Test {
protected:
    fs::path zip_book(std::string_view name, const Members& members) const {
        const fs::path path = dir_.path() / name;
        korvex_test::write_file(path, korvex_test::zip_bytes(members));
        return path;
    }
    fs::path folder_book(std::string_view name, const Members& members) const {
        const fs::path root = dir_.path() / name;
        for (const auto& [member, content] : members) korvex_test::write_file(root / member, content);
        return root;
    }
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());
};

TEST_F(EpubBooks, SpineOrderSkippingMissingChapters) {
    // The output follows the spine, not the manifest or the zip. Three entries add no line: ghost
    // has no manifest item, c2 has an item but no file in the zip, and empty has a file without
    // text.
    const Members members = {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", container_xml},
        {"OEBPS/content.opf", opf({{"c1", "Text/one.xhtml"},
                                   {"c2", "Text/two.xhtml"},
                                   {"c3", "Text/three.xhtml"},
                                   {"empty", "Text/empty.xhtml"}},
                                  {"c3", "c1", "ghost", "c2", "empty"})},
        {"OEBPS/Text/three.xhtml", chapter("Third chapter")},
        {"OEBPS/Text/one.xhtml", chapter("First\n  chapter")},
        {"OEBPS/Text/empty.xhtml", "<html><body><img/></body></html>"},
    };
    EXPECT_EQ(ok(epub::extract_epub_blocking(zip_book("book.epub", members))), "Third chapter\nFirst chapter\n");
}

TEST_F(EpubBooks, FolderBookReadsLikeThePackedOneWithoutStrayFiles) {
    const Members members = {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", container_xml},
        {"OEBPS/content.opf", opf({{"a", "A.XHTML"}, {"t", "notes.txt"}, {"b", "b.html"}}, {"a", "t", "b"})},
        {"OEBPS/A.XHTML", chapter("Upper case")},
        {"OEBPS/notes.txt", "Plain notes"},
        {"OEBPS/b.html", chapter("Last")},
    };
    EXPECT_EQ(ok(epub::extract_epub_blocking(zip_book("book.epub", members))), "Upper case\nPlain notes\nLast\n");
    const fs::path folder = folder_book("unpacked", members);
    // The folder form leaves out notes.txt although the spine lists it and the zip form reads it.
    // A.XHTML is still read, so the case of the extension does not matter.
    EXPECT_EQ(ok(epub::extract_epub_blocking(folder)), "Upper case\nLast\n");

    // A link to a chapter elsewhere is not followed.
    korvex_test::write_file(dir_.path() / "outside" / "secret.html", chapter("Outside"));
    // create_symlink fails if the name exists, so the real chapter goes first. The manifest still
    // lists b.html; following the link would add the line Outside.
    fs::remove(folder / "OEBPS" / "b.html");
    fs::create_symlink(dir_.path() / "outside" / "secret.html", folder / "OEBPS" / "b.html");
    EXPECT_EQ(ok(epub::extract_epub_blocking(folder)), "Upper case\n");
}

TEST_F(EpubBooks, ChapterBeyondTheMemberLimitIsSkipped) {
    const Members members = {
        {"META-INF/container.xml", container_xml},
        {"OEBPS/content.opf", opf({{"big", "big.xhtml"}, {"small", "small.xhtml"}}, {"big", "small"})},
        {"OEBPS/big.xhtml", chapter(std::string(std::size_t{2} << 20, 'w'))},
        {"OEBPS/small.xhtml", chapter("small")},
    };
    // The big chapter holds 2 MiB of letters against a limit of 1 MiB for one member. Only that
    // chapter is lost, and the book still succeeds with the next one.
    const korvex::extractor::zip::Limits limits{.entry_bytes = std::size_t{1} << 20};
    EXPECT_EQ(ok(epub::extract_epub_blocking(zip_book("big.epub", members), limits)), "small\n");
}

TEST_F(EpubBooks, TextPastTheLimitFailsTheBook) {
    // One chapter listed over and over multiplies the text without growing the file.
    const std::vector<std::string> spine(64, "c");
    const Members members = {
        {"META-INF/container.xml", container_xml},
        {"OEBPS/content.opf", opf({{"c", "c.xhtml"}}, spine)},
        {"OEBPS/c.xhtml", chapter(repeat("word ", 200))},
    };
    // A chapter gives 199 words with a space and a last one without, 999 bytes, plus its newline:
    // 1000. Sixteen lines make 16,000 bytes and the seventeenth passes 16,384. For the folder,
    // with a limit of 1024, the second line is already too much. Unlike an oversized member, this
    // fails the whole book.
    const korvex::extractor::zip::Limits limits{.text_bytes = 16 * 1024};
    const fs::path packed = zip_book("echo.epub", members);
    const fs::path folder = folder_book("echo", members);
    const auto result = epub::extract_epub_blocking(packed, limits);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "the text grows beyond 16384 bytes");
    EXPECT_FALSE(epub::extract_epub_blocking(folder, korvex::extractor::zip::Limits{.text_bytes = 1024}).has_value());
    // Under the default limits the same book passes, at 64 lines of 1000 bytes.
    EXPECT_EQ(ok(epub::extract_epub_blocking(packed)).size(), 64U * 1000U);
}

TEST_F(EpubBooks, BooksThatCannotBeRead) {
    struct Case {
        const char* name;
        fs::path path;
        std::optional<std::string> message;
    };
    // A case without a message only has to fail; its wording is left open. The list is built
    // before the loop, so the book files, including the one written by the lambda called in place,
    // exist by then.
    const std::vector<Case> cases = {
        {"missing file", dir_.path() / "none.epub", std::nullopt},
        {"not a zip",
         [&] {
             korvex_test::write_file(dir_.path() / "plain.epub", "just text");
             return dir_.path() / "plain.epub";
         }(),
         std::nullopt},
        {"no container", zip_book("nocontainer.epub", {{"OEBPS/content.opf", opf({}, {})}}), std::nullopt},
        {"container names nothing",
         zip_book("noroot.epub", {{"META-INF/container.xml", R"(<container><rootfile full-path=""/></container>)"}}),
         "the book's container names no package file"},
        {"package missing", zip_book("nopackage.epub", {{"META-INF/container.xml", container_xml}}), std::nullopt},
        {"empty folder", folder_book("empty", {{"stray.css", "p{}"}}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = epub::extract_epub_blocking(c.path);
        ASSERT_FALSE(result.has_value()) << c.name;
        if (c.message) {
            EXPECT_EQ(result.error().message, *c.message) << c.name;
        }
    }
}

// ---- Mobipocket ----

void put16(std::string& out, std::size_t at, std::uint16_t v) {
    // High byte first, whatever the host's order: 4096 is stored as 10 00. The bytes are
    // overwritten in place, so out must already reach past at + 1.
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 232 is stored as 00 00 00 E8. Like put16, this never
    // lengthens the string.
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// An uncompressed Mobipocket book: a database header, record 0 with the
// PalmDOC and MOBI headers, and the text split into 4096-byte records.
std::string mobi_book(std::string_view text, std::uint32_t encoding) {
    std::vector<std::string> records;
    // 16 bytes of PalmDOC header and 232 of MOBI header. The second size is written again at
    // offset 20, so the two must change together.
    std::string record0(16 + 232, '\0');
    // Rounds up, so a partly filled last record counts: a text of 5000 bytes gives 2, one of 4096
    // gives 1. The loop that cuts the text below has to produce the same number.
    const auto text_records = static_cast<std::uint16_t>((text.size() + 4095) / 4096);
    put16(record0, 0, 1);  // no compression
    put32(record0, 4, static_cast<std::uint32_t>(text.size()));
    put16(record0, 8, text_records);
    put16(record0, 10, 4096);
    record0.replace(16, 4, "MOBI");
    put32(record0, 20, 232);
    put32(record0, 24, 2);
    put32(record0, 28, encoding);
    put32(record0, 36, 6);
    for (std::size_t at = 16 + 40; at < 16 + 0x50; at += 4) put32(record0, at, 0xFFFFFFFF);  // no indexes
    // A copy is stored, so changes to record0 after this point would be lost. It must come first,
    // as the text records are numbered from 1.
    records.push_back(record0);
    for (std::size_t at = 0; at < text.size(); at += 4096) records.emplace_back(text.substr(at, 4096));

    std::string head(78, '\0');
    head.replace(0, 4, "book");
    head.replace(60, 8, "BOOKMOBI");
    // The count includes record 0, so it is one more than the number of text records.
    put16(head, 76, static_cast<std::uint16_t>(records.size()));
    std::string list(records.size() * 8 + 2, '\0');
    // Offsets count from the start of the file. With three records the list takes 26 bytes, so
    // record 0 starts at 78 + 26 = 104, the first text record at 104 + 248 = 352 and the second at
    // 352 + 4096 = 4448. This holds only while the parts are joined below in the same order.
    std::size_t offset = head.size() + list.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        put32(list, i * 8, static_cast<std::uint32_t>(offset));
        put32(list, i * 8 + 4, static_cast<std::uint32_t>(i * 2));
        offset += records[i].size();
    }
    std::string book = head + list;
    for (const auto& record : records) book += record;
    return book;
}

TEST_F(EpubBooks, MobipocketTextOnOneLine) {
    // The 5000 spaces carry the text past the first 4096-byte record, so the last paragraph
    // appears only if the second record is read as well. They shrink to one space. Unlike
    // strip_html_tags, tags leave no space here, hence "First parasecond".
    const std::string body = "<html><body><p>First para</p><p>second\n\npara</p>" + std::string(5000, ' ') +
                             "<p>caf\xC3\xA9 &amp; more</p></body></html>";
    const fs::path utf8 = dir_.path() / "book.mobi";
    korvex_test::write_file(utf8, mobi_book(body, 65001));
    EXPECT_EQ(ok(korvex::extractor::mobi::extract_mobi_blocking(utf8)), "First parasecond para caf\xC3\xA9 &amp; more");

    const fs::path latin = dir_.path() / "latin.azw";
    // In code page 1252 the byte E9 is é and 80 is the euro sign; both must come out as UTF-8.
    korvex_test::write_file(latin, mobi_book("<p>caf\xE9 \x80</p>", 1252));
    EXPECT_EQ(ok(korvex::extractor::mobi::extract_mobi_blocking(latin)), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST_F(EpubBooks, PipesAreRefusedWithoutWaiting) {
    const fs::path pipe = dir_.path() / "pipe.epub";
    // Opening a pipe for reading normally blocks until a writer opens it. No writer ever comes
    // here, so a reader that simply opened the path would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(epub::extract_epub_blocking(pipe).has_value());
    EXPECT_FALSE(korvex::extractor::mobi::extract_mobi_blocking(pipe).has_value());
}

TEST_F(EpubBooks, MobipocketOpenFailures) {
    korvex_test::write_file(dir_.path() / "junk.mobi", std::string(200, 'x'));
    // Garbage, a missing file and a directory must fail with the same prefix. What follows the
    // prefix is not checked.
    for (const fs::path& path : {dir_.path() / "junk.mobi", dir_.path() / "missing.mobi", dir_.path()}) {
        const auto result = korvex::extractor::mobi::extract_mobi_blocking(path);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_TRUE(result.error().message.starts_with("mobi open failed: ")) << result.error().message;
    }
}

}  // namespace
