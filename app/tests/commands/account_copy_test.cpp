#include "velk_terminal/commands/account_copy.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_link.hpp"
#include "base/fs.hpp"
#include "command_harness.hpp"
#include "morva/v0/account_data.morva.hpp"
#include "morva/v0/group.morva.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace copy = velk_terminal::commands::account_copy;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;
using nlohmann::json;
using velk_testing::ok;

// 2026-12-27T20:00:00.25Z: already the 28th where the offset is +05:30.
const auto fixed_now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'798'401'600'250));

// The process's zone for one scope; a POSIX rule, so no zone files are needed.
class InZone {
public:
    // The member sets TZ before this body runs, so tzset reads the new rule. Without the call, the
    // C library could go on using the zone it read earlier.
    explicit InZone(const char* rule) : env_("TZ", std::string(rule)) { ::tzset(); }
    ~InZone() { ::tzset(); }

private:
    velk_testing::ScopedEnv env_;
};

// Folder order is not defined, so the names are sorted. In byte order a space comes before a dot,
// which puts "… (2).json" ahead of the plain name in the expected lists. Every entry is listed, so
// a leftover temporary file would show.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::ranges::sort(names);
    return names;
}

TEST(AccountCopyTime, LocalTimeCarriesItsOffsetAndOnlyTheFractionNeeded) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    // A POSIX rule counts its offset westward, so IST-5:30 means +05:30 and NST3:30 means -03:30.
    // From 20:00 UTC the first gives 01:30 on the 28th, the second 16:30 on the 27th. The fraction
    // loses its trailing zeros: 250 ms is .25, a whole second has no dot, and one nanosecond takes
    // all nine digits.
    const struct {
        const char* zone;
        std::chrono::system_clock::time_point at;
        const char* made_at;
        const char* date;
    } cases[] = {
        {"IST-5:30", fixed_now, "2026-12-28T01:30:00.25+05:30", "2026-12-28"},
        {"NST3:30", fixed_now, "2026-12-27T16:30:00.25-03:30", "2026-12-27"},
        {"UTC0", fixed_now - milliseconds(250), "2026-12-27T20:00:00+00:00", "2026-12-27"},
        {"UTC0", fixed_now - milliseconds(250) + nanoseconds(1), "2026-12-27T20:00:00.000000001+00:00", "2026-12-27"},
    };
    for (const auto& c : cases) {
        // Must be made before the two calls, as both read the process's zone.
        const InZone zone(c.zone);
        EXPECT_EQ(copy::local_rfc3339(c.at), c.made_at) << c.zone;
        EXPECT_EQ(copy::local_date(c.at), c.date) << c.zone;
    }
}

// The plain name comes first, then (2), (3) and so on. The first free name is taken, so a plain
// name that was freed is used again even while (2) exists. A link to nothing still holds its name;
// a check that followed the link would find the name free.
TEST(AccountCopyPlace, TheFirstNameNothingIsAt) {
    const struct {
        const char* what;
        std::vector<std::string> files;  // made before the look
        bool dangling_link;              // a link to nothing at the plain name
        const char* chosen;
    } cases[] = {
        {"an empty folder", {}, false, "Velk account copy 2026-12-28.json"},
        {"a second copy", {"Velk account copy 2026-12-28.json"}, false, "Velk account copy 2026-12-28 (2).json"},
        {"a third copy",
         {"Velk account copy 2026-12-28.json", "Velk account copy 2026-12-28 (2).json"},
         false,
         "Velk account copy 2026-12-28 (3).json"},
        {"a copy of another day", {"Velk account copy 2026-12-27.json"}, false, "Velk account copy 2026-12-28.json"},
        {"the plain name freed again",
         {"Velk account copy 2026-12-28 (2).json"},
         false,
         "Velk account copy 2026-12-28.json"},
        {"a link to nothing", {}, true, "Velk account copy 2026-12-28 (2).json"},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so one case's files cannot take a name in the next.
        velk_testing::TempFiles folder;
        for (const auto& name : c.files) folder.write(name, "{}");
        if (c.dangling_link)
            fs::create_symlink(folder.temp.path() / "gone", folder.temp.path() / "Velk account copy 2026-12-28.json");
        EXPECT_EQ(copy::place(folder.temp.path(), "2026-12-28"), folder.temp.path() / c.chosen) << c.what;
    }
}

