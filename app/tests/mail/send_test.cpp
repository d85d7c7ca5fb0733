/*
 * Checks how a draft becomes a mail and how that mail is delivered over SMTP. send::message checks
 * the draft and gives the bytes and the bare recipient addresses, send::transport turns an account
 * and a sign-in into connection settings, and send::send delivers the built mail through them. The
 * building cases read the bytes back, partly with the small header readers here and partly with
 * the extractor's mail parser. The delivery cases use a local SMTP sink whose certificate
 * authority must be passed as a trusted root. Failures come back as a Refused with a kind and a
 * text.
 */
#include "velk_terminal/mail/send.hpp"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/extractor/mail.hpp"
#include "mail_servers.hpp"
#include "velk_testing/refusing_port.hpp"
#include "velk_testing/smtp_sink.hpp"
#include "velk_text/chars.hpp"

namespace {

namespace fs = std::filesystem;
namespace send = velk_terminal::mail::send;
namespace email = korvex::extractor::email;
using velk_terminal::mail::accounts::Account;
using velk_terminal::mail::accounts::SignIn;
using velk_terminal::mail::imap::Refused;
using velk_testing::ok;
using velk_testing::SmtpScript;
using velk_testing::SmtpSink;

// With starttls false the connection speaks TLS from the start. Cases that really connect replace
// the port with that of their own server.
Account account(std::string name = "Alice", std::uint16_t port = 465, bool starttls = false) {
    return {.address = "alice@example.test", .name = std::move(name), .imap_host = "localhost", .imap_port = 993,
            .smtp_host = "localhost", .smtp_port = port, .smtp_starttls = starttls};
}

send::Draft draft(std::vector<std::string> to = {"bob@example.org"}) {
    return {.to = std::move(to), .cc = {}, .subject = " Harbour plans ", .text = "See you at noon.\nAnn",
            .in_reply_to = std::nullopt, .references = {}, .attachments = {}};
}

// Fixed so that the tests can compare it. It has the shape that new_id gives: milliseconds, a dot,
// 32 hex digits and the sender's domain.
constexpr std::string_view id = "1700000000000.0123456789abcdef0123456789abcdef@example.test";

std::string header(std::string_view bytes, std::string_view name) {
    // The line break put in front lets the very first header match too. It shifts positions by
    // two, hence the - 2 below: for From at the start of the mail, wanted is 8 long, at is 0 and
    // the value starts at 6.
    const std::string wanted = "\r\n" + std::string(name) + ": ";
    const auto at = ("\r\n" + std::string(bytes)).find(wanted);
    if (at == std::string::npos) return "";
    const auto start = at + wanted.size() - 2;
    // Takes a single line, so a folded value would come back cut; unfolded is for those.
    return std::string(bytes.substr(start, bytes.find("\r\n", start) - start));
}

// A header's value with its folds undone; empty when it is not there.
std::string unfolded(std::string_view bytes, std::string_view name) {
    // There is no space after the colon, since a fold may come right there. Only the block before
    // the first blank line is searched, so the headers of parts and the body cannot match.
    const std::string wanted = "\r\n" + std::string(name) + ":";
    const std::string whole = "\r\n" + std::string(bytes.substr(0, bytes.find("\r\n\r\n")));
    const auto at = whole.find(wanted);
    if (at == std::string::npos) return "";
    std::string value;
    // Each round adds one line without its CRLF and goes on while the next line starts with a
    // space or tab. That white space is kept, so it still separates the ids on either side of a
    // fold.
    for (std::size_t line = at + wanted.size();;) {
        const auto end = whole.find("\r\n", line);
        value += whole.substr(line, end - line);
        // The end checks come first, because whole[end + 2] may be read only when something
        // follows this line.
        if (end == std::string::npos || end + 2 >= whole.size() || (whole[end + 2] != ' ' && whole[end + 2] != '\t'))
            break;
        line = end + 2;
    }
    return std::string(velk_text::trim_space(value));
}

// The ids of a header, in order.
std::vector<std::string> ids_in(std::string_view value) {
    std::vector<std::string> out;
    // Takes what lies between each < and the next >, so quotes, parentheses and semicolons in an
    // id are kept as they are.
    for (std::size_t at = value.find('<'); at != std::string_view::npos; at = value.find('<', at + 1))
        out.emplace_back(value.substr(at + 1, value.find('>', at) - at - 1));
    return out;
}

TEST(MailSend, TheThreadHeadersKeepEveryIdInOrder) {
    std::vector<std::string> long_ids;
    // Each id is 59 or 60 bytes long, and two more in angle brackets. Two never fit in a 78-byte
    // line, so the header has to fold between them.
    for (int i = 0; i < 30; ++i)
        long_ids.push_back(fmt::format("{}.{}@mail.example.org", i, std::string(40, 'a' + i % 26)));
    struct Case {
        const char* name;
        std::optional<std::string> in_reply_to;
        std::vector<std::string> references;
        std::vector<std::string> header;  // References' ids; none: no thread headers
    };
    std::vector<std::string> all_long = long_ids;
    all_long.push_back("x@y");
    // The answered id goes last and appears once: a@x with the references r1@x, a@x, r2@x gives
    // r1@x, r2@x, a@x. Without an answered id, or with an empty one, the references are dropped
    // and neither thread header is written.
    const std::vector<Case> cases{
        {"an id without an at sign, then the answered one", "x", {"a", "x"}, {"a", "x"}},
        {"ids after one without an at sign", "d@x", {"a@x", "b", "c@x"}, {"a@x", "b", "c@x", "d@x"}},
        {"ids with comment and quote characters",
         "z@x",
         {"a(b)@x", "\"q\"@x", "c;d@x"},
         {"a(b)@x", "\"q\"@x", "c;d@x", "z@x"}},
        {"the answered id also earlier in the list", "a@x", {"r1@x", "a@x", "r2@x"}, {"r1@x", "r2@x", "a@x"}},
        {"the answered id alone", "x", {"x", "x"}, {"x"}},
        {"no references", "m@x", {}, {"m@x"}},
        {"a thread too long for one line", "x@y", long_ids, all_long},
        {"an empty in_reply_to", "", {"a@x"}, {}},
        {"no in_reply_to", std::nullopt, {"a@x"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = draft();
        reply.in_reply_to = c.in_reply_to;
        reply.references = c.references;
        const auto built = ok(send::message(account(), reply, id, 0));
        EXPECT_EQ(ids_in(unfolded(built.bytes, "References")), c.header);
        if (c.header.empty()) {
            EXPECT_EQ(unfolded(built.bytes, "In-Reply-To"), "");
            continue;
        }
        EXPECT_EQ(unfolded(built.bytes, "In-Reply-To"), "<" + *c.in_reply_to + ">");
        EXPECT_EQ(unfolded(built.bytes, "References"), "<" + fmt::format("{}", fmt::join(c.header, "> <")) + ">");
        // 78 is the line length that RFC 5322 recommends, not counting the CRLF. Body lines are
        // measured as well as headers.
        for (std::size_t at = 0, end; (end = built.bytes.find("\r\n", at)) != std::string::npos; at = end + 2)
            ASSERT_LE(end - at, 78u) << built.bytes.substr(at, end - at);
    }
}

TEST(MailSend, TheMessageCarriesTheDraftAndReadsBackAsWritten) {
    auto reply = draft({" Bob <bob@example.org> ", "", "  "});
    reply.cc = {"\"Carol Jones\" <carol@example.org>"};
    reply.subject = "  Réunion à 10 h — 会议 ";
    reply.in_reply_to = "a@x";
    reply.references = {"r1@x", "a@x", "r2@x"};
    const auto built = ok(send::message(account("Zoë Ärger"), reply, id, 1'765'000'000));

    // Blank entries are left out and display names removed, which leaves two bare addresses, To
    // before Cc.
    EXPECT_EQ(built.recipients, (std::vector<std::string>{"bob@example.org", "carol@example.org"}));
    // Sent as 7-bit lines ending CRLF only; the non-ASCII text is encoded.
    EXPECT_TRUE(std::ranges::all_of(built.bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    for (std::size_t at = built.bytes.find('\n'); at != std::string::npos; at = built.bytes.find('\n', at + 1))
        ASSERT_EQ(built.bytes[at - 1], '\r') << at;
    EXPECT_EQ(header(built.bytes, "Message-Id"), "<" + std::string(id) + ">");
    EXPECT_EQ(header(built.bytes, "In-Reply-To"), "<a@x>");
    EXPECT_EQ(header(built.bytes, "References"), "<r1@x> <r2@x> <a@x>");
    EXPECT_THAT(built.bytes, testing::HasSubstr("Content-Type: text/plain; charset=utf-8"));

    const auto read = email::parse_mail(built.bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->subject, "Réunion à 10 h — 会议");
    EXPECT_THAT(read->from, testing::HasSubstr("Zoë Ärger"));
    EXPECT_THAT(read->from, testing::HasSubstr("<alice@example.test>"));
    // The first 20 bytes are the draft's whole text, so anything after it is not compared. The
    // CRLF in the mail reads back as a line feed.
    EXPECT_EQ(read->text.substr(0, 20), "See you at noon.\nAnn");
    EXPECT_EQ(read->message_id, std::string(id));
    EXPECT_EQ(read->references, (std::vector<std::string>{"r1@x", "r2@x", "a@x"}));
    EXPECT_EQ(read->date, 1'765'000'000);
}

TEST(MailSend, AttachmentsGoInOrderWithTheirNamesAndBytes) {
    const auto temp = ok(base::PrivateTempDir::create());
    // The length is given because the bytes begin with a NUL; 12 takes in the literal's closing
    // NUL as well. The data also holds a line with only a dot, which ends a mail in SMTP, and a
    // byte that is not UTF-8. All of it must come back unchanged.
    const std::string binary("\x00\x01\xff\r\n.\r\nend", 12);
    ok(base::write_file_atomic(temp.path() / "plan.pdf", binary));
    ok(base::write_file_atomic(temp.path() / "größe.txt", "line\n"));
    auto with_files = draft();
    with_files.attachments = {(temp.path() / "plan.pdf").string(), (temp.path() / "größe.txt").string()};
    const auto built = ok(send::message(account(""), with_files, id, 0));
    EXPECT_EQ(header(built.bytes, "From"), "alice@example.test");
    EXPECT_THAT(built.bytes, testing::HasSubstr("multipart/mixed"));
    EXPECT_THAT(built.bytes, testing::HasSubstr("Content-Type: application/pdf"));
    EXPECT_EQ(email::attachments(built.bytes), (std::vector<email::Attachment>{{"plan.pdf", binary},
                                                                               {"größe.txt", "line\n"}}));
    EXPECT_TRUE(email::parse_mail(built.bytes));
}

// The names of the headers of each part after the message's own, sorted.
std::vector<std::vector<std::string>> part_header_names(std::string_view bytes) {
    const std::string type = unfolded(bytes, "Content-Type");
    // The 10 is the length of boundary=" and leads to the first character of the value, so this
    // works only for a quoted boundary.
    const auto quote = type.find("boundary=\"") + 10;
    // The CRLF after the boundary keeps the closing delimiter, which has two more dashes there,
    // from counting as a part.
    const std::string delimiter = "\r\n--" + type.substr(quote, type.find('"', quote) - quote) + "\r\n";
    std::vector<std::vector<std::string>> out;
    for (auto at = bytes.find(delimiter); at != std::string_view::npos; at = bytes.find(delimiter, at + 1)) {
        const std::string_view part = bytes.substr(at + delimiter.size());
        std::vector<std::string> names;
        // Walks the lines up to the first blank one. part runs on to the end of the mail, but
        // nothing behind that blank line is looked at. A line that begins with white space
        // continues the header above, so it adds no name.
        for (std::size_t line = 0; line < part.find("\r\n\r\n");) {
            const auto end = part.find("\r\n", line);
            if (part[line] != ' ' && part[line] != '\t')
                names.emplace_back(part.substr(line, part.find(':', line) - line));
            line = end + 2;
        }
        // Sorting takes the order of the headers out of the comparison. Repeated names stay, so a
        // second Content-Disposition would show.
        std::ranges::sort(names);
        out.push_back(std::move(names));
    }
    return out;
}

TEST(MailSend, AnAttachmentsNameNeverBreaksAHeader) {
    const auto temp = ok(base::PrivateTempDir::create());
    std::string cjk;
    // 83 characters of three bytes plus .txt make 253 bytes, just within the 255 that Linux allows
    // for a file name.
    for (int i = 0; i < 83; ++i) cjk += "報";
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> sent_as;  // none: refused
    };
    // ASCII control characters are refused, tab and escape included. Quotes, backslashes and
    // semicolons are sent and must come back as part of the name. Bytes that are not UTF-8 come
    // back as U+FFFD, so \xff\xfe gives two of them. Literals are split after \x85 because the b
    // that follows would be read as a hex digit.
    const std::vector<Case> cases{
        {"CR LF", "attach\r\nname.txt", std::nullopt},
        {"CR", "attach\rname.txt", std::nullopt},
        {"LF", "attach\nname.txt", std::nullopt},
        {"a header and a second disposition",
         "x.txt\"\r\nX-Injected: yes\r\nContent-Disposition: inline; filename=\"y.txt", std::nullopt},
        {"a tab", "a\tb.txt", std::nullopt},
        {"an escape", "a\x1b[31mb.txt", std::nullopt},
        {"quotes and backslashes", "say \"hi\" \\back.txt", "say \"hi\" \\back.txt"},
        {"a parameter of its own", "x.txt\"; filename=\"evil.exe", "x.txt\"; filename=\"evil.exe"},
        {"non-ASCII", "Größe – 報告.pdf", "Größe – 報告.pdf"},
        {"a C1 control as UTF-8",
         "a\xc2\x85"
         "b.txt",
         "a\xc2\x85"
         "b.txt"},
        {"bytes that are not UTF-8", "\xff\xfe.bin", "\xef\xbf\xbd\xef\xbf\xbd.bin"},
        {"very long", std::string(240, 'n') + ".txt", std::string(240, 'n') + ".txt"},
        {"very long, non-ASCII", cjk + ".txt", cjk + ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = temp.path() / c.file;
        // The file is really made under this name, as Linux allows any byte in one except a slash
        // and NUL.
        ok(base::write_file_atomic(file, "bytes"));
        auto with_file = draft();
        with_file.attachments = {file.string()};
        const auto built = send::message(account(), with_file, id, 0);
        if (!c.sent_as) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), (Refused{"address", "an attachment's name cannot hold a control character"}));
            continue;
        }
        ASSERT_TRUE(built) << built.error().text;
        EXPECT_EQ(email::attachments(built->bytes), (std::vector<email::Attachment>{{*c.sent_as, "bytes"}}));
        // The first part is the draft's text, the second the file. An extra or repeated name in
        // either would mean that the file's name had ended a header line.
        EXPECT_EQ(part_header_names(built->bytes),
                  (std::vector<std::vector<std::string>>{
                      {"Content-Type"}, {"Content-Disposition", "Content-Transfer-Encoding", "Content-Type"}}));
        EXPECT_TRUE(std::ranges::all_of(built->bytes, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
        for (std::size_t at = 0, end; (end = built->bytes.find("\r\n", at)) != std::string::npos; at = end + 2)
            ASSERT_LE(end - at, 78u) << built->bytes.substr(at, end - at);
    }
}

TEST(MailSend, DraftsThatCannotBeSentAreRefusedBeforeAnythingGoes) {
    const auto temp = ok(base::PrivateTempDir::create());
    const fs::path ten = temp.path() / "ten.bin";
    ok(base::write_file_atomic(ten, ""));
    // 10u << 20 is 10 MiB, or 10,485,760 bytes. Attached twice it gives exactly the 20 MiB limit,
    // and one.bin adds the byte beyond.
    fs::resize_file(ten, 10u << 20);
    const fs::path one = temp.path() / "one.bin";
    ok(base::write_file_atomic(one, "x"));
    const fs::path unreadable = temp.path() / "locked.bin";
    // Mode 0000 denies reading even to the owner but not to root, so the check on this file runs
    // only for other users.
    ok(base::write_file_atomic(unreadable, "x", 0000));
    const auto linked = temp.path() / "gone";
    fs::create_symlink(temp.path() / "nowhere", linked);

    struct Case {
        const char* name;
        std::function<void(send::Draft&, Account&)> change;
        Refused refused;
    };
    const std::string folder = temp.path().string();
    // Attachments are looked at before recipients: the missing file together with the bad
    // recipient is refused as file, not address. A bad recipient is quoted without its outer
    // spaces. The text with a NUL is given its length, 6 + 1 + 5 = 12, as it would otherwise end
    // at the NUL.
    const std::vector<Case> cases{
        {"a line break in the subject", [](auto& d, auto&) { d.subject = "Hi\r\nBcc: eve@x"; },
         {"address", "a subject cannot hold a line break"}},
        {"a line break in the sender's name", [](auto&, auto& a) { a.name = "Ann\r\nBcc: eve@x"; },
         {"address", "Ann\r\nBcc: eve@x <alice@example.test> is not a mailbox"}},
        {"a line break in in_reply_to", [](auto& d, auto&) { d.in_reply_to = "a@x\r\nBcc: eve@x"; },
         {"address", "a@x\r\nBcc: eve@x is not a message id"}},
        {"a line break in references", [](auto& d, auto&) { d.in_reply_to = "a@x"; d.references = {"b@x\nX: y"}; },
         {"address", "b@x\nX: y is not a message id"}},
        {"a NUL in the text", [](auto& d, auto&) { d.text = std::string("before\0after", 12); },
         {"address", "the text cannot hold a NUL character"}},
        {"a recipient with a line break", [](auto& d, auto&) { d.to = {"bob@example.org\r\nBcc: eve@x"}; },
         {"address", "bob@example.org\r\nBcc: eve@x"}},
        {"a recipient that is not an address", [](auto& d, auto&) { d.to = {" bob at example "}; },
         {"address", "bob at example"}},
        {"only blank recipients", [](auto& d, auto&) { d.to = {"", "  "}; d.cc = {" "}; }, {"nobody", ""}},
        {"a folder as attachment", [&](auto& d, auto&) { d.attachments = {folder}; }, {"file", folder}},
        {"a missing file, before a bad recipient",
         [&](auto& d, auto&) { d.to = {"nobody"}; d.attachments = {(temp.path() / "none").string()}; },
         {"file", (temp.path() / "none").string()}},
        {"a link to nothing", [&](auto& d, auto&) { d.attachments = {linked.string()}; }, {"file", linked.string()}},
        {"one byte past 20 MiB", [&](auto& d, auto&) { d.attachments = {ten.string(), ten.string(), one.string()}; },
         {"too_large", ""}},
    };
    for (const auto& c : cases) {
        auto d = draft();
        auto a = account();
        // Each case starts from a fresh draft and account, so no change carries over into the
        // next.
        c.change(d, a);
        const auto built = send::message(a, d, id, 0);
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error(), c.refused) << c.name;
    }
    // Exactly 20 MiB is taken; only cc recipients are enough.
    auto full = draft({});
    full.cc = {"carol@example.org"};
    full.attachments = {ten.string(), ten.string()};
    EXPECT_TRUE(send::message(account(), full, id, 0));
    if (::geteuid() != 0) {
        auto locked = draft();
        locked.attachments = {unreadable.string()};
        const auto built = send::message(account(), locked, id, 0);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, "file");
        // An unreadable file is reported as its path and a reason, while a missing one gives the
        // path alone.
        EXPECT_THAT(built.error().text, testing::StartsWith(unreadable.string() + ": "));
    }
}

TEST(MailSend, MailboxesAreReadStrictly) {
    struct Case {
        const char* text;
        std::optional<send::Mailbox> read;
    };
    // The text must be one mailbox from end to end. Lists, a second address in brackets and
    // anything after a line break are refused, not cut down to the part that would read. Non-ASCII
    // letters are taken in the display name but not in the address.
    const std::vector<Case> cases{
        {"bob@example.org", send::Mailbox{"", "bob@example.org"}},
        {"Bob Smith <bob.smith+tag@mail.example.org>", send::Mailbox{"Bob Smith", "bob.smith+tag@mail.example.org"}},
        {"\"Smith, Bob\" <bob@example.org>", send::Mailbox{"Smith, Bob", "bob@example.org"}},
        {"<bob@example.org>", send::Mailbox{"", "bob@example.org"}},
        {"Zoë <zoe@example.org>", send::Mailbox{"Zoë", "zoe@example.org"}},
        {"bob", std::nullopt},
        {"bob@", std::nullopt},
        {"@example.org", std::nullopt},
        {"bob@@example.org", std::nullopt},
        {"bob..x@example.org", std::nullopt},
        {"bob@-example.org", std::nullopt},
        {"bob@example..org", std::nullopt},
        {"bob@exa mple.org", std::nullopt},
        {"bob@example.org, eve@example.org", std::nullopt},
        {"Bob <bob@example.org", std::nullopt},
        {"Bob <eve@x> <bob@example.org>", std::nullopt},
        {"bob@example.org\r\nBcc: eve@x", std::nullopt},
        {"zoë@example.org", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(send::mailbox_of(c.text), c.read) << c.text;
}

TEST(MailSend, IdsAndDraftsFollowTheirRules) {
    // The domain is what follows the last @, here example.org. An address without one gets
    // velk.local.
    EXPECT_THAT(send::new_id("a@b@example.org", 1'700'000'000'123),
                testing::MatchesRegex("1700000000123\\.[0-9a-f]{32}@example\\.org"));
    EXPECT_THAT(send::new_id("no-at-sign", 5), testing::MatchesRegex("5\\.[0-9a-f]{32}@velk\\.local"));
    // The same address and time must still give two different ids, which is left to the 32 hex
    // digits.
    EXPECT_NE(send::new_id("a@x", 1), send::new_id("a@x", 1));

    using nlohmann::json;
    // The unknown field extra is passed over, and cc and in_reply_to may be left out, which gives
    // an empty list and no value.
    const json whole{{"to", {"a@x"}}, {"subject", "s"}, {"text", "t"}, {"extra", 1}};
    const auto read = ok(send::Draft::from_json(whole));
    EXPECT_TRUE(read.cc.empty());
    EXPECT_FALSE(read.in_reply_to);
    struct Case {
        const char* name;
        json draft;
        const char* error;
    };
    // A wrong type inside a list, such as the number in to, is reported for the field as a whole.
    const std::vector<Case> cases{
        {"no to", {{"subject", "s"}, {"text", "t"}}, "missing field `to`"},
        {"no text", {{"to", json::array()}, {"subject", "s"}}, "missing field `text`"},
        {"a number for a recipient", {{"to", {1}}, {"subject", "s"}, {"text", "t"}}, "`to` has the wrong type"},
        {"a list for in_reply_to", {{"to", {"a@x"}}, {"subject", "s"}, {"text", "t"}, {"in_reply_to", {"x"}}},
         "`in_reply_to` has the wrong type"},
        {"not an object", json::array(), "not an object"},
    };
    for (const auto& c : cases) {
        const auto refused = send::Draft::from_json(c.draft);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_THAT(refused.error(), testing::HasSubstr(c.error)) << c.name;
    }
}

TEST(MailSend, TheServerGetsTheMessageOverTlsWithTheAccountsLogin) {
    using Speaks = SmtpScript::Speaks;
    struct Case {
        const char* name;
        Speaks speaks;
        bool starttls;
        SignIn sign_in;
        const char* mechanism;
    };
    const std::vector<Case> cases{
        {"STARTTLS with a password", Speaks::starttls, true, {SignIn::By::password, "secret"}, "PLAIN"},
        {"TLS from the start with a password", Speaks::implicit_tls, false, {SignIn::By::password, "secret"}, "PLAIN"},
        {"a token", Speaks::implicit_tls, false, {SignIn::By::token, "token-1"}, "XOAUTH2"},
    };
    const auto built = ok(send::message(account(), draft(), id, 0));
    for (const auto& c : cases) {
        SmtpSink sink({.speaks = c.speaks});
        const Account a = account("Alice", sink.port(), c.starttls);
        // The sink's certificate comes from an authority of its own, so without this root the
        // handshake would fail, as the localhost case in the next test shows.
        const auto sent = send::send(send::transport(a, c.sign_in, {.limits = {}, .trusted_roots = sink.ca_file()}),
                                     a, built);
        ASSERT_TRUE(sent) << c.name << ": " << sent.error().kind << " " << sent.error().text;
        const auto received = sink.received();
        ASSERT_EQ(received.size(), 1u) << c.name;
        // The way of signing in picks the mechanism: a password uses PLAIN, a token XOAUTH2.
        EXPECT_EQ(received[0].mechanism, c.mechanism) << c.name;
        EXPECT_EQ(received[0].mail_from, "alice@example.test") << c.name;
        EXPECT_EQ(received[0].recipients, std::vector<std::string>{"bob@example.org"}) << c.name;
        EXPECT_EQ(received[0].data, built.bytes) << c.name;
    }
}

TEST(MailSend, ServerFailuresBecomeTheirKinds) {
    using Speaks = SmtpScript::Speaks;
    struct Case {
        const char* name;
        SmtpScript script;
        bool starttls;
        SignIn sign_in;
        std::string kind;
        std::string text;
    };
    // A bad login is refused, a bad recipient is rejected and a TLS mismatch is unreachable. An
    // account set to STARTTLS does not go on in plain text when the server lacks it, so the sink
    // receives nothing.
    const std::vector<Case> cases{
        {"a wrong password", {.speaks = Speaks::implicit_tls}, false, {SignIn::By::password, "wrong"}, "refused",
         "535 5.7.8 authentication failed"},
        {"a wrong token", {.speaks = Speaks::implicit_tls}, false, {SignIn::By::token, "old"}, "refused",
         "535 5.7.8 authentication failed"},
        {"a recipient refused",
         {.speaks = Speaks::implicit_tls, .refused_recipients = {"bob@example.org"}},
         false, {SignIn::By::password, "secret"}, "rejected", "550 5.1.1 no such mailbox here"},
        {"587 without STARTTLS", {.speaks = Speaks::plain_without_starttls}, true, {SignIn::By::password, "secret"},
         "unreachable", ""},
        {"TLS expected, plain text met", {.speaks = Speaks::starttls}, false, {SignIn::By::password, "secret"},
         "unreachable", ""},
    };
    const auto built = ok(send::message(account(), draft(), id, 0));
    for (const auto& c : cases) {
        SmtpSink sink(c.script);
        const Account a = account("Alice", sink.port(), c.starttls);
        const auto sent = send::send(send::transport(a, c.sign_in, {.limits = {}, .trusted_roots = sink.ca_file()}),
                                     a, built);
        ASSERT_FALSE(sent) << c.name;
        EXPECT_EQ(sent.error().kind, c.kind) << c.name << ": " << sent.error().text;
        // An empty text means that the wording is not checked, since no server reply supplies it.
        if (!c.text.empty()) {
            EXPECT_EQ(sent.error().text, c.text) << c.name;
        }
        EXPECT_TRUE(sink.received().empty()) << c.name;
    }

    // The certificate must be for the host dialled, from a trusted authority.
    for (const auto& [host, roots] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true}, {"localhost", false}}) {
        SmtpSink sink;
        Account a = account("Alice", sink.port());
        a.smtp_host = host;
        velk_terminal::mail::imap::Reach reach{};
        if (roots) reach.trusted_roots = sink.ca_file();
        const auto sent = send::send(send::transport(a, {SignIn::By::password, "secret"}, reach), a, built);
        ASSERT_FALSE(sent) << host;
        EXPECT_EQ(sent.error().kind, "unreachable") << host << ": " << sent.error().text;
        EXPECT_TRUE(sink.received().empty()) << host;
    }

    velk_testing::RefusingPort closed;
    const Account nowhere = account("Alice", closed.port());
    const auto unreachable = send::send(send::transport(nowhere, {SignIn::By::password, "secret"}, {}), nowhere, built);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, "unreachable");

    // A server that never speaks ends the send at the limit.
    SmtpSink silent({.speaks = Speaks::silence});
    auto stalled = send::transport(account("Alice", silent.port()), {SignIn::By::password, "secret"}, {});
    // Replaces the limit that transport set, so the test need not wait it out against a server
    // that sends no greeting.
    stalled.time_limit = std::chrono::milliseconds(300);
    const auto timed_out = send::send(stalled, account(), built);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, "unreachable");
}

TEST(MailSend, RefusalsFollowTheReplyCode) {
    using Cause = base::smtp::Failure::Cause;
    struct Case {
        base::smtp::Failure failure;
        const char* kind;
    };
    // 530, 534 and 535 concern signing in and give refused. Other reply codes give rejected, the
    // temporary 421 as well as the permanent 552. Where there is no usable reply, the cause
    // decides.
    const std::vector<Case> cases{
        {{Cause::answered, 530, "530 auth first"}, "refused"},  {{Cause::answered, 534, "534 x"}, "refused"},
        {{Cause::answered, 535, "535 x"}, "refused"},           {{Cause::answered, 552, "552 too big"}, "rejected"},
        {{Cause::answered, 421, "421 busy"}, "rejected"},       {{Cause::unreadable, 0, "weird"}, "other"},
        {{Cause::internal, 0, "bad host"}, "other"},            {{Cause::unreachable, 0, "refused"}, "unreachable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send::refusal(c.failure), (Refused{c.kind, c.failure.text})) << c.failure.text;
    }
    const Account odd = account();
    auto hostile = odd;
    // A slash and a question mark cannot be part of a host name. The outcome is other, as for an
    // internal failure, and not unreachable, which would point to the network.
    hostile.smtp_host = "localhost/x?";
    const auto built = ok(send::message(odd, draft(), id, 0));
    const auto sent = send::send(send::transport(hostile, {SignIn::By::password, "pw"}, {}), hostile, built);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, "other");
}

}  // namespace
