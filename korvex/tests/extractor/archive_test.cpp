#include "korvex/extractor/archive.hpp"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ar = korvex::extractor::archive;
using korvex_testing::Entry;
using korvex_testing::Kind;
using korvex_testing::Method;
using korvex_testing::RawEntry;
using korvex_testing::write_archive;
using korvex_testing::write_raw_zip;
using testing::HasSubstr;
using velk_testing::ok;

std::string lines(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto part : parts) {
        if (!text.empty() || part != *parts.begin()) text += '\n';
        text += part;
    }
    return text;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

std::string fake_pdf(int n) { return "%PDF-1.4\n% document " + std::to_string(n) + "\n%%EOF\n"; }

class ArchiveReaderTest : public testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path at(std::string_view name) const { return temp.path() / std::string(name); }

    ar::Listing listing_of(std::string_view name, Kind kind, const std::vector<Entry>& entries,
                           korvex::db::archive_members::Hashes beside = {}) {
        write_archive(at(name), kind, entries);
        return ok(ar::extract_archive_blocking(at(name), std::move(beside)));
    }
};

TEST_F(ArchiveReaderTest, ZipListingsReadExactly) {
    const std::string latin1_text = "caf\xe9 cr\xe8me";
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, lines({"Archive: x.zip", "Format: ZIP", "Files: 0", ""})},
        {"one text member", {{"notes.txt", "hi"}},
         lines({"Archive: x.zip", "Format: ZIP", "Files: 1", "", "File: notes.txt", "hi", ""})},
        {"folders, Finder files and an empty member count but only files list",
         {{"docs", "", AE_IFDIR}, {"docs/a.md", "# A"}, {"__MACOSX/docs/._a.md", "x"}, {"docs/.DS_Store", "x"},
          {"._b", "x"}, {"_", "u"}, {"empty.txt", ""}},
         lines({"Archive: x.zip", "Format: ZIP", "Files: 7", "", "File: docs/a.md", "# A", "", "File: _", "u", "",
                "File: empty.txt"})},
        {"NUL means binary, an inner archive is not opened",
         {{"a.bin", std::string("a\0b", 3)}, {"inner.zip", "PK\x03\x04 not opened"}},
         lines({"Archive: x.zip", "Format: ZIP", "Files: 2", "", "File: a.bin", "  [Binary file: 3 bytes]", "",
                "File: inner.zip", "  [Archive: 15 bytes, not opened]", ""})},
        {"non-UTF-8 bytes are decoded only under a text extension",
         {{"fr.txt", latin1_text}, {"fr.dat", latin1_text}},
         lines({"Archive: x.zip", "Format: ZIP", "Files: 2", "", "File: fr.txt", "caf\u00e9 cr\u00e8me", "",
                "File: fr.dat", "  [Binary file: 10 bytes]", ""})},
    };
    for (const auto& c : cases) {
        const ar::Listing listing = listing_of("x.zip", Kind::zip_deflate, c.entries);
        EXPECT_EQ(listing.text, c.expected) << c.label;
        ASSERT_TRUE(listing.inside.has_value()) << c.label;
        EXPECT_TRUE(listing.inside->documents.empty()) << c.label;
        fs::remove(at("x.zip"));
    }
}