// Time and seq move together, 1,700,000,000,000 + seq, so a row can be traced to its entry.
// stream_id is chat-1 while the rows expect chat-7: a row's chat_id comes from the argument to
// message_row, not from the entry.
v0::Entry entry_with(std::uint64_t seq, std::optional<v0::Body> body, bool redacted = false) {
    return v0::Entry{.stream_id = "chat-1",
                     .seq = seq,
                     .created_at_ms = 1'700'000'000'000 + static_cast<std::int64_t>(seq),
                     .body = std::move(body),
                     .redacted = redacted,
                     .producer_account_id = "acc-b"};
}

// The type of the arm selects the kind of body. A body made without this helper has no kind set,
// which is the case of a body of no known kind below.
template <class Arm>
v0::Body body_of(Arm arm) {
    v0::Body body;
    body.kind.value = std::move(arm);
    return body;
}

TEST(AccountCopyRows, EveryKindOfMessageKeepsItsKeys) {
    // The five keys each row has, whatever its kind. seq is text and at_ms is a number.
    const auto base = [](std::uint64_t seq, const char* kind) {
        return json{{"at_ms", 1'700'000'000'000 + static_cast<std::int64_t>(seq)},
                    {"chat_id", "chat-7"},
                    {"from", "acc-b"},
                    {"kind", kind},
                    {"seq", std::to_string(seq)}};
    };
    const auto with = [](json row, json extra) {
        // update adds the extra keys to the five and would replace one of the same name.
        row.update(extra);
        return row;
    };
    // A text goes under its own key untouched, line break and double space included, while words
    // are a one-line summary: "Pay  the bill" loses its second space. Ids without known names read
    // as Someone. Approvals have no kind of their own and become other, and a missing or unknown
    // body gives an empty kind. Redaction is looked at before the body, so a deleted entry reveals
    // neither its text nor its old kind.
    const struct {
        const char* what;
        v0::Entry entry;
        json row;
    } cases[] = {
        {"a text keeps its whole text and no words", entry_with(1, body_of(v0::Text{.text = "line one\nline  two"})),
         with(base(1, "text"), {{"text", "line one\nline  two"}})},
        {"a notice in words without names",
         entry_with(2, body_of(v0::Notice{.kind = v0::NoticeKind::NOTICE_KIND_CREATED,
                                          .actor_id = "acc-b",
                                          .subject_ids = {"acc-a"},
                                          .title = "Trip"})),
         with(base(2, "notice"), {{"words", "Someone made the group “Trip” with Someone"}})},
        {"a picture", entry_with(3, body_of(v0::Media{.media_id = "m", .bytes = 2048})),
         with(base(3, "media"), {{"words", "[Photo]"}})},
        {"a file with its size and name",
         entry_with(4, body_of(v0::File{.media_id = "f", .name = "plan.pdf", .bytes = 77})),
         with(base(4, "file"), {{"file", {{"bytes", 77}, {"name", "plan.pdf"}}}, {"words", "[File] plan.pdf"}})},
        {"a place", entry_with(5, body_of(v0::Location{.lat = 51.5, .lng = -0.1, .name = "Cafe"})),
         with(base(5, "location"), {{"words", "[Location] Cafe"}})},
        {"an approval request", entry_with(6, body_of(v0::Approval{.approval_id = "p", .summary = "Pay  the bill"})),
         with(base(6, "other"), {{"words", "[Approval] Pay the bill"}})},
        {"an approval decision", entry_with(7, body_of(v0::ApprovalDecision{.approval_id = "p", .approved = true})),
         with(base(7, "other"), {{"words", "Approved"}})},
        {"no body", entry_with(8, std::nullopt), base(8, "")},
        {"a body of no known kind", entry_with(9, v0::Body{.reply_to = 2}), base(9, "")},
        {"a deleted text keeps the five keys only", entry_with(10, body_of(v0::Text{.text = "gone"}), true),
         base(10, "deleted")},
        {"a deleted file keeps the five keys only",
         entry_with(11, body_of(v0::File{.media_id = "f", .name = "a.pdf", .bytes = 3}), true), base(11, "deleted")},
        {"deleted without a body", entry_with(12, std::nullopt, true), base(12, "deleted")},
    };
    for (const auto& c : cases) EXPECT_EQ(copy::message_row("chat-7", c.entry), c.row) << c.what;
}

