/*
 * Checks the short "velk:" text lines with which devices ask each other for counts, searches and
 * files, and with which they answer. The tests follow a line's whole path: parsing it, building
 * it, reading the JSON record it may carry, and deciding whether an incoming chat event holds one
 * that deserves attention. The last part counts a device's own catalogue, the numbers such an
 * answer reports. Builders and parser share one format, so a change to either has to keep the
 * round trip intact.
 */
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "home_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace facts = velk_terminal::velk_chat::devices_chat::facts;
namespace v0 = morva::proto::v0;
using facts::ParsedLine;
using morva::client::Event;
using velk_testing::ok;

// The five values all differ, so a mix-up of two fields cannot pass unnoticed. This text and the
// struct below describe the same record and must change together.
const std::string five = R"({"photos":1,"places":2,"documents":3,"receipts":4,"ids":5})";
const facts::Facts one_to_five{.photos = 1, .places = 2, .documents = 3, .receipts = 4, .ids = 5};

// Text that is not a well-formed line gives nullopt, not an error, because ordinary chat messages
// pass through the same parser.
TEST(DeviceLines, ParseByTheByte) {
    // The opening is compared byte by byte: no space before it, lower case throughout, one space
    // before the version, and exactly "v0" as a word of its own. "v00", a tab or a doubled space
    // before v0 all fail. The question mark separates asking for facts from telling them.
    const struct Case {
        // What follows the version is trimmed at both ends, ideographic space included, while
        // spaces inside stay, so a path may contain them. A search, send or device line with
        // nothing left after trimming is refused; a request for facts ignores whatever follows.
        std::string text;
        // A record may be an object in any key order or an array in field order with exactly the
        // right length. Unknown keys are skipped, but a missing or repeated one refuses the line.
        // Counts must be written as integers within 64 bits: 1.0 and 1e2 fail, and so does
        // 9223372036854775808, one above the maximum, while the minimum passes. In an object, a
        // hit's why may be absent but not null. Nothing may follow the record.
        std::optional<ParsedLine> parsed;
    } cases[] = {
        {"velk:facts? v0", facts::FactsAsked{}},
        {"velk:facts? v0 anything at all", facts::FactsAsked{}},
        {"velk:facts? v0\n", facts::FactsAsked{}},
        {"velk:facts?", std::nullopt},
        {"velk:facts?  v0", std::nullopt},
        {"velk:search v0   ", std::nullopt},
        {"velk:search v0  cats ", facts::SearchAsked{"cats"}},
        {"velk:search v0 black cats\u3000", facts::SearchAsked{"black cats"}},
        {"velk:search  v0 cats", std::nullopt},
        {"velk:search v0\tcats", std::nullopt},
        {"velk:search\tv0 cats", std::nullopt},
        {" velk:facts? v0", std::nullopt},
        {"Velk:facts? v0", std::nullopt},
        {"VELK:FACTS? V0", std::nullopt},
        {"velk:Search v0 cats", std::nullopt},
        {"velk:search v1 cats", std::nullopt},
        {"velk:search V0 cats", std::nullopt},
        {"velk:search v00 cats", std::nullopt},
        {"velk:send v0  /home/ann/tax return.pdf ", facts::FileAsked{"/home/ann/tax return.pdf"}},
        {"velk:send v0", std::nullopt},
        {"velk:device v0 amber-otter", facts::DeviceWord{"amber-otter"}},
        {"velk:device v0 ", std::nullopt},
        {"velk:dance v0 cats", std::nullopt},
        {"velk: v0 cats", std::nullopt},
        {"velk:", std::nullopt},
        {"velk", std::nullopt},
        {"", std::nullopt},
        {"velk:facts v0 " + five, facts::FactsTold{one_to_five}},
        {"velk:facts v0  " + five + " \n", facts::FactsTold{one_to_five}},
        {"velk:facts v0 [1,2,3,4,5]", facts::FactsTold{one_to_five}},
        {R"(velk:facts v0 {"ids":5,"receipts":4,"songs":[9],"documents":3,"places":2,"photos":1})",
         facts::FactsTold{one_to_five}},
        {R"(velk:facts v0 {"photos":1,"places":2,"documents":3,"receipts":4})", std::nullopt},
        {R"(velk:facts v0 {"photos":1,"places":2,"documents":3,"receipts":4,"ids":5,"photos":1})", std::nullopt},
        {R"(velk:facts v0 {"photos":1.5,"places":2,"documents":3,"receipts":4,"ids":5})", std::nullopt},
        {R"(velk:facts v0 {"photos":1.0,"places":2,"documents":3,"receipts":4,"ids":5})", std::nullopt},
        {R"(velk:facts v0 {"photos":1e2,"places":2,"documents":3,"receipts":4,"ids":5})", std::nullopt},
        {R"(velk:facts v0 {"photos":"1","places":2,"documents":3,"receipts":4,"ids":5})", std::nullopt},
        {R"(velk:facts v0 {"photos":9223372036854775808,"places":2,"documents":3,"receipts":4,"ids":5})", std::nullopt},
        {R"(velk:facts v0 {"photos":-9223372036854775808,"places":2,"documents":3,"receipts":4,"ids":5})",
         facts::FactsTold{{.photos = INT64_MIN, .places = 2, .documents = 3, .receipts = 4, .ids = 5}}},
        {"velk:facts v0 " + five + " and more", std::nullopt},
        {"velk:facts v0 " + five + five, std::nullopt},
        {"velk:facts v0 [1,2,3,4]", std::nullopt},
        {"velk:facts v0 [1,2,3,4,5,6]", std::nullopt},
        {"velk:facts v0", std::nullopt},
        {R"(velk:hits v0 {"query":"cats","hits":[{"name":"a.jpg","shown":"Pictures","snippet":"","path":"/p/a.jpg"}]})",
         facts::HitsTold{{.query = "cats", .hits = {{"a.jpg", "Pictures", "", "/p/a.jpg", {}}}}}},
        {R"(velk:hits v0 ["cats",[["a.jpg","Pictures","x","/p/a.jpg",["picture","name"]]]])",
         facts::HitsTold{{.query = "cats", .hits = {{"a.jpg", "Pictures", "x", "/p/a.jpg", {"picture", "name"}}}}}},
        {R"(velk:hits v0 {"query":"cats","hits":[{"name":"a","shown":"b","snippet":"c","path":"d","why":null}]})",
         std::nullopt},
        {R"(velk:hits v0 {"query":"cats","hits":[{"name":"a","shown":"b","snippet":"c","why":[]}]})", std::nullopt},
        {R"(velk:hits v0 {"query":"cats","hits":[{"name":"a","name":"a","shown":"b","snippet":"c","path":"d"}]})",
         std::nullopt},
        {R"(velk:hits v0 {"query":"cats"})", std::nullopt},
        {R"(velk:hits v0 {"query":"cats","hits":[],"page":2})", facts::HitsTold{{.query = "cats", .hits = {}}}},
        {"velk:hits v0 ", std::nullopt},
    };
    // A wrong result prints the input line, the quickest way to find the row in this long table.
    for (const auto& c : cases) EXPECT_EQ(facts::parse(c.text), c.parsed) << c.text;
}

