/*
 * Checks the helpers that decide what the scanner reads and how it sees it: rule texts, system
 * places, document packages, facts from disk, package hashes, the skip decision and the origin of
 * a repository. Tests of pure text functions stand alone; the others build real files under a
 * fresh temporary folder. Where two functions must agree, as on_disk and its link-wary variants
 * must, one is run as the yardstick for the other, so a change to on_disk moves both sides of
 * those tests.
 */
#include "korvex/scanner/util.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "git_repos.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = korvex::scanner::util;
using velk_testing::ok;

// Makes the parent folders as needed, so a test can name a deep path at once. The stream is a
// temporary, so the bytes are flushed and the file closed before write returns, and sizes and
// times read afterwards are final. Zero bytes in the view are written like any others.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// For tests in which only the existence of the files matters, not what they hold.
void touch_all(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) write(path, "x");
}

TEST(ScannerUtilTest, BuiltInTextsCompileWhole) {
    // compile_rules leaves out a faulty line instead of failing, so an exact count is what reveals
    // a rule that got lost. Adding or removing a built-in rule means changing these numbers too.
    EXPECT_EQ(util::build_root_matcher().size(), 81u);
    EXPECT_EQ(util::build_allowed_file_type_matcher().size(), 86u);
    EXPECT_TRUE(util::allowed_file_types_text().starts_with("# Allowed file types for indexing\n"));
}

TEST(ScannerUtilTest, FaultyLinesAreLeftOutOneByOne) {
    // Of the five lines two become rules: *.a, with the blanks around it trimmed, and *.c. The
    // comment, the empty line and the unclosed bracket are dropped, and *.c standing after the
    // bracket shows that reading goes on past a fault.
    const auto set = util::compile_rules("  *.a  \n# *.b\n\n[broken\n*.c\n", "/", false, "root");
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.ignores("/x/y.c", false));
    EXPECT_FALSE(set.ignores("/x/y.b", false));
}

TEST(ScannerUtilTest, Extension) {
    // The extension itself is base::extension_of's, tested in base.
    EXPECT_TRUE(util::is_bundle_extension("PREFPANE"));
    // Letter case is ignored, so all spellings of a bundle extension are treated alike.
    EXPECT_TRUE(util::is_bundle_extension("prefPane"));
    EXPECT_FALSE(util::is_bundle_extension("pdf"));
}

TEST(ScannerUtilTest, SystemPlacesMatchWholeComponents) {
    // A system name counts only as a whole component at the root: /LibraryX and /runx merely share
    // a prefix, and /home/u/Library lies too deep. Below /run the media folder is the exception,
    // since disks of users are mounted there.
    const std::vector<std::pair<const char*, bool>> cases = {{"/Library/Fonts", true},
                                                             {"/LibraryX", false},
                                                             {"/home/u/Library", false},
                                                             {"/usr", true},
                                                             {"/usr/share/doc/a.txt", true},
                                                             {"/Volumes/Preboot/x", true},
                                                             {"/proc/1/environ", true},
                                                             {"/sys/kernel", true},
                                                             {"/dev/null", true},
                                                             {"/run/user/1000", true},
                                                             {"/run/media/u/disk/a.pdf", false},
                                                             {"/runx", false},
                                                             {"/etc/passwd", true},
                                                             {"/home/u/etc/a.txt", false},
                                                             {"/media/u/disk", false}};
    for (const auto& [path, system] : cases) EXPECT_EQ(util::is_system_path(path), system) << path;
}

// A runtime folder lies under /run, a system place; trees go to /tmp.
class ScannerUtilFilesTest : public ::testing::Test {
protected:
    // Must stay declared above temp: members are initialised in order of declaration, and the
    // variable has to be out of the environment before the folder is created.
    velk_testing::ScopedEnv off_run{"XDG_RUNTIME_DIR", std::nullopt};
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    // Resolved, so that expected paths contain no link on the way to the temporary folder. It
    // reads temp and so must follow it.
    fs::path home = fs::canonical(temp.path());
};