TEST(AccountCopyFile, ANewNameIsTakenAndNothingIsLeftAside) {
    velk_testing::TempFiles folder;
    const auto outside = folder.temp.path() / "outside";
    fs::create_directory(outside);
    const auto downloads = folder.temp.path() / "Downloads";
    fs::create_directory(downloads);
    // A link planted at the plain name, to a file the copy must not touch.
    const auto kept = outside / "kept.txt";
    ok(base::write_file_atomic(kept, "mine"));
    // The plain name is now a link to a file outside. Opening it for writing would overwrite
    // kept.txt, so the copy has to go to (2).
    fs::create_symlink(kept, downloads / "Velk account copy 2026-12-28.json");

    const auto written = ok(copy::write_new(downloads, "2026-12-28", "{\n}\n"));
    EXPECT_EQ(written, downloads / "Velk account copy 2026-12-28 (2).json");
    EXPECT_EQ(ok(base::read_file(written, 100)), "{\n}\n");
    // The link's target still has its own text, so nothing was written through the link.
    EXPECT_EQ(ok(base::read_file(kept, 100)), "mine");
    // Exactly the planted link and the new copy. A temporary file used on the way would be a third
    // name.
    EXPECT_EQ(names_in(downloads),
              (std::vector<std::string>{"Velk account copy 2026-12-28 (2).json", "Velk account copy 2026-12-28.json"}));

    // A missing folder is an error that names the path, and the folder is not created on the way.
    const auto missing = copy::write_new(folder.temp.path() / "no such folder", "2026-12-28", "{}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no such folder"), std::string::npos) << missing.error();
    EXPECT_FALSE(fs::exists(folder.temp.path() / "no such folder"));
}

// The tests' account on the stand-in, a temp home whose user folders name
// Downloads, and velk_account_copy on the router.
class AccountCopyCommand : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_ / ".config");
        fs::create_directories(downloads_);
        // The desktop's own file for user folders. $HOME in it leads to the temp home, because
        // home_env_ has already replaced HOME.
        ok(base::write_file_atomic(home_ / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
        link_.sign_in(harness_);
        // downloads is called when the command runs, not when it is registered, so tests can still
        // rewrite user-dirs.dirs or remove the folder after this. The fixed time makes the date in
        // the file name 2026-12-28, since the zone is +05:30.
        ASSERT_TRUE(copy::register_account_copy_commands(
            harness_.router, {.held = link_.held(),
                              .downloads = [] { return velk_terminal::paths::downloads_dir(); },
                              .now = [] { return fixed_now; }}));
    }

    const morva::client::Client& client() { return *ok(link_.held()())->client; }
    // A failed request records a failure and gives an empty answer, so callers find no arm set and
    // can go on without a check of their own.
    v0::Response::Kind asked(v0::Request::Kind kind) {
        auto answered = client().request(std::move(kind));
        EXPECT_TRUE(answered) << answered.error().display();
        return answered ? std::move(*answered) : v0::Response::Kind{};
    }
    // Gives the seq the server assigned, or 0 after a recorded failure.
    std::uint64_t say(const std::string& chat, v0::Body body) {
        v0::Request::Kind send;
        send.set_send_message(v0::SendMessage{.chat_id = chat, .body = std::move(body)});
        const auto sent = asked(std::move(send));
        EXPECT_TRUE(sent.sent()) << v0::debug_string(sent);
        return sent.sent() ? sent.sent()->seq : 0;
    }
    // A newly signed-in account is expected to have exactly one chat, and this fails the test if
    // that changes. An empty id stands for failure.
    std::string own_chat() {
        const auto chats = client().chats();
        EXPECT_TRUE(chats && chats->size() == 1u);
        return chats && !chats->empty() ? chats->front().chat_id : std::string();
    }
    // Parsing into nlohmann::json sorts the keys, so printing the result again matches the file
    // only if the file was already in that order and layout. Each test that reads through here
    // checks the form as well as the content.
    json file_at(const std::string& path) {
        const auto text = ok(base::read_file(path, 64 << 20));
        auto read = json::parse(text);
        // Byte-ordered keys and two-space indents: the text is the canonical dump.
        EXPECT_EQ(text, copy::pretty(read));
        return read;
    }
    // Queues one answer for one export request; answers are used in the order they were armed. A
    // page with next set makes the command ask for more of the same section, and one without it
    // ends the section.
    void arm_page(v0::AccountCopy page) {
        v0::Response answer;
        answer.kind.set_account_copy(std::move(page));
        link_.server().arm(Case::export_account, {.answer = std::move(answer)});
    }

    // The order of these members matters. The paths come from temp_, the environment and zone are
    // set before link_ and harness_ are built, and harness_ comes last so that the router goes
    // before the account its commands use.
    velk_testing::TempFiles temp_;
    fs::path home_ = temp_.temp.path() / "home";
    fs::path downloads_ = home_ / "Downloads";
    velk_testing::ScopedEnv home_env_{"HOME", home_.string()};
    velk_testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
    InZone zone_{"IST-5:30"};
    velk_testing::AccountLink link_{temp_.temp.path()};
    velk_testing::CommandHarness harness_;
};

