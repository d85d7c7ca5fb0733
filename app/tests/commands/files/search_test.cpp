/*
 * Checks file search from the backend function up to the commands that call it, over a real search
 * service and database. The first fixture fills the index, creates the mail table and starts the
 * service; search then runs a query and titles mail rows through a mail helper that counts how
 * often the application database is opened. The second fixture adds a command router and
 * application state on top, and a test has to put the service into that state before the commands
 * can search. The remaining tests pin the exact JSON of result rows and of the OCR status.
 */
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/mail/messages.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "korvex/search/service.hpp"
#include "velk_terminal/commands/ask/answer.hpp"
#include "velk_terminal/commands/box_choices.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/peak_memory.hpp"
#include "velk_testing/search_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace box = velk_terminal::commands::box_choices;
namespace files = velk_terminal::commands::files;
using korvex::search::service::SearchService;
using korvex_testing::FileRow;
using korvex_testing::TextRow;
using nlohmann::json;
using nlohmann::ordered_json;
using velk_testing::ok;

// A real engine database with 230 report files and three invoices, two of
// them stored mail messages, a real search service over it, and a velk.db
// whose mail table names one of the two messages.
class FileSearch : public ::testing::Test {
protected:
    FileSearch() {
        // Ids run from f000 to f229. There must be more than 200 matching reports, or the cap on
        // the limit could not be seen.
        for (int i = 0; i < 230; ++i) {
            const auto id = fmt::format("f{:03}", i);
            rows_.put(FileRow{.id = id, .path = "/d/" + id + ".txt"});
            rows_.text(id, TextRow{.text = "quarterly report " + id});
        }
        for (const auto& [id, path] :
             {std::pair{"m1", stored_message_}, {"m2", unstored_message_}, {"p1", std::string("/d/invoice.txt")}}) {
            rows_.put(FileRow{.id = id, .path = path});
            rows_.text(id, TextRow{.text = "invoice for the boat"});
        }
        ok(database_.init());
        auto velk = ok(database_.open());
        // Created by hand after init; with no IF NOT EXISTS, the statement fails if the table is
        // already there.
        ok(velk.execute_batch(
            "CREATE TABLE velk_mail_messages (path TEXT PRIMARY KEY, address TEXT NOT NULL, folder TEXT NOT NULL, "
            "sender TEXT NOT NULL, subject TEXT NOT NULL, sent_s INTEGER NOT NULL, preview TEXT NOT NULL, "
            "attachments INTEGER NOT NULL)"));
        // The padded subject and the quoted sender name are there to be tidied: the title expected
        // from them is "Boat invoice — Ada Lovelace", without the spaces or the address.
        ok(
            velk.execute("INSERT INTO velk_mail_messages VALUES (?1, 'a@x.org', 'INBOX', "
                         "'\"Ada Lovelace\" <ada@x.org>', '  Boat invoice ', 0, '', 0)",
                         stored_message_));
        // Translation is off and the clock is fixed, so results do not depend on a language model
        // or on the day the test runs.
        auto [service, ready] = SearchService::start(
            {.db_path = rows_.db_path, .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }});
        // Waits until the service reports that it is ready, and fails at once if it could not
        // start, before a test can query it.
        ok(ready.wait().value());
        service_.emplace(std::move(service));
    }

    // Each call builds a new helper, but all of them count into the same app_db_opens_ through
    // this, so the fixture must outlive them.
    files::MailTitles mail() {
        return files::MailTitles{.mail_dir = mail_dir_,
                                 .open_app_db =
                                     [this] {
                                         ++app_db_opens_;
                                         return database_.open();
                                     },
                                 .title_of = velk_terminal::mail::messages::title};
    }

    // Without the service the backend gets a null pointer, which is how it learns that search is
    // not ready.
    base::Result<std::vector<files::SharedFileSearchResult>> search(std::string_view query, std::uint64_t limit,
                                                                    bool with_service = true) {
        return files::search_files_backend(with_service ? &*service_ : nullptr, query, limit, mail());
    }

    // Order matters here: mail_dir_ is built from folder_, and the two message paths from
    // mail_dir_. service_ comes last, so it is destroyed before the rows it searches.
    korvex_testing::SearchRows rows_;
    base::PrivateTempDir folder_ = ok(base::PrivateTempDir::create());
    std::filesystem::path mail_dir_ = folder_.path() / "mail";
    std::string stored_message_ = (mail_dir_ / "a@x.org/INBOX/1.eml").string();
    std::string unstored_message_ = (mail_dir_ / "a@x.org/INBOX/2.eml").string();
    velk_terminal::db::AppDatabase database_{folder_.path() / "velk.db"};
    int app_db_opens_ = 0;
    // Empty until the end of the constructor, because the service is started only after the rows
    // have been written.
    std::optional<SearchService> service_;
};

