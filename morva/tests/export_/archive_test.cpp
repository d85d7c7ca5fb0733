// The export folder of one small chat holding every kind of message,
// compared byte for byte with golden files; then each way the writer must
// refuse its input or leave a medium out.

#include "morva/export_/archive.hpp"

#include "base/encoding.hpp"
#include "morva/client/media.hpp"
#include "morva/proto/wire.hpp"

#include "velk_testing/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace morva::export_::archive {
namespace {

namespace fs = std::filesystem;
namespace v0 = proto::v0;
using ::testing::HasSubstr;
using velk_testing::ok;

// This folder lies in the source tree, so a run with VELK_WRITE_GOLDEN set changes the golden
// files themselves and not copies of them.
const fs::path golden_dir = fs::path(VELK_SOURCE_DIR) / "morva/tests/export_/golden";

std::string read(const fs::path& path) { return ok(base::read_file(path, 1 << 24)); }

std::vector<std::uint8_t> bytes_of(const v0::Entry& entry) { return proto::wire::encode(entry); }

// 2025-03-14 22:30 UTC: at +60 minutes the chat crosses local midnight.
constexpr std::int64_t late_evening = 1'741'991'400'000;
constexpr std::int64_t minute = 60'000;

// The hex escape stops at P, which is no hex digit. A letter from A to F in that place would be
// drawn into the escape and change the bytes.
const std::string picture_bytes = "\x89PNG not really a picture";
const std::string file_bytes = "quarterly figures\n";

// Leaves the body unset; callers that want one create it with body.emplace(). Seq 3 and seq 13 of
// every_kind stay without one.
v0::Entry entry(std::uint64_t seq, const std::string& from, std::int64_t at) {
    v0::Entry e;
    e.stream_id = "chat-1";
    e.seq = seq;
    e.producer_account_id = from;
    e.producer_kind = v0::SenderKind::SENDER_KIND_PERSON;
    e.created_at_ms = at;
    return e;
}

v0::Entry text(std::uint64_t seq, const std::string& from, std::int64_t at, const std::string& words,
               std::uint64_t reply_to = 0) {
    auto e = entry(seq, from, at);
    // emplace has to come before the reply_to line, which reaches through the optional body and
    // needs it to be there.
    e.body.emplace().kind.set_text().text = words;
    e.body->reply_to = reply_to;
    return e;
}

// Size and digest come from the same string, so the message fits exactly those bytes when they are
// put in an archive. The media id is fixed: seq 7 and seq 8 carry the same one and differ in size
// and digest.
v0::Media picture_of(const std::string& bytes) {
    return v0::Media{
        .media_id = "m-pic", .mime = "image/png", .bytes = bytes.size(), .sha256 = client::media::sha256_of(bytes)};
}

v0::File file_of(const std::string& bytes, const std::string& name, const std::string& mime) {
    return v0::File{.media_id = "m-file",
                    .name = name,
                    .mime = mime,
                    .bytes = bytes.size(),
                    .sha256 = client::media::sha256_of(bytes)};
}

// One chat with every body kind, in seq order.
std::vector<v0::Entry> every_kind() {
    // Tests pick entries by index, one less than the seq: entries[6] is seq 7, the picture, and
    // entries[8] is seq 9, the file. An entry added in the middle shifts them and changes the
    // golden files.
    std::vector<v0::Entry> entries;
    // Counts minutes from 22:30 UTC. Local midnight at +60 falls on at(30), so at(4) is 23:34 on
    // the 14th and at(40) is 00:10 on the 15th.
    auto at = [](int n) { return late_evening + n * minute; };
    entries.push_back(text(1, "me", at(0), "Hi *all*,\nline two\r\n[link](x)"));
    entries.push_back(text(2, "ann", at(1), "<b>bold</b> & 'quotes'", 1));
    // A deleted message is redacted and has no body. Seq 4 replies to it, so the quote has to cope
    // with a target that has no words left.
    auto deleted = entry(3, "ann", at(2));
    deleted.redacted = true;
    entries.push_back(deleted);
    entries.push_back(text(4, "me", at(3), "about that", 3));
    auto notice = entry(5, "ann", at(4));
    auto& added = notice.body.emplace().kind.set_notice();
    added.kind = v0::NoticeKind::NOTICE_KIND_ADDED;
    added.actor_id = "ann";
    added.subject_ids = {"bo", "nobody"};
    entries.push_back(notice);
    entries.push_back(text(6, "bo", at(40), "welcome", 5));  // past midnight at +60
    auto picture = entry(7, "me", at(41));
    picture.body.emplace().kind.set_media(picture_of(picture_bytes));
    entries.push_back(picture);
    auto lost = entry(8, "ann", at(42));
    lost.body.emplace().kind.set_media(picture_of("bytes nobody fetched"));
    entries.push_back(lost);
    auto file = entry(9, "ann", at(43));
    // The name has outer blanks, markup and an upper-case ending, and the mime type says nothing
    // about the content. The stored file is expected to end in .txt, so the sender's .HTML does
    // not reach the media folder.
    file.body.emplace().kind.set_file(file_of(file_bytes, "  Q1 <report>.HTML ", "application/octet-stream"));
    file.body->reply_to = 7;
    file.body->forwarded = true;
    entries.push_back(file);
    auto bot = entry(10, "bot", at(44));
    bot.producer_kind = v0::SenderKind::SENDER_KIND_BOT;
    auto& approval = bot.body.emplace().kind.set_approval();
    approval.approval_id = "ap-1";
    approval.summary = "Pay 12 € to *Ann*";
    bot.body->buttons = {{"Yes", "y"}, {"No [never]", "n"}};
    entries.push_back(bot);
    auto decision = entry(11, "me", at(45));
    decision.body.emplace().kind.set_approval_decision().approved = true;
    decision.body->reply_to = 10;
    entries.push_back(decision);
    auto place = entry(12, "ann", at(46));
    place.body.emplace().kind.set_location(
        v0::Location{.lat = 22.2855, .lng = 114.1577, .name = "Harbour", .address = ""});
    place.edited_at_ms = at(47);
    entries.push_back(place);
    entries.push_back(entry(13, "ann", at(48)));  // no body
    // The reply points at seq 99, which the chat does not hold, so a quote of an unknown message
    // is covered too.
    auto person_buttons = text(14, "ann", at(49), "buttons from a person are not shown", 99);
    person_buttons.body->buttons = {{"Hidden", "h"}};
    entries.push_back(person_buttons);
    return entries;
}

// Made at 23:20 UTC, which at +60 is 00:20 on the 15th, so a page that left out the offset would
// show the day before.
About about() {
    return About{
        .me = "me", .name = "Mia <M>", .made_at_ms = late_evening + 50 * minute, .utc_offset_minutes = 60, .all = true};
}

Chat chat() {
    return Chat{.chat_id = "chat-1",
                .title = "Trip <planning> & *more*",
                .names = {{"ann", "Ann"}, {"bo", "Bo"}, {"me", "Mia"}, {"nobody", "  "}, {"bot", "Pay bot"}},
                .is_group = true};
}

class ArchiveTest : public ::testing::Test {
protected:
    fs::path root() const { return temp_.temp.path() / "archive"; }
    Archive made() { return ok(Archive::create(root(), about())); }