TEST(DeviceLines, BuildersWriteWhatParseReadsBack) {
    // The texts hold a quote, a line break, a backslash and characters outside ASCII. The first
    // three must be escaped for the JSON to stay valid, and the escaped line break also keeps the
    // built text on a single line; the others are written as they are.
    const facts::Hits hits{
        .query = "猫 \"tabby\"",
        .hits = {{"scan\n1.pdf", "Documents › Taxes", "a \\ b", "/home/ann/scan\n1.pdf", {"words", "kind"}},
                 {"b.jpg", "Pictures", "", "/home/ann/b.jpg", {}}}};
    // The search and send builders trim their argument just as the parser does, so what is sent
    // equals what is read. An empty why is written out as [], although the parser would accept its
    // absence.
    const struct Case {
        std::string built;
        std::string line;
    } cases[] = {
        {facts::facts_text(one_to_five), "velk:facts v0 " + five},
        {facts::ask_facts_text(), "velk:facts? v0"},
        {facts::search_text(" \tblack cats\n"), "velk:search v0 black cats"},
        {facts::search_text("   "), "velk:search v0 "},
        {facts::send_text("  /home/ann/a b.pdf "), "velk:send v0 /home/ann/a b.pdf"},
        {facts::hits_text(hits),
         "velk:hits v0 "
         R"({"query":"猫 \"tabby\"","hits":[{"name":"scan\n1.pdf","shown":"Documents › Taxes","snippet":"a \\ b",)"
         R"("path":"/home/ann/scan\n1.pdf","why":["words","kind"]},)"
         R"({"name":"b.jpg","shown":"Pictures","snippet":"","path":"/home/ann/b.jpg","why":[]}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.line);
    // Comparing strings alone would not show that the parser accepts them, so the two records are
    // also read back and compared as values.
    EXPECT_EQ(facts::parse(facts::facts_text(one_to_five)), ParsedLine(facts::FactsTold{one_to_five}));
    EXPECT_EQ(facts::parse(facts::hits_text(hits)), ParsedLine(facts::HitsTold{hits}));
    // A blank search can be built but is not a valid line: nothing is left after the version, so a
    // receiver sees plain text. A caller that wants to avoid sending one has to check beforehand.
    EXPECT_EQ(facts::parse(facts::search_text("   ")), std::nullopt);
    EXPECT_EQ(facts::said(one_to_five), "这台设备上有 1 张照片、2 个地点、3 份文件、4 张票据、5 份证件。");
}

// parse hides why a record was refused, so the readers are called directly here to see their
// messages.
TEST(DeviceLines, RecordRefusalsNameTheFieldAndThePlace) {
    // The second record repeats one field and lacks four others, yet the duplicate is what gets
    // reported, so it is noticed before the check for missing fields. The expected texts are
    // fragments that stop before the exact column.
    const struct Case {
        std::string text;
        std::string said;
    } cases[] = {
        {R"({"photos":1,"places":2,"documents":3,"receipts":4})", "struct Facts: missing field `ids` at line 1 column"},
        {R"({"photos":1,"photos":2})", "struct Facts: duplicate field `photos` at line 1 column"},
        {R"({"photos":1.5,"places":2,"documents":3,"receipts":4,"ids":5})", "struct Facts `photos`: invalid type"},
        {R"([1,2])", "invalid length 2, expected struct Facts with 5 elements"},
    };
    for (const auto& c : cases) {
        auto read = facts::read_facts(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().find(c.said), std::string::npos) << read.error();
    }
    // The hit lacks both path and why, but the message names path, since why is optional. It also
    // names the inner struct, which tells the reader that the fault lies in a hit and not in the
    // record around it.
    auto hits = facts::read_hits(R"({"query":"q","hits":[{"name":"a","shown":"b","snippet":"c"}]})");
    ASSERT_FALSE(hits);
    EXPECT_NE(hits.error().find("struct Hit: missing field `path`"), std::string::npos) << hits.error();
}

Event message(v0::Entry entry) { return Event{Event::Message{std::move(entry)}}; }

// The default sender is another account than the "acct-a" the test below passes as its own, so an
// entry made without a second argument counts as incoming.
v0::Entry text_entry(std::string text, std::string from = "acct-b") {
    v0::Body body;
    body.kind.set_text().text = std::move(text);
    return v0::Entry{.stream_id = "chat-ab",
                     .seq = 7,
                     .producer_id = "dev-b",
                     .body = std::move(body),
                     .producer_account_id = std::move(from)};
}

TEST(DeviceLines, WantsOnlyNewTextLinesOfOtherAccounts) {
    // The redacted entry still carries its text, so the flag alone has to rule it out.
    v0::Entry redacted = text_entry("velk:facts? v0");
    redacted.redacted = true;
    // The request is placed in the file's name here, to show that a name is not read as a line
    // even when it would parse.
    v0::Entry as_file = text_entry("");
    as_file.body->kind.set_file().name = "velk:facts? v0";
    v0::Entry bodiless = text_entry("velk:facts? v0");
    bodiless.body.reset();
    // A line that asks for something carries the chat it came from, which a reply needs. Told
    // facts leave the chat empty but keep the sending account. Edits are ignored, so changing an
    // old message into a request does not trigger one.
    const struct Case {
        const char* what;
        Event event;
        std::optional<facts::Want> want;
    } cases[] = {
        {"a request", message(text_entry("velk:facts? v0")),
         facts::Want{.chat_id = "chat-ab", .from_account = "acct-b", .line = facts::FactsAsked{}}},
        {"a search", message(text_entry("velk:search v0 cats")),
         facts::Want{.chat_id = "chat-ab", .from_account = "acct-b", .line = facts::SearchAsked{"cats"}}},
        {"told facts carry no chat", message(text_entry("velk:facts v0 " + five)),
         facts::Want{.chat_id = std::nullopt, .from_account = "acct-b", .line = facts::FactsTold{one_to_five}}},
        {"this account's own line", message(text_entry("velk:facts? v0", "acct-a")), std::nullopt},
        {"redacted", message(redacted), std::nullopt},
        {"sent as a file", message(as_file), std::nullopt},
        {"without a body", message(bodiless), std::nullopt},
        {"not trimmed first", message(text_entry(" velk:facts? v0")), std::nullopt},
        {"a plain text", message(text_entry("see you at six")), std::nullopt},
        {"an edit", Event{Event::MessageEdited{text_entry("velk:facts? v0")}}, std::nullopt},
        {"typing", Event{Event::Typing{"chat-ab", "acct-b"}}, std::nullopt},
    };
    // The second argument is this device's own account. Lines from it are dropped, which keeps an
    // account from reacting to what it sent itself.
    for (const auto& c : cases) EXPECT_EQ(facts::wants(c.event, "acct-a"), c.want) << c.what;
}

// ---- counting this device's catalogue ----

class Counts : public ::testing::Test {
protected:
    velk_testing::HomeRows rows;

    // Leaving the device unset files the row under this one; with here false it belongs to another
    // device and must not show up in any count.
    void file(const std::string& id, const std::string& type, bool here = true) {
        rows.add({.id = id,
                  .path = "/home/ann/" + id,
                  .file_type = type,
                  .device = here ? std::nullopt : std::optional(rows.other_device)});
    }
    // A file's kind is stored as a tag named "kind:" plus the key, apart from its file type. A
    // photo can therefore also be a receipt.
    void kind(const std::string& id, const std::string& key) { rows.tag(id, rows.tag_def("kind:" + key, "kind")); }
    void place(const std::string& id, const std::string& name) { rows.text_field(id, "place_name", name, "geo"); }
    // Opens the engine's database at the moment of counting, after the test has written its rows,
    // and counts for the device that rows names as its own.
    facts::Facts counted() {
        auto engine = ok(rows.engine_db()());
        return ok(facts::counts(engine, rows.device));
    }
};

TEST_F(Counts, AnEmptyCatalogueHoldsNothing) { EXPECT_EQ(counted(), facts::Facts{}); }

TEST_F(Counts, CountsThisDevicesFilesOnly) {
    // These three stay photos in the result even though two of them are later tagged with a kind:
    // being a receipt or an identity card does not remove a photo from its own count.
    for (const char* id : {"a.jpg", "b.jpg", "c.jpg"}) file(id, "photo");
    // Seven formats go in, and the expected total for documents is 5, so not each of these rows
    // adds to it.
    const std::pair<const char*, const char*> papers[] = {{"r.pdf", "pdf"},   {"w.docx", "docx"}, {"s.xlsx", "xlsx"},
                                                          {"p.pptx", "pptx"}, {"n.txt", "txt"},   {"m.md", "md"},
                                                          {"e.epub", "epub"}};
    for (const auto& [id, type] : papers) file(id, type);
    // A receipt and an identity card count from their kind, whatever their format.
    kind("a.jpg", "receipt");
    kind("r.pdf", "receipt");
    kind("b.jpg", "id_card");
    // An invoice is a kind of its own: the receipts stay at 2, from a.jpg and r.pdf.
    kind("m.md", "invoice");
    place("a.jpg", "Lisbon");
    place("b.jpg", "Lisbon");
    place("c.jpg", "Porto");
    // Places are counted as distinct names that are not empty. Lisbon twice, Porto once and this
    // empty name give 2, not 4.
    place("r.pdf", "");
    // The same kinds of rows, fleet copies of another device's catalogue.
    file("x.jpg", "photo", false);
    // Each row of the other device would raise a count if the device were ignored: photos to 4,
    // receipts to 3, ids to 2 and, through Madrid, places to 3.
    file("x.pdf", "pdf", false);
    kind("x.jpg", "receipt");
    kind("x.pdf", "id_card");
    place("x.jpg", "Madrid");
    // Comparing the built line instead of the struct shows all five numbers at once and in the
    // form in which they are sent.
    EXPECT_EQ(facts::facts_text(counted()),
              R"(velk:facts v0 {"photos":3,"places":2,"documents":5,"receipts":2,"ids":1})");
}

TEST(CountsFailing, TheFirstFailingQueryEndsIt) {
    auto db = ok(base::sqlite::Connection::open_in_memory());
    // Just the files table exists, with the columns its queries need. They succeed on no rows, and
    // the first query that needs file_fields then fails. The error has to come back as it is,
    // since a count of 0 would look like a true answer.
    ok(db.execute_batch("CREATE TABLE files (id TEXT, device_id TEXT, file_type TEXT)"));
    auto counted = facts::counts(db, "dev");
    ASSERT_FALSE(counted);
    EXPECT_NE(counted.error().message.find("no such table: file_fields"), std::string::npos) << counted.error().message;
}

}  // namespace
