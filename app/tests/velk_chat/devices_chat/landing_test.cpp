/*
 * Checks how chat events become work for the lander: files from the account's own devices are
 * saved to Pictures or Documents, lines are told as notifications, and a paired device's searches
 * and file requests are answered from the catalogue. The first tests feed tables of cases straight
 * to the helper functions, and OwnFile adds a catalogue database and real files. The last group
 * runs the whole lander on a signed-in link to a local server, with other clients sending to it.
 * That lander works alongside the test body, so those tests wait for a log line, an event or a
 * notification before they assert that something did not happen.
 */
#include "velk_terminal/velk_chat/devices_chat/landing.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "base/time.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/mask.hpp"
#include "korvex/search/service.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/commands/access.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_terminal/velk_chat/devices_chat/paired.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/notification_server.hpp"
#include "velk_testing/search_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace landing = velk_terminal::velk_chat::devices_chat::landing;
namespace facts = velk_terminal::velk_chat::devices_chat::facts;
namespace v0 = morva::proto::v0;
namespace fs = std::filesystem;
using morva::client::Event;
using velk_terminal::commands::files::SharedFileSearchResult;
using velk_testing::ok;

// ---- picking jobs out of events ----

Event message(v0::Entry entry) { return Event{Event::Message{std::move(entry)}}; }

// The default account is the one the tests pass as their own, so an entry made without an account
// counts as sent by the same account. The sequence number 7 and "dev-phone" are read back from the
// Arrival further down.
v0::Entry entry_of(v0::Body::Kind kind, std::string account = "acct-a", std::string to_device = "") {
    v0::Entry entry{
        .stream_id = "chat-devices", .seq = 7, .producer_id = "dev-phone", .producer_account_id = std::move(account)};
    // The body is optional and has to hold a value before the lines below may reach into it with
    // an arrow.
    entry.body = v0::Body{};
    entry.body->kind = std::move(kind);
    entry.body->to_device = std::move(to_device);
    return entry;
}
v0::Body::Kind text(std::string said) {
    v0::Body::Kind kind;
    kind.set_text().text = std::move(said);
    return kind;
}
// Media carries no name, unlike a File, so the line told for it is the fixed word "Photo".
v0::Body::Kind picture() {
    v0::Body::Kind kind;
    kind.set_media(
        v0::Media{.media_id = "m1", .mime = "image/jpeg", .bytes = 10, .sha256 = std::vector<std::uint8_t>(32, 1)});
    return kind;
}
v0::Body::Kind file(std::string name) {
    v0::Body::Kind kind;
    kind.set_file(v0::File{.media_id = "m2",
                           .name = std::move(name),
                           .mime = "application/pdf",
                           .bytes = 20,
                           .sha256 = std::vector<std::uint8_t>(32, 2)});
    return kind;
}

// Flattens the jobs to one string that keeps their order, so a single comparison checks both which
// jobs came out and in what sequence. An Arrival followed by a Told reads "land tell ", with the
// trailing space, and no jobs give an empty string.
std::string kinds_of(const std::vector<landing::Job>& jobs) {
    std::string out;
    for (const auto& job : jobs)
        out += std::holds_alternative<landing::Arrival>(job) ? "land "
               : std::holds_alternative<landing::Told>(job)  ? "tell "
                                                             : "want ";
    return out;
}

