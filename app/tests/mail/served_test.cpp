// Receiving mail in the real application: velk-terminal served on a home of
// its own, Dovecot on loopback, the account added over the served IPC.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "mail_servers.hpp"
#include "served_app.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using velk_testing::mail::Dovecot;
using velk_testing::mail::message;
using velk_testing::served::call;

// The names of every hit for `words`, once there are `at_least`.
std::vector<std::string> found(velk_testing::Page& page, int& id, std::string_view words, std::size_t at_least = 1) {
    // Repeats the search until enough hits arrive, because indexing runs in the background. The
    // list is emptied on each try so that hits do not pile up, and when time runs out the last
    // list is returned for the caller's matcher to show.
    std::vector<std::string> names;
    velk_testing::eventually([&] {
        const ordered_json reply = call(page, ++id, "search_file", {{"query", {{"desc", words}}}});
        names.clear();
        if (reply["ok"] == true)
            for (const auto& hit : reply["value"]) names.push_back(hit["name"]);
        if (names.size() < at_least) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return names.size() >= at_least;
    });
    return names;
}

// Reads the INBOX's UIDVALIDITY from the application's own database while it is running, hence
// read-only and with a wait for locks. A database that does not open, a failed query and an absent
// row all give nullopt, so callers can poll it.
std::optional<std::uint32_t> kept_validity(const fs::path& velk_db) {
    auto db = base::sqlite::Connection::open(velk_db, {.read_only = true, .busy_timeout = std::chrono::seconds(5)});
    if (!db) return std::nullopt;
    auto row = db->query_row<std::uint32_t>(
        "SELECT uid_validity FROM velk_mail_state WHERE address = ?1 AND folder = 'INBOX'", Dovecot::user);
    // The outer check is for a failed query, the inner one for no matching row.
    if (!row || !*row) return std::nullopt;
    return **row;
}

std::size_t messages_in(const fs::path& folder) {
    std::error_code error;
    std::size_t n = 0;
    // Only .eml entries count, as attachments sit beside them in .files directories. A folder not
    // yet created counts as 0.
    for (const auto& entry : fs::directory_iterator(folder, error)) n += entry.path().extension() == ".eml";
    return n;
}

TEST(MailServed, AnAddedAccountsMailIsKeptFoundByItsWordsAndStaysOnceAfterAUidValidityChange) {
    Dovecot dovecot;
    // The searched word stands only in the body, while the expected hit is named by subject and
    // sender, so a match proves the text was indexed.
    dovecot.add("INBOX", message("Harbour plans", "the zebraquartz ferry leaves at noon", {},
                                 "\"Ann Smith\" <ann@example.org>"));
    dovecot.add("Work", message("Quarterly figures", "see the sheet", {{"figures.csv", "a,b\n1,2\n"}}));
    dovecot.start();

    velk_testing::served::Home home;
    // The test's authority stands in for the system's roots, as OpenSSL allows.
    velk_testing::served::ServedApp app(home, {"SSL_CERT_FILE=" + dovecot.ca_file().string()});
    ASSERT_TRUE(app.sign_in());
    // Shared by reference between add_account and found, so no request repeats an id; the first
    // call sends 2.
    int id = 1;
    // Adding the account again runs a pass at once.
    const auto add_account = [&] {
        return call(app.page, ++id, "mail_add_account",
                    {{"address", Dovecot::user},
                     {"password", "secret"},
                     {"name", "Alice"},
                     {"servers",
                      {{"imap_host", "localhost"},
                       {"imap_port", dovecot.port()},
                       {"smtp_host", "localhost"},
                       {"smtp_port", 465}}}});
    };
    const ordered_json added = add_account();
    ASSERT_EQ(added["ok"], true) << added;
    // Only INBOX is counted in the reply; the message in Work is not.
    EXPECT_EQ(added["value"], (ordered_json{{"inbox", 1}}));

    const fs::path account = home.data() / "mail" / Dovecot::user;
    // The name before .files is not assumed, so any such directory holding the attachment will do.
    const auto attachment_kept = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(account / "Work", error))
            if (entry.path().extension() == ".files" && fs::exists(entry.path() / "figures.csv")) return true;
        return false;
    };
    ASSERT_TRUE(velk_testing::eventually([&] { return messages_in(account / "INBOX") == 1 && attachment_kept(); }));
    EXPECT_EQ(messages_in(account / "Work"), 1u);

    // The background pass adds the mail folder to what the scanner reads.
    EXPECT_THAT(found(app.page, id, "zebraquartz"), testing::ElementsAre("Harbour plans — Ann Smith"));

    // Read before the change, as the new value is derived from it: a kept 1000 would become 1007.
    const auto validity = kept_validity(home.data() / "velk.db");
    ASSERT_TRUE(validity);
    // IMAP UIDs hold only under one UIDVALIDITY, so the next pass cannot recognise the kept
    // message by its UID.
    dovecot.set_uid_validity("INBOX", *validity + 7);
    const ordered_json again = add_account();
    ASSERT_EQ(again["ok"], true) << again;
    // Waiting for the new value shows that the second pass has recorded INBOX, so the checks below
    // do not merely see the state before it.
    ASSERT_TRUE(velk_testing::eventually([&] { return kept_validity(home.data() / "velk.db") == *validity + 7; }));
    EXPECT_EQ(messages_in(account / "INBOX"), 1u);
    // ElementsAre demands exactly one hit, so a second index entry for the same message would fail
    // too.
    EXPECT_THAT(found(app.page, id, "zebraquartz"), testing::ElementsAre("Harbour plans — Ann Smith"));
}

}  // namespace
