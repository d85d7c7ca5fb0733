/*
 * Checks how kept mail files are previewed, titled, recorded in SQLite and unpacked. The
 * fixture-based cases write .eml files under a fresh mail root, have a reader process parse them,
 * and then look at the rows or at the files beside the message. Message catch-up finds files by
 * walking the account's folders, while attachment catch-up works from rows that must be recorded
 * first. Several cases repeat a call, because keeping, recording and unpacking must each leave an
 * earlier result alone.
 */
#include "velk_terminal/mail/messages.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail_servers.hpp"
#include "velk_terminal/mail/attachments.hpp"
#include "velk_terminal/mail/fetch.hpp"

namespace {

namespace fs = std::filesystem;
namespace messages = velk_terminal::mail::messages;
namespace attachments = velk_terminal::mail::attachments;
namespace fetch = velk_terminal::mail::fetch;
using velk_terminal::mail::reading::ReaderProcess;
using velk_testing::ok;
using velk_testing::mail::message;

// temp must come first, since root and db take their paths from it. Members are destroyed in
// reverse, so the connection closes while temp is still there.
struct Stored : ::testing::Test {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path root = temp.path() / "mail";
    base::sqlite::Connection db = ok(base::sqlite::Connection::open(temp.path() / "velk.db"));
    ReaderProcess reader{KORVEX_READER_PATH};

