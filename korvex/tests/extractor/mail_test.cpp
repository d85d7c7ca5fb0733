/*
 * Checks the mail reader in layers: the bytes that frame a message, parsing from memory, then
 * files on disk. In-memory messages come from multipart and text_part, which share the one
 * boundary B, and with_line_ends rewrites such a message to other line ends. Besides the parsed
 * fields, the tests check the text made for indexing and the decoded attachments. The last test
 * runs the reader in a child process under an address-space limit.
 */
#include "korvex/extractor/mail.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace email = korvex::extractor::email;
using velk_testing::ok;
using namespace std::string_literals;

const std::string simple = "From: a@x.org\r\nSubject: Hi\r\n\r\nbody\r\n";

TEST(MailFramingTest, ACountLineFramesTheMessageAndAnythingElseLeavesItWhole) {
    const std::string message(1234, 'm');
    struct Case {
        std::string data;
        std::string expected;
    };
    // Blanks, a plus sign and a CR may surround the count. "+12" takes exactly the 12 bytes of
    // "Subject: ab" and its line feed. A count beyond the data is cut to what is there, so
    // 18446744073709551615, the largest 64-bit value, still yields "abc". 99999999999999999999
    // does not fit in 64 bits and is no count, so the data stays whole, as does "12" with no line
    // feed after it.
    const std::vector<Case> cases = {
        {"1234\n" + message + "<plist/>", message},
        {"1234\n" + message.substr(0, 100), message.substr(0, 100)},
        {"+12\nSubject: ab\n\nxyz", "Subject: ab\n"},
        {" 5 \r\nabcdefg", "abcde"},
        {"-12\nabc", "-12\nabc"},
        {"+\nabc", "+\nabc"},
        {"\nabc", "\nabc"},
        {simple, simple},
        {"99999999999999999999\nabc", "99999999999999999999\nabc"},
        {"18446744073709551615\nabc", "abc"},
        {"1\xff\nabc", "1\xff\nabc"},
        {"12", "12"},
    };
    for (const auto& c : cases) EXPECT_EQ(email::message_bytes(c.data), c.expected) << c.data.substr(0, 30);
}

TEST(MailReaderTest, AddressesFollowTheDisplayNameRules) {
    const auto mail = email::parse_mail(
        "From: \"  Jane Doe  \" <jane@x.org>, second@x.org\r\n"
        "To: bob@x.org, \"Ann\" <ann@x.org>, Team: c@x.org, d@x.org;\r\n"
        "Reply-To: \"   \" <r@x.org>\r\n"
        "Subject:   Spaced  \r\n"
        "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <id1@x.org>\r\n"
        "References: <r1@x> <r2@x>\r\n <r3@x>\r\n\r\nbody\r\n");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->from, "Jane Doe <jane@x.org>");
    EXPECT_EQ(mail->to, (std::vector<std::string>{"bob@x.org", "Ann <ann@x.org>", "c@x.org", "d@x.org"}));
    EXPECT_EQ(mail->reply_to, "r@x.org");
    EXPECT_EQ(mail->subject, "Spaced");
    // 10:00 UTC on 1 December 2026 is 20788 days and 36000 seconds after the epoch: 20788 * 86400
    // + 36000 = 1796119200.
    EXPECT_EQ(mail->date, 1796119200);
    EXPECT_EQ(mail->message_id, "id1@x.org");
    // The third id stands on a folded header line, so the list is complete only if the
    // continuation is joined to the line before it.
    EXPECT_EQ(mail->references, (std::vector<std::string>{"r1@x", "r2@x", "r3@x"}));
    EXPECT_EQ(mail->text, "body");

    const auto bare = email::parse_mail("Subject: s\r\n\r\nx");
    ASSERT_TRUE(bare);
    // An absent From reads as an empty string, but an absent Reply-To or Date as nullopt, so the
    // two kinds need different tests.
    EXPECT_EQ(bare->from, "");
    EXPECT_TRUE(bare->to.empty());
    EXPECT_TRUE(bare->references.empty());
    EXPECT_EQ(bare->reply_to, std::nullopt);
    EXPECT_EQ(bare->date, std::nullopt);
}

// Each part brings its own headers and blank line. The CRLF added after a part belongs to the
// delimiter that follows, so a body gets no extra line end. A part holding a line that starts with
// --B would be split there.
std::string multipart(const std::string& type, const std::vector<std::string>& parts) {
    std::string out = "Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/" + type + "; boundary=\"B\"\r\n\r\n";
    for (const auto& part : parts) out += "--B\r\n" + part + "\r\n";
    return out + "--B--\r\n";
}

std::string text_part(const std::string& body) { return "Content-Type: text/plain\r\n\r\n" + body; }