// The blank check comes before the service check, so an empty query gives an empty list even with
// no service. The ideographic space U+3000 counts as blank too.
TEST_F(FileSearch, BlankQueriesAnswerNothingAndMissingServiceIsNamedWithTheTrimmedQuery) {
    struct Case {
        std::string query;
        bool with_service;
        std::optional<std::string> error;  // none: an empty list
    };
    const std::vector<Case> cases{
        {"", false, {}},
        {"   \t ", false, {}},
        {"\u3000 ", true, {}},
        {"  boat  ", false, "semantic search unavailable for query 'boat': SearchService not ready"},
    };
    for (const auto& c : cases) {
        const auto rows = search(c.query, 25, c.with_service);
        if (c.error) {
            ASSERT_FALSE(rows) << c.query;
            EXPECT_EQ(rows.error().message, *c.error);
        } else {
            ASSERT_TRUE(rows) << c.query;
            EXPECT_TRUE(rows->empty()) << c.query;
        }
    }
}

TEST_F(FileSearch, TheLimitIsCappedAt200) {
    // All 230 reports match, so 500 shows the cap, 7 passes through, and 0 means no rows rather
    // than no limit.
    const std::vector<std::pair<std::uint64_t, std::size_t>> cases{{500, 200}, {7, 7}, {0, 0}};
    for (const auto& [limit, expected] : cases) EXPECT_EQ(ok(search("  quarterly ", limit)).size(), expected) << limit;
}