    fs::path put(const std::string& relative, std::string_view bytes) {
        const fs::path path = root / relative;
        EXPECT_TRUE(ok(fetch::keep_once(path, bytes)));
        return path;
    }
};

std::optional<std::string> attribute(const fs::path& file, const char* name) {
    char value[4096];
    const ssize_t length = ::getxattr(file.c_str(), name, value, sizeof value);
    // Any failure gives nullopt: an attribute that is not set, a file system without them, or a
    // value longer than the buffer, for which getxattr fails rather than cutting it.
    if (length < 0) return std::nullopt;
    return std::string(value, length);
}

// Whether files in the folder keep user extended attributes (tmpfs before
// Linux 6.6 and some overlays do not).
bool keeps_user_attributes(const fs::path& folder) {
    const fs::path probe = folder / "attribute-probe";
    ok(base::write_file_atomic(probe, ""));
    const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return kept;
}

TEST(MailPreview, WhiteSpaceRunsAreOneSpaceAndTheCutIsByCharacter) {
    EXPECT_EQ(messages::preview_of("  two\n\n\t  words  "), "two words");
    EXPECT_EQ(messages::preview_of(std::string(300, 'x')), std::string(140, 'x'));
    // Each of these characters takes three bytes in UTF-8, so 600 bytes go in and 140 characters,
    // or 420 bytes, must come out. A cut at 140 bytes would split the 47th character.
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "語";
    EXPECT_EQ(messages::preview_of(cjk).size(), 140u * 3);
    EXPECT_EQ(messages::preview_of(""), "");
}

TEST(MailTitle, SubjectAndDisplayNameMakeTheTitle) {
    struct Case {
        std::string sender, subject, title;
    };
    const std::vector<Case> cases{
        {"\"Ada Lovelace\" <ada@x.org>", "  Boat  ", "Boat — Ada Lovelace"},
        {"<ada@x.org>", "Boat", "Boat — <ada@x.org>"},
        {"Ada <ada@x.org>", "", "Ada"},
        {"\"\" <ada@x.org>", "Boat", "Boat — \"\" <ada@x.org>"},
        {"", "Boat", "Boat"},
        {"ada@x.org", " \t", "ada@x.org"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(messages::title_of(c.sender, c.subject), c.title) << c.sender;
}

TEST_F(Stored, RecordedOnceListedNewestFirstAndTitled) {
    const auto a = put("ann@x.org/INBOX/1-1.eml", message("Old", "first"));
    const auto b = put("ann@x.org/INBOX/1-2.eml", message("Undated", "second"));
    const auto parsed = reader.parse(a);
    ASSERT_TRUE(parsed);
    auto mail = *parsed;
    ASSERT_TRUE(messages::record(db, "ann@x.org", "INBOX", a, mail));
    auto undated = *reader.parse(b);
    // Without a date the message is listed with sent_s 0, behind the dated one.
    undated.date.reset();
    ASSERT_TRUE(messages::record(db, "ann@x.org", "INBOX", b, undated));
    // Recording the same file again succeeds but changes nothing: the subject is still Old below,
    // and there are still two lines.
    mail.subject = "changed";
    ASSERT_TRUE(messages::record(db, "ann@x.org", "INBOX", a, mail));
    const auto lines = ok(messages::list(db, "ann@x.org", 0, 10));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].subject, "Old");
    EXPECT_EQ(lines[0].preview, "first");
    EXPECT_EQ(lines[1].sent_s, 0);
    EXPECT_TRUE(ok(messages::list(db, "ann@x.org", 0, 0)).empty());
    EXPECT_EQ(messages::title(db, a.string()), "Old — Ann Smith");
    EXPECT_FALSE(messages::title(db, "/nowhere.eml"));
}

TEST_F(Stored, CatchUpRecordsMessageFilesOnlyOneLevelDeep) {
    put("ann@x.org/INBOX/1-1.eml", message("One", "a"));
    put("ann@x.org/Work/1-1.eml", message("Two", "b"));
    // This file and the next two must not be recorded: the suffix match is case-sensitive, the
    // .files folder lies a level too deep, and bytes that do not parse as mail are passed over
    // without failing the run.
    put("ann@x.org/INBOX/1-2.EML", message("Upper", "c"));
    put("ann@x.org/INBOX/1-1.files/inner.eml", message("Inner", "d"));
    put("ann@x.org/INBOX/1-3.eml", "\x01\x02 not mail");
    EXPECT_EQ(ok(messages::catch_up(db, reader, root, "nobody@x.org")), 0u);
    EXPECT_EQ(ok(messages::catch_up(db, reader, root, "ann@x.org")), 2u);
    EXPECT_EQ(ok(messages::catch_up(db, reader, root, "ann@x.org")), 0u);
    std::vector<std::string> subjects;
    for (const auto& line : ok(messages::list(db, "ann@x.org", 0, 10))) subjects.push_back(line.folder + "/" + line.subject);
    EXPECT_THAT(subjects, testing::UnorderedElementsAre("INBOX/One", "Work/Two"));
}

TEST_F(Stored, OnlyFilesInsideTheMailFolderAreReadOrOwned) {
    const auto inside = put("ann@x.org/INBOX/1-1.eml", message("One", "a"));
    const auto deeper = put("ann@x.org/INBOX/1-1.files/x.eml", message("Two", "b"));
    const fs::path outside = temp.path() / "outside.eml";
    ok(base::write_file_atomic(outside, message("Out", "c")));
    fs::create_directories(root / "eve@x.org" / "INBOX");
    // The link sits at the depth where a message belongs, so only following it shows that the file
    // lies outside the root.
    fs::create_symlink(outside, root / "eve@x.org" / "INBOX" / "1-1.eml");
    EXPECT_EQ(messages::whose(root, inside), "ann@x.org");
    EXPECT_EQ(messages::read(reader, root, inside)->subject, "One");
    // The dotted path climbs from INBOX past the mail root to temp, so it names the real
    // outside.eml. The last path is well placed but has no file.
    for (const fs::path& path : {deeper, outside, root / "ann@x.org/INBOX/../../../outside.eml",
                                 root / "eve@x.org/INBOX/1-1.eml", root / "ann@x.org/INBOX/9-9.eml"}) {
        EXPECT_FALSE(messages::whose(root, path)) << path;
        if (path != deeper) {
            EXPECT_FALSE(messages::read(reader, root, path)) << path;
        }
    }
}

TEST(MailKeepOnce, WritesOnceWithoutTemporariesAndNeverReplaces) {
    const auto temp = ok(base::PrivateTempDir::create());
    const fs::path path = temp.path() / "a" / "b" / "1-1.eml";
    EXPECT_TRUE(ok(fetch::keep_once(path, "first")));
    EXPECT_FALSE(ok(fetch::keep_once(path, "second")));
    EXPECT_EQ(ok(base::read_file(path, 100)), "first");
    EXPECT_EQ(velk_testing::names_in(path.parent_path()), std::vector<std::string>{"1-1.eml"});
    // A file named like another's temporary name is never touched.
    EXPECT_TRUE(ok(fetch::keep_once(temp.path() / "x.eml.part", "kept")));
    EXPECT_TRUE(ok(fetch::keep_once(temp.path() / "x.pdf", "pdf")));
    EXPECT_EQ(ok(base::read_file(temp.path() / "x.eml.part", 100)), "kept");
    // Here the result itself is tested, not the bool inside it: a parent that is a regular file is
    // an error, unlike a file that already exists.
    EXPECT_FALSE(fetch::keep_once(temp.path() / "x.pdf" / "under-a-file", "y"));
}

TEST(MailAttachmentNames, SafeNamesAndUniqueOnes) {
    std::string cjk_200;
    for (int i = 0; i < 200; ++i) cjk_200 += "語";
    // Names are cut to 120 bytes. For 200 n and .pdf, the extension's four bytes are set aside,
    // leaving 116 n. With .docx the stem is cut to 115 bytes, 114 n and a space, and the space is
    // then dropped. An extension of 24 bytes, or one with a space, is not set aside, so the name
    // is simply cut at 120. One literal is split because a b right after \x7f would be read as a
    // hex digit.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"../../x", "x"},          {"a\\b\\c.pdf", "c.pdf"}, {"a:b.txt", "ab.txt"},   {"...", "attachment"},
        {"", "attachment"},        {"/", "attachment"},      {" . .x ", "x"},      {"a\x01\x7f" "b", "ab"},
        {"\xc2\x85z", "z"},        {std::string(200, 'n'), std::string(120, 'n')},
        // A cut keeps the extension, the last one, when it is short and has no space.
        {std::string(200, 'n') + ".pdf", std::string(116, 'n') + ".pdf"},
        {std::string(200, 'n') + ".tar.gz", std::string(117, 'n') + ".gz"},
        {std::string(110, 'n') + "  .pdf" + std::string(20, 'x'),
         std::string(110, 'n') + "  .pdf" + std::string(4, 'x')},
        {std::string(114, 'n') + "    " + ".docx", std::string(114, 'n') + ".docx"},
        {std::string(130, 'n') + ".a long tail", std::string(120, 'n')},
        {std::string(100, 'n') + "." + std::string(30, 'e'), std::string(100, 'n') + "." + std::string(19, 'e')},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(attachments::safe_name(name), safe) << name;
    for (const std::string& extension : {"", ".pdf"}) {
        // The cut falls between characters, so the bytes before the extension divide by three.
        // With .pdf, 116 bytes are left for the stem, room for 38 characters or 114 bytes.
        const std::string capped = attachments::safe_name(cjk_200 + extension);
        EXPECT_LE(capped.size(), attachments::max_name_bytes);
        EXPECT_EQ((capped.size() - std::string_view(extension).size()) % 3, 0u);
        EXPECT_TRUE(capped.ends_with(extension)) << capped;
    }
    // Names are compared without regard to case, but each keeps its own spelling. The number goes
    // before the extension, so report.PDF becomes report (2).PDF.
    EXPECT_EQ(attachments::kept_names({"Report.pdf", "report.PDF", "report.pdf", "attachment", "attachment"}),
              (std::vector<std::string>{"Report.pdf", "report (2).PDF", "report (3).pdf", "attachment",
                                        "attachment (2)"}));
}

TEST_F(Stored, AttachmentsAreUnpackedOnceBesideTheMessageAndMarked) {
    std::string cjk_200;
    for (int i = 0; i < 200; ++i) cjk_200 += "語";
    const auto path = put("ann@x.org/INBOX/1-1.eml",
                          message("Files", "see", {{"Report.pdf", "%PDF-1"}, {"report.PDF", "second"},
                                                   {"../../escape.sh", "#!/bin/sh"}, {cjk_200, "long"}}));
    const auto unpacked = ok(attachments::unpack(reader, path));
    ASSERT_EQ(unpacked.size(), 4u);
    const fs::path folder = root / "ann@x.org/INBOX/1-1.files";
    EXPECT_EQ(unpacked[0], folder / "Report.pdf");
    EXPECT_EQ(unpacked[1], folder / "report (2).PDF");
    EXPECT_EQ(unpacked[2], folder / "escape.sh");
    EXPECT_EQ(ok(base::read_file(unpacked[1], 100)), "second");
    for (const auto& file : unpacked) {
        EXPECT_EQ(file.parent_path(), folder);
        EXPECT_EQ(fs::status(file).permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
                  fs::perms::none);
    }
    // The atomic write puts a new file in place of the unpacked one, so a mark from the first
    // unpack goes with the old file. The checks below can then show that the second unpack leaves
    // both bytes and attributes alone.
    ok(base::write_file_atomic(unpacked[0], "changed by the person"));
    EXPECT_EQ(ok(attachments::unpack(reader, path)), unpacked);
    EXPECT_EQ(ok(base::read_file(unpacked[0], 100)), "changed by the person");
    EXPECT_FALSE(attribute(unpacked[0], "user.xdg.origin.url")) << "a file already there is not marked again";

    // Here name is the one the sender gave, even ../../escape.sh, while file is the cleaned and
    // numbered path on disk.
    const auto kept = attachments::kept(reader, path);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[1].name, "report.PDF");
    EXPECT_EQ(kept[1].file, folder / "report (2).PDF");
    EXPECT_EQ(kept[2].name, "../../escape.sh");
}