TEST_F(ScannerUtilFilesTest, DocumentPackagesAreFoldersOrZipFiles) {
    write(home / "Budget.numbers" / "Index.zip", "x");
    // The length is given because these are raw bytes: four of zip signature and four of filler.
    // The signature is what makes a plain file with a package extension count as a package.
    write(home / "zipped.numbers", std::string("PK\x03\x04rest", 8));
    write(home / "plain.numbers", "not a zip");
    // Shorter than the signature, so the check must cope with a read that ends early.
    write(home / "short.key", "PK");
    // The reverse case: the right signature, but an extension that belongs to no document package.
    write(home / "zipped.zip", std::string("PK\x03\x04", 4));
    EXPECT_TRUE(util::is_document_package(home / "Budget.numbers"));
    EXPECT_TRUE(util::is_document_package(home / "zipped.numbers"));
    EXPECT_FALSE(util::is_document_package(home / "plain.numbers"));
    EXPECT_FALSE(util::is_document_package(home / "short.key"));
    EXPECT_FALSE(util::is_document_package(home / "zipped.zip"));
    EXPECT_FALSE(util::is_document_package(home / "missing.pages"));

    EXPECT_EQ(util::enclosing_document(home / "Budget.numbers" / "Index.zip"), home / "Budget.numbers");
    // A package is not enclosed by itself; only a path below it yields the package.
    EXPECT_EQ(util::enclosing_document(home / "zipped.numbers"), std::nullopt);
    EXPECT_EQ(util::enclosing_document(home / "a" / "b.txt"), std::nullopt);
}

TEST_F(ScannerUtilFilesTest, PackageFactsAddUpItsFiles) {
    const fs::path package = home / "Deck.key";
    write(package / "Index.zip", "12345");
    write(package / "Data" / "image.png", "123");
    fs::create_symlink(home / "elsewhere.bin", package / "link");  // not counted
    // An hour ahead, so image.png is the newest member however quickly the files were written.
    const auto newest = fs::file_time_type::clock::now() + std::chrono::hours(1);
    fs::last_write_time(package / "Data" / "image.png", newest);

    const auto facts = ok(util::on_disk(package));
    // 5 bytes of Index.zip and 3 of image.png; the link adds nothing.
    EXPECT_EQ(facts.size, 8u);
    // A package is a folder on disk but is reported as one file.
    EXPECT_TRUE(facts.is_file);
    ASSERT_TRUE(facts.modified.has_value());
    // The package takes the time of its newest member. That time is read back through on_disk
    // rather than compared with newest, because a file system may store it more coarsely than the
    // clock gives it.
    EXPECT_EQ(facts.modified, ok(util::on_disk(package / "Data" / "image.png")).modified);

    // A pipe exists and can be stat'ed, yet is neither a regular file nor a package.
    ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(ok(util::on_disk(home / "pipe")).is_file);
    EXPECT_EQ(ok(util::on_disk(package / "Index.zip")).size, 5u);
    EXPECT_FALSE(util::on_disk(home / "missing").has_value());
}