TEST_F(AccountCopyCommand, SectionsAndEveryChatsMessagesGoIntoDownloads) {
    const auto chat = own_chat();
    say(chat, body_of(v0::Text{.text = "first words"}));
    // 77 bytes of content, which is where the 77 in the file row below comes from.
    const auto upload = client().upload(std::string(77, 'f'), "application/pdf");
    ASSERT_TRUE(upload);
    say(chat, upload->as_file("plan.pdf"));
    say(chat, body_of(v0::Location{.lat = 51.5, .lng = -0.1, .name = "Cafe"}));
    v0::Request::Kind group;
    group.set_create_group(v0::CreateGroup{.title = "Trip"});
    ASSERT_TRUE(asked(std::move(group)).chat_opened());
    // More activity than one page of the section holds.
    v0::RecordActivity record;
    // at_ms rises with i, so query 449 is the newest. The section lists the newest first, which
    // puts query 449 at index 0 and query 0 at index 449.
    for (int i = 0; i < 450; ++i)
        record.items.push_back(v0::Activity{.activity_id = "act-" + std::to_string(1000 + i),
                                            .kind = "search",
                                            .text = "query " + std::to_string(i),
                                            .at_ms = 1'000 + i});
    v0::Request::Kind recording;
    recording.set_record_activity(std::move(record));
    ASSERT_TRUE(asked(std::move(recording)).ok());

    const auto first = harness_.value("velk_account_copy");
    // The command answers with the full path of the file it wrote.
    EXPECT_EQ(first, (downloads_ / "Velk account copy 2026-12-28.json").string());
    const auto copied = file_at(first.get<std::string>());
    EXPECT_EQ(copied["schema"], "velk-account/1");
    EXPECT_EQ(copied["made_at"], "2026-12-28T01:30:00.25+05:30");
    ASSERT_EQ(copied["profile"].size(), 1u);
    EXPECT_EQ(copied["profile"][0]["phone"], "+447700900123");
    EXPECT_EQ(copied["devices"].size(), 1u);
    // All 450 arrived, so the pages were joined with no item lost or repeated.
    ASSERT_EQ(copied["activity"].size(), 450u);
    EXPECT_EQ(copied["activity"][0]["text"], "query 449");
    EXPECT_EQ(copied["activity"][449]["text"], "query 0");
    for (const char* section : {"contacts", "history", "profile_lines"}) EXPECT_TRUE(copied[section].is_array());

    std::vector<std::pair<std::string, std::string>> kinds;
    for (const auto& row : copied["messages"])
        kinds.emplace_back(row["chat_id"].get<std::string>(), row["kind"].get<std::string>());
    // The new group's id is read from the last row. The comparison below then shows that the group
    // has one notice and that it follows the three messages of the first chat.
    const auto group_id = copied["messages"].back()["chat_id"].get<std::string>();
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{
                         {chat, "text"}, {chat, "file"}, {chat, "location"}, {group_id, "notice"}}));
    EXPECT_EQ(copied["messages"][0]["text"], "first words");
    EXPECT_EQ(copied["messages"][1]["file"], (json{{"bytes", 77}, {"name", "plan.pdf"}}));

    // Same day, same folder: the first copy stays and the second takes the next name.
    const auto second = harness_.value("velk_account_copy");
    EXPECT_EQ(second, (downloads_ / "Velk account copy 2026-12-28 (2).json").string());
    EXPECT_EQ(names_in(downloads_),
              (std::vector<std::string>{"Velk account copy 2026-12-28 (2).json", "Velk account copy 2026-12-28.json"}));
}