TEST_F(Stored, UnpackedFilesSayWhichMessageTheyCameFrom) {
    if (!keeps_user_attributes(temp.path()))
        GTEST_SKIP() << "the temp file system at " << temp.path() << " keeps no user extended attributes";
    struct Case {
        const char* name;
        std::string relative;
        std::string message_id;
        std::string url;
    };
    // A Message-ID becomes a mid: URL in which /, %, ? and # are percent-encoded and @ is kept.
    // With no id, the mark is a file: URL of the message itself, where slashes stay and a space
    // becomes %20.
    const std::vector<Case> cases{
        {"a Message-ID", "ann@x.org/INBOX/1-1.eml", "1700.abc@example.org", "mid:1700.abc@example.org"},
        {"an id with URL delimiters", "ann@x.org/INBOX/1-2.eml", "a/b%c?d#e@x.org", "mid:a%2Fb%25c%3Fd%23e@x.org"},
        {"no Message-ID", "ann@x.org/Old Mail/1-3.eml", "",
         "file://" + root.string() + "/ann@x.org/Old%20Mail/1-3.eml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = put(c.relative, message("Files", "see", {{"a.txt", "a"}, {"run.sh", "#!/bin/sh"}},
                                                  "\"Ann Smith\" <ann@example.org>", c.message_id));
        const auto unpacked = ok(attachments::unpack(reader, path));
        ASSERT_EQ(unpacked.size(), 2u);
        for (const auto& file : unpacked) {
            EXPECT_EQ(attribute(file, "user.xdg.origin.url"), c.url) << file;
            EXPECT_FALSE(attribute(file, "user.com.apple.quarantine")) << file;
            EXPECT_EQ(fs::status(file).permissions() &
                          (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
                      fs::perms::none);
        }
    }
}

