#include "korvex/search/vector_index.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "velk_testing/engine_rows.hpp"

namespace {

namespace vi = korvex::search::vector_index;
using velk_testing::ok;

std::vector<std::uint8_t> blob(const std::vector<float>& vector) {
    std::vector<std::uint8_t> bytes(vector.size() * 4);
    std::memcpy(bytes.data(), vector.data(), bytes.size());
    return bytes;
}

class VectorIndexTest : public ::testing::Test {
protected:
    void embed(const std::string& file, const std::vector<float>& vector, std::string_view model = vi::text_model) {
        ensure_file(file);
        ok(rows_.db.execute("INSERT OR REPLACE INTO embeddings (file_id, model_name, model_version, vector, dimensions, "
                            "use_case, indexed_at) VALUES (?1, ?2, '1', ?3, ?4, 'document', 0)",
                            file, model, blob(vector), static_cast<std::int64_t>(vector.size())));
    }

    void passage(const std::string& file, std::int64_t seq, std::int64_t start, std::int64_t end,
                 const std::vector<float>& vector) {
        ensure_file(file);
        ok(rows_.db.execute("INSERT OR REPLACE INTO passages (file_id, model_name, seq, char_start, char_end, vector, "
                            "dimensions, indexed_at) VALUES (?1, 'bge_m3_int8', ?2, ?3, ?4, ?5, ?6, 0)",
                            file, seq, start, end, blob(vector), static_cast<std::int64_t>(vector.size())));
    }

    void ensure_file(const std::string& file) {
        if (ok(rows_.db.query_row<std::int64_t>("SELECT 1 FROM files WHERE id = ?1", file))) return;
        rows_.file(file);
    }

    std::vector<vi::Hit> search(const std::vector<float>& query, std::size_t k,
                                const vi::Source& source = vi::Source::whole_file(vi::text_model)) {
        return ok(vi::nearest(rows_.db, slot_, source, query, k));
    }

    korvex_testing::EngineRows rows_;
    vi::Slot slot_;
};

TEST(VectorKernels, VectorisedDotProductAgreesWithTheReference) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> code(-128, 127);
    for (const std::size_t n : {0, 1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 511, 1024, 1031}) {
        std::vector<std::int8_t> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = static_cast<std::int8_t>(code(random));
            b[i] = static_cast<std::int8_t>(code(random));
        }
        EXPECT_EQ(vi::dot_i8(a.data(), b.data(), n), vi::dot_i8_reference(a.data(), b.data(), n)) << n;
        std::vector<std::int8_t> extreme(n, -128);
        EXPECT_EQ(vi::dot_i8(extreme.data(), extreme.data(), n), static_cast<std::int32_t>(16384 * n)) << n;
    }
}

TEST(VectorKernels, QuantisedProductsApproximateTheCosine) {
    EXPECT_FALSE(vi::quantise(std::vector<float>{0, 0, 0}));
    EXPECT_FALSE(vi::quantise(std::vector<float>{}));

    const auto halves = vi::quantise(std::vector<float>{-2.0f, 1.0f, 0.5f});
    ASSERT_TRUE(halves);
    EXPECT_EQ(halves->codes, (std::vector<std::int8_t>{-127, 64, 32}));  // 63.5 and 31.75 round away from zero

    const std::vector<float> a = {0.3f, -0.2f, 0.9f, 0.1f};
    const std::vector<float> b = {0.25f, -0.1f, 0.8f, 0.3f};
    const auto qa = vi::quantise(a);
    const auto qb = vi::quantise(b);
    const float approximate = static_cast<float>(vi::dot_i8(qa->codes.data(), qb->codes.data(), 4)) * qa->scale *
                              qb->scale;
    const auto exact = vi::cosine_distance(a, blob(b), std::sqrt(0.3f * 0.3f + 0.04f + 0.81f + 0.01f));
    ASSERT_TRUE(exact);
    EXPECT_NEAR(approximate, 1.0 - *exact, 0.01);
}

TEST(VectorKernels, CosineDistanceRefusesWhatCannotBeCompared) {
    const std::vector<float> v = {1, 2, 3};
    const float norm = std::sqrt(14.0f);
    EXPECT_NEAR(*vi::cosine_distance(v, blob(v), norm), 0.0, 1e-6);
    EXPECT_FALSE(vi::cosine_distance(v, blob({1, 2}), norm));
    EXPECT_FALSE(vi::cosine_distance(v, blob({0, 0, 0}), norm));
    EXPECT_FALSE(vi::cosine_distance(v, blob(v), 0));
    EXPECT_FALSE(vi::cosine_distance({}, {}, 1));
}