TEST_F(AccountCopyCommand, AChatOfThreeHundredGivesItsNewestFiftyInOrder) {
    const auto chat = own_chat();
    for (int i = 1; i <= 300; ++i) say(chat, body_of(v0::Text{.text = "m" + std::to_string(i)}));
    const auto copied = file_at(harness_.value("velk_account_copy").get<std::string>());
    ASSERT_EQ(copied["messages"].size(), 50u);
    // Of m1 to m300 the newest fifty are m251 to m300, listed oldest first, so index 0 is m251 and
    // index 49 is m300.
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(copied["messages"][i]["text"], "m" + std::to_string(251 + i));
}

// Traces a hand-made export. schema takes three pages, "[1]", an empty one and "[2, …]", joined
// into one list; the other sections take one page each. Sections called schema and made_at replace
// the copy's own values, but messages keeps the chat's rows and the section of that name is
// dropped. The last page has no content at all, yet its section still appears as an empty list.
TEST_F(AccountCopyCommand, SectionsNamedLikeTheCopysKeysAndEmptyPages) {
    own_chat();
    arm_page({.sections = {"schema", "zeta", "messages", "made_at", "empty"}});
    arm_page({.json = "[1]", .next = "b"});
    arm_page({.json = "", .next = "c"});  // an empty page adds nothing
    arm_page({.json = "[2, {\"x\": null}]"});
    arm_page({.json = "[\"z\"]"});
    arm_page({.json = "[\"not the messages\"]"});
    arm_page({.json = "[\"when\"]"});
    arm_page({});
    const auto text = ok(base::read_file(harness_.value("velk_account_copy").get<std::string>(), 1 << 20));
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stand in the file. Plain json would sort them while
    // parsing, and the check on their order would then prove nothing.
    const auto in_file_order = nlohmann::ordered_json::parse(text);
    for (auto at = in_file_order.begin(); at != in_file_order.end(); ++at) keys.push_back(at.key());
    const auto copied = json::parse(text);
    EXPECT_EQ(keys, (std::vector<std::string>{"empty", "made_at", "messages", "schema", "zeta"}));
    EXPECT_EQ(copied["schema"], (json{1, 2, {{"x", nullptr}}}));
    EXPECT_EQ(copied["made_at"], (json{"when"}));
    EXPECT_EQ(copied["zeta"], (json{"z"}));
    EXPECT_EQ(copied["empty"], json::array());
    EXPECT_EQ(copied["messages"], json::array());  // the chat's rows, of which there are none
}

