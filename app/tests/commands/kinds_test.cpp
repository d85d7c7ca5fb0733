// The document kinds commands over a real korvex.db, with a hashed-words text
// model that can be told it is still loading, and the re-matching worker.

#include "velk_terminal/commands/kinds.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>

#include "command_harness.hpp"
#include "home_rows.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/vector_blob.hpp"
#include "korvex/kinds/catalog.hpp"
#include "korvex/kinds/store.hpp"
#include "velk_testing/hashed_words.hpp"

namespace {

namespace fs = std::filesystem;
namespace kinds = velk_terminal::commands::kinds;
using velk_testing::hashed_words;
using velk_testing::ok;

constexpr std::string_view model = "bge_m3_int8";

class Kinds : public ::testing::Test, protected velk_testing::HomeRows {
protected:
    void SetUp() override {
        ok(kinds::register_kinds_commands(harness_.router, {.open_ro = engine_db(),
                                                            .open_rw = open_rw(),
                                                            .embed = [this](const std::string& words) {
                                                                return embed(words);
                                                            },
                                                            .rematcher = rematcher_}));
    }

    kinds::OpenDb open_rw() const {
        return [path = db_path] { return korvex::db::open_sync(path); };
    }

    std::optional<base::Result<std::vector<float>>> embed(const std::string& words) {
        if (!models_ready_) return std::nullopt;
        embedded_.push_back(words);
        return base::Result<std::vector<float>>(hashed_words(words));
    }

    // A paper whose opening passage is the text's hashed-words vector.
    std::string paper(const std::string& path, const std::string& text, std::optional<std::string> on = {}) {
        add({.id = path, .path = path, .device = on});
        content(path, text);
        ok(db.execute("INSERT INTO passages (file_id, model_name, seq, char_start, char_end, vector, dimensions, "
                      "indexed_at) VALUES (?1, ?2, 0, 0, ?3, ?4, ?5, 100)",
                      path, model, std::int64_t(text.size()), korvex::db::vector_blob::bytes(hashed_words(text)),
                      std::int64_t(256)));
        return path;
    }

    std::vector<std::string> keys(const nlohmann::ordered_json& list) {
        std::vector<std::string> out;
        for (const auto& kind : list) out.push_back(kind["key"]);
        return out;
    }

    bool models_ready_ = true;
    std::vector<std::string> embedded_;
    std::shared_ptr<kinds::Rematcher> rematcher_ = std::make_shared<kinds::Rematcher>(open_rw());
    velk_testing::CommandHarness harness_;
};

TEST_F(Kinds, KeepingNamesAKindOrSaysWhyNot) {
    kind("receipt", "Receipt");
    const std::string lease = paper("/d/lease.pdf", "a lease for the flat");
    paper("/d/theirs.pdf", "their paper", other_device);
    struct Case {
        const char* what;
        std::string path;
        std::string words;
        bool ready;
        std::optional<std::string> error;  // else the paper's first kind
        std::string first_kind;
        std::vector<std::string> embedded;
    };
    const std::vector<Case> cases{
        {"blank words", lease, " \t ", true, "a kind needs a name", "", {}},
        {"Unicode blanks, models loading", lease, "\u3000\u00a0", false, "a kind needs a name", "", {}},
        {"a new kind while models load", lease, " Lease ", false, "Velk is still loading its models", "", {}},
        {"an existing kind needs no model", lease, " receipt ", false, {}, "receipt", {}},
        {"a new kind is read once, trimmed", lease, " Lease ", true, {}, "lease", {"Lease"}},
        {"no such paper", "/d/none.pdf", "Receipt", true, "not a paper on this computer", "", {}},
        {"another device's paper", "/d/theirs.pdf", "Receipt", true, "not a paper on this computer", "", {}},
    };
    for (const Case& c : cases) {
        models_ready_ = c.ready;
        embedded_.clear();
        const auto answer = harness_.call("keep_in_kind", {{"path", c.path}, {"words", c.words}});
        if (c.error) {
            ASSERT_FALSE(answer.has_value()) << c.what << ": " << answer->dump();
            EXPECT_EQ(answer.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
            EXPECT_EQ(keys(*answer).front(), c.first_kind) << c.what << ": " << answer->dump();
            EXPECT_TRUE((*answer)[0]["by_person"]) << c.what;
        }
        EXPECT_EQ(embedded_, c.embedded) << c.what;
    }
    const auto listed = harness_.value("list_kinds");
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0]["key"], "lease") << "the person's kinds come first";
    EXPECT_EQ(listed[0]["files"], 1);
    EXPECT_EQ(listed[0]["by_person"], true);
}