TEST(LandingJobs, EachEventGivesItsJobsInWorkingOrder) {
    // This entry keeps its picture, so an empty job list can only come from the redacted flag and
    // not from a body that has nothing to land.
    v0::Entry redacted = entry_of(picture());
    redacted.redacted = true;
    v0::Entry bodiless = entry_of(text("hello"));
    bodiless.body.reset();
    v0::Body::Kind notice;
    notice.set_notice();
    // An empty jobs string means the event is dropped, and a nullopt line means there is nothing
    // to tell. The two rows with "velk:facts? v0" from the own account show that the machine
    // prefix is matched before trimming: without a leading blank the line is silent, while with
    // one it is told as ordinary text, trimmed.
    const struct {
        const char* what;
        Event event;
        std::string jobs;
        std::optional<std::string> line;
    } cases[] = {
        {"an own picture", message(entry_of(picture(), "acct-a", "dev-here")), "land tell ", "Photo"},
        {"an own file", message(entry_of(file("plan.pdf"))), "land tell ", "plan.pdf"},
        {"an own line, trimmed", message(entry_of(text("  back at six \n"))), "tell ", "back at six"},
        {"an own machine line", message(entry_of(text("velk:facts? v0"))), "", std::nullopt},
        {"a blank before the machine line", message(entry_of(text(" velk:facts? v0"))), "tell ", "velk:facts? v0"},
        {"an own blank line", message(entry_of(text(" \t\n"))), "", std::nullopt},
        {"an own notice", message(entry_of(std::move(notice))), "", std::nullopt},
        {"a paired device's file", message(entry_of(file("scan.pdf"), "acct-b")), "land ", std::nullopt},
        {"a paired device's request", message(entry_of(text("velk:facts? v0"), "acct-b")), "want ", std::nullopt},
        {"another account's line", message(entry_of(text("hi"), "acct-b")), "", std::nullopt},
        {"redacted", message(redacted), "", std::nullopt},
        {"bodiless", message(bodiless), "", std::nullopt},
        {"an edit", Event{Event::MessageEdited{entry_of(picture())}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto jobs = landing::jobs_of(c.event, "acct-a");
        EXPECT_EQ(kinds_of(jobs), c.jobs) << c.what;
        // line_of is asked separately from jobs_of, so the text is checked as well as the kind of
        // job. Where the jobs hold "tell ", a line must come back, and where they do not, none
        // may.
        const auto told = landing::line_of(c.event, "acct-a");
        EXPECT_EQ(told ? std::optional(told->line) : std::nullopt, c.line) << c.what;
    }
    // An Arrival has to carry enough to fetch the file later without the event: the chat and
    // sequence number that find the message, who sent it, the device it was meant for, and the
    // attachment's name and size.
    const auto arrival = landing::lands(message(entry_of(file("plan.pdf"), "acct-a", "dev-here")), "acct-a");
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->chat_id, "chat-devices");
    EXPECT_EQ(arrival->seq, 7u);
    EXPECT_EQ(arrival->from_account, "acct-a");
    EXPECT_EQ(arrival->from_device, "dev-phone");
    EXPECT_EQ(arrival->to_device, "dev-here");
    EXPECT_EQ(arrival->attachment.name, "plan.pdf");
    EXPECT_EQ(arrival->attachment.bytes, 20u);
}

// The question is put twice before anything is remembered, because asking must not count as
// landing. If it did, a landing that failed after the check would be taken for done. The memory
// belongs to no object passed in, so this chat id is one that no other test here uses.
TEST(LandingSeen, APairIsRememberedOnlyWhenToldSo) {
    EXPECT_FALSE(landing::landed_before("chat-seen", 1));
    EXPECT_FALSE(landing::landed_before("chat-seen", 1));
    landing::remember_landed("chat-seen", 1);
    EXPECT_TRUE(landing::landed_before("chat-seen", 1));
    // Both halves of the pair count: the same chat with another number, and another chat with the
    // same number, are still unknown.
    EXPECT_FALSE(landing::landed_before("chat-seen", 2));
    EXPECT_FALSE(landing::landed_before("chat-seen-2", 1));
}

// ---- folders ----

TEST(LandingFolders, DeviceNamesBecomeFolderNames) {
    // The limit is 255 bytes, not characters. The ASCII name of 300 is cut to exactly 255. The
    // wide one is 150 characters of two bytes, and as 255 would split the 128th, it is cut to 254
    // bytes, which is 127 whole characters.
    const std::string long_ascii(300, 'a');
    std::string long_wide;
    for (int i = 0; i < 150; ++i) long_wide += "\xC3\xA9";  // é, two bytes each
    // Path separators, colons, control characters and invisible direction marks are dropped from
    // within the name, and blanks at the ends go too. A name of nothing but dots, blanks and such
    // marks becomes "Velk", so it can never be "." or ".." or empty. A dot may still lead the
    // result, as ". .x" gives ".x".
    const struct {
        std::string name;
        std::string folder;
    } cases[] = {
        {"iPad/Air", "iPadAir"},
        {"a:b\\c", "abc"},
        {"..iPad", "iPad"},
        {". .", "Velk"},
        {" . . ", "Velk"},
        {". . ..", "Velk"},
        {". .x", ".x"},
        {"Pixel 9\n", "Pixel 9"},
        {"  Work laptop  ", "Work laptop"},
        {"\xC2\x85Studio\x7F", "Studio"},  // C1 and DEL controls
        {"Pixel\u202E9 orP", "Pixel9 orP"},
        {"\u2067Work\u2069 \u200Blaptop\u2028", "Work laptop"},
        {"\u200F.\u200E.", "Velk"},
        {"", "Velk"},
        {long_ascii, std::string(255, 'a')},
        {long_wide, long_wide.substr(0, 254)},  // never half a character
    };
    for (const auto& c : cases) EXPECT_EQ(landing::folder_name(c.name), c.folder) << c.name;
}

// The match is on the exact prefix "image/", slash included. So "image/" with nothing after it
// goes to Pictures, while "image" and "Image/png" go to Documents, where everything that is not an
// image lands.
TEST(LandingFolders, OnlyImageTypesInLowerCaseGoToPictures) {
    const fs::path pictures = "/h/Pictures";
    const fs::path documents = "/h/Documents";
    const struct {
        const char* mime;
        fs::path folder;
    } cases[] = {
        {"image/jpeg", pictures / "Pixel"},       {"image/", pictures / "Pixel"}, {"Image/png", documents / "Pixel"},
        {"IMAGE/PNG", documents / "Pixel"},       {"image", documents / "Pixel"}, {"", documents / "Pixel"},
        {"application/pdf", documents / "Pixel"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(landing::landing_dir(c.mime, "Pixel", pictures, documents), c.folder) << c.mime;
}

// A missing folder is an error just when the type at hand needs it: text lands without a Pictures
// folder and an image without a Documents folder. The error names the folder that was lacking.
TEST(LandingFolders, OnlyTheFolderAFileNeedsIsRequired) {
    const fs::path pictures = "/h/Pictures";
    const fs::path documents = "/h/Documents";
    const struct {
        const char* mime;
        std::optional<fs::path> pictures;
        std::optional<fs::path> documents;
        std::expected<fs::path, std::string> landed;
    } cases[] = {
        {"text/plain", std::nullopt, documents, documents / "Pixel"},
        {"image/png", pictures, std::nullopt, pictures / "Pixel"},
        {"text/plain", pictures, std::nullopt, std::unexpected("this computer has no Documents folder")},
        {"image/png", std::nullopt, documents, std::unexpected("this computer has no Pictures folder")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(landing::landing_dir(c.mime, "Pixel", c.pictures, c.documents), c.landed) << c.mime;
}

// ---- what leaves for a search ----

SharedFileSearchResult result(std::string path, std::optional<std::string> snippet = {}, bool maybe = false) {
    SharedFileSearchResult out;
    out.name = fs::path(path).filename().string();
    out.path = std::move(path);
    out.snippet = std::move(snippet);
    out.maybe = maybe;
    // Another device and a second copy are filled in on each result, yet the Hit expected below is
    // made of name, folder, snippet, path and reasons alone.
    out.origin_device = "another";
    out.copies = {"/elsewhere/copy"};
    return out;
}

TEST(LandingTold, OnlyCertainHitsLeaveWithPlainMaskedSnippets) {
    const fs::path home = "/home/ann";
    auto first = result("/home/ann/Docs/tax.pdf", "the **tax** return for **2025**");
    // The reasons travel as words, in the order they were found: these two become "words" and
    // "meaning".
    first.why = {korvex::search::Why::words, korvex::search::Why::meaning};
    const auto member = korvex::db::archive_members::address("/home/ann/Docs/pack.zip", "inner/card.txt");
    const std::vector<SharedFileSearchResult> results = {
        first,
        result("/home/ann/maybe.txt", "perhaps", true),
        result(member, "card 4111 1111 1111 1111 expires"),
        result("/home/ann/bare.txt"),
    };
    // Four results go in and three come out. The one marked maybe is left out and the others keep
    // their order, so the archive member is at index 1 and the result without a snippet at index
    // 2.
    const auto hits = landing::told(results, home);
    ASSERT_EQ(hits.size(), 3u);
    // The bold marks around the matched words are gone from the snippet. The folder is written in
    // the form that access::shown gives it for this home, while the path stays whole, because the
    // other device sends it back when it asks for the file.
    EXPECT_EQ(hits[0], (facts::Hit{.name = "tax.pdf",
                                   .shown = velk_terminal::commands::access::shown("/home/ann/Docs", home),
                                   .snippet = "the tax return for 2025",
                                   .path = "/home/ann/Docs/tax.pdf",
                                   .why = {"words", "meaning"}}));
    // A member is shown by its archive and asked for by its address.
    EXPECT_EQ(hits[1].shown, velk_terminal::commands::access::shown("/home/ann/Docs/pack.zip", home));
    EXPECT_EQ(hits[1].path, member);
    EXPECT_EQ(hits[1].snippet.find("4111 1111 1111 1111"), std::string::npos) << hits[1].snippet;
    // The snippet must equal what the shared masking function yields for the same text, so the two
    // cannot drift apart; the check above it makes sure the card number really went.
    EXPECT_EQ(hits[1].snippet, korvex::mask::mask_identifiers("card 4111 1111 1111 1111 expires"));
    // A result without a snippet leaves with an empty string and no reasons, and is not dropped
    // for it.
    EXPECT_EQ(hits[2].snippet, "");
    EXPECT_TRUE(hits[2].why.empty());
}

// The first eight are taken in the order given, so of f0 to f9 the last to leave is f7. When no
// result is certain, the uncertain ones are not used to fill the gap and the list is empty.
TEST(LandingTold, AtMostEightLeaveAndAllUncertainLeavesNone) {
    std::vector<SharedFileSearchResult> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(result("/home/ann/f" + std::to_string(i) + ".txt"));
    const auto hits = landing::told(ten, "/home/ann");
    ASSERT_EQ(hits.size(), 8u);
    EXPECT_EQ(hits.back().path, "/home/ann/f7.txt");
    std::vector<SharedFileSearchResult> unsure = {result("/home/ann/a", {}, true), result("/home/ann/b", {}, true)};
    EXPECT_TRUE(landing::told(unsure, "/home/ann").empty());
}

// ---- the own-file check ----

class OwnFile : public ::testing::Test {
protected:
    korvex_testing::EngineRows rows;
    velk_testing::TempFiles temp;
    // The working folder handed to own_file_in. It is built from temp, so it must stay declared
    // after it: members are initialised in the order they are declared.
    fs::path opened = temp.temp.path() / "opened";

    // A file on disk with its catalogue row.
    fs::path indexed(const std::string& name, const std::string& bytes, const std::string& status = "indexed",
                     std::optional<std::string> device = {}) {
        // The file is written first and then catalogued under its full path, which is also the
        // string the tests later ask for.
        const auto path = temp.write(name, bytes);
        row(path.string(), status, std::move(device));
        return path;
    }
    // The address serves as the row's id as well, which is why the UPDATE can find the new row by
    // the same string. Called alone, it makes a row without touching the disk, and the tests use
    // that for links, folders, missing files and archive members.
    void row(const std::string& address, const std::string& status, std::optional<std::string> device = {}) {
        rows.file(address, 100, 1000, std::move(device));
        ok(rows.db.execute("UPDATE files SET index_status = ?2 WHERE id = ?1", address, status));
    }
    // Marks a catalogued address as holding secrets by adding a field to its row. The mark lies in
    // the database and not in the file's bytes, so it works for an address whose content is never
    // opened.
    void secret(const std::string& address) {
        ok(rows.db.execute(
            "INSERT INTO file_fields (file_id, key, value_num, extractor) VALUES (?1, 'holds_secrets', 1, 'mask_v1')",
            address));
    }
    // Turns the result of own_file_in into one comparable string. The error is looked at first,
    // since the value may not be read when there is none. For a file that may leave, the bytes are
    // part of the string, so a case also proves what would be sent.
    std::string outcome(const std::string& path) {
        auto own = landing::own_file_in(rows.db, path, opened, rows.device);
        if (!own) return "error: " + own.error();
        if (std::holds_alternative<landing::NotIndexed>(*own)) return "not indexed";
        if (std::holds_alternative<landing::HoldsSecret>(*own)) return "holds a secret";
        return "sends " + std::get<landing::Sendable>(*own).file.bytes;
    }
};

TEST_F(OwnFile, OnlyThisDevicesReadRegularFilesWithoutSecretsLeave) {
    const auto own = indexed("own.txt", "own bytes");
    const auto elsewhere = temp.write("theirs.txt", "this computer's bytes");
    // The file does exist here under that path, but its row belongs to the other device. The row's
    // device has to match as well as the path, otherwise this computer's bytes would be sent for a
    // file it never indexed.
    row(elsewhere.string(), "indexed", rows.other_device);
    // A row whose content was not read, or could not be, says nothing about secrets. Both states
    // therefore give the same outcome as a found secret, and the file stays here.
    const auto pending = indexed("pending.txt", "unread", "pending");
    const auto failed = indexed("failed.txt", "unreadable", "failed");
    const auto holding = indexed("key.txt", "AKIA...");
    secret(holding.string());
    const auto target = temp.write("secret.pem", "private key");
    const auto link = temp.temp.path() / "link.txt";
    fs::create_symlink(target, link);
    // The link and the folder below get indexed rows of their own, so it is what lies on disk that
    // turns them down and not a missing row.
    row(link.string(), "indexed");
    const auto folder = temp.temp.path() / "folder";
    fs::create_directory(folder);
    row(folder.string(), "indexed");
    const auto gone = temp.temp.path() / "gone.txt";
    // A row without its file is told apart from an unknown path: it gives an error with the file's
    // name and the system's reason, where a path without a row is just "not indexed".
    row(gone.string(), "indexed");

    const struct {
        const char* what;
        std::string path;
        std::string outcome;
    } cases[] = {
        {"this device's row", own.string(), "sends own bytes"},
        {"another device's row, same path", elsewhere.string(), "not indexed"},
        {"no row", (temp.temp.path() / "unknown.txt").string(), "not indexed"},
        {"not read yet", pending.string(), "holds a secret"},
        {"reading failed", failed.string(), "holds a secret"},
        {"a secret", holding.string(), "holds a secret"},
        {"a link", link.string(), "not indexed"},
        {"a folder", folder.string(), "not indexed"},
        {"gone from disk", gone.string(), "error: gone.txt: No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.path), c.outcome) << c.what;
}

// Checking a path and opening it again later would leave a gap in which the file can be replaced.
// The bytes are held in the Sendable from the moment of the check, so what happens to the path
// afterwards does not matter.
TEST_F(OwnFile, TheBytesAreThoseOfTheFileChecked) {
    const auto path = indexed("report.txt", "the checked bytes");
    auto own = landing::own_file_in(rows.db, path.string(), opened, rows.device);
    ASSERT_TRUE(own) << own.error();
    // Swapped for a link to a secret after the check: what leaves is unchanged.
    const auto target = temp.write("id_ed25519", "private key");
    fs::remove(path);
    fs::create_symlink(target, path);
    const auto& sendable = std::get<landing::Sendable>(*own);
    EXPECT_EQ(sendable.file.bytes, "the checked bytes");
    EXPECT_EQ(sendable.file.name, "report.txt");
    EXPECT_EQ(sendable.path, path.string());
    // Asked again, the link is refused.
    EXPECT_EQ(outcome(path.string()), "not indexed");
}

TEST_F(OwnFile, AnArchiveMemberLeavesAsItsCopy) {
    const auto inner = temp.temp.path() / "in";
    fs::create_directories(inner);
    temp.write("in/card.txt", "member bytes");
    const auto archive = temp.temp.path() / "pack.zip";
    // With -a, bsdtar picks the format from the .zip ending, and -C makes it store the member as
    // plain "card.txt", which is the name the address below uses.
    ok(velk_testing::run_tool("/usr/bin/bsdtar", {"-a", "-cf", archive.string(), "-C", inner.string(), "card.txt"}));
    const std::string address = korvex::db::archive_members::address(archive, "card.txt");
    row(address, "indexed");
    EXPECT_EQ(outcome(address), "sends member bytes");
    // The archive has no "other.txt". The answer is still "holds a secret" and not an error, so
    // the secret is found in the catalogue without the member having to be unpacked.
    const std::string secret_address = korvex::db::archive_members::address(archive, "other.txt");
    row(secret_address, "indexed");
    secret(secret_address);
    EXPECT_EQ(outcome(secret_address), "holds a secret");
}

// ---- the lander on a live link ----

namespace over_the_link {

namespace paired = velk_terminal::velk_chat::devices_chat::paired;
namespace chat_files = velk_terminal::velk_chat::chats::files;
namespace reader_pool = korvex::extractor::reader_pool;
using korvex::search::service::SearchService;
using korvex_testing::FileRow;
using korvex_testing::TextRow;
using velk_testing::got;
using Account = velk_testing::ChatAccounts::Account;

constexpr const char* a_phone = "+447700900123";  // the number AccountLink signs in with

// Collects what the lander emits. The lander adds events while the test reads them, so both sides
// take the lock: the emit service when it appends and of() when it looks.
struct Emitted {
    std::mutex lock;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;

    // Returns copies, so the caller can go through them after the lock is released while more
    // events arrive. They keep the order in which they were emitted.
    std::vector<nlohmann::ordered_json> of(std::string_view name) {
        std::lock_guard held(lock);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [event, payload] : events)
            if (event == name) out.push_back(payload);
        return out;
    }
};

// Gives the new chat's id, or an empty string when the answer is of another kind.
std::string open_direct(const Account& from, const std::string& to) {
    v0::Request::Kind open;
    open.set_open_direct_chat().peer_account_id = to;
    const auto opened = got(from.client->request(std::move(open)));
    return opened.chat_opened() ? opened.chat_opened()->chat_id : std::string();
}

// At most 50 entries are asked for. Tests that compare the number of entries before and after a
// step rely on their chats staying below that.
std::vector<v0::Entry> history(const Account& reader, const std::string& chat_id) {
    v0::Request::Kind ask;
    ask.set_get_history(v0::GetHistory{.chat_id = chat_id, .before_seq = 0, .limit = 50});
    const auto answer = got(reader.client->request(std::move(ask)));
    return answer.history() ? answer.history()->entries : std::vector<v0::Entry>{};
}

// The newest entry of the chat that `producer` wrote and `wanted` accepts.
template <class Wanted>
std::optional<v0::Entry> written_by(const Account& reader, const std::string& chat_id, const std::string& producer,
                                    Wanted wanted) {
    // The history is fetched again on each try until an entry fits, and if none ever does the
    // result is nullopt. An entry without a body is passed over before `wanted` is called, so the
    // predicates may use e.body without checking it.
    std::optional<v0::Entry> found;
    velk_testing::eventually([&] {
        for (const auto& entry : history(reader, chat_id))
            if (entry.producer_account_id == producer && entry.body && wanted(entry)) found = entry;
        return found.has_value();
    });
    return found;
}

// Anything that is not text gives an empty string, so a search for a prefix simply passes over
// files and pictures.
std::string text_of(const v0::Entry& entry) {
    const auto* text = entry.body && entry.body->kind.text() ? entry.body->kind.text() : nullptr;
    return text ? text->text : std::string();
}

// A signed in here through the real sign-in, its live link running the real
// lander; B, a paired device of another account, and A's second device as
// real clients of the same stand-in; a real engine database with a search
// service, velk.db, a home with its user-dirs file, a private session bus
// with a recording notification server.
class LanderOverTheLink : public ::testing::Test {
protected:
    velk_testing::TempFiles temp;
    fs::path home = temp.temp.path() / "home";
    // prepared_home runs here, while the members are still being built, so HOME points to a
    // finished folder before the members below exist. It needs `home`, and so has to stay after
    // it.
    velk_testing::ScopedEnv home_env{"HOME", prepared_home().string()};
    // Without XDG_CONFIG_HOME the standard place for settings is $HOME/.config, where
    // prepared_home has written the user-dirs file.
    velk_testing::ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
    korvex_testing::SearchRows rows;
    velk_terminal::db::AppDatabase velk{temp.temp.path() / "velk.db"};
    std::optional<velk_testing::PrivateBus> bus = velk_testing::PrivateBus::start();
    std::unique_ptr<velk_testing::NotificationServer> notifications =
        bus ? velk_testing::NotificationServer::start(bus->address) : nullptr;
    std::unique_ptr<reader_pool::ReaderPool> readers =
        ok(reader_pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 1}));
    // Empty until a test puts a service in. The lander's services look here at each call, so a
    // test has to fill it before the first search is sent.
    std::optional<SearchService> search;
    // Atomic because the lander reads it while the test changes it.
    std::atomic<bool> focused = false;
    std::atomic<int> focus_asked = 0;  // how often the lander asked
    Emitted emitted;
    // Built from the members above: the notifier takes the bus address right here, so `bus` has to
    // be declared earlier. Most other entries are lambdas that look at the fixture when they are
    // called.
    landing::Services services = make_services();
    // Signs in here and runs the lander with the fixture's services, which are passed by
    // reference. Members are destroyed in reverse order, so being declared after the services,
    // events, readers and search means those still exist while the link is taken down.
    velk_testing::AccountLink link{temp.temp.path(),
                                   "http://127.0.0.1:11434",
                                   {},
                                   false,
                                   {},
                                   [this](std::weak_ptr<velk_terminal::velk_chat::account_link::live::Held> held,
                                          base::Receiver<landing::Job> jobs, std::stop_token stop) {
                                       landing::run_lander(services, std::move(held), std::move(jobs), stop);
                                   }};
    velk_testing::CommandHarness harness;
    std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held> held;
    std::optional<velk_testing::ChatAccounts> others;
    // This and `b` point to what others->sign_in returned, so neither may be used once TearDown
    // has reset `others`.
    Account* second = nullptr;  // A's other device
    Account* b = nullptr;       // the paired device
    std::string chat_ab;

    // The folders are named Bilder and Papers so that a file found there proves the user-dirs file
    // was read and not a default name assumed. Papers is made here but Bilder is not, so landing a
    // picture has to create its folder. The stream is a temporary and is closed, with its text
    // written, at the end of its statement.
    fs::path prepared_home() {
        for (const char* folder : {".config", ".ssh", "Papers"}) fs::create_directories(home / folder);
        std::ofstream(home / ".config" / "user-dirs.dirs")
            << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
        return home;
    }

    landing::Services make_services() {
        return {.emit =
                    [this](std::string_view event, const nlohmann::ordered_json& payload) {
                        std::lock_guard held_lock(emitted.lock);
                        emitted.events.emplace_back(std::string(event), payload);
                    },
                .search = [this]() -> std::shared_ptr<SearchService> {
                    // No service yet means a null pointer, which is how the lander learns that it
                    // cannot search.
                    if (!search) return nullptr;
                    // The optional stays the owner: the deleter does nothing, and the pointer must
                    // not be used after the fixture is gone.
                    return std::shared_ptr<SearchService>(&*search, [](SearchService*) {});
                },
                .mail = {},
                .open_app_db = [this] { return velk.open(); },
                .open_korvex_db_ro = [this] { return base::sqlite::Connection::open(rows.db_path, {}); },
                .device_id = [this] { return rows.device; },
                .opened_dir = temp.temp.path() / "opened",
                .readers = [this] { return readers.get(); },
                .home = [this] { return std::optional(home); },
                .pictures_dir = velk_terminal::paths::pictures_dir,
                .documents_dir = velk_terminal::paths::documents_dir,
                .notifier = bus ? std::make_shared<platform::notifications::DesktopNotifier>(bus->address) : nullptr,
                .any_window_focused =
                    [this] {
                        // Counted before the answer is given. When a window has focus no
                        // notification appears, so this count is the one sign a test has that the
                        // lander got as far as asking.
                        ++focus_asked;
                        return focused.load();
                    },
                .now_ms = [] { return base::unix_millis(); }};
    }

    // The order matters: the tables are made before the sign-in and the pairing need velk.db, the
    // other clients need the port of the link's server, and the pairing needs the id of the chat
    // that B opens.
    void SetUp() override {
        if (!bus || !notifications) SKIP_WITHOUT_SETUP("needs dbus-daemon");
        ok(velk.init());
        link.sign_in(harness);
        auto opened = link.holder()->held();
        ASSERT_TRUE(opened) << opened.error();
        held = *opened;
        others.emplace(
            velk_testing::ChatAccounts::Running{"ws://127.0.0.1:" + std::to_string(link.server().port()) + "/v0/ws"});
        second = &others->sign_in(a_phone);
        // The same phone number must lead to the same account. Otherwise `second` would be a
        // stranger, and the tests on own devices would mean nothing.
        ASSERT_EQ(second->id, held->principal_id);
        b = &others->sign_in("+447700900456");
        chat_ab = open_direct(*b, held->principal_id);
        ASSERT_FALSE(chat_ab.empty());
        auto db = ok(velk.open());
        // The pairing is written straight to velk.db and ties B's account to this one chat. The
        // name given here is the one that the log and the hits event must show later.
        ok(paired::pair(db, b->id, chat_ab, "Ben's laptop", 1));
    }

    void TearDown() override {
        held.reset();
        others.reset();
    }

    // Waits until the send is answered, so lines said one after another keep their order and are
    // in the history when this returns.
    void say(const Account& who, const std::string& chat_id, std::string line) {
        v0::Body body;
        body.kind.set_text().text = std::move(line);
        got(who.client->send(chat_id, std::move(body)).wait());
    }
    // Returns the message's sequence number, which a test needs because a picture is saved under a
    // name made from it.
    std::uint64_t drop_picture(const Account& who, const std::string& chat_id, std::string bytes,
                               std::string mime = "image/png") {
        const auto uploaded = got(who.client->upload(std::move(bytes), mime));
        v0::Body body;
        body.kind.set_media(v0::Media{
            .media_id = uploaded.media_id, .mime = uploaded.mime, .bytes = uploaded.bytes, .sha256 = uploaded.sha256});
        return got(who.client->send(chat_id, std::move(body)).wait()).seq;
    }
    // The lander works one job at a time: once B's hits for `mark` are
    // shown, every job queued before them is done.
    void settled(const std::string& mark) {
        // Each call adds one message to chat_ab and one hits event, which the counts in the tests
        // include. Events are never cleared, so a mark has to be new within its test, or an
        // earlier one would end the wait at once. A failed ASSERT leaves this helper but not the
        // test that called it.
        say(*b, chat_ab, facts::hits_text({.query = mark, .hits = {}}));
        ASSERT_TRUE(velk_testing::eventually([&] {
            for (const auto& payload : emitted.of(landing::hits_event))
                if (payload["hits"]["query"] == mark) return true;
            return false;
        })) << mark;
    }
};

TEST_F(LanderOverTheLink, APairedDeviceGetsHitsAndItsOwnFilesAndNothingElse) {
    velk_testing::LogCapture log("info");
    // Both halves are needed: the search finds the row and its text, and the sending reads the
    // file from disk.
    const auto tax = temp.write("home/Papers/tax return.txt", "the tax return of 2025, all of it");
    rows.put(FileRow{.id = "tax", .path = tax.string()});
    rows.text("tax", TextRow{.text = "the tax return of 2025"});
    const auto theirs = temp.write("home/.ssh/id_ed25519", "PRIVATE KEY");
    rows.put(FileRow{.id = "theirs", .path = theirs.string(), .device = rows.other_device});
    auto [service, ready] = SearchService::start({.db_path = rows.db_path, .translate = false});
    // The service reports separately when it is ready. Waiting for that before B asks keeps the
    // search from running against an index that is not yet loaded.
    ok(ready.wait().value());
    search.emplace(std::move(service));

    say(*b, chat_ab, facts::search_text("tax return"));
    const auto hits_line = written_by(*b, chat_ab, held->principal_id,
                                      [](const v0::Entry& e) { return text_of(e).starts_with("velk:hits v0"); });
    ASSERT_TRUE(hits_line);
    const auto parsed = facts::parse(text_of(*hits_line));
    ASSERT_TRUE(parsed && std::holds_alternative<facts::HitsTold>(*parsed));
    const auto& hits = std::get<facts::HitsTold>(*parsed).hits;
    EXPECT_EQ(hits.query, "tax return");
    ASSERT_EQ(hits.hits.size(), 1u);
    EXPECT_EQ(hits.hits[0].path, tax.string());
    EXPECT_TRUE(log.has("'s search for tax return")) << log.text();

    // The path asked for is the one the hits told, so this follows the whole course from a search
    // to the file in B's hands.
    say(*b, chat_ab, facts::send_text(tax.string()));
    const auto sent =
        written_by(*b, chat_ab, held->principal_id, [](const v0::Entry& e) { return e.body->kind.file(); });
    ASSERT_TRUE(sent);
    const auto fetched = chat_files::save(*b->client, chat_ab, sent->seq, temp.temp.path() / "fetched");
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(ok(base::read_file(*fetched, 1 << 20)), "the tax return of 2025, all of it");
    EXPECT_TRUE(log.has("[velk] sent ")) << log.text();

    // Another device's row, a link to a listed file, a folder: nothing leaves.
    const auto linked = temp.temp.path() / "home" / "linked.txt";
    fs::create_symlink(tax, linked);
    rows.put(FileRow{.id = "linked", .path = linked.string()});
    const auto before = history(*b, chat_ab).size();
    // One path for each reason: a row of another device, a link with a row of its own, and a
    // folder without a row. All three leave the same log line, which is counted below.
    for (const auto& path : {theirs, linked, tax.parent_path()}) say(*b, chat_ab, facts::send_text(path.string()));
    settled("after the refused sends");
    EXPECT_EQ(log.count("asked for a file this computer's index does not know: not sent"), 3u) << log.text();
    // Nothing is said back to B about a refusal, so the history grows by exactly what B wrote.
    EXPECT_EQ(history(*b, chat_ab).size(), before + 4);  // B's three lines and the mark, no answer

    // The hits B tells are shown with B's paired name.
    say(*b, chat_ab, facts::hits_text({.query = "boat", .hits = {}}));
    settled("after the hits");
    const auto shown_hits = emitted.of(landing::hits_event);
    // The order is the first mark, the "boat" hits and the second mark, so index 1 is the one to
    // compare. Comparing the dumped text also fixes the order of the keys.
    ASSERT_EQ(shown_hits.size(), 3u);  // the two marks' and these
    EXPECT_EQ(shown_hits[1].dump(),
              nlohmann::ordered_json({{"chat_id", chat_ab},
                                      {"device", "Ben's laptop"},
                                      {"hits", {{"query", "boat"}, {"hits", nlohmann::ordered_json::array()}}}})
                  .dump());
    EXPECT_TRUE(log.has("[velk] Ben's laptop found 0 for \"boat\"")) << log.text();
}

TEST_F(LanderOverTheLink, StrangersAndGroupsAreNotServed) {
    velk_testing::LogCapture log("info");
    auto& stranger = others->sign_in("+447700900789");
    const auto chat_sc = open_direct(stranger, held->principal_id);
    // A direct chat is not enough to be served, since this account was never paired. The hits line
    // goes first, so that once the three requests after it are logged as ignored, an empty event
    // list means it was refused and not merely late.
    say(stranger, chat_sc, facts::hits_text({.query = "boat", .hits = {}}));
    for (const auto* line : {"velk:facts? v0", "velk:search v0 tax", "velk:send v0 /etc/passwd"})
        say(stranger, chat_sc, line);
    // One chat's jobs are worked in order: the hits line came first.
    const std::string ignored = "asked for this computer's facts and is not a device of it: ignored";
    EXPECT_TRUE(velk_testing::eventually([&] { return log.count(ignored) == 3; })) << log.text();
    EXPECT_TRUE(emitted.of(landing::hits_event).empty());
    // The stranger gets no reply at all, not even a refusal.
    for (const auto& entry : history(stranger, chat_sc)) EXPECT_NE(entry.producer_account_id, held->principal_id);
}

TEST_F(LanderOverTheLink, RequestsInAGroupGoUnansweredAndAnOverlongAnswerIsNotSent) {
    velk_testing::LogCapture log("info");
    // The folder has 710 characters and each path 956, so the eight paths alone make 7648. What
    // else each hit carries takes the answer past the 8192 a message holds. No files are written,
    // because a search needs just the rows.
    const std::string folder = "/home/ann/" + std::string(700, 'd');
    for (int i = 0; i < 8; ++i) {
        const auto id = "long" + std::to_string(i);
        rows.put(FileRow{.id = id, .path = folder + "/" + std::string(240, 'n') + std::to_string(i) + ".txt"});
        rows.text(id, TextRow{.text = "harbour map " + id});
    }
    auto [service, ready] = SearchService::start({.db_path = rows.db_path, .translate = false});
    ok(ready.wait().value());
    search.emplace(std::move(service));

    v0::Request::Kind make;
    // The group has the same two members as the paired chat. The sender is therefore known, and it
    // is the chat that keeps the requests from being answered.
    make.set_create_group(v0::CreateGroup{.title = "Trip", .member_ids = {held->principal_id}});
    const auto made = got(b->client->request(std::move(make)));
    ASSERT_TRUE(made.chat_opened());
    const auto group = made.chat_opened()->chat_id;
    say(*b, group, "velk:facts? v0");
    say(*b, group, facts::search_text("harbour"));
    // Hits told in the group are still shown, which makes this line a mark: when its event
    // appears, the two requests sent before it have been worked.
    say(*b, group, facts::hits_text({.query = "group mark", .hits = {}}));
    ASSERT_TRUE(velk_testing::eventually([&] { return !emitted.of(landing::hits_event).empty(); }));
    for (const auto& entry : history(*b, group)) EXPECT_NE(entry.producer_account_id, held->principal_id);
    EXPECT_FALSE(log.has("[velk] told ")) << log.text();
    EXPECT_FALSE(log.has("'s search for harbour")) << log.text();

    const auto before = history(*b, chat_ab).size();
    say(*b, chat_ab, facts::search_text("harbour"));
    // An answer that is too long is not cut or split but fails as a whole. The reason goes to the
    // log and B hears nothing.
    ASSERT_TRUE(velk_testing::eventually([&] { return log.has("a device's want was not answered: That is "); }))
        << log.text();
    EXPECT_TRUE(log.has(" characters; a message holds 8192.")) << log.text();
    settled("after the long answer");
    EXPECT_EQ(history(*b, chat_ab).size(), before + 2);  // the search and the mark: nothing from here
}

TEST_F(LanderOverTheLink, ASecondDevicesPictureLandsWithItsNameAndANotification) {
    velk_testing::LogCapture log("info");
    const auto devices = got(second->client->open_devices_chat());
    const std::string bytes(70'000, 'p');
    const auto seq = drop_picture(*second, devices, bytes);
    // The notification is waited for first because it comes last. The event and the saved file can
    // then be checked without waiting again.
    const auto shown = notifications->wait_for(1);
    ASSERT_EQ(shown.size(), 1u);
    // The event's line is told after its file landed.
    EXPECT_EQ(shown[0], (velk_testing::NotificationServer::Shown{"desk", "Photo"}));
    const auto landed = emitted.of(landing::landed_event);
    ASSERT_EQ(landed.size(), 1u);
    // A picture has no name of its own, so it is saved under its sequence number with an ending
    // that fits its type, in a folder named for the sending device.
    const auto path = home / "Bilder" / "desk" / ("Velk photo " + std::to_string(seq) + ".png");
    EXPECT_EQ(
        landed[0].dump(),
        nlohmann::ordered_json({{"chat_id", devices}, {"seq", seq}, {"from", "desk"}, {"path", path.string()}}).dump());
    EXPECT_EQ(ok(base::read_file(path, 1 << 20)), bytes);
    EXPECT_TRUE(log.has("[velk] landed from desk: " + path.string())) << log.text();

    // While a window has focus nothing is shown; a file lands in Documents.
    focused = true;
    // Read before the upload, so that a higher count later can only come from the message sent
    // below.
    const int asked = focus_asked;
    const auto uploaded = got(second->client->upload(std::string("plan"), "application/pdf"));
    got(second->client->send(devices, uploaded.as_file("plan.pdf")).wait());
    // The file's line asked for the focus once it landed.
    ASSERT_TRUE(velk_testing::eventually([&] { return focus_asked > asked; }));
    const auto plan = home / "Papers" / "desk" / "plan.pdf";
    EXPECT_EQ(ok(base::read_file(plan, 1 << 20)), "plan");
    focused = false;
    say(*second, devices, "  home by six  ");
    // Exactly two are expected: the plan that landed while a window had focus left no
    // notification, either then or after the focus was gone. The line is shown without its blanks.
    EXPECT_EQ(notifications->wait_for(2),
              (std::vector<velk_testing::NotificationServer::Shown>{{"desk", "Photo"}, {"desk", "home by six"}}));
}

// The name holds a mark that turns the text after it around, so on screen it could read like
// "invoiceexe.pdf" although it ends in .exe. With the invisible characters dropped it is
// "invoicefdp.exe", both in the notification and on disk, and the true ending shows.
TEST_F(LanderOverTheLink, AFileNamedToReadBackwardsLandsAndIsToldAsItsNameReads) {
    const auto devices = got(second->client->open_devices_chat());
    const auto uploaded = got(second->client->upload(std::string("not a pdf"), "application/pdf"));
    const auto sent = got(second->client->send(devices, uploaded.as_file("invoice\u202Efdp\u200B.exe\u2028")).wait());
    EXPECT_EQ(notifications->wait_for(1),
              (std::vector<velk_testing::NotificationServer::Shown>{{"desk", "invoicefdp.exe"}}));
    EXPECT_EQ(ok(base::read_file(home / "Papers" / "desk" / "invoicefdp.exe", 1 << 20)), "not a pdf");
    // The message itself is kept as it came.
    const auto kept = history(*second, devices);
    const auto entry = std::ranges::find(kept, sent.seq, &v0::Entry::seq);
    ASSERT_NE(entry, kept.end());
    ASSERT_TRUE(entry->body && entry->body->kind.file());
    EXPECT_EQ(entry->body->kind.file()->name, "invoice\u202Efdp\u200B.exe\u2028");
}

TEST_F(LanderOverTheLink, AFailedLandingIsTriedAgainAndAWrongFileNeverWritten) {
    using Kind = morva::standin::Misbehave::Kind;
    velk_testing::LogCapture log("info");
    const auto devices = got(second->client->open_devices_chat());
    // The first two have the right or a smaller size but other content, and both fail as not being
    // the file the message names. A body that is too long fails on its size, and a 404 is passed
    // on with its status.
    const struct {
        morva::standin::Misbehave misbehave;
        const char* error;
    } cases[] = {
        {{.kind = Kind::changed_byte}, "the file is not the one its message names"},
        {{.kind = Kind::short_body}, "the file is not the one its message names"},
        {{.kind = Kind::extra_byte}, "the file is larger than its message says"},
        {{.kind = Kind::status, .status = 404}, "the file could not be read (404 Not Found)"},
    };
    for (const auto& c : cases) {
        const std::string bytes(30'000, 'q');
        const auto uploaded = got(second->client->upload(std::string(bytes), "image/png"));
        // Armed after the upload and before the send, so the fault meets the lander's download and
        // leaves the stored file whole.
        link.server().storage().arm(c.misbehave);
        v0::Body body;
        body.kind.set_media(v0::Media{
            .media_id = uploaded.media_id, .mime = uploaded.mime, .bytes = uploaded.bytes, .sha256 = uploaded.sha256});
        const auto seq = got(second->client->send(devices, std::move(body)).wait()).seq;
        // The mark travels through B's chat while the picture is in the devices chat, so the
        // failure's own log line is still waited for below.
        settled(std::string("after ") + c.error);
        const auto saved = home / "Bilder" / "desk" / ("Velk photo " + std::to_string(seq) + ".png");
        EXPECT_TRUE(velk_testing::eventually([&] {
            return log.has(devices + "#" + std::to_string(seq) + " did not land: ");
        })) << log.text();
        EXPECT_TRUE(log.has(c.error)) << log.text();
        EXPECT_FALSE(fs::exists(saved)) << c.error;
        // A failed landing must not be remembered, or the same message coming again would be taken
        // for one already saved.
        EXPECT_FALSE(landing::landed_before(devices, seq)) << c.error;
        // When the message comes again, it lands.
        std::optional<landing::Arrival> again;
        // The arrival is built afresh from the stored entry, just as when the message is delivered
        // again.
        for (const auto& entry : history(*second, devices))
            if (entry.seq == seq) again = landing::lands(message(entry), held->principal_id);
        ASSERT_TRUE(again);
        // The fault is not disarmed in between, and this second fetch must succeed and bring the
        // full bytes. Only now is the message remembered.
        const auto landed = landing::land_now(services, *held, *again);
        ASSERT_TRUE(landed) << landed.error();
        EXPECT_TRUE(landing::landed_before(devices, seq));
        EXPECT_EQ(ok(base::read_file(saved, 1 << 20)), bytes) << c.error;
    }
}

// Sorted because a folder is read in no fixed order. As it names everything in the folder,
// comparing the whole list also shows that no half-written file was left behind.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// The lander keeps each chat's newest landed message in velk.db: one that
// did not land is landed when the lander starts again and reads on from
// there, and one that landed moves the mark, never one that failed.
TEST_F(LanderOverTheLink, WhatDidNotLandLandsWhenTheLanderReadsOnFromItsMark) {
    velk_testing::LogCapture log("info");
    const auto devices = got(second->client->open_devices_chat());
    // Opens velk.db anew at each call, so it sees what the lander has written since. It is nullopt
    // as long as the chat has no mark.
    const auto mark = [&] {
        auto db = ok(velk.open());
        return ok(landing::landed_mark(db, devices));
    };
    // The lander marked the chat's newest message when it first read it.
    ASSERT_TRUE(velk_testing::eventually([&] { return mark().has_value(); }));
    const auto first = got(second->client->upload(std::string("first"), "text/plain"));
    const auto landed_seq = got(second->client->send(devices, first.as_file("first.txt")).wait()).seq;
    ASSERT_TRUE(velk_testing::eventually([&] { return fs::exists(home / "Papers" / "desk" / "first.txt"); }));
    // The mark moves just after the file has its name.
    EXPECT_TRUE(velk_testing::eventually([&] { return mark() == landed_seq; }));

    const auto cut = got(second->client->upload(std::string(200'000, 'c'), "text/plain"));
    // The connection is broken off during the lander's download of "cut.txt", which leaves a
    // message that was received but whose file never arrived whole.
    link.server().storage().arm({.kind = morva::standin::Misbehave::Kind::drop});
    const auto cut_seq = got(second->client->send(devices, cut.as_file("cut.txt")).wait()).seq;
    ASSERT_TRUE(velk_testing::eventually([&] {
        return log.has(devices + "#" + std::to_string(cut_seq) + " did not land: ");
    })) << log.text();
    // The mark stays on the earlier message. Had it moved to the failed one, the next reading
    // would begin after it and the file would be lost.
    EXPECT_EQ(mark(), landed_seq);
    EXPECT_EQ(listing(home / "Papers" / "desk"), (std::vector<std::string>{"first.txt"}));

    // Called directly in place of a restart. It reads on from the mark at "first.txt", finds the
    // one message after it, lands "cut.txt" in full and moves the mark there, without saving the
    // first file a second time.
    const auto caught_up = landing::catch_up(services, *held);
    ASSERT_TRUE(caught_up) << caught_up.error();
    EXPECT_EQ(ok(base::read_file(home / "Papers" / "desk" / "cut.txt", 1 << 20)), std::string(200'000, 'c'));
    EXPECT_EQ(mark(), cut_seq);
    EXPECT_EQ(listing(home / "Papers" / "desk"), (std::vector<std::string>{"cut.txt", "first.txt"}));
}

}  // namespace over_the_link

}  // namespace