TEST_F(VectorIndexTest, NothingStoredAndUnusableQueriesFindNothing) {
    EXPECT_EQ(ok(vi::warm(rows_.db, slot_, vi::Source::whole_file(vi::text_model))), 0u);
    EXPECT_TRUE(search({1, 0, 0}, 5).empty());
    ASSERT_TRUE(slot_.index);
    EXPECT_EQ(slot_.index->dim(), 0u);

    embed("a", {1, 0, 0});
    vi::vectors_written(rows_.db, "a");
    for (const auto& query : std::vector<std::vector<float>>{{}, {1, 0}, {0, 0, 0}}) {
        EXPECT_TRUE(search(query, 5).empty()) << query.size();
    }
    EXPECT_TRUE(search({1, 0, 0}, 0).empty());
    EXPECT_EQ(search({1, 0, 0}, 5).size(), 1u);
}

TEST_F(VectorIndexTest, AFileOfManyPassagesComesOnceWithItsBestPassage) {
    passage("book", 0, 0, 100, {0, 1, 0});
    passage("book", 1, 100, 220, {1, 0.1f, 0});
    passage("book", 2, 220, 300, {0, 0, 1});
    passage("note", 0, 0, 40, {0.7f, 0.7f, 0});
    const auto hits = search({1, 0, 0}, 5, vi::Source::passages());
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].file_id, "book");
    EXPECT_EQ(hits[0].position, 1u);
    EXPECT_EQ(std::pair(hits[0].char_start, hits[0].char_end), std::pair(100u, 220u));
    EXPECT_NEAR(hits[0].distance, 1.0 - 1.0 / std::sqrt(1.01), 1e-6);
    EXPECT_EQ(hits[1].file_id, "note");
    EXPECT_EQ(hits[1].position, 2u);
}

TEST_F(VectorIndexTest, EqualDistancesComeInFileIdOrder) {
    embed("zeta", {0, 1});
    embed("alpha", {0, 1});
    embed("mid", {1, 1});
    const auto hits = search({0, 1}, 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].file_id, "alpha");
    EXPECT_EQ(hits[1].file_id, "zeta");
    EXPECT_EQ(hits[2].file_id, "mid");
}

TEST_F(VectorIndexTest, TheVoteChoosesTheDimensionMostRowsHave) {
    for (int i = 0; i < 10; ++i) embed("long" + std::to_string(i), {1, 2, 3, 4, 5, 6, 7, 8});
    for (int i = 0; i < 3; ++i) embed("short" + std::to_string(i), {1, 2, 3, 4});
    ok(vi::warm(rows_.db, slot_, vi::Source::whole_file(vi::text_model)));
    EXPECT_EQ(slot_.index->dim(), 8u);
    EXPECT_EQ(slot_.index->rows(), 10u);
    EXPECT_EQ(slot_.index->counted(), 13u);

    for (int i = 5; i < 10; ++i) ok(rows_.db.execute("DELETE FROM embeddings WHERE file_id = ?1", "long" + std::to_string(i)));
    for (int i = 3; i < 5; ++i) embed("short" + std::to_string(i), {1, 2, 3, 4});
    vi::Slot tie;
    ok(vi::warm(rows_.db, tie, vi::Source::whole_file(vi::text_model)));
    EXPECT_EQ(tie.index->dim(), 8u);  // five rows each: the larger dimension
}

TEST_F(VectorIndexTest, MarkedFilesAloneAreReadAgain) {
    const auto source = vi::Source::whole_file(vi::text_model);
    for (int i = 0; i < 20; ++i) embed("f" + std::to_string(i), {1, static_cast<float>(i)});
    ok(vi::warm(rows_.db, slot_, source));
    for (int i = 0; i < 5; ++i) {
        embed("f" + std::to_string(i), {static_cast<float>(i), 1});
        vi::vectors_changed(rows_.db, source, "f" + std::to_string(i));
    }
    const auto hits = search({0, 1}, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].file_id, "f0");  // its new vector points the query's way
    EXPECT_EQ(slot_.index->removed(), 5u);
    EXPECT_EQ(slot_.index->rows(), 25u);
    EXPECT_EQ(slot_.index->counted(), 20u);
}

