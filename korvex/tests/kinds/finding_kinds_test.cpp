// The kind catalogue end to end: embedded into a real database with a
// deterministic text model, a paper matched, and found again by a question
// asking for its kind.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_models.hpp"
#include "korvex/kinds/asked.hpp"
#include "korvex/kinds/catalog.hpp"
#include "korvex/kinds/matcher.hpp"
#include "korvex/kinds/store.hpp"
#include "korvex/search/service.hpp"
#include "velk_testing/hashed_words.hpp"
#include "velk_testing/search_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::kinds {
namespace {

using velk_testing::hashed_words;
using velk_testing::ok;

constexpr std::string_view model = "bge_m3_int8";

std::vector<Vector> embedded(const std::vector<std::string>& texts) {
    std::vector<Vector> vectors;
    for (const auto& text : texts) vectors.push_back(hashed_words(text));
    return vectors;
}

TEST(FindingKinds, AReceiptIsMatchedAndFoundByAQuestionForReceipts) {
    korvex_testing::SearchRows rows;
    for (const auto& [kind, texts] : ok(catalog_to_embed(rows.db, model)))
        ok(put_catalog_examples(rows.db, kind, model, texts, embedded(texts)));
    for (const auto& [kind, texts] : ok(catalog_names_to_embed(rows.db, model)))
        ok(put_catalog_names(rows.db, kind, model, texts, embedded(texts)));
    EXPECT_EQ(rows.count("SELECT COUNT(*) FROM kind_examples WHERE model_name = ?1 AND role = 'example'", model),
              532 + 20);

    // Till receipts written like the catalogue's own, one in each language,
    // each holding the word asked. A kind alone never lifts a file over the
    // ranking floor: it adds to what the words found.
    const auto& receipt_examples = CATALOG().kinds.front().examples;
    const std::vector<std::pair<std::string, std::string>> papers{{receipt_examples[0] + " receipt", "receipt"},
                                                                  {receipt_examples[8] + " 收据", "收据"}};
    std::vector<std::string> files;
    for (std::size_t i = 0; i < papers.size(); ++i) {
        const std::string& text = papers[i].first;
        const std::string path = "/home/a/scans/till-" + std::to_string(i) + ".txt";
        files.push_back(rows.put({.id = path, .path = path}));
        rows.text(path, {.text = text});
        rows.passage(path, 0, 0, std::int64_t(text.size()), hashed_words(text));
    }
    EXPECT_EQ(ok(match_waiting(rows.db, model, 512)), 2u);
    EXPECT_EQ(ok(match_waiting(rows.db, model, 512)), 0u);
    for (const auto& file : files) {
        const auto kinds = ok(kinds_of_file(rows.db, file));
        ASSERT_FALSE(kinds.empty()) << file;
        EXPECT_EQ(kinds.front().key, "receipt") << file;
    }

    auto models = std::make_shared<korvex_testing::FakeModels>();
    for (const auto& [text, question] : papers) models->text_vectors[question] = hashed_words(question);
    auto [service, ready] = search::service::SearchService::start(
        {.db_path = rows.db_path, .models = models, .translate = false, .catalogues = {.kinds = kinds_asked}});
    ok(ready.wait().value());
    for (std::size_t i = 0; i < papers.size(); ++i) {
        const std::string& question = papers[i].second;
        const auto hits = ok(service.query_with_filters(question, 5, {}));
        const auto found = std::ranges::find(hits, files[i], &search::SearchHit::file_id);
        ASSERT_NE(found, hits.end()) << question;
        EXPECT_NE(std::ranges::find(found->why, search::Why::kind), found->why.end()) << question;
    }
}

}  // namespace
}  // namespace korvex::kinds