    velk_testing::TempFiles temp_;
};

TEST_F(ArchiveTest, OneChatOfEveryKindMatchesTheGoldenFiles) {
    Archive archive = made();
    const auto entries = every_kind();
    // The media go in before the messages that link to them. The picture of seq 8 is never put, so
    // the archive has to report it as missing.
    ASSERT_TRUE(ok(archive.put(*Wanted::of(entries[6]), picture_bytes)));
    ASSERT_TRUE(ok(archive.put(*Wanted::of(entries[8]), file_bytes)));
    ok(archive.begin(chat()));
    for (const auto& e : entries) ok(archive.add(bytes_of(e)));
    // A second chat with nothing in it, whose id leaves no folder name.
    ok(archive.begin(Chat{.chat_id = "é/..", .title = "", .names = {}, .is_group = false}));
    // The 14 entries count as 13 messages. The two media are those put above and the missing one
    // is seq 8. The second chat counts although nothing was added to it.
    const Counts counts = ok(archive.finish());
    EXPECT_EQ(counts, (Counts{.chats = 2, .messages = 13, .media = 2, .media_missing = 1}));

    const std::pair<fs::path, const char*> files[] = {
        {"chats/chat-1/messages.md", "messages.md"},
        {"chats/chat-1/index.html", "chat.html"},
        {"chats/chat-1/meta.json", "meta.json"},
        {"chats/chat-1/messages.jsonl", "messages.jsonl"},
        {"index.html", "index.html"},
        {"manifest.json", "manifest.json"},
        {"chats/chat/messages.md", "empty.md"},
    };
    // The variable only has to be set; its value is not read. Writing comes before the comparison,
    // so such a run compares the files with themselves and passes whatever the archive made. The
    // changed golden files still have to be read by eye.
    const bool rewrite = std::getenv("VELK_WRITE_GOLDEN") != nullptr;
    for (const auto& [made_path, golden] : files) {
        SCOPED_TRACE(golden);
        const std::string got = read(root() / made_path);
        if (rewrite) ok(base::write_file_atomic(golden_dir / golden, got, 0644));
        EXPECT_EQ(got, read(golden_dir / golden));
    }
    EXPECT_EQ(read(root() / Wanted::of(entries[6])->path()), picture_bytes);
    EXPECT_EQ(Wanted::of(entries[8])->path(), "media/" + base::to_hex(client::media::sha256_of(file_bytes)) + ".txt");
    std::set<std::string> media;
    for (const auto& item : fs::directory_iterator(root() / "media")) media.insert(item.path().filename());
    EXPECT_EQ(media.size(), 2u) << "no part file is left";
    std::set<std::string> schema;
    for (const auto& item : fs::directory_iterator(root() / "schema")) schema.insert(item.path().filename());
    EXPECT_EQ(schema, (std::set<std::string>{"account.proto", "chat.proto", "entry.proto", "frame.proto", "rpc.proto",
                                             "social.proto", "update.proto"}));
}

TEST_F(ArchiveTest, AChatWhoseFolderIsTakenGetsTheNextFreeNumber) {
    Archive archive = made();
    // The order matters. "a/b" and "a.b" both reduce to "ab". The first takes ab, "ab" takes ab-2,
    // "ab-2" finds its own name taken and becomes ab-2-2, and "a.b" passes over ab and ab-2 to
    // reach ab-3.
    for (const char* id : {"a/b", "ab", "ab-2", "a.b"})
        ok(archive.begin(Chat{.chat_id = id, .title = id, .names = {}, .is_group = false}));
    ok(archive.finish());
    for (const char* folder : {"ab", "ab-2", "ab-2-2", "ab-3"})
        EXPECT_TRUE(fs::exists(root() / "chats" / folder / "meta.json")) << folder;
    const std::string top = read(root() / "index.html");
    EXPECT_THAT(top, HasSubstr("<a href=\"chats/ab-3/index.html\">a.b</a>"));
    EXPECT_THAT(read(root() / "chats/ab-3/meta.json"), HasSubstr("\"chat_id\": \"a.b\""));
}

TEST_F(ArchiveTest, SendersNamesAreTextOnTheChatPage) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"Tom & \"Jerry\"", "Tom &amp; &quot;Jerry&quot;"},
        {"</div><script>x</script>", "&lt;/div&gt;&lt;script&gt;x&lt;/script&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        Archive archive = made();
        ok(archive.begin(Chat{.chat_id = "chat-1", .title = "t", .names = {{"ann", c.name}}, .is_group = true}));
        ok(archive.add(bytes_of(text(1, "ann", late_evening, "hi"))));
        ok(archive.finish());
        const std::string page = read(root() / "chats/chat-1/index.html");
        EXPECT_THAT(page, HasSubstr("<div class=\"who\">" + c.shown + " · "));
        EXPECT_EQ(page.find(c.name), std::string::npos) << "the raw name reaches the page";
    }
}