TEST_F(VectorIndexTest, TooManyMarksOrAnUnmarkedWriterBringAFullBuild) {
    const auto source = vi::Source::whole_file(vi::text_model);
    embed("a", {1, 0});
    embed("b", {0, 1});
    ok(vi::warm(rows_.db, slot_, source));
    for (int i = 0; i < 4097; ++i) vi::vectors_changed(rows_.db, source, "x" + std::to_string(i));
    vi::vectors_changed(rows_.db, source, "a");
    search({1, 0}, 1);
    EXPECT_EQ(slot_.index->removed(), 0u);
    EXPECT_EQ(slot_.index->built_rows(), 2u);

    // Another process adds a vector and leaves no mark: the count differs.
    auto other = rows_.open();
    ok(other.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, size_bytes, indexed_at, "
                     "last_scanned_at, source) VALUES ('c', ?1, 'c', 'c', 'c', 'other', 1, 0, 0, 'auto_scan')",
                     rows_.device));
    ok(other.execute("INSERT INTO embeddings (file_id, model_name, model_version, vector, dimensions, use_case, "
                     "indexed_at) VALUES ('c', 'bge_m3_int8', '1', ?1, 2, 'document', 0)",
                     blob({0.6f, 0.8f})));
    const auto hits = search({0.6f, 0.8f}, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].file_id, "c");
    EXPECT_EQ(slot_.index->built_rows(), 3u);
}

TEST_F(VectorIndexTest, AfterWarmingTheCountIsComparedWithoutARebuild) {
    const auto source = vi::Source::whole_file(vi::text_model);
    embed("a", {1, 0});
    embed("b", {0, 1});
    ok(vi::warm(rows_.db, slot_, source));
    embed("a", {1, 0.1f});
    vi::vectors_changed(rows_.db, source, "a");
    EXPECT_EQ(ok(vi::warm(rows_.db, slot_, source)), 2u);
    EXPECT_EQ(slot_.index->data_version(), std::numeric_limits<std::int64_t>::min());
    search({1, 0}, 1);
    EXPECT_EQ(slot_.index->removed(), 1u);  // a rebuild would have dropped the removed row
    EXPECT_NE(slot_.index->data_version(), std::numeric_limits<std::int64_t>::min());
}

TEST_F(VectorIndexTest, ExactlyMaxOfTwiceKAndAHundredCandidatesAreReadBack) {
    for (int i = 0; i < 130; ++i) embed(fmt::format("f{:03}", i), {1, static_cast<float>(i) / 130.0f});
    int reads = 0;
    sqlite3_trace_v2(
        rows_.db.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            if (std::string_view(sql).starts_with("SELECT vector FROM embeddings")) ++*static_cast<int*>(context);
            return 0;
        },
        &reads);
    struct Case {
        std::size_t k;
        int read_back;
    };
    for (const auto& c : {Case{3, 100}, Case{60, 120}, Case{200, 130}}) {
        reads = 0;
        EXPECT_EQ(search({1, 0}, c.k).size(), std::min<std::size_t>(c.k, 130)) << c.k;
        EXPECT_EQ(reads, c.read_back) << c.k;
    }
    sqlite3_trace_v2(rows_.db.raw(), 0, nullptr, nullptr);
}

TEST(VectorIndexScan, ParallelScoresEqualTheSerialOnes) {
    vi::VectorIndex index(std::string(vi::text_model), 0, 0);
    std::mt19937 random(3);
    std::normal_distribution<float> component;
    for (int i = 0; i < 80'000; ++i) {
        std::vector<float> v(16);
        for (auto& x : v) x = component(random);
        index.push({"f" + std::to_string(i % 50'000), 0, 0, 0, blob(v)});
    }
    index.remove_file("f7");
    std::vector<float> query(16);
    for (auto& x : query) x = component(random);
    const auto quantised = vi::quantise(query);
    base::Runtime pool(4);
    const auto serial = index.scores(*quantised, nullptr);
    EXPECT_EQ(index.scores(*quantised, &pool), serial);
    EXPECT_EQ(serial[7], std::numeric_limits<float>::lowest());
}

}  // namespace