TEST(MailReaderTest, TextPartsAreTrimmedJoinedAndDecoded) {
    struct Case {
        std::string name;
        std::string message;
        std::string text;
    };
    // Blank parts add neither text nor a separator. Y2Fm6Q== decodes to 63 61 66 E9, and E9
    // becomes é only when the latin-1 charset is applied after the base64. Reference D800 is a
    // lone surrogate, not a character, and turns into U+FFFD, while &#12x; and &#; are not
    // well-formed numbers and stay as typed.
    const std::vector<Case> cases = {
        {"blank part left out", multipart("mixed", {text_part("Hello"), text_part("  ")}), "Hello"},
        {"two parts", multipart("mixed", {text_part("A"), text_part("B")}), "A\n\nB"},
        {"plain chosen over html",
         multipart("alternative", {text_part("plain words"), "Content-Type: text/html\r\n\r\n<p>html words</p>"}),
         "plain words"},
        {"html alone becomes text",
         multipart("mixed", {"Content-Type: text/html\r\n\r\n<style>p{}</style><p>Tom &amp; Jerry</p><br>end"}),
         "Tom & Jerry\n\nend"},
        {"numeric references", multipart("mixed", {"Content-Type: text/html\r\n\r\ncaf&#233; &#x4E2D; &#xD800; &#12x; &#;"}),
         "caf\u00e9 \u4e2d \uFFFD &#12x; &#;"},
        {"base64 in latin-1",
         multipart("mixed", {"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                             "Y2Fm6Q=="}),
         "caf\u00e9"},
        {"no text parts", multipart("mixed", {"Content-Type: image/png\r\n\r\nPNG"}), ""},
        {"boundary never closed", "Subject: m\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n" +
                                      text_part("open ended"),
         "open ended"},
    };
    for (const auto& c : cases) {
        const auto mail = email::parse_mail(c.message);
        ASSERT_TRUE(mail) << c.name;
        EXPECT_EQ(mail->text, c.text) << c.name;
    }
}

TEST(MailReaderTest, AMissingBoundaryIsReadWithoutParts) {
    // Three ways to have no usable part: no boundary given, an empty one, and delimiters with
    // nothing between them. Only the subject is checked, so the headers must survive whatever
    // becomes of the body.
    for (const std::string& message :
         {"Subject: m\r\nContent-Type: multipart/mixed\r\n\r\n--B\r\nhi\r\n--B--\r\n"s,
          "Subject: m\r\nContent-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n--\r\n"s,
          "Subject: m\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n--B\r\n--B"s}) {
        const auto mail = email::parse_mail(message);
        ASSERT_TRUE(mail) << message;
        EXPECT_EQ(mail->subject, "m");
    }
}

TEST(MailReaderTest, IndexingTextAndAttachmentNames) {
    const std::string message = multipart(
        "mixed", {text_part("x"),
                  "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==",
                  "Content-Type: application/octet-stream; name=\"../b.bin\"\r\n\r\nBBB",
                  "Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nCCC"});
    const std::string framed = "Subject: Hi\r\nTo: a@x.org, b@x.org\r\n" + message.substr(message.find("MIME"));
    const auto mail = email::parse_mail(framed);
    ASSERT_TRUE(mail);
    // Only parts with a name are listed here. The nameless third still comes out of attachments()
    // as attachment-3, after its position, and ../b.bin is handed on just as the mail wrote it.
    EXPECT_EQ(mail->attachments, (std::vector<std::string>{"a.pdf", "../b.bin"}));
    EXPECT_EQ(email::mail_text(*mail), "Hi\nTo: a@x.org, b@x.org\n\nx\n\nAttachments: a.pdf, ../b.bin");

    const auto unpacked = email::attachments(framed);
    EXPECT_EQ(unpacked, (std::vector<email::Attachment>{
                            {"a.pdf", "%PDF"}, {"../b.bin", "BBB"}, {"attachment-3", "CCC"}}));
    EXPECT_TRUE(email::attachments("\x01\x02 not mail").empty());

    email::Mail no_subject;
    no_subject.from = "a@x.org";
    no_subject.text = "body";
    EXPECT_EQ(email::mail_text(no_subject), "From: a@x.org\n\nbody");
}

// Every CRLF of the message written as `line_end`.
std::string with_line_ends(std::string_view message, std::string_view line_end) {
    std::string out;
    for (std::size_t at = 0; at < message.size();) {
        const auto end = message.find("\r\n", at);
        out += message.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (end == std::string_view::npos) break;
        out += line_end;
        at = end + 2;
    }
    return out;
}

// Both files are wrapped in the middle of their encoded data. The base64 lines together give
// "%PDF-1.4" and a line feed, and the = at a line's end is a quoted-printable soft break, so a,b=
// and c join to a,bc. Line ends read wrongly would show up in these contents.
const std::string two_line_files =
    multipart("mixed", {text_part("first line\r\nsecond line"),
                        "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0x\r\nLjQK",
                        "Content-Type: text/csv\r\nContent-Disposition: attachment; filename=\"b.csv\"\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n\r\na,b=\r\nc"});

// However the lines end (a server that adds a CR to each line included),
// the text reads with line feeds and the files whole.
TEST(MailReaderTest, LineEndsOfEveryKindReadTheSame) {
    for (const std::string line_end : {"\r\n", "\n", "\r\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(line_end));
        const std::string message = with_line_ends(two_line_files, line_end);
        const auto mail = email::parse_mail(message);
        ASSERT_TRUE(mail);
        EXPECT_EQ(mail->subject, "m");
        EXPECT_EQ(mail->text, "first line\nsecond line");
        EXPECT_EQ(mail->attachments, (std::vector<std::string>{"a.pdf", "b.csv"}));
        EXPECT_EQ(email::attachments(message),
                  (std::vector<email::Attachment>{{"a.pdf", "%PDF-1.4\n"}, {"b.csv", "a,bc"}}));
    }
}

TEST(MailReaderTest, APartWhoseDataDecodesToNothingIsUnreadable) {
    // headers is glued directly to filename=x.bin, so it can go on with another parameter, as ";
    // size=2048" does, or open a new header line with a CRLF of its own.
    const auto attachment = [](std::string headers, std::string content) {
        return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=x.bin" + headers +
               "\r\n\r\n" + content;
    };
    struct Case {
        const char* name;
        std::string part;
        email::Attachment read;
    };
    // The flag is set when the contents are empty although something was promised: characters that
    // do not decode, or a size of 2048 with nothing sent. Blank base64 and size=0 are truly empty
    // files and leave it unset.
    const std::vector<Case> cases{
        {"base64 of no alphabet",
         attachment("\r\nContent-Transfer-Encoding: base64", "!!!!\r\n????"),
         {"x.bin", "", true}},
        {"a size given, nothing sent", attachment("; size=2048", ""), {"x.bin", "", true}},
        {"an empty file", attachment("\r\nContent-Transfer-Encoding: base64", ""), {"x.bin", "", false}},
        {"only white space", attachment("\r\nContent-Transfer-Encoding: base64", " \r\n\t"), {"x.bin", "", false}},
        {"a size of 0", attachment("; size=0", ""), {"x.bin", "", false}},
        {"data", attachment("\r\nContent-Transfer-Encoding: base64", "eHl6"), {"x.bin", "xyz", false}},
    };
    for (const auto& c : cases) {
        const auto read = email::attachments(multipart("mixed", {text_part("see"), c.part}));
        EXPECT_EQ(read, std::vector<email::Attachment>{c.read}) << c.name;
    }
}

class MailFileTest : public ::testing::Test, protected velk_testing::TempFiles {};

TEST_F(MailFileTest, FilesAreReadInTheirFramingAndRefusedPlainly) {
    const std::string message = "Subject: Framed\r\nFrom: a@x.org\r\n\r\nhello";
    // The plist after the counted bytes carries a Subject of its own, which would surface if the
    // reader went past the count.
    const auto emlx = write("m.emlx", std::to_string(message.size()) + "\n" + message + "<?xml?><plist>Subject: no</plist>");
    EXPECT_EQ(ok(email::extract_email(emlx)), "Framed\nFrom: a@x.org\n\nhello");

    const auto doubled = write("doubled.eml", with_line_ends(two_line_files, "\r\r\n"));
    EXPECT_EQ(ok(email::read_mail_file(doubled)).text, "first line\nsecond line");

    const auto junk = write("junk.eml", "\x01\x02\x03 binary");
    const auto refused = email::extract_email(junk);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not a message: " + junk.string());
    EXPECT_FALSE(email::parse_mail(""));

    const auto missing = email::extract_email(temp.path() / "gone.eml");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("gone.eml"), std::string::npos);
}

rlim_t current_address_space() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// A 1 GB message read under an address-space limit far below its size: the
// file is parsed in place and the body cut at its cap.
TEST_F(MailFileTest, AHugeMessageIsReadInBoundedMemory) {
    const auto path = temp.path() / "huge.eml";
    const std::string head = "Subject: Huge\r\nContent-Type: text/plain\r\n\r\n";
    ok(base::write_file_atomic(path, head));
    // Growing the file with truncate leaves a hole that reads as zero bytes, so the test needs
    // hardly any disk space for 1 GiB.
    ASSERT_EQ(::truncate(path.c_str(), 1LL << 30), 0);

    // An ordinary process cannot raise its hard limit again, so only a child takes it. The child
    // reports through its exit code, as a failed expectation there would not reach the parent's
    // results, and _exit skips the exit handlers and buffers copied from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the running program and the body cap, not for the file.
        const rlim_t room = current_address_space() + (384u << 20);
        rlimit bounded{room, room};
        ::setrlimit(RLIMIT_AS, &bounded);
        auto mail = email::read_mail_file(path);
        const bool fine = mail && mail->subject == "Huge" && mail->text.size() <= email::max_body_bytes;
        ::_exit(fine ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