// Both queries are 10,000 characters long, under the bound on query length. The first matches
// nothing; the second is "quarterly " plus 9,990 spaces and still finds the reports.
TEST_F(FileSearch, AVeryLongQueryIsSearchedWithoutFailing) {
    EXPECT_TRUE(ok(search(std::string(10'000, 'q'), 25)).empty());
    EXPECT_FALSE(ok(search("quarterly " + std::string(9'990, ' '), 25)).empty());
}

TEST_F(FileSearch, MailRowsAreTitledFromTheirStoredMessageAndOthersKeepTheirNames) {
    const auto rows = ok(search("invoice", 25));
    std::map<std::string, std::string> names;
    for (const auto& row : rows) names[row.path] = row.name;
    // Both messages lie in the mail folder, but only the first has a row in the mail table, so the
    // second falls back to its file name.
    EXPECT_EQ(names, (std::map<std::string, std::string>{{stored_message_, "Boat invoice — Ada Lovelace"},
                                                         {unstored_message_, "2.eml"},
                                                         {"/d/invoice.txt", "invoice.txt"}}));
    // Two mail rows share one open of the database; opening it per row would make this 2.
    EXPECT_EQ(app_db_opens_, 1);
}

TEST_F(FileSearch, WithoutMailRowsTheApplicationDatabaseIsNotOpened) {
    EXPECT_FALSE(ok(search("quarterly", 5)).empty());
    EXPECT_EQ(app_db_opens_, 0);
}

TEST_F(FileSearch, AnApplicationDatabaseThatCannotBeOpenedLeavesTheNames) {
    auto unopenable = mail();
    // The parent directory does not exist, so the database cannot be created on the fly and
    // opening it fails.
    unopenable.open_app_db = [] { return base::sqlite::Connection::open("/nonexistent/dir/velk.db"); };
    auto rows = ok(search("invoice", 25, true));
    // A marker replaces the titles the search has already set, so that any write by name_mail
    // would be seen.
    for (auto& row : rows) row.name = "kept";
    files::name_mail(rows, unopenable);
    for (const auto& row : rows) EXPECT_EQ(row.name, "kept");
}

// Compares the dumped text, so key order counts as well as values. Missing single values are
// written as null and missing lists as [], while file_id and score are not written at all.
TEST(SearchResultRow, EveryKeyIsWrittenAndAbsentValuesAreNull) {
    const auto bare = files::SharedFileSearchResult::from(korvex::search::SearchHit{.file_id = "x", .score = 3});
    EXPECT_EQ(bare.to_json().dump(),
              R"({"path":"","name":"","snippet":null,"origin_device":null,"provenance":null,"unread":null,)"
              R"("why":[],"maybe":false,"copies":[]})");
    const auto full = files::SharedFileSearchResult::from(
        korvex::search::SearchHit{.why = {korvex::search::Why::words, korvex::search::Why::name},
                                  .maybe = true,
                                  .copies = {"/b/a.txt"},
                                  .name = "a.txt",
                                  .path = "/a/a.txt",
                                  .origin_device = "beef",
                                  .snippet = "**a**",
                                  .provenance = korvex::search::Provenance{.extraction_type = "txt_read"},
                                  .unread = korvex::search::UnreadReason::no_reader});
    EXPECT_EQ(full.to_json().dump(),
              R"({"path":"/a/a.txt","name":"a.txt","snippet":"**a**","origin_device":"beef",)"
              R"("provenance":{"extraction_type":"txt_read","ocr_engine":null,"ocr_confidence":null},)"
              R"("unread":"no_reader","why":["words","name"],"maybe":true,"copies":["/b/a.txt"]})");
}

// Registers the file search and box commands on one router. The search slot of app_ stays empty
// here, so commands behave as if search were still starting until a test sets it.
class FileSearchCommands : public FileSearch {
protected:
    FileSearchCommands() {
        app_ = ok(velk_terminal::AppState::create(database_));
        ok(files::search::register_file_search_commands(
            harness_.router,
            files::search::Services{
                .app = app_, .mail = mail(), .emit = [this](std::string_view event, const ordered_json& payload) {
                    emitted_.emplace_back(std::string(event), payload);
                    return base::Result<void>{};
                }}));
        // The search box's commands beside them, reading the same arguments the same way.
        ok(box::register_box_commands(harness_.router,
                                      box::Services{.app = app_,
                                                    .open_db = [this] { return database_.open(); },
                                                    .mail = mail(),
                                                    .now_s = [] { return std::int64_t{1'800'000'000}; }}));
    }

    velk_testing::CommandHarness harness_;
    std::shared_ptr<velk_terminal::AppState> app_;
    std::vector<std::pair<std::string, ordered_json>> emitted_;
};

TEST_F(FileSearchCommands, SearchFileAsksFor50RowsAndKeepsPathAndName) {
    EXPECT_EQ(harness_.value("search_file", {{"query", {{"desc", "   "}}}}), ordered_json::array());
    EXPECT_EQ(harness_.error("search_file", {{"query", {{"desc", " boat "}}}}),
              "semantic search unavailable for query 'boat': SearchService not ready");
    // The state gets its own copy of the service handle; from here on the same query that was
    // refused can be answered.
    app_->search.set(std::make_shared<SearchService>(*service_));
    const auto found = harness_.value("search_file", {{"query", {{"desc", "quarterly"}}}});
    ASSERT_EQ(found.size(), 50u);
    EXPECT_EQ(found[0].size(), 2u);
    EXPECT_THAT(found[0]["path"].get<std::string>(), testing::StartsWith("/d/f"));
    // Dropping the three characters of "/d/" turns "/d/f000.txt" into "f000.txt", the expected
    // name.
    EXPECT_EQ(found[0]["name"].get<std::string>(), found[0]["path"].get<std::string>().substr(3));
    EXPECT_FALSE(harness_.call("search_file", {{"query", {{"text", "x"}}}}));
}

// The answer itself is only an empty string; the result list, empty as well, goes out as an event.
TEST_F(FileSearchCommands, SearchImageAnswersEmptyTextAndTellsEveryListener) {
    EXPECT_EQ(harness_.value("search_image", {{"query", "a red boat"}}), ordered_json(""));
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0].first, "search_image_response");
    EXPECT_EQ(emitted_[0].second, ordered_json::array());
}

TEST_F(FileSearchCommands, OcrStatusBeforeTheRecognitionServiceStarts) {
    const auto status = harness_.value("get_ocr_status");
    EXPECT_EQ(status.dump(), R"({"available":false,"backend":"starting","pdfium_ready":true,"configured":false})");
}

// Each command that searches for what was typed refuses a query past the
// bound with one sentence before any arm runs: a query of repeated words
// that would find every report, one of unspaced characters, and a pasted
// document. A query at the bound is still searched.
TEST_F(FileSearchCommands, QueriesPastTheBoundAreRefusedBeforeAnythingSearches) {
    // With the service in place, an error can only come from the bound and not from search being
    // unready.
    app_->search.set(std::make_shared<SearchService>(*service_));
    const std::string refusal = "This search is too long: a search can hold at most 16,384 characters.";
    std::string reports;
    while (reports.size() <= files::max_query_chars) reports += "quarterly ";
    // One character past the bound. Each of these characters takes three bytes in UTF-8, so a
    // limit counted in bytes and one counted in characters would disagree here.
    std::string unspaced;
    for (std::size_t i = 0; i <= files::max_query_chars; ++i) unspaced += "报";
    // "quarterly" has 9 characters, and the spaces fill the query to exactly the bound.
    const std::string at_bound = "quarterly" + std::string(files::max_query_chars - 9, ' ');

    using Asked = std::function<std::optional<std::string>(const std::string&)>;  // the refusal, or none
    // Turns a command name and a way to build its arguments into one function that gives the
    // refusal or nothing. name and args are captured by copy, because the returned function lives
    // on after this call has ended.
    const auto command = [this](std::string name, std::function<json(const std::string&)> args) -> Asked {
        return [this, name, args](const std::string& query) -> std::optional<std::string> {
            auto answer = harness_.call(name, args(query));
            return answer ? std::nullopt : std::optional(answer.error());
        };
    };
    const std::vector<std::pair<std::string, Asked>> commands = {
        {"search_file", command("search_file",
                                [](const std::string& q) {
                                    return json{{"query", {{"desc", q}}}};
                                })},
        {"box_search", command("box_search",
                               [](const std::string& q) {
                                   return json{{"query", q}};
                               })},
        {"box_search in turn", command("box_search",
                                       [](const std::string& q) {
                                           return json{{"query", q}, {"seq", 1}};
                                       })},
        {"box_meaning", command("box_meaning",
                                [](const std::string& q) {
                                    return json{{"typed", q}};
                                })},
        {"ask's facts",
         [this](const std::string& query) -> std::optional<std::string> {
             // Calls the function directly instead of going through the router, since this path
             // has to keep the bound by itself.
             auto asked =
                 velk_terminal::commands::ask::facts_for(query, &*service_, mail(), rows_.db_path, folder_.path());
             return asked ? std::nullopt : std::optional(asked.error());
         }},
    };
    for (const auto& [name, asked] : commands) {
        for (const auto* query : {&reports, &unspaced}) {
            EXPECT_EQ(asked(*query), refusal) << name << ", " << query->size() << " bytes";
        }
    }
    EXPECT_EQ(harness_.value("search_file", {{"query", {{"desc", at_bound}}}}).size(), 50u);
    // Three bytes per character make this cut fall exactly at the bound and between characters. It
    // is searched, not refused, and finds nothing, which shows that characters are counted.
    EXPECT_EQ(harness_.value("box_search", {{"query", unspaced.substr(0, 3 * files::max_query_chars)}}),
              ordered_json::array());

    // A pasted document costs its own copies and nothing more.
    std::string pasted;
    while (pasted.size() < (15u << 20)) pasted += "quarterly report of the boat ";
    // The arguments are built before the peak is reset, so this copy of the 15 MiB text is part of
    // the starting size and not of the measured growth.
    const json args = {{"query", pasted}};
    ASSERT_TRUE(velk_testing::reset_peak_memory());
    const std::uint64_t before = velk_testing::peak_memory_kib();
    EXPECT_EQ(harness_.error("box_search", args), refusal);
    // The limit is 160 MiB, a little over ten times the pasted text, which leaves room for copies
    // of the arguments but not for the work of searching them. The peak only rises after a reset,
    // so the unsigned difference cannot wrap.
    EXPECT_LT(velk_testing::peak_memory_kib() - before, 160u * 1024) << "KiB above the resident size before the call";
}

// A wrong type anywhere in a command's arguments is answered in the
// router's words, naming the key; the JSON library's texts never show.
TEST_F(FileSearchCommands, WrongArgumentTypesAreRefusedInTheRoutersWords) {
    // place holds the text "1" where an integer is wanted, so a quoted number has to be refused
    // and not converted.
    const json choice = {{"typed", "tax"}, {"first_lane", "mine"}, {"chosen_lane", "mine"},
                         {"place", "1"},   {"how", "enter"},       {"on_page", false}};
    struct Case {
        std::string command;
        json args;
        std::string text;
    };
    // A braced JSON list becomes an object only if each element is a pair that starts with a
    // string. So {{"desc", 5}} is an object, while {"boat"} is an array and {"tax", "mine"} an
    // array of length 2. The limit 1.5 is a number and passes the type check, but fails because it
    // is not whole.
    const std::vector<Case> cases = {
        {"search_file",
         {{"query", "license"}},
         R"(invalid args `query` for command `search_file`: invalid type: string "license", expected struct Query)"},
        {"search_file",
         {{"query", {{"desc", 5}}}},
         "invalid args `query` for command `search_file`: invalid type: integer `5`, expected a string"},
        {"search_file",
         {{"query", {{"text", "x"}}}},
         "invalid args `query` for command `search_file`: missing field `desc`"},
        {"search_image",
         {{"query", {{"q", 1}}}},
         "invalid args `query` for command `search_image`: type must be a string, but is object"},
        {"box_search",
         {{"query", {"boat"}}},
         "invalid args `query` for command `box_search`: type must be a string, but is array"},
        {"box_search",
         {{"query", "boat"}, {"limit", "7"}},
         "invalid args `limit` for command `box_search`: type must be an integer, but is string"},
        {"box_chose",
         {{"choice", "tax"}},
         R"(invalid args `choice` for command `box_chose`: invalid type: string "tax", expected struct Choice)"},
        {"box_chose",
         {{"choice", choice}},
         R"(invalid args `choice` for command `box_chose`: invalid type: string "1", expected i64)"},
        {"box_chose",
         {{"choice", {"tax", "mine"}}},
         "invalid args `choice` for command `box_chose`: invalid length 2, expected struct Choice with 7 elements"},
        {"box_forget",
         {{"ids", "1"}, {"all", false}},
         "invalid args `ids` for command `box_forget`: type must be an array, but is string"},
        {"box_forget",
         {{"ids", {1, "2"}}, {"all", false}},
         "invalid args `ids` for command `box_forget`: type must be a number, but is string"},
        {"box_forget",
         {{"ids", json::array()}, {"all", "yes"}},
         "invalid args `all` for command `box_forget`: type must be a boolean, but is string"},
        {"box_history",
         {{"limit", 1.5}},
         "invalid args `limit` for command `box_history`: 1.5 is not a whole number that fits"},
    };
    for (const auto& c : cases) {
        const std::string text = harness_.error(c.command, c.args);
        EXPECT_EQ(text, c.text) << c.command << " " << c.args;
        // Stands beside the exact comparison so that library wording is still caught if an
        // expected text above is ever changed to contain it.
        EXPECT_THAT(
            text, testing::Not(testing::AnyOf(testing::HasSubstr("json.exception"), testing::HasSubstr("type_error"))));
    }
}

// The second argument feeds only pdfium_ready. Each case gives it the opposite of available, so
// configured would come out wrong if it followed that flag instead.
TEST(OcrStatus, ConfiguredFollowsAvailable) {
    const auto running = files::ocr_status(files::OcrEngine{.backend = "pp-ocr-onnx", .available = true}, false);
    EXPECT_EQ(running.to_json().dump(),
              R"({"available":true,"backend":"pp-ocr-onnx","pdfium_ready":false,"configured":true})");
    const auto missing = files::ocr_status(files::OcrEngine{.backend = "unavailable", .available = false}, true);
    EXPECT_EQ(missing.to_json().dump(),
              R"({"available":false,"backend":"unavailable","pdfium_ready":true,"configured":false})");
}

}  // namespace