// One stat of the path itself stands for on_disk only where the path is no
// link: a link, even to a plain file or a package, is left to be judged.
TEST_F(ScannerUtilFilesTest, FactsUnlessALinkAreOnDisksFactsForEveryPathThatIsNoLink) {
    write(home / "plain.txt", "four");
    write(home / "Deck.key" / "Index.zip", "12345");
    fs::create_symlink(home / "plain.txt", home / "to-plain.txt");
    fs::create_directory_symlink(home / "Deck.key", home / "to-deck.key");
    fs::create_symlink(home / "missing.txt", home / "dangling.txt");
    struct Case {
        const char* name;
        bool link;
    };
    const Case cases[] = {
        {"plain.txt", false},   {"Deck.key", false},   {"missing.txt", false},
        {"to-plain.txt", true}, {"to-deck.key", true}, {"dangling.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto facts = util::on_disk_unless_link(home / c.name);
        // Two layers of result: the outer one is empty when the path is a link, the inner one
        // holds facts or an error. A missing file is no link, so missing.txt has an outer value
        // with an error inside, while dangling.txt has no outer value at all.
        ASSERT_EQ(facts.has_value(), !c.link);
        if (c.link) continue;
        const auto expected = util::on_disk(home / c.name);
        ASSERT_EQ(facts->has_value(), expected.has_value());
        // The first star opens the link layer, the second the facts.
        if (expected) EXPECT_EQ(**facts, *expected);
    }
}

TEST(ScannerUtilTest, FolderOfAPathIsItsBytesUpToTheLastSlash) {
    // The slash itself is dropped except where it is the root, a name without a slash gives empty
    // text, and a trailing slash ends an empty name, so /a/b/ lies in /a/b.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a/b/c.txt", "/a/b"}, {"/c.txt", "/"}, {"c.txt", ""}, {"a/c.txt", "a"}, {"/a/b/", "/a/b"}, {"/", "/"},
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(util::folder_of(path), folder) << path;
}

// Stat'ed from the folder held, every path answers as it does stat'ed whole:
// the same facts, the same links left to be judged, the same errors. The
// order moves between folders, so a folder held from a path before would
// answer for the wrong file; a name in two folders tells them apart.
TEST_F(ScannerUtilFilesTest, FactsFromTheFolderHeldAreThoseOfTheWholePath) {
    write(home / "a" / "same.txt", "1");
    write(home / "a" / "other.txt", "22");
    write(home / "b" / "same.txt", "333");
    write(home / "ab" / "same.txt", "4444");
    write(home / "a" / "Deck.key" / "Index.zip", "12345");
    fs::create_symlink(home / "a" / "same.txt", home / "a" / "link.txt");
    fs::create_symlink(home / "a" / "gone.txt", home / "a" / "dangling.txt");
    fs::create_directory_symlink(home / "b", home / "a" / "to-b");
    ASSERT_EQ(::mkfifo((home / "a" / "pipe").c_str(), 0600), 0);
    // same.txt is asked for in a, b, ab and again in a, with a different size in each folder, and
    // ab begins with the name of a, so comparing folders by prefix would be caught. The later
    // entries have awkward folders: a link to a folder, a missing one, a plain file in the place
    // of one, an empty last name and a dot component.
    const fs::path paths[] = {
        home / "a" / "same.txt",        home / "b" / "same.txt",       home / "ab" / "same.txt",
        home / "a" / "same.txt",        home / "a" / "other.txt",      home / "a" / "missing.txt",
        home / "a" / "Deck.key",        home / "a" / "pipe",           home / "a" / "link.txt",
        home / "a" / "dangling.txt",    home / "a" / "to-b",           home / "a" / "to-b" / "same.txt",
        home / "gone" / "same.txt",     home / "a" / "same.txt" / "x", home / "a" / "",
        home / "a" / "." / "other.txt",
    };
    // One object for the whole list, since the folder it keeps from one call to the next is what
    // is being tested.
    util::FolderFacts folder;
    for (const auto& path : paths) {
        SCOPED_TRACE(path.native());
        const auto facts = folder.on_disk_unless_link_in(path);
        const auto whole = util::on_disk_unless_link(path);
        ASSERT_EQ(facts.has_value(), whole.has_value());
        if (!whole) continue;
        ASSERT_EQ(facts->has_value(), whole->has_value());
        if (*whole) {
            EXPECT_EQ(**facts, **whole);
        } else {
            // The message is compared as well as the code, so a caller cannot tell from an error
            // which of the two ways was taken.
            EXPECT_EQ(facts->error().code, whole->error().code);
            EXPECT_EQ(facts->error().message, whole->error().message);
        }
    }
}

// A file removed after its folder was opened, or the folder itself, is
// gone with the error a whole path gives; a file made since is seen.
TEST_F(ScannerUtilFilesTest, TheFolderHeldShowsWhatChangedInItSince) {
    write(home / "a" / "first.txt", "1");
    write(home / "a" / "second.txt", "22");
    util::FolderFacts folder;
    // This first call makes the object hold folder a; the changes below happen behind its back.
    ASSERT_TRUE(folder.on_disk_unless_link_in(home / "a" / "first.txt").value().has_value());

    fs::remove(home / "a" / "second.txt");
    write(home / "a" / "third.txt", "333");
    // value() opens the link layer: a name that is gone is no link, so the answer is there and
    // carries the error.
    const auto removed = folder.on_disk_unless_link_in(home / "a" / "second.txt").value();
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, ENOENT);
    EXPECT_EQ(removed.error().message, util::on_disk(home / "a" / "second.txt").error().message);
    EXPECT_EQ(ok(folder.on_disk_unless_link_in(home / "a" / "third.txt").value()).size, 3u);

    // Now the held folder itself goes. Its first.txt was answered for earlier, so facts kept from
    // that call would show up here as a wrong success.
    fs::remove_all(home / "a");
    const auto folder_gone = folder.on_disk_unless_link_in(home / "a" / "first.txt").value();
    ASSERT_FALSE(folder_gone.has_value());
    EXPECT_EQ(folder_gone.error().code, ENOENT);
}