// Registered as the embedding pass registers it, the catalogue lists every
// kind once, and one entry more: the background kind, "Other", which stands
// for papers that take no other kind.
TEST_F(Kinds, EveryCatalogueKindIsListedOnceWithTheBackgroundAsOther) {
    ok(korvex::kinds::catalog_to_embed(db, model));
    const auto& catalog = korvex::kinds::CATALOG();
    const auto listed = harness_.value("list_kinds");
    ASSERT_EQ(listed.size(), catalog.kinds.size() + 1);
    std::set<std::string> expected{korvex::kinds::key_of(catalog.background_kind)};
    for (const auto& kind : catalog.kinds) expected.insert(korvex::kinds::key_of(kind.name));
    const auto listed_keys = keys(listed);
    EXPECT_EQ(std::set<std::string>(listed_keys.begin(), listed_keys.end()), expected) << "each key once";
    const auto other = std::find(listed_keys.begin(), listed_keys.end(), "document") - listed_keys.begin();
    ASSERT_LT(std::size_t(other), listed.size());
    EXPECT_EQ(listed[other]["label"], "Other");
    EXPECT_EQ(listed[other]["label_zh"], "其他");
    EXPECT_EQ(listed[other]["by_person"], false);
}

TEST_F(Kinds, TurningAwayTakesThePaperOutAndUnknownPapersAreNamed) {
    const auto receipt = kind("receipt", "Receipt");
    const std::string till = paper("/d/till.pdf", "a till receipt");
    tag(till, receipt);
    EXPECT_EQ(keys(harness_.value("file_kinds", {{"path", till}})), (std::vector<std::string>{"receipt"}));
    EXPECT_EQ(harness_.value("turn_away_from_kind", {{"path", till}, {"tagId", receipt}}), nlohmann::ordered_json::array());
    EXPECT_EQ(harness_.value("file_kinds", {{"path", till}}), nlohmann::ordered_json::array());
    for (const char* command : {"file_kinds", "turn_away_from_kind"}) {
        EXPECT_EQ(harness_.error(command, {{"path", "/d/none.pdf"}, {"tagId", receipt}}), "not a paper on this computer")
            << command;
    }
    EXPECT_FALSE(harness_.call("turn_away_from_kind", {{"path", till}}).has_value()) << "tagId is required";
}

TEST_F(Kinds, AChangeMatchesTheWaitingPapersAgainInTheBackground) {
    for (const auto& [kind, texts] : ok(korvex::kinds::catalog_to_embed(db, model))) {
        std::vector<std::vector<float>> vectors;
        for (const auto& text : texts) vectors.push_back(hashed_words(text));
        ok(korvex::kinds::put_catalog_examples(db, kind, model, texts, vectors));
    }
    const std::string till = korvex::kinds::CATALOG().kinds.front().examples[0] + " receipt";
    const std::string waiting = paper("/d/till.txt", till);
    const std::string lease = paper("/d/lease.txt", "a lease for the flat");
    harness_.value("keep_in_kind", {{"path", lease}, {"words", "Lease"}});
    rematcher_->wait_idle();
    EXPECT_GE(rematcher_->passes(), 1u);
    const auto matched = harness_.value("file_kinds", {{"path", waiting}});
    ASSERT_FALSE(matched.empty()) << "the waiting till was matched by the worker";
    EXPECT_EQ(matched[0]["key"], "receipt");
    EXPECT_EQ(matched[0]["by_person"], false);
}

TEST(Rematcher, RequestsMadeDuringAPassFoldIntoOneMore) {
    velk_testing::HomeRows rows;
    std::latch entered(1);
    std::latch released(1);
    std::atomic<int> opened = 0;
    kinds::Rematcher rematcher([&, path = rows.db_path]() {
        if (opened++ == 0) {
            entered.count_down();
            released.wait();
        }
        return korvex::db::open_sync(path);
    });
    rematcher.request();
    entered.wait();
    for (int i = 0; i < 10; ++i) rematcher.request();
    released.count_down();
    rematcher.wait_idle();
    EXPECT_EQ(rematcher.passes(), 2u);
    EXPECT_EQ(opened.load(), 2);
}

TEST(Rematcher, AnIndexThatCannotBeOpenedEndsThePass) {
    kinds::Rematcher rematcher(
        [] { return base::Result<base::sqlite::Connection>(base::fail(base::ErrorKind::io, "gone")); });
    rematcher.request();
    rematcher.wait_idle();
    EXPECT_EQ(rematcher.passes(), 1u);
}

}  // namespace
