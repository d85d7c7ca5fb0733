#include "korvex/vector/ort_text.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velk_testing/onnx_models.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace ort_text = korvex::vector::ort_text;
using velk_testing::ok;
using velk_testing::onnx_models;
using namespace std::string_literals;

TEST(PoolRowsTest, PoolsEachShapeTheWayItsModelMeans) {
    // Two rows of three tokens of two values: row 0 is 1,2 | 3,4 | 5,6; row 1 is 7,8 | 9,10 | 11,12.
    const std::vector<float> hidden{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<std::int64_t> mask{1, 1, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::vector<std::int64_t> shape;
        std::optional<ort_text::Mask> mask;
        ort_text::Vectors want;
    };
    const std::vector<Case> cases = {
        {"pooled already", {2, 6}, std::nullopt, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}},
        {"first token without a mask", {2, 3, 2}, std::nullopt, {{1, 2}, {7, 8}}},
        // Row 1 is masked out entirely: divided by 1, it stays zero.
        {"mean over the mask", {2, 3, 2}, ort_text::Mask{mask, 3}, {{2, 3}, {0, 0}}},
        {"a mask wider than the tokens", {2, 2, 3}, ort_text::Mask{mask, 3}, {{2.5f, 3.5f, 4.5f}, {0, 0, 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(ort_text::pool_rows(c.shape, hidden, c.mask)), c.want) << c.name;
}

TEST(PoolRowsTest, RefusesShapesNoVectorModelGives) {
    const std::vector<float> data(24, 1.0f);
    const std::vector<std::int64_t> mask(4, 1);
    struct Case {
        const char* name;
        std::vector<std::int64_t> shape;
        std::optional<ort_text::Mask> mask;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"four dimensions", {1, 2, 3, 4}, std::nullopt, "an output shaped [1, 2, 3, 4]; a vector model gives 2 or 3 dimensions"},
        {"one dimension", {24}, std::nullopt, "an output shaped [24]; a vector model gives 2 or 3 dimensions"},
        {"rows of nothing", {3, 0}, std::nullopt, "an output shaped [3, 0] has no values in a vector"},
        {"more tokens than the mask", {2, 4, 3}, ort_text::Mask{mask, 2},
         "an output of 2 rows of 4 tokens for a mask of 4 values in rows of 2"},
        {"values missing", {2, 13}, std::nullopt, "an output shaped [2, 13] holds 24 values"},
    };
    for (const auto& c : cases) {
        const auto pooled = ort_text::pool_rows(c.shape, data, c.mask);
        ASSERT_FALSE(pooled) << c.name;
        EXPECT_EQ(pooled.error().message, c.want) << c.name;
    }
}

TEST(NormalizeTest, GivesUnitLengthAndLeavesZeroAlone) {
    std::vector<float> vector{3, 4};
    ort_text::normalize(vector);
    EXPECT_NEAR(vector[0], 0.6f, 1e-6);
    EXPECT_NEAR(vector[1], 0.8f, 1e-6);
    std::vector<float> zero{0, 0, 0};
    ort_text::normalize(zero);
    EXPECT_EQ(zero, (std::vector<float>{0, 0, 0}));
}

// A safetensors file: the 8-byte header length, the header, then the body.
std::string safetensors(const nlohmann::json& header, std::string_view body, std::size_t header_length = 0) {
    const std::string text = header.dump();
    const std::uint64_t length = header_length != 0 ? header_length : text.size();
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    return out + text + std::string(body);
}

std::string floats(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());  // little-endian machines only, as the runtime is
    return out;
}

nlohmann::json weight(nlohmann::json dtype, nlohmann::json shape, nlohmann::json offsets) {
    return {{"linear.weight", {{"dtype", dtype}, {"shape", shape}, {"data_offsets", offsets}}}};
}

TEST(ReadProjectionTest, ReadsTheWeightMatrixRowMajorAndSkipsOtherTensors) {
    const std::string body = floats({9, 9, 1, 2, 3, 4, 5, 6});
    nlohmann::json header = weight("F32", {2, 3}, {8, 32});
    header["linear.bias"] = {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {0, 8}}};
    header["__metadata__"] = {{"format", "pt"}};
    const auto projection = ok(ort_text::read_projection(safetensors(header, body)));
    EXPECT_EQ(projection.rows, 2u);
    EXPECT_EQ(projection.cols, 3u);
    EXPECT_EQ(projection.weights, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ok(ort_text::project(projection, std::vector<float>{1, 0, -1})), (std::vector<float>{-2, -2}));
    const auto wrong = ort_text::project(projection, std::vector<float>{1, 2, 3, 4});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "projection takes 3 dims, got 4");
}