TEST_F(ArchiveTest, NamesAreShownAsTheyReadWhileTheMessagesKeepThemWhole) {
    // U+202E turns the reading order around, so this name shows as "invoiceexe.pdf" although it
    // ends in .exe. With the mark taken out it reads "invoicefdp.exe".
    const std::string hostile_file = "invoice\u202Efdp.exe";
    Archive archive = ok(Archive::create(root(), About{.me = "me", .name = "Mia\u2028\u200B", .all = true}));
    auto sent = entry(1, "ann", late_evening);
    sent.body.emplace().kind.set_file(file_of(file_bytes, hostile_file, "text/plain"));
    // The file has to be in the archive for the page to offer a download link, which is where the
    // cleaned name is checked.
    ASSERT_TRUE(ok(archive.put(*Wanted::of(sent), file_bytes)));
    ok(archive.begin(Chat{.chat_id = "chat-1",
                          .title = "\u2067Trip\u2069 plans\u200F",
                          .names = {{"ann", "Ann\u202Eeoj"}},
                          .is_group = true}));
    ok(archive.add(bytes_of(sent)));
    ok(archive.add(bytes_of(text(2, "me", late_evening + minute, "re", 1))));
    ok(archive.finish());

    const std::string page = read(root() / "chats/chat-1/index.html");
    EXPECT_THAT(page, HasSubstr("download=\"invoicefdp.exe\">invoicefdp.exe</a>"));
    EXPECT_THAT(page, HasSubstr("<h1>Trip plans</h1>"));
    EXPECT_THAT(page, HasSubstr(">Anneoj · "));
    EXPECT_THAT(page, HasSubstr("Anneoj: [File] invoicefdp.exe"));
    EXPECT_THAT(page, HasSubstr("Exported from Velk for Mia on"));
    const struct {
        const char* file;
        bool marks_kept;
    } files[] = {
        {"chats/chat-1/index.html", false},
        {"chats/chat-1/messages.md", false},
        {"chats/chat-1/meta.json", false},
        {"index.html", false},
        {"chats/chat-1/messages.jsonl", true},
    };
    for (const auto& f : files) {
        const std::string made = read(root() / f.file);
        // For messages.jsonl the check is turned round: it holds the messages as they were sent,
        // so the mark must still be there.
        if (f.marks_kept) {
            // The JSON printer may write the override as an escape; either way it is there.
            EXPECT_THAT(made, ::testing::AnyOf(HasSubstr(hostile_file), HasSubstr("invoice\\u202efdp.exe"),
                                               HasSubstr("invoice\\u202Efdp.exe")))
                << f.file;
            continue;
        }
        for (const std::string mark : {"\u202E", "\u2067", "\u2069", "\u200F", "\u2028", "\u200B"}) {
            EXPECT_THAT(made, ::testing::Not(HasSubstr(mark))) << f.file;
        }
    }
}