TEST_F(ScannerUtilFilesTest, PackageHashFollowsNamesAndContents) {
    for (const fs::path& package : {home / "one" / "A.pages", home / "two" / "B.pages"}) {
        // Written in an order that is not the sorted one, so a hash that followed the order of
        // creation would not match the stream below.
        write(package / "sub" / "b.txt", "BB");
        write(package / "a.txt", "AAA");
        write(package / "Z.txt", "");
    }
    fs::create_symlink(home / "one" / "A.pages" / "a.txt", home / "one" / "A.pages" / "link");  // not hashed
    // What is hashed: for each file its path inside the package, a zero byte and its contents, in
    // byte order of the paths, so Z.txt comes before a.txt. The lengths are explicit because a
    // string built from a bare literal would end at the first zero; the last is 9 for sub/b.txt, 1
    // for the zero and 2 for BB.
    const std::string stream =
        std::string("Z.txt\0", 6) + std::string("a.txt\0AAA", 9) + std::string("sub/b.txt\0BB", 12);
    const std::string one = ok(util::hash_package(home / "one" / "A.pages"));
    EXPECT_EQ(one, base::blake3_hex(stream));
    // The name of the package itself is not part of the hash: A.pages and B.pages hold the same
    // files and hash alike.
    EXPECT_EQ(ok(util::hash_package(home / "two" / "B.pages")), one);
    // Contents and order stay as they were and only a name changes, which must be enough to change
    // the hash.
    fs::rename(home / "two" / "B.pages" / "a.txt", home / "two" / "B.pages" / "c.txt");
    EXPECT_NE(ok(util::hash_package(home / "two" / "B.pages")), one);
}

TEST_F(ScannerUtilFilesTest, FileTestOrder) {
    write(home / "Budget.numbers" / "Index.zip", "x");
    write(home / "zipped.numbers", std::string("PK\x03\x04", 4));
    write(home / "plain.numbers", "not a zip");
    const auto allowed = util::build_allowed_file_type_matcher();
    const auto root = util::build_root_matcher();
    // The flag is true where the file is skipped. Apart from the three .numbers entries, nothing
    // listed under home exists on disk, so those answers come from the name and place alone. Under
    // Mobile Documents a hidden .notes.txt passes although .zshrc in home does not, while
    // .DS_Store is still refused there.
    const std::vector<std::pair<fs::path, bool>> cases = {
        {home / "Report.PDF", false},  // allowed regardless of case
        {home / "notes", true},        // no extension
        {home / "Sales.xlsb", false},  // the binary workbook has a reader too
        {home / "model.obj", true},    // root rules come before allowed types
        {home / ".zshrc", true},       // hidden
        {home / "draft.tmp", true},
        {home / "Budget.numbers", false},  // a document folder is one file
        {home / "zipped.numbers", false},
        {home / "plain.numbers", true},
        {home / "gone.pages", false},    // unreadable: kept for the cataloguer to judge
        {"/usr/share/doc/a.pdf", true},  // system place
        {home / "Library" / "Mobile Documents" / "a" / ".notes.txt", false},
        {home / "Library" / "Mobile Documents" / "a" / ".DS_Store", true},
        {home / "Library" / "CloudStorage" / "a.pdf", true},
        {home / "line\nbreak.txt", false},
        {home / "\xff\xfe.txt", false},
    };
    for (const auto& [path, skip] : cases) EXPECT_EQ(util::should_skip_file(path, allowed, root), skip) << path;
}

