// Image labels end to end: the real helper labels a photo with the fixture
// picture models in a model cache, the label names are stored in the text
// model's space, and a question naming what the photo shows, in English or in
// Chinese, finds it through the label arm.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "fake_models.hpp"
#include "korvex/labels/asked.hpp"
#include "korvex/labels/labelling.hpp"
#include "korvex/search/service.hpp"
#include "velk_testing/hashed_words.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/search_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::labels {
namespace {

using velk_testing::hashed_words;
using velk_testing::ok;

constexpr std::string_view text_model = "bge_m3_int8";

TEST(FindingLabels, ARedPhotoIsLabelledAndFoundByWhatItShows) {
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    velk_testing::cache_picture_models(dir.path() / "model-cache", true, true);
    const velk_testing::ScopedEnv cache("KORVEX_MODEL_CACHE", (dir.path() / "model-cache").string());
    const std::string photo = (dir.path() / "garden.png").string();
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "64x48", "xc:red", photo}));

    korvex_testing::SearchRows rows;
    rows.put({.id = photo, .path = photo});
    ok(rows.db.execute("UPDATE files SET file_type = 'photo' WHERE id = ?1", photo));
    EXPECT_EQ(ok(label_photos(rows.db_path, batch_size, pass_limit, {KORVEX_GLYPH_SCAN_BUILT})), 1u);
    const auto tags = ok(rows.db.query_all<std::string>(
        "SELECT td.name FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id WHERE ft.file_id = ?1 "
        "ORDER BY ft.confidence DESC",
        photo));
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.front(), "label:tomato") << "the fixture models see red as a tomato";
    EXPECT_EQ(rows.count("SELECT COUNT(*) FROM file_fields WHERE file_id = ?1 AND key = 'labelled_at'", photo), 1);

    for (const auto& [tag, names] : ok(names_to_embed(rows.db, text_model))) {
        std::vector<std::vector<float>> vectors;
        for (const auto& name : names) vectors.push_back(hashed_words(name));
        ok(put_names(rows.db, tag, text_model, names, vectors));
    }
    EXPECT_TRUE(ok(names_to_embed(rows.db, text_model)).empty());

    // The photo's picture vector lies near the question's: a label alone
    // never lifts a photo over the ranking floor, it adds to what the picture
    // arm found.
    auto models = std::make_shared<korvex_testing::FakeModels>();
    rows.vector(photo, "clip_vit_b_32", models->picture_vector);
    for (const std::string question : {"tomato", "西红柿"}) models->text_vectors[question] = hashed_words(question);
    auto [service, ready] = search::service::SearchService::start(
        {.db_path = rows.db_path, .models = models, .translate = false, .catalogues = {.labels = labels_asked}});
    ok(ready.wait().value());
    for (const std::string question : {"tomato", "西红柿"}) {
        const auto hits = ok(service.query_with_filters(question, 5, {}));

        const auto found = std::ranges::find(hits, photo, &search::SearchHit::file_id);
        ASSERT_NE(found, hits.end()) << question;
        EXPECT_NE(std::ranges::find(found->why, search::Why::label), found->why.end()) << question;
    }
}

}  // namespace
}  // namespace korvex::labels