// One bad page ends the whole copy, even though profile and the first page of devices were fine,
// and no file is left behind. The error starts with the section's name.
TEST_F(AccountCopyCommand, APageThatIsNotAListFailsTheWholeCopy) {
    const struct {
        const char* page;
        const char* starts;
    } cases[] = {
        {"{\"rows\": []}", "devices: a page is not a list"},
        {"[1, 2", "devices: "},
        {"\"a text\"", "devices: a page is not a list"},
    };
    // Each round arms four answers and the command uses all four: the sections, profile, and two
    // pages of devices. One left over would be taken as the first answer of the next round.
    for (const auto& c : cases) {
        arm_page({.sections = {"profile", "devices"}});
        arm_page({.json = "[{}]"});
        arm_page({.json = "[]", .next = "2"});
        arm_page({.json = c.page});
        const auto refused = harness_.error("velk_account_copy");
        EXPECT_TRUE(refused.starts_with(c.starts)) << c.page << ": " << refused;
        EXPECT_TRUE(names_in(downloads_).empty()) << c.page;
    }
}

TEST_F(AccountCopyCommand, ASectionThatNeverEndsIsCutAtTenThousandPages) {
    arm_page({.sections = {"endless"}});
    // Arms one page more than may be read, each with a single item and each promising another. The
    // size therefore equals the number of pages read, and reaching the limit cuts the section
    // without failing the copy.
    for (int i = 0; i <= copy::most_pages; ++i) arm_page({.json = "[0]", .next = "more"});
    const auto copied = file_at(harness_.value("velk_account_copy").get<std::string>());
    EXPECT_EQ(copied["endless"].size(), static_cast<std::size_t>(copy::most_pages));
}

TEST_F(AccountCopyCommand, WithoutADownloadsFolderNothingIsWritten) {
    // Replaces the file from SetUp with one that has no line for downloads. The folder has to be
    // removed as well, since a Downloads folder in home is used even when the file does not name
    // it.
    ok(base::write_file_atomic(home_ / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"));
    // Named by the file or not, the folder in home is the Downloads folder while it is there.
    fs::remove(downloads_);
    EXPECT_EQ(harness_.error("velk_account_copy"), "This computer has no Downloads folder.");
    EXPECT_FALSE(fs::exists(downloads_));
}

// Without a Downloads folder the page gives one: the copy goes there, and a
// folder that is no whole path to a folder is refused with nothing written.
TEST_F(AccountCopyCommand, AFolderGivenTakesTheCopyWhereNoDownloadsFolderIsKnown) {
    ok(base::write_file_atomic(home_ / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"));
    fs::remove(downloads_);
    const auto chosen = temp_.temp.path() / "chosen";
    fs::create_directories(chosen);
    // The refused cases come first and the one that writes comes last, all against the same
    // folder. The single plain name found there afterwards shows that the refusals wrote nothing.
    const struct {
        const char* name;
        std::optional<std::string> folder;
        std::string refusal;  // empty: written into the folder
    } cases[] = {
        {"none given", std::nullopt, "This computer has no Downloads folder."},
        {"a relative folder", "chosen", "chosen is not a whole path."},
        {"a folder that is not there", (temp_.temp.path() / "gone").string(),
         (temp_.temp.path() / "gone").string() + " is not a folder."},
        {"a folder given", chosen.string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json args = json::object();
        // With no folder the key is left out entirely, which is how a page that has not asked the
        // user would call.
        if (c.folder) args["folder"] = *c.folder;
        if (c.refusal.empty()) {
            EXPECT_EQ(harness_.value("velk_account_copy", args), (chosen / "Velk account copy 2026-12-28.json").string());
        } else {
            EXPECT_EQ(harness_.error("velk_account_copy", args), c.refusal);
        }
    }
    EXPECT_EQ(names_in(chosen), (std::vector<std::string>{"Velk account copy 2026-12-28.json"}));
    EXPECT_FALSE(fs::exists(downloads_));
}

// The service's own message comes back as it is, with no section name in front, unlike a page that
// arrives but cannot be used.
TEST_F(AccountCopyCommand, TheServiceRefusingASectionIsTheAnswer) {
    arm_page({.sections = {"profile"}});
    v0::Response refusal;
    refusal.kind.set_error(v0::Status{.code = v0::Status::Code::CODE_NOT_FOUND, .message = "no such section"});
    link_.server().arm(Case::export_account, {.answer = std::move(refusal)});
    EXPECT_EQ(harness_.error("velk_account_copy"), "no such section");
    EXPECT_TRUE(names_in(downloads_).empty());
}

}  // namespace