TEST_F(ScannerUtilFilesTest, EmptyAllowedSetPassesOnlyDocumentPackages) {
    write(home / "Budget.numbers" / "Index.zip", "x");
    const auto root = util::build_root_matcher();
    // With no allowed type at all a.pdf fails, but the folder Budget.numbers passes, so packages
    // do not depend on the allowed list.
    const korvex::scanner::ignore_rules::RuleSet none;
    EXPECT_TRUE(util::should_skip_file(home / "a.pdf", none, root));
    EXPECT_FALSE(util::should_skip_file(home / "Budget.numbers", none, root));
}

// Real repositories, made with libgit2.
class ScannerRepoTest : public ScannerUtilFilesTest {
protected:
    // Held for the whole test, so the library is ready before the first repository is made. The
    // temporary folder belongs to the base class and therefore outlives this member.
    korvex::testing::Libgit2 libgit2;
};

TEST_F(ScannerRepoTest, FindsTheNearestOrigin) {
    korvex::testing::make_repo(home / "outer", "https://git.example.org/team/outer.git");
    korvex::testing::make_repo(home / "outer" / "vendored", nullptr);  // no origin: passed over
    fs::create_directories(home / "outer" / "fake" / ".git");          // not a repository: passed over
    korvex::testing::make_repo(home / "outer" / "lib", "git@github.com:someone/lib.git");
    touch_all({home / "outer" / "vendored" / "a.txt", home / "outer" / "fake" / "b.txt",
               home / "outer" / "lib" / "src" / "c.txt", home / "plain" / "d.txt"});

    // The search climbs from the path: vendored is a repository without an origin, so its parent
    // outer answers.
    EXPECT_EQ(util::repo_url_for(home / "outer" / "vendored" / "a.txt"), "https://git.example.org/team/outer.git");
    EXPECT_EQ(util::repo_url_for(home / "outer" / "fake" / "b.txt"), "https://git.example.org/team/outer.git");
    // A folder may be asked about too, and lib, being nearer, wins over outer.
    EXPECT_EQ(util::repo_url_for(home / "outer" / "lib" / "src"), "git@github.com:someone/lib.git");
    EXPECT_EQ(util::repo_url_for(home / "outer"), "https://git.example.org/team/outer.git");
    EXPECT_EQ(util::repo_url_for(home / "plain" / "d.txt"), std::nullopt);
}

TEST(ScannerUtilTest, PublicCodeHosts) {
    // Only the host decides, in any letter case and in URL or user@host:path form. The word github
    // in the path of another host does not count, and empty text is not public.
    const std::vector<std::pair<const char*, bool>> cases = {{"https://github.com/a/b.git", true},
                                                             {"git@GitHub.com:a/b.git", true},
                                                             {"ssh://git@gitlab.com/a/b.git", true},
                                                             {"https://bitbucket.org/a/b", true},
                                                             {"https://git.example.org/a.git", false},
                                                             {"https://example.com/github/a.git", false},
                                                             {"", false}};
    for (const auto& [address, public_host] : cases) EXPECT_EQ(util::is_public_repo(address), public_host) << address;
}

}  // namespace