TEST_F(Stored, AttachmentCatchUpSkipsMessagesWhoseFolderIsThere) {
    const auto first = put("ann@x.org/INBOX/1-1.eml", message("A", "a", {{"a.txt", "a"}}));
    const auto second = put("ann@x.org/INBOX/1-2.eml", message("B", "b", {{"b.txt", "b"}}));
    // The attachment catch-up is given no mail root, so it can find these messages only through
    // the rows recorded here.
    for (const auto& path : {first, second}) ASSERT_TRUE(messages::record(db, "ann@x.org", "INBOX", path, *reader.parse(path)));
    // A folder that exists counts as done even when empty, so nothing is unpacked into it.
    fs::create_directories(attachments::folder_of(first));
    EXPECT_EQ(ok(attachments::catch_up(db, reader, "ann@x.org")), 1u);
    EXPECT_TRUE(fs::is_empty(attachments::folder_of(first)));
    EXPECT_TRUE(fs::exists(attachments::folder_of(second) / "b.txt"));
    EXPECT_EQ(ok(attachments::catch_up(db, reader, "ann@x.org")), 0u);
}

TEST_F(Stored, AMessageThatCrashesTheReaderReadsAsNoMail) {
    // The script takes at most four bytes of its input and then kills its own shell with SIGSEGV.
    // The parent is left with a process that died without an answer, which must read as no mail
    // and not fail the run.
    velk_testing::ShellScript crashing("head -c 4 >/dev/null; kill -SEGV $$");
    ReaderProcess broken(crashing.program());
    const auto path = put("ann@x.org/INBOX/1-1.eml", message("A", "a", {{"a.txt", "a"}}));
    EXPECT_FALSE(broken.parse(path));
    EXPECT_TRUE(broken.attachments(path).empty());
    EXPECT_EQ(ok(messages::catch_up(db, broken, root, "ann@x.org")), 0u);
}

}  // namespace