TEST_F(ArchiveTest, RefusedInputNamesItsFault) {
    Archive archive = made();
    const auto good = bytes_of(text(1, "me", 0, "hi"));
    EXPECT_EQ(archive.add(good).error().message, "a message added before its chat was begun");
    ok(archive.begin(chat()));
    const std::vector<std::uint8_t> garbage{0x0a, 0xff, 0xff};
    EXPECT_THAT(archive.add(garbage).error().message, HasSubstr("a stored message could not be read: "));
    ok(archive.add(good));
    const Counts counts = ok(archive.finish());
    // Just the good message counts: the refused calls neither raised the count nor ended the chat.
    EXPECT_EQ(counts.messages, 1u);
}

TEST_F(ArchiveTest, AMediumIsPlacedOnlyWhenItsSizeAndDigestAreTheMessages) {
    Archive archive = made();
    const std::string bytes(200'000, 'p');  // several chunks
    // The one Wanted that fits the bytes. The first four refused cases are copies of it with a
    // single field changed, so each refusal has one cause.
    const Wanted right{.media_id = "m",
                       .sha256 = client::media::sha256_of(bytes),
                       .mime = "image/jpeg",
                       .name = "",
                       .bytes = bytes.size()};
    struct Case {
        const char* name;
        Wanted wanted;
        std::string bytes;
    };
    auto short_digest = right;
    short_digest.sha256.pop_back();
    auto smaller = right;
    smaller.bytes -= 1;
    auto larger = right;
    larger.bytes += 1;
    auto other = right;
    // Flips the lowest bit of the first byte. Length and size stay right, so the digest itself is
    // what differs.
    other.sha256[0] ^= 1;
    // In the last case the size, 0, agrees with the empty bytes, so the missing digest is the one
    // reason left to refuse it.
    const Case refused[] = {
        {"a 31-byte digest", short_digest, bytes},
        {"more bytes than the message says", smaller, bytes},
        {"fewer bytes than the message says", larger, bytes},
        {"another digest", other, bytes},
        {"no digest", Wanted{.media_id = "m", .sha256 = {}, .mime = "", .name = "", .bytes = 0}, ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // A refusal is a false value and not an error, so the caller can go on with the same
        // archive, as the good put below does.
        EXPECT_FALSE(ok(archive.put(c.wanted, c.bytes)));
        EXPECT_TRUE(fs::is_empty(root() / "media"));
    }
    EXPECT_TRUE(ok(archive.put(right, bytes)));
    EXPECT_EQ(read(root() / right.path()), bytes);
    EXPECT_EQ(ok(archive.finish()).media, 1u);
}

TEST_F(ArchiveTest, AFolderThatCannotBeWrittenFailsWithItsPath) {
    Archive archive = made();
    // A plain file in place of the folder stops anything from being made below it. Taking away
    // write permission would not do for a run as root, which passes over it.
    fs::remove_all(root() / "chats");
    ok(base::write_file_atomic(root() / "chats", "not a folder"));
    const auto begun = archive.begin(chat());
    ASSERT_FALSE(begun);
    EXPECT_THAT(begun.error().message, HasSubstr((root() / "chats").string()));
}

}  // namespace
}  // namespace morva::export_::archive