TEST_F(ArchiveReaderTest, MemberAndListingCaps) {
    {
        const auto listing = listing_of("x.zip", Kind::zip_deflate, {{"blob.dat", std::string(1'000'000, '\xff')}});
        EXPECT_EQ(split_lines(listing.text).at(5), "  [Binary file: 262144 bytes]");
        EXPECT_EQ(listing.text.find("capped"), std::string::npos);
    }
    {
        const auto listing = listing_of("y.zip", Kind::zip_deflate, {{"long.txt", std::string(300'000, 'a')}});
        const auto parts = split_lines(listing.text);
        ASSERT_EQ(parts.size(), 9u);
        EXPECT_EQ(parts[5].size(), ar::member_text_kept);
        EXPECT_EQ(parts[6], "  [text truncated]");
        EXPECT_EQ(parts[8], "[archive text capped \u2014 full contents not indexed]");
    }
    {
        // One byte, then members of 131,072 two-byte characters: the 17th meets the
        // 4 MiB cap with one byte of room and is cut back to a character boundary.
        std::string wide;
        for (int i = 0; i < 131'072; ++i) wide += "\u00e9";
        std::vector<Entry> entries = {{"m0.txt", "a"}};
        for (int i = 1; i <= 18; ++i) entries.push_back({"m" + std::to_string(i) + ".txt", wide});
        const auto listing = listing_of("z.tar", Kind::tar, entries);
        const auto parts = split_lines(listing.text);
        EXPECT_EQ(std::ranges::count(parts, wide), 15);
        const auto m16 = std::ranges::find(parts, "File: m16.txt");
        ASSERT_NE(m16, parts.end());
        EXPECT_EQ(m16[1], wide.substr(0, wide.size() - 2));
        EXPECT_EQ(m16[2], "  [text truncated]");
        EXPECT_EQ(std::vector<std::string>(m16 + 4, parts.end()),
                  (std::vector<std::string>{"File: m17.txt", "", "  [text truncated]", "", "File: m18.txt", "",
                                            "  [text truncated]", "", "Files: 19",
                                            "[archive text capped \u2014 full contents not indexed]"}));
    }
}

TEST_F(ArchiveReaderTest, ZipMembersOfEveryMethodAreRead) {
    const std::string text = "the same words, many times over. ";
    std::string body;
    for (int i = 0; i < 200; ++i) body += text;
    for (Method method : {Method::stored, Method::zstd, Method::lzma, Method::bzip2}) {
        write_raw_zip(at("m.zip"), {{"a.txt", body, method}});
        const auto listing = ok(ar::extract_archive_blocking(at("m.zip"), {}));
        EXPECT_EQ(split_lines(listing.text).at(5), body) << static_cast<int>(method);
    }
    const auto deflated = listing_of("d.zip", Kind::zip_deflate, {{"a.txt", body}});
    EXPECT_EQ(split_lines(deflated.text).at(5), body);
}

TEST_F(ArchiveReaderTest, TarFamilyListings) {
    const std::vector<Entry> entries = {
        {"dir", "", AE_IFDIR}, {"dir/a.txt", "alpha"}, {"__MACOSX/x", "meta"}, {"dir/._a.txt", "meta"}};
    const std::string body = "File: dir/a.txt\nalpha\n\nFiles: 1";
    struct Case {
        std::string name;
        Kind kind;
        std::string format;
    };
    const std::vector<Case> cases = {{"t.tar", Kind::tar, "TAR"},
                                     {"t.tar.gz", Kind::tar_gz, "TAR.GZ"},
                                     {"T.TGZ", Kind::tar_gz, "TAR.GZ"},
                                     {"U.TAR.GZ", Kind::tar_gz, "TAR.GZ"},
                                     {"s.7z", Kind::seven_zip, "7Z"}};
    for (const auto& c : cases) {
        const auto listing = listing_of(c.name, c.kind, entries);
        EXPECT_EQ(listing.text, "Archive: " + c.name + "\nFormat: " + c.format + "\n\n" + body) << c.name;
    }
}

TEST_F(ArchiveReaderTest, LoneGzipIsPushedUnderItsInnerName) {
    const std::string latin1 = "na\xefve";
    struct Case {
        std::string name;
        std::string expected_content;
    };
    const std::vector<Case> cases = {{"notes.txt.GZ", "na\u00efve"},
                                     {"notes.bin.gz", "  [Binary file: 5 bytes]"},
                                     {"inner.zip.gz", "  [Archive: 5 bytes, not opened]"}};
    for (const auto& c : cases) {
        korvex_testing::Writer w(archive_write_new());
        archive_write_set_format_raw(w.get());
        archive_write_add_filter_gzip(w.get());
        archive_write_open_filename(w.get(), at(c.name).c_str());
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_write_header(w.get(), e.get());
        archive_write_data(w.get(), latin1.data(), latin1.size());
        archive_write_close(w.get());
        const auto listing = ok(ar::extract_archive_blocking(at(c.name), {}));
        EXPECT_EQ(listing.text, "Archive: " + c.name + "\nFormat: GZIP\n\n" + c.expected_content + "\n") << c.name;
        EXPECT_FALSE(listing.inside.has_value());
    }
    // Bytes that are not gzip give no content, not an error.
    std::ofstream(at("plain.gz")) << "not compressed";
    EXPECT_EQ(ok(ar::extract_archive_blocking(at("plain.gz"), {})).text, "Archive: plain.gz\nFormat: GZIP\n");
}

TEST_F(ArchiveReaderTest, ExtensionsWithoutAReading) {
    std::ofstream(at("a.bz2")) << "BZh9";
    const auto bz2 = ok(ar::extract_archive_blocking(at("a.bz2"), {}));
    EXPECT_EQ(bz2.text, "");
    EXPECT_FALSE(bz2.inside.has_value());

    std::ofstream(at("a.lzh")) << "x";
    const auto lzh = ar::extract_archive_blocking(at("a.lzh"), {});
    ASSERT_FALSE(lzh.has_value());
    EXPECT_EQ(lzh.error().message, "Unsupported archive format: lzh");

    EXPECT_FALSE(ar::extract_archive_blocking(at("missing.zip"), {}).has_value());
}

TEST_F(ArchiveReaderTest, HostileAndOddNamesNeverLeaveTheTemporaryFolder) {
    write_raw_zip(at("h.zip"), {{"../up.pdf", fake_pdf(1)},
                                {"/etc/abs.txt", "abs"},
                                {"a/../../deep.txt", "deep"},
                                {"..\\win.txt", "win"},
                                {"caf\xe9.txt", "latin"},
                                {"ok.txt", "fine"}});
    const auto listing = ok(ar::extract_archive_blocking(at("h.zip"), {}));
    EXPECT_THAT(listing.text, HasSubstr("Files: 6\n"));
    for (std::string_view refused : {"up.pdf", "abs", "deep", "win"}) {
        EXPECT_THAT(listing.text, testing::Not(HasSubstr(refused)));
    }
    EXPECT_THAT(listing.text, HasSubstr("File: ok.txt\nfine\n"));
    const auto parts = split_lines(listing.text);
    const auto latin = std::ranges::find_if(parts, [](const std::string& p) { return p.starts_with("File: caf"); });
    ASSERT_NE(latin, parts.end());
    EXPECT_TRUE(base::is_valid_utf8(*latin));
    EXPECT_TRUE(listing.inside->documents.empty());

    // A tar lists such names as they are, and they still touch nothing on disk.
    const auto tar = listing_of("h.tar", Kind::tar, {{"../../escape.pdf", fake_pdf(2)}, {"/etc/passwd.txt", "p"},
                                                     {"caf\xe9.md", "latin"}});
    EXPECT_THAT(tar.text, HasSubstr("File: ../../escape.pdf\nFile: /etc/passwd.txt\np\n\nFile: caf\uFFFD.md\n"));
    ASSERT_EQ(tar.inside->documents.size(), 1u);
    EXPECT_EQ(tar.inside->documents[0].path, tar.inside->folder.path() / "0.pdf");
    EXPECT_FALSE(fs::exists(temp.path().parent_path() / "escape.pdf"));
    EXPECT_FALSE(fs::exists(tar.inside->folder.path().parent_path().parent_path() / "escape.pdf"));
}

TEST_F(ArchiveReaderTest, UnicodeNamesReadTheSameWithOrWithoutTheirFlag) {
    const std::vector<std::string> names = {"r\u00e9sum\u00e9.txt", "\u65e5\u672c/\u8a9e.md", "emoji \U0001F600.txt"};
    for (const bool flagged : {false, true}) {
        std::vector<RawEntry> entries;
        for (const auto& name : names) entries.push_back({name, "x", Method::stored, flagged});
        write_raw_zip(at("u.zip"), entries);
        const auto listing = ok(ar::extract_archive_blocking(at("u.zip"), {}));
        for (const auto& name : names) {
            EXPECT_THAT(listing.text, HasSubstr("File: " + name + "\nx\n")) << name << " flagged " << flagged;
        }
    }
}

TEST_F(ArchiveReaderTest, LinksAreListedWithoutContentAndNeverFollowed) {
    const auto listing = listing_of(
        "l.tar", Kind::tar,
        {{"passwd.pdf", "", AE_IFLNK, "/etc/passwd"}, {"shadow.txt", "", AE_IFLNK, "/etc/shadow"}, {"x.txt", "x"}});
    EXPECT_EQ(listing.text, "Archive: l.tar\nFormat: TAR\n\nFile: passwd.pdf\nFile: shadow.txt\nFile: x.txt\nx\n\nFiles: 3");
    EXPECT_TRUE(listing.inside->documents.empty());
    const auto copied = ar::copy_entry_out(at("l.tar"), "passwd.pdf", at("out"));
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message, "passwd.pdf is not in " + at("l.tar").string());
}

TEST_F(ArchiveReaderTest, DocumentsAreCopiedHashedAndDeduplicated) {
    const std::string beside_pdf = fake_pdf(900);
    std::vector<Entry> entries = {{"a/one.PDF", fake_pdf(1)},    {"b/one-again.pdf", fake_pdf(1)},
                                  {"known.pdf", beside_pdf},      {"empty.pdf", ""},
                                  {"notes.docx", "PK docx bytes"}, {"readme.txt", "plain"}};
    auto listing = listing_of("d.zip", Kind::zip_deflate, entries, {base::blake3_hex(beside_pdf)});
    EXPECT_EQ(listing.text, lines({"Archive: d.zip", "Format: ZIP", "Files: 6", "", "File: a/one.PDF",
                                   "File: b/one-again.pdf", "File: known.pdf", "File: empty.pdf", "File: notes.docx",
                                   "File: readme.txt", "plain", ""}));
    const auto& docs = listing.inside->documents;
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].name, "a/one.PDF");
    EXPECT_EQ(docs[0].path.filename(), "0.pdf");
    EXPECT_EQ(docs[0].digest, base::blake3_hex(fake_pdf(1)));
    EXPECT_EQ(korvex_testing::read_all(docs[0].path), fake_pdf(1));
    EXPECT_EQ(docs[1].path.filename(), "1.docx");
    EXPECT_EQ(fs::status(docs[0].path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::set<std::string> on_disk;
    for (const auto& f : fs::directory_iterator(listing.inside->folder.path())) on_disk.insert(f.path().filename());
    EXPECT_EQ(on_disk, (std::set<std::string>{"0.pdf", "1.docx"}));

    const fs::path folder = listing.inside->folder.path();
    listing.inside.reset();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ArchiveReaderTest, DocumentLimits) {
    std::vector<Entry> many;
    for (int i = 0; i < 52; ++i) many.push_back({"d" + std::to_string(i) + ".pdf", fake_pdf(i)});
    const auto fifty = listing_of("many.zip", Kind::zip_deflate, many);
    EXPECT_EQ(fifty.inside->documents.size(), ar::max_documents);
    EXPECT_THAT(fifty.text, HasSubstr("File: d49.pdf\nFile: d50.pdf\n" + fake_pdf(50)));

    // Past 64 MiB a document is text (zeros: binary); so is one past the copies' total.
    std::string big(ar::max_document_bytes + 1, '\0');
    const auto oversized = listing_of("big.zip", Kind::zip_deflate, {{"big.pdf", big}});
    EXPECT_THAT(oversized.text, HasSubstr("File: big.pdf\n  [Binary file: 262144 bytes]\n"));
    EXPECT_TRUE(oversized.inside->documents.empty());

    std::vector<Entry> heavy;
    for (int i = 0; i < 5; ++i) {
        std::string doc = fake_pdf(i);
        doc.resize(60u << 20, ' ');
        heavy.push_back({"h" + std::to_string(i) + ".pdf", std::move(doc)});
    }
    const auto budget = listing_of("heavy.zip", Kind::zip_deflate, heavy);
    EXPECT_EQ(budget.inside->documents.size(), 4u);  // 4 x 60 MiB fit in 256 MiB, a fifth does not
    EXPECT_THAT(budget.text, HasSubstr("File: h4.pdf\n%PDF-1.4"));
}

TEST_F(ArchiveReaderTest, BombsAndSparseMembersAreReadOnlyAsDeepAsTheCaps) {
    korvex_testing::write_gzip_zeros(at("bomb.txt.gz"), 64u << 20);
    EXPECT_EQ(ok(ar::extract_archive_blocking(at("bomb.txt.gz"), {})).text,
              "Archive: bomb.txt.gz\nFormat: GZIP\n\n  [Binary file: 262144 bytes]\n");

    korvex_testing::write_tgz_of_zeros(at("bomb.tgz"), {"zeros.txt", "zeros.pdf"}, (64 << 20) + 1);
    const auto tgz = ok(ar::extract_archive_blocking(at("bomb.tgz"), {}));
    EXPECT_EQ(tgz.text, "Archive: bomb.tgz\nFormat: TAR.GZ\n\nFile: zeros.txt\n  [Binary file: 262144 bytes]\n\n"
                        "File: zeros.pdf\n  [Binary file: 262144 bytes]\n\nFiles: 2");
    EXPECT_TRUE(tgz.inside->documents.empty());

    // A 4 GiB file that is nearly all hole, as a pax sparse member, as text and as a document.
    const fs::path folder = at("sparse");
    fs::create_directory(folder);
    for (std::string name : {"huge.dat", "huge.pdf"}) {
        std::ofstream(folder / name) << "head";
        fs::resize_file(folder / name, 4ull << 30);
    }
    korvex_testing::write_tar_of_folder(at("sparse.tar"), folder, {"huge.dat", "huge.pdf"});
    EXPECT_LT(fs::file_size(at("sparse.tar")), 1u << 20);
    const auto listing = ok(ar::extract_archive_blocking(at("sparse.tar"), {}));
    EXPECT_EQ(listing.text, "Archive: sparse.tar\nFormat: TAR\n\nFile: huge.dat\n  [Binary file: 262144 bytes]\n\n"
                            "File: huge.pdf\n  [Binary file: 262144 bytes]\n\nFiles: 2");
    EXPECT_TRUE(listing.inside->documents.empty());
}

TEST_F(ArchiveReaderTest, LockedAndDamagedArchivesFail) {
    korvex_testing::write_archive(at("locked.zip"), Kind::zip_deflate, {{"secret.txt", "words"}}, "pass");
    const auto locked = ar::extract_archive_blocking(at("locked.zip"), {});
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().message, "locked.zip: secret.txt needs a password");

    std::ofstream(at("junk.7z")) << "this is no 7z archive";
    std::ofstream(at("junk.rar")) << "this is no rar archive";
    std::ofstream(at("junk.zip")) << "this is no zip archive";
    write_archive(at("empty.7z"), Kind::seven_zip, {});
    write_archive(at("cut.tar"), Kind::tar, {{"a.txt", std::string(100'000, 'a')}});
    fs::resize_file(at("cut.tar"), 50'000);
    struct Case {
        std::string name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"junk.7z", "junk.7z: the system could not read it (locked, or not a 7z)"},
        {"junk.rar", "junk.rar: the system could not read it (locked, or not a rar)"},
        {"empty.7z", "empty.7z: the system could not read it (locked, or not a 7z)"},
        {"junk.zip", "junk.zip: "},
        {"cut.tar", "cut.tar: "},
    };
    for (const auto& c : cases) {
        const auto result = ar::extract_archive_blocking(at(c.name), {});
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_THAT(result.error().message, testing::StartsWith(c.error)) << c.name;
    }
}

TEST_F(ArchiveReaderTest, ReadArchiveReadsEachDocumentWithTheRightReader) {
    write_archive(at("r.zip"), Kind::zip_deflate,
                  {{"scan.pdf", fake_pdf(1)}, {"text.pdf", fake_pdf(2)}, {"broken.pdf", fake_pdf(3)},
                   {"w.docx", "docx"}, {"bad.doc", "doc"}, {"n.txt", "n"}});
    std::vector<std::string> asked;
    ar::DocumentReaders readers{
        [&](const fs::path& p) -> base::Result<ar::PdfText> {
            const std::string content = korvex_testing::read_all(p);
            asked.push_back(p.filename());
            if (content == fake_pdf(1)) return ar::PdfText{"  cover  ", {2, 3}};
            if (content == fake_pdf(2)) return ar::PdfText{"all text", {}};
            return base::fail(base::ErrorKind::invalid_input, "damaged");
        },
        [&](const fs::path& p) -> base::Result<std::string> {
            asked.push_back(p.filename());
            if (p.extension() == ".docx") return std::string("\n word text \n");
            return base::fail(base::ErrorKind::invalid_input, "unreadable");
        }};
    base::BlockingPool pool(2);
    const auto read = ok(ar::read_archive(pool, at("r.zip"), {}, readers));
    EXPECT_EQ(asked, (std::vector<std::string>{"0.pdf", "1.pdf", "2.pdf", "3.docx", "4.doc"}));
    using korvex::db::archive_members::Member;
    const auto size = [](int n) { return static_cast<std::uint64_t>(fake_pdf(n).size()); };
    EXPECT_EQ(read.members, (std::vector<Member>{{"scan.pdf", base::blake3_hex(fake_pdf(1)), "cover", size(1)},
                                                 {"text.pdf", base::blake3_hex(fake_pdf(2)), "all text", size(2)},
                                                 {"broken.pdf", base::blake3_hex(fake_pdf(3)), "", size(3)},
                                                 {"w.docx", base::blake3_hex("docx"), "word text", 4},
                                                 {"bad.doc", base::blake3_hex("doc"), "", 3}}));
    ASSERT_EQ(read.scans.size(), 2u);
    EXPECT_EQ(read.scans[0].name, "scan.pdf");
    EXPECT_EQ(read.scans[0].pages, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(read.scans[1].name, "broken.pdf");
    EXPECT_EQ(read.scans[1].pages, std::nullopt);
    EXPECT_TRUE(fs::exists(read.scans[1].path));
    EXPECT_THAT(read.text, HasSubstr("File: n.txt\nn\n"));

    std::ofstream(at("plain.gz")) << "x";
    const auto lone = ok(ar::read_archive(pool, at("plain.gz"), {}, readers));
    EXPECT_TRUE(lone.members.empty());
    EXPECT_FALSE(lone.inside.has_value());
}

TEST_F(ArchiveReaderTest, CopyEntryOut) {
    write_archive(at("c.zip"), Kind::zip_deflate, {{"docs/r.pdf", fake_pdf(7)}, {"docs/", "", AE_IFDIR}});
    write_archive(at("c.tgz"), Kind::tar_gz, {{"../../slip.pdf", fake_pdf(8)}});
    write_archive(at("c.7z"), Kind::seven_zip, {{"in/s.doc", "seven"}});
    const fs::path out = at("opened/abc");

    const fs::path copy = ok(ar::copy_entry_out(at("c.zip"), "docs/r.pdf", out));
    EXPECT_EQ(copy, out / "r.pdf");
    EXPECT_EQ(korvex_testing::read_all(copy), fake_pdf(7));
    EXPECT_EQ(ok(ar::copy_entry_out(at("c.tgz"), "../../slip.pdf", out)), out / "slip.pdf");
    EXPECT_EQ(korvex_testing::read_all(ok(ar::copy_entry_out(at("c.7z"), "in/s.doc", out))), "seven");
    // An existing copy is returned without the archive.
    EXPECT_EQ(ok(ar::copy_entry_out(at("gone.zip"), "docs/r.pdf", out)), out / "r.pdf");

    std::ofstream(at("lone.gz")) << "x";
    struct Case {
        fs::path archive;
        std::string member;
        std::string error;
    };
    const std::vector<Case> cases = {
        {at("c.zip"), "docs/", "not a file name: docs/"},
        {at("c.zip"), "a/..", "not a file name: a/.."},
        {at("c.zip"), "docs/missing.pdf", "docs/missing.pdf is not in " + at("c.zip").string()},
        {at("lone.gz"), "lone", "lone is not in " + at("lone.gz").string()},
    };
    for (const auto& c : cases) {
        const auto result = ar::copy_entry_out(c.archive, c.member, out);
        ASSERT_FALSE(result.has_value()) << c.member;
        EXPECT_EQ(result.error().message, c.error);
    }
    std::set<std::string> left;
    for (const auto& f : fs::directory_iterator(out)) left.insert(f.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"r.pdf", "slip.pdf", "s.doc"}));
    EXPECT_FALSE(fs::exists(temp.path() / "slip.pdf"));
}

}  // namespace