TEST(ReadProjectionTest, EveryFaultOfTheFileIsItsOwnError) {
    const std::string body = floats({1, 2, 3, 4, 5, 6});
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;  // the start of the message
    };
    const std::vector<Case> cases = {
        {"seven bytes", "\x01\0\0\0\0\0\0"s, "safetensors: too short"},
        {"header longer than the file", safetensors(weight("F32", {2, 3}, {0, 24}), body, 4096),
         "safetensors: header past the end"},
        {"header length overflowing", safetensors(weight("F32", {2, 3}, {0, 24}), body, UINT64_MAX),
         "safetensors: header past the end"},
        {"header not JSON", safetensors(nlohmann::json::object(), body, 1), ""},
        {"half floats", safetensors(weight("F16", {2, 3}, {0, 12}), body),
         "safetensors: linear.weight is \"F16\", not F32"},
        {"no weight", safetensors({{"other", 1}}, body), "safetensors: linear.weight is null, not F32"},
        {"a vector", safetensors(weight("F32", {6}, {0, 24}), body), "safetensors: linear.weight is not a matrix"},
        {"a negative size", safetensors(weight("F32", {-2, 3}, {0, 24}), body),
         "safetensors: linear.weight shape is not a list of sizes"},
        {"one offset", safetensors(weight("F32", {2, 3}, {0}), body),
         "safetensors: linear.weight data_offsets is not [begin, end]"},
        {"end before begin", safetensors(weight("F32", {2, 3}, {24, 0}), body), "safetensors: data past the end"},
        {"data past the end", safetensors(weight("F32", {2, 3}, {0, 28}), body), "safetensors: data past the end"},
        {"a byte short", safetensors(weight("F32", {2, 3}, {0, 23}), body), "safetensors: 23 bytes for a 2\u00d73 matrix"},
        {"sizes overflowing", safetensors(weight("F32", {UINT64_MAX, 2}, {0, 24}), body),
         "safetensors: 24 bytes for a 18446744073709551615\u00d72 matrix"},
    };
    for (const auto& c : cases) {
        const auto read = ort_text::read_projection(c.bytes);
        ASSERT_FALSE(read) << c.name;
        EXPECT_TRUE(read.error().message.starts_with(c.want)) << c.name << ": " << read.error().message;
    }
}

TEST(SessionTest, OpensAModelWithItsNamesAndRefusesOnesItCannotRun) {
    const auto text = ok(ort_text::session(onnx_models() / "text.onnx"));
    EXPECT_EQ(text.input_names(), (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
    EXPECT_EQ(text.output_names(), (std::vector<std::string>{"last_hidden_state"}));

    velk_testing::TempFiles files;
    struct Case {
        const char* name;
        std::filesystem::path model;
        std::string want_end;
    };
    const std::vector<Case> cases = {
        {"no input", onnx_models() / "no_input.onnx", ": the model declares no input"},
        {"no file", files.temp.path() / "absent.onnx", ""},
        {"not a model", files.write("notes.onnx", "just some words"), ""},
    };
    for (const auto& c : cases) {
        const auto opened = ort_text::session(c.model);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_TRUE(opened.error().message.starts_with("load " + c.model.string())) << opened.error().message;
        EXPECT_TRUE(opened.error().message.ends_with(c.want_end)) << opened.error().message;
    }
}

TEST(SessionTest, RunsAndReadsTheNamedOutput) {
    const auto session = ok(ort_text::session(onnx_models() / "pooled.onnx"));
    const std::vector<std::int64_t> ids{2, 5, 3, 2, 6, 3};
    const std::vector<std::int64_t> ones(6, 1);
    const std::vector<std::int64_t> zeros(6, 0);
    const std::vector<std::int64_t> shape{2, 3};
    const std::vector<ort_text::Input> inputs{{"input_ids", shape, std::span<const std::int64_t>(ids)},
                                              {"attention_mask", shape, std::span<const std::int64_t>(ones)},
                                              {"token_type_ids", shape, std::span<const std::int64_t>(zeros)}};
    const auto output = ok(session.run(inputs, "pooled"));
    EXPECT_EQ(output.shape(), (std::vector<std::int64_t>{2, velk_testing::onnx_text_width}));
    // Both rows start with id 2 and type 0: the pooled rows agree.
    const auto rows = output.floats();
    EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + 16, rows.begin() + 16));

    EXPECT_FALSE(session.run(inputs, "no_such_output"));
    EXPECT_FALSE(session.run(std::span(inputs).first(2), "pooled"));
}

// The fixture's tokenizer files, with one file's JSON replaced.
struct TokenizerFolder : velk_testing::TempFiles {
    explicit TokenizerFolder(const std::string& file = "", const std::string& text = "") {
        for (const char* name : {"tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"}) {
            std::filesystem::copy_file(onnx_models() / "text" / name, temp.path() / name);
        }
        if (!file.empty()) {
            std::filesystem::remove(temp.path() / file);
            write(file, text);
        }
    }
    ort_text::TokenizerFiles files() const { return ort_text::TokenizerFiles::in(temp.path()); }
};

std::vector<korvex::vector::tokenizer::Encoding> encode(const korvex::vector::tokenizer::Tokenizer& tokenizer,
                                                         const std::vector<std::string>& texts) {
    return ok(tokenizer.encode_batch(texts, true));
}

