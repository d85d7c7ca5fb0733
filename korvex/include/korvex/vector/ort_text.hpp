#pragma once
// What the text and image models share: an ONNX Runtime session over one
// model file, the tokenizer set up from a repository's four tokenizer files,
// pooling of a model's output into one vector per input, normalisation, and
// the dense projection some text models end with (read from the subset of
// the safetensors format such a projection is stored in).
//
// Sessions come from the process's one environment (korvex/ort_env.hpp): on
// its global thread pools when start-up committed them, else each session
// with as many intra-operator threads as the machine has cores.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "korvex/vector/tokenizer.hpp"

namespace korvex::vector::ort_text {

using Vectors = std::vector<std::vector<float>>;

// One input tensor, by the name the model declares; the data stays the caller's.
struct Input {
    std::string_view name;
    std::vector<std::int64_t> shape;
    std::variant<std::span<const std::int64_t>, std::span<const float>> data;
};

// One output tensor of 32-bit floats, held as the runtime made it.
class Output {
public:
    Output(Output&&) noexcept;
    Output& operator=(Output&&) noexcept;
    ~Output();

    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::span<const float> floats() const { return floats_; }

    struct Held;
    Output(std::unique_ptr<Held> held, std::vector<std::int64_t> shape, std::span<const float> floats);

private:
    std::unique_ptr<Held> held_;
    std::vector<std::int64_t> shape_;
    std::span<const float> floats_;
};

class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // The names the model declares, in its order.
    const std::vector<std::string>& input_names() const;
    const std::vector<std::string>& output_names() const;

    // Runs the model once and reads the named output. Errors carry the
    // runtime's own text.
    base::Result<Output> run(std::span<const Input> inputs, const std::string& output) const;

    struct State;
    explicit Session(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// Opens a session over a model file, optimised at the layout level; fails
// with the context "load <path>". A model that declares no input is refused.
base::Result<Session> session(const std::filesystem::path& model);

// The four tokenizer files of a repository's root.
struct TokenizerFiles {
    std::filesystem::path tokenizer_json;
    std::filesystem::path config_json;
    std::filesystem::path special_tokens_map;
    std::filesystem::path tokenizer_config;

    // The four files in one folder.
    static TokenizerFiles in(const std::filesystem::path& folder);
};

// The longest encoding a model is given, whatever it declares.
inline constexpr std::uint32_t max_tokens = 1024;

// The tokenizer, padded to each batch's longest text with the model's pad
// token and id, truncated to model_max_length (at most max_tokens, the
// special tokens counted in), with the special tokens map's tokens added.
// Fails with "no model_max_length", "no pad_token", "read <path>",
// "parse <path>" or "tokenizer.json: <why>".
base::Result<tokenizer::Tokenizer> tokenizer(const TokenizerFiles& files);

// The attention mask of a batch: rows x columns, row-major.
struct Mask {
    std::span<const std::int64_t> values;
    std::size_t columns = 0;
};

// One vector per row of a model's output: [N, D] rows as they are; [N, T, D]
// as the mean over the mask's tokens (a row masked out entirely divides by 1)
// or, without a mask, its first token. Any other shape, an empty row, or a
// mask shorter than the tokens is an error.
base::Result<Vectors> pool_rows(std::span<const std::int64_t> shape, std::span<const float> data,
                                std::optional<Mask> mask);

// Divides by the Euclidean norm plus 1e-12, in 32-bit floats; zero stays zero.
void normalize(std::vector<float>& vector);

// The dense layer some text models end with: rows x cols weights, row-major,
// no bias.
struct Projection {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> weights;
};

// The "linear.weight" F32 matrix of a safetensors file's bytes; every fault
// of the file is a message beginning "safetensors: " (or the JSON reader's).
base::Result<Projection> read_projection(std::string_view bytes);

// W x v; fails with "projection takes <cols> dims, got <len>".
base::Result<std::vector<float>> project(const Projection& projection, std::span<const float> vector);

// ["a", "b"]: names as error texts list them.
std::string debug_list(const std::vector<std::string>& names);

}  // namespace korvex::vector::ort_text