std::string words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "cat ";
    return out;
}

TEST(TokenizerSetUpTest, MaximumLengthIsTheModelsCappedAt1024) {
    struct Case {
        const char* name;
        nlohmann::json max_length;
        std::size_t want;
    };
    const std::vector<Case> cases = {
        {"512", 512, 512}, {"8192", 8192, 1024}, {"a sentinel", 1e30, 1024}, {"a float", 9.5, 9},
    };
    for (const auto& c : cases) {
        const nlohmann::json settings = {{"model_max_length", c.max_length}, {"pad_token", "[PAD]"}};
        const TokenizerFolder folder("tokenizer_config.json", settings.dump());
        const auto tokenizer = ok(ort_text::tokenizer(folder.files()));
        const auto encoded = encode(tokenizer, {words(2000)});
        EXPECT_EQ(encoded[0].ids.size(), c.want) << c.name;
    }
}

TEST(TokenizerSetUpTest, PadsWithTheModelsPadIdAndAddsTheMapsSpecialTokens) {
    struct Case {
        const char* name;
        nlohmann::json config;
        std::int64_t want_pad;
    };
    const std::vector<Case> cases = {
        {"its pad id", {{"pad_token_id", 7}}, 7},
        {"no pad id", nlohmann::json::object(), 0},
        {"a negative pad id", {{"pad_token_id", -1}}, 0},
        {"a pad id that is text", {{"pad_token_id", "7"}}, 0},
    };
    for (const auto& c : cases) {
        const TokenizerFolder folder("config.json", c.config.dump());
        const auto encoded = encode(ok(ort_text::tokenizer(folder.files())), {"cat", "the cat sat"});
        ASSERT_EQ(encoded[0].ids.size(), encoded[1].ids.size()) << c.name;
        EXPECT_EQ(encoded[0].ids.back(), c.want_pad) << c.name;
        EXPECT_EQ(encoded[0].attention_mask.back(), 0) << c.name;
    }

    const nlohmann::json map = {
        {"a_new", "<new>"},
        {"b_whole", {{"content", "<whole>"}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
                     {"normalized", false}}},
        {"c_without_lstrip", {{"content", "<partial>"}, {"single_word", false}, {"rstrip", false}, {"normalized", false}}},
        {"d_list", {"<listed>"}},
    };
    const TokenizerFolder folder("special_tokens_map.json", map.dump());
    const auto tokenizer = ok(ort_text::tokenizer(folder.files()));
    EXPECT_TRUE(tokenizer.token_to_id("<new>"));
    EXPECT_TRUE(tokenizer.token_to_id("<whole>"));
    EXPECT_FALSE(tokenizer.token_to_id("<partial>"));
    EXPECT_FALSE(tokenizer.token_to_id("<listed>"));
    const auto encoded = encode(tokenizer, {"cat <new> sat"});
    EXPECT_EQ(encoded[0].tokens, (std::vector<std::string>{"[CLS]", "cat", "<new>", "sat", "[SEP]"}));
}

TEST(TokenizerSetUpTest, RefusesSettingsItCannotUse) {
    struct Case {
        const char* name;
        std::string file;
        std::string text;
        std::string want;  // the start of the message
    };
    const std::vector<Case> cases = {
        {"no length", "tokenizer_config.json", R"({"pad_token": "[PAD]"})", "no model_max_length"},
        {"length as text", "tokenizer_config.json", R"({"model_max_length": "512", "pad_token": "[PAD]"})",
         "no model_max_length"},
        {"pad token as an object", "tokenizer_config.json",
         R"({"model_max_length": 512, "pad_token": {"content": "[PAD]"}})", "no pad_token"},
        {"config not JSON", "config.json", "{", "parse "},
        {"map not JSON", "special_tokens_map.json", "[1,", "parse "},
        {"tokenizer not JSON", "tokenizer.json", "{", "tokenizer.json: "},
        {"tokenizer of an unknown model", "tokenizer.json", R"({"model": {"type": "Nonesuch"}})", "tokenizer.json: "},
    };
    for (const auto& c : cases) {
        const TokenizerFolder folder(c.file, c.text);
        const auto made = ort_text::tokenizer(folder.files());
        ASSERT_FALSE(made) << c.name;
        EXPECT_TRUE(made.error().message.starts_with(c.want)) << c.name << ": " << made.error().message;
    }
    const TokenizerFolder folder;
    std::filesystem::remove(folder.temp.path() / "special_tokens_map.json");
    const auto made = ort_text::tokenizer(folder.files());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().message.starts_with("read " + (folder.temp.path() / "special_tokens_map.json").string()));
}

TEST(DebugListTest, QuotesEachName) {
    EXPECT_EQ(ort_text::debug_list({}), "[]");
    EXPECT_EQ(ort_text::debug_list({"a", "b \"c\""}), R"(["a", "b \"c\""])");
}

}  // namespace
