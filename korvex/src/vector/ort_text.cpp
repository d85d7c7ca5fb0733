/*
 * Runs ONNX models through the runtime's C API and turns their float outputs into vectors. session
 * opens a model and records its input and output names; Session::run wraps the caller's buffers as
 * tensors without copying them and returns an Output that owns the runtime's result. pool_rows
 * then makes one vector for each row, normalize scales it to unit length, and project multiplies
 * it by a matrix that read_projection takes from safetensors bytes. tokenizer builds the matching
 * tokenizer from its JSON files. Failures of the runtime come back as errors through check, and
 * runtime objects are held in owning pointers so that early returns release them.
 */
#include "korvex/vector/ort_text.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <onnxruntime_c_api.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "korvex/ort_env.hpp"

namespace korvex::vector::ort_text {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

// Config files are small; tokenizer.json of a 250,000-piece vocabulary is
// about 17 MB.
constexpr std::size_t max_config_bytes = 16u << 20;
constexpr std::size_t max_tokenizer_bytes = 256u << 20;

// The C API is a table of function pointers, asked for at the version of the headers compiled
// against.
const OrtApi& api() { return *OrtGetApiBase()->GetApi(ORT_API_VERSION); }

// The runtime's status as our error, releasing it.
base::Result<void> check(OrtStatus* status) {
    // The runtime reports success as a null status, which has nothing to release.
    if (status == nullptr) return {};
    // The message belongs to the status, so it is copied before the status is released.
    std::string message = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    return base::fail(ErrorKind::internal, std::move(message));
}

// Deleter for unique_ptr. The function is a template argument, so the deleter has no state and the
// pointer types below stay the size of a plain pointer.
template <class T, void (*Release)(T*)>
struct Releaser {
    void operator()(T* value) const {
        if (value != nullptr) Release(value);
    }
};
// The API's release functions are known only at run time, from the table, and cannot be template
// arguments; these wrappers can.
void release_session(OrtSession* value) { api().ReleaseSession(value); }
void release_options(OrtSessionOptions* value) { api().ReleaseSessionOptions(value); }
void release_value(OrtValue* value) { api().ReleaseValue(value); }
void release_memory_info(OrtMemoryInfo* value) { api().ReleaseMemoryInfo(value); }
void release_shape(OrtTensorTypeAndShapeInfo* value) { api().ReleaseTensorTypeAndShapeInfo(value); }

using SessionPtr = std::unique_ptr<OrtSession, Releaser<OrtSession, release_session>>;
using OptionsPtr = std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, release_options>>;
using ValuePtr = std::unique_ptr<OrtValue, Releaser<OrtValue, release_value>>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, Releaser<OrtMemoryInfo, release_memory_info>>;
using ShapePtr = std::unique_ptr<OrtTensorTypeAndShapeInfo, Releaser<OrtTensorTypeAndShapeInfo, release_shape>>;

// hardware_concurrency may return 0 when the count is unknown; 4 threads are used then.
int intra_op_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 4 : static_cast<int>(cores);
}

base::Result<OptionsPtr> session_options() {
    OrtSessionOptions* raw = nullptr;
    if (auto made = check(api().CreateSessionOptions(&raw)); !made) return base::failed(made);
    // Owned from here on, so each failing return below releases the options.
    OptionsPtr options(raw);
    // Level 3 is the layout level (ORT_ENABLE_LAYOUT), kept as a number since
    // older headers lack the name.
    if (auto set = check(api().SetSessionGraphOptimizationLevel(options.get(), static_cast<GraphOptimizationLevel>(3)));
        !set) {
        return base::failed(set);
    }
    // A session uses the environment's global pools only if its own threads are turned off.
    // Without global pools it gets a pool of its own, sized by intra_op_threads.
    auto threads = ort_env::has_global_thread_pools() ? check(api().DisablePerSessionThreads(options.get()))
                                                      : check(api().SetIntraOpNumThreads(options.get(), intra_op_threads()));
    if (!threads) return base::failed(threads);
    // Idle threads would spin for work on a core each after every run.
    if (auto spin = check(api().AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0")); !spin) {
        return base::failed(spin);
    }
    // Texts come in every length: the runtime's arena and planned buffers
    // would keep the longest ever met, so each run frees its own.
    if (auto arena = check(api().DisableCpuMemArena(options.get())); !arena) return base::failed(arena);
    if (auto planned = check(api().DisableMemPattern(options.get())); !planned) return base::failed(planned);
    return options;
}

using NameAt = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
using CountOf = OrtStatus* (*)(const OrtSession*, size_t*);

// Lists a session's inputs or outputs, depending on which pair of API functions is passed; the two
// pairs share their signatures, so one loop serves both.
base::Result<std::vector<std::string>> names(const OrtSession* session, CountOf count_of, NameAt name_at) {
    // The default allocator belongs to the runtime and is not released here; it is needed to free
    // the names it allocated.
    OrtAllocator* allocator = nullptr;
    if (auto got = check(api().GetAllocatorWithDefaultOptions(&allocator)); !got) return base::failed(got);
    std::size_t count = 0;
    if (auto got = check(count_of(session, &count)); !got) return base::failed(got);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        if (auto got = check(name_at(session, i, allocator, &name)); !got) return base::failed(got);
        // Copies the name, as the runtime's own string is freed next.
        out.emplace_back(name);
        (void)allocator->Free(allocator, name);
    }
    return out;
}

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Wraps the input's memory as a tensor without copying it: the buffer behind input.data must stay
// alive and unmoved until the run is over.
base::Result<ValuePtr> tensor(const OrtMemoryInfo* memory, const Input& input) {
    OrtValue* raw = nullptr;
    // The variant's element type decides the tensor's type: float spans become FLOAT tensors, the
    // rest INT64. The length is passed in bytes, so three floats count as 12.
    const auto made = std::visit(
        [&](auto data) {
            using Element = typename decltype(data)::element_type;
            constexpr auto type = std::is_same_v<Element, const float> ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
                                                                       : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
            // The runtime takes a mutable pointer but only reads inputs.
            return check(api().CreateTensorWithDataAsOrtValue(
                memory, const_cast<std::remove_const_t<Element>*>(data.data()), data.size_bytes(),
                input.shape.data(), input.shape.size(), type, &raw));
        },
        input.data);
    if (!made) return base::failed(made);
    return ValuePtr(raw);
}

// Takes over the tensor and exposes its values without copying. The span points into memory the
// runtime allocated, so it is valid only as long as the Output that holds the tensor.
base::Result<Output> float_output(ValuePtr value, const std::string& name) {
    OrtTensorTypeAndShapeInfo* raw = nullptr;
    if (auto got = check(api().GetTensorTypeAndShape(value.get(), &raw)); !got) return base::failed(got);
    const ShapePtr info(raw);
    ONNXTensorElementDataType type{};
    std::size_t dimensions = 0;
    std::size_t elements = 0;
    if (auto got = check(api().GetTensorElementType(info.get(), &type)); !got) return base::failed(got);
    // Checked before the data is read, since the pointer below is cast to float without
    // conversion.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return base::fail(ErrorKind::invalid_input, fmt::format("the output {} does not hold 32-bit floats", name));
    }
    if (auto got = check(api().GetDimensionsCount(info.get(), &dimensions)); !got) return base::failed(got);
    // GetDimensions fills an array the caller provides, so the number of dimensions has to be
    // asked first.
    std::vector<std::int64_t> shape(dimensions);
    if (auto got = check(api().GetDimensions(info.get(), shape.data(), shape.size())); !got) return base::failed(got);
    if (auto got = check(api().GetTensorShapeElementCount(info.get(), &elements)); !got) return base::failed(got);
    void* data = nullptr;
    // An empty tensor is not asked for its data; it gives a null pointer and an empty span.
    if (elements > 0) {
        if (auto got = check(api().GetTensorMutableData(value.get(), &data)); !got) return base::failed(got);
    }
    const std::span<const float> floats(static_cast<const float*>(data), elements);
    // Moving the owning pointer leaves the tensor where it is, so floats stays valid.
    return Output(std::make_unique<Output::Held>(std::move(value)), std::move(shape), floats);
}

base::Result<nlohmann::json> read_json(const fs::path& path) {
    auto text = base::read_file(path, max_config_bytes);
    if (!text) return std::unexpected(std::move(text.error()).context("read " + path.string()));
    return base::with_context(base::parse_json(*text), "parse " + path.string());
}

// A JSON number as a float, then as an unsigned count: negatives are 0 and
// values past the type its largest; models that declare a huge sentinel
// length land on the cap.
std::uint32_t length_from(const nlohmann::json& number) {
    const float value = number.get<float>();
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(value > 0.0f)) return 0;
    // 2^32 is the first value that does not fit, and casting it would be undefined. 4294967295
    // lands here as well, because as a float it rounds up to 2^32; 512 passes through unchanged.
    if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

// Reads either form of an entry: a bare string, which gets normalized set, or an object, which
// must carry content and all four flags with the right types. Other values, such as a list of
// tokens, give nothing, and the caller skips them.
std::optional<tokenizer::AddedToken> special_token(const nlohmann::json& value) {
    if (value.is_string()) {
        return tokenizer::AddedToken{.content = value.get<std::string>(), .normalized = true, .special = true};
    }
    if (!value.is_object()) return std::nullopt;
    // contains comes first because reading an absent key of a const object is undefined in
    // nlohmann's library.
    const auto text = [&](const char* key) { return value.contains(key) && value[key].is_string(); };
    const auto flag = [&](const char* key) { return value.contains(key) && value[key].is_boolean(); };
    if (!text("content") || !flag("single_word") || !flag("lstrip") || !flag("rstrip") || !flag("normalized")) {
        return std::nullopt;
    }
    return tokenizer::AddedToken{.content = value["content"].get<std::string>(),
                                 .single_word = value["single_word"].get<bool>(),
                                 .lstrip = value["lstrip"].get<bool>(),
                                 .rstrip = value["rstrip"].get<bool>(),
                                 .normalized = value["normalized"].get<bool>(),
                                 .special = true};
}

float little_endian_float(const char* bytes) {
    std::uint32_t bits = 0;
    // Copied byte by byte, since the weights may start at an address not aligned for a float. The
    // bytes 00 00 80 3F make 0x3F800000, which is 1.0.
    std::memcpy(&bits, bytes, 4);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    return std::bit_cast<float>(bits);
}

// Expects tensor to be an object. Negative and fractional entries are refused, as they are not
// stored as unsigned numbers.
base::Result<std::vector<std::uint64_t>> sizes(const nlohmann::json& tensor, const char* key) {
    const auto fault = [&] { return base::fail(ErrorKind::invalid_input, fmt::format("safetensors: linear.weight {} is not a list of sizes", key)); };
    if (!tensor.contains(key) || !tensor[key].is_array()) return fault();
    std::vector<std::uint64_t> out;
    for (const auto& entry : tensor[key]) {
        if (!entry.is_number_unsigned()) return fault();
        out.push_back(entry.get<std::uint64_t>());
    }
    return out;
}

}  // namespace

// ---- Output ----

struct Output::Held {
    explicit Held(ValuePtr held) : value(std::move(held)) {}
    ValuePtr value;
};

Output::Output(std::unique_ptr<Held> held, std::vector<std::int64_t> shape, std::span<const float> floats)
    : held_(std::move(held)), shape_(std::move(shape)), floats_(floats) {}
Output::Output(Output&&) noexcept = default;
Output& Output::operator=(Output&&) noexcept = default;
Output::~Output() = default;

// ---- Session ----

struct Session::State {
    SessionPtr session;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// A moved-from Session has no state, so its names and run must not be used.
Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const std::vector<std::string>& Session::input_names() const { return state_->inputs; }
const std::vector<std::string>& Session::output_names() const { return state_->outputs; }

// Runs the model for one named output. Tensors, names and memory description are locals that live
// until the call returns, while the data behind the inputs stays the caller's.
base::Result<Output> Session::run(std::span<const Input> inputs, const std::string& output) const {
    OrtMemoryInfo* raw_memory = nullptr;
    if (auto made = check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory)); !made) {
        return base::failed(made);
    }
    const MemoryInfoPtr memory(raw_memory);
    // values owns the tensors; raw_values repeats their pointers in the flat array the C call
    // takes.
    std::vector<ValuePtr> values;
    std::vector<const OrtValue*> raw_values;
    std::vector<std::string> input_names;
    for (const Input& input : inputs) {
        auto value = tensor(memory.get(), input);
        if (!value) return base::failed(value);
        raw_values.push_back(value->get());
        values.push_back(std::move(*value));
        input_names.emplace_back(input.name);
    }
    // The pointers are taken only after input_names is complete: a vector that grows moves its
    // strings, and pointers to short ones would dangle.
    std::vector<const char*> names;
    for (const auto& name : input_names) names.push_back(name.c_str());
    const char* output_name = output.c_str();
    // Left null so that the runtime allocates the output itself.
    OrtValue* result = nullptr;
    if (auto ran = check(api().Run(state_->session.get(), nullptr, names.data(), raw_values.data(), raw_values.size(),
                                   &output_name, 1, &result));
        !ran) {
        return base::failed(ran);
    }
    // Wrapped at once, so the tensor is released if float_output refuses it.
    return float_output(ValuePtr(result), output);
}

base::Result<Session> session(const fs::path& model) {
    const std::string context = "load " + model.string();
    auto env = ort_env::get();
    if (!env) return std::unexpected(std::move(env.error()).context(context));
    auto options = session_options();
    if (!options) return std::unexpected(std::move(options.error()).context(context));
    OrtSession* raw = nullptr;
    if (auto made = check(api().CreateSession(*env, model.c_str(), options->get(), &raw)); !made) {
        return std::unexpected(std::move(made.error()).context(context));
    }
    auto state = std::make_unique<Session::State>();
    // Handed over before the names are read, so a failure there closes the session; raw remains
    // usable because state owns it.
    state->session.reset(raw);
    auto inputs = names(raw, api().SessionGetInputCount, api().SessionGetInputName);
    if (!inputs) return std::unexpected(std::move(inputs.error()).context(context));
    auto outputs = names(raw, api().SessionGetOutputCount, api().SessionGetOutputName);
    if (!outputs) return std::unexpected(std::move(outputs.error()).context(context));
    // Callers may take input_names().front() without a check because of this. Outputs are not
    // checked here.
    if (inputs->empty()) return base::fail(ErrorKind::invalid_input, context + ": the model declares no input");
    state->inputs = std::move(*inputs);
    state->outputs = std::move(*outputs);
    return Session(std::move(state));
}

// ---- tokenizer ----

TokenizerFiles TokenizerFiles::in(const fs::path& folder) {
    // Filled by position, so the order must follow the fields of TokenizerFiles.
    return {folder / "tokenizer.json", folder / "config.json", folder / "special_tokens_map.json",
            folder / "tokenizer_config.json"};
}

// Needs all four files. model_max_length and a pad_token string are required, while a missing
// pad_token_id falls back to 0. The three small configs are read and checked before the large
// tokenizer.json is.
base::Result<tokenizer::Tokenizer> tokenizer(const TokenizerFiles& files) {
    auto config = read_json(files.config_json);
    if (!config) return base::failed(config);
    auto special = read_json(files.special_tokens_map);
    if (!special) return base::failed(special);
    auto settings = read_json(files.tokenizer_config);
    if (!settings) return base::failed(settings);

    // Settings that are not an object are given end(), so they meet the same error as an absent
    // key. Past that check settings is known to be an object, which the search for pad_token
    // relies on.
    const auto length = settings->is_object() ? settings->find("model_max_length") : settings->end();
    if (length == settings->end() || !length->is_number()) {
        return base::fail(ErrorKind::invalid_input, "no model_max_length");
    }
    // A huge declared length becomes the largest 32-bit value in length_from, then max_tokens
    // here; a smaller one is kept.
    const std::uint32_t max_length = std::min(length_from(*length), max_tokens);

    std::uint32_t pad_id = 0;
    if (config->is_object() && config->contains("pad_token_id") && (*config)["pad_token_id"].is_number_integer()) {
        const auto& id = (*config)["pad_token_id"];
        // A negative id, such as -1, leaves pad_id at 0.
        if (id.is_number_unsigned() || id.get<std::int64_t>() >= 0) {
            pad_id = static_cast<std::uint32_t>(id.get<std::uint64_t>());
        }
    }
    const auto pad_token = settings->find("pad_token");
    if (pad_token == settings->end() || !pad_token->is_string()) {
        return base::fail(ErrorKind::invalid_input, "no pad_token");
    }

    auto text = base::read_file(files.tokenizer_json, max_tokenizer_bytes);
    if (!text) return base::fail(text.error().kind, "tokenizer.json: " + text.error().message);
    auto loaded = tokenizer::Tokenizer::from_json(*text);
    if (!loaded) return base::fail(ErrorKind::invalid_input, "tokenizer.json: " + loaded.error());
    tokenizer::Tokenizer made = std::move(loaded).value();
    made.set_padding(tokenizer::Padding{.pad_id = pad_id, .pad_type_id = 0, .pad_token = pad_token->get<std::string>()});
    made.set_truncation(tokenizer::Truncation{.max_length = max_length});

    // nlohmann's objects keep their keys sorted, so this walk is in key order.
    std::vector<tokenizer::AddedToken> tokens;
    if (special->is_object()) {
        for (const auto& [key, value] : special->items()) {
            // Entries that do not describe a token are left out without an error.
            if (auto token = special_token(value)) tokens.push_back(std::move(*token));
        }
    }
    made.add_special_tokens(tokens);
    return made;
}

// ---- pooling, normalising, projecting ----

base::Result<Vectors> pool_rows(std::span<const std::int64_t> shape, std::span<const float> data,
                                std::optional<Mask> mask) {
    // Takes [rows, width] or [rows, tokens, width]. Two dimensions are copied as they are; three
    // give the first token's vector without a mask, or the mean over tokens weighted by the mask.
    if (shape.size() != 2 && shape.size() != 3) {
        return base::fail(ErrorKind::invalid_input,
                          fmt::format("an output shaped {}; a vector model gives 2 or 3 dimensions", shape_text(shape)));
    }
    // Must precede the casts to size_t, which would turn -1 into a huge size.
    for (const std::int64_t extent : shape) {
        if (extent < 0) return base::fail(ErrorKind::invalid_input, "an output shaped " + shape_text(shape));
    }
    const auto rows = static_cast<std::size_t>(shape[0]);
    const auto width = static_cast<std::size_t>(shape.back());
    const std::size_t tokens = shape.size() == 3 ? static_cast<std::size_t>(shape[1]) : 1;
    // No rows at all is fine and gives an empty result, even with a width of 0.
    if (width == 0 && rows > 0) {
        return base::fail(ErrorKind::invalid_input,
                          fmt::format("an output shaped {} has no values in a vector", shape_text(shape)));
    }
    // The loops below index data from the shape alone, so the two have to agree first.
    if (data.size() != rows * tokens * width) {
        return base::fail(ErrorKind::invalid_input,
                          fmt::format("an output shaped {} holds {} values", shape_text(shape), data.size()));
    }
    Vectors out(rows, std::vector<float>(width, 0.0f));
    if (shape.size() == 2 || !mask) {
        for (std::size_t n = 0; n < rows; ++n) {
            // For shape [2, 3, 4], row 1 starts at 1 * 3 * 4 = 12 and values 12 to 15 are its
            // first token. With two dimensions tokens is 1, so this is simply the row.
            const auto row = data.subspan(n * tokens * width, width);
            std::copy(row.begin(), row.end(), out[n].begin());
        }
        return out;
    }
    // The mask may have more columns than the output has tokens; the extra ones are not read.
    // Fewer columns, or too few values for the rows, would be read past the end.
    if (tokens > mask->columns || mask->values.size() < rows * mask->columns) {
        return base::fail(ErrorKind::invalid_input,
                          fmt::format("an output of {} rows of {} tokens for a mask of {} values in rows of {}", rows,
                                      tokens, mask->values.size(), mask->columns));
    }
    for (std::size_t n = 0; n < rows; ++n) {
        float weight = 0.0f;
        for (std::size_t t = 0; t < tokens; ++t) {
            const auto m = static_cast<float>(mask->values[n * mask->columns + t]);
            // Masked tokens are skipped instead of multiplied by 0, since 0 times an infinity or
            // NaN would spoil the sum.
            if (m == 0.0f) continue;
            weight += m;
            const float* hidden = data.data() + (n * tokens + t) * width;
            for (std::size_t d = 0; d < width; ++d) out[n][d] += m * hidden[d];
        }
        // A row with nothing in its mask stays all zeros instead of becoming 0 / 0. With mask 1,
        // 1, 0 and values 2, 4, 9 the mean is (2 + 4) / 2 = 3.
        const float divisor = weight == 0.0f ? 1.0f : weight;
        for (float& value : out[n]) value /= divisor;
    }
    return out;
}

void normalize(std::vector<float>& vector) {
    float squares = 0.0f;
    for (const float value : vector) squares += value * value;
    // The small term keeps a zero vector at zero instead of dividing by 0, and is lost in rounding
    // at ordinary lengths: [3, 4] has length 5 and becomes [0.6, 0.8].
    const float divisor = std::sqrt(squares) + 1e-12f;
    for (float& value : vector) value /= divisor;
}

// Takes the linear.weight matrix out of safetensors bytes: an 8-byte header length, a JSON header,
// then the data. Each size is checked against the bytes present before it is used to read or
// allocate, and each check relies on those above it.
base::Result<Projection> read_projection(std::string_view bytes) {
    const auto fault = [](std::string message) { return base::fail(ErrorKind::invalid_input, "safetensors: " + message); };
    if (bytes.size() < 8) return fault("too short");
    std::uint64_t header = 0;
    // Little-endian, so it is built from byte 7 down: the bytes 40 01 in hexadecimal followed by
    // six zeros give 0x0140 = 320.
    for (int i = 7; i >= 0; --i) header = (header << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
    // Compared by subtracting, since header + 8 could wrap for a huge header; size() - 8 cannot,
    // after the check above.
    if (header > bytes.size() - 8) return fault("header past the end");
    auto json = base::parse_json(bytes.substr(8, header));
    if (!json) return base::failed(json);
    const nlohmann::json* tensor = json->is_object() && json->contains("linear.weight") ? &(*json)["linear.weight"] : nullptr;
    const nlohmann::json dtype = tensor && tensor->is_object() && tensor->contains("dtype") ? (*tensor)["dtype"]
                                                                                             : nlohmann::json(nullptr);
    // Also catches an absent or malformed tensor, whose dtype is null here. Past this line tensor
    // is a non-null object and may be dereferenced.
    if (dtype != "F32") return fault(fmt::format("linear.weight is {}, not F32", dtype.dump()));
    auto shape = sizes(*tensor, "shape");
    if (!shape) return base::failed(shape);
    auto offsets = sizes(*tensor, "data_offsets");
    if (!offsets) return base::failed(offsets);
    if (shape->size() != 2) return fault("linear.weight is not a matrix");
    if (offsets->size() < 2) return fault("linear.weight data_offsets is not [begin, end]");
    const std::uint64_t begin = (*offsets)[0];
    const std::uint64_t end = (*offsets)[1];
    const std::uint64_t body = bytes.size() - 8 - header;
    // end < begin is refused too, so the length computed below cannot wrap.
    if (end < begin || end > body) return fault("data past the end");
    const std::uint64_t rows = (*shape)[0];
    const std::uint64_t cols = (*shape)[1];
    const std::uint64_t length = end - begin;
    // Overflowing sizes cannot match a length that fits in the file.
    const bool fits = cols == 0 || rows <= length / 4 / cols;
    if (!fits || rows * cols * 4 != length) {
        return fault(fmt::format("{} bytes for a {}\u00d7{} matrix", length, rows, cols));
    }
    Projection projection{.rows = rows, .cols = cols, .weights = std::vector<float>(rows * cols)};
    // Offsets in the header count from the start of the data, not of the file.
    const char* at = bytes.data() + 8 + header + begin;
    for (std::size_t i = 0; i < projection.weights.size(); ++i) projection.weights[i] = little_endian_float(at + 4 * i);
    return projection;
}

// Multiplies the matrix, stored row by row, with the vector: a matrix of 2 rows and 3 columns
// takes 3 values and gives 2. The result is not brought to unit length here.
base::Result<std::vector<float>> project(const Projection& projection, std::span<const float> vector) {
    if (vector.size() != projection.cols) {
        return base::fail(ErrorKind::invalid_input,
                          fmt::format("projection takes {} dims, got {}", projection.cols, vector.size()));
    }
    std::vector<float> out(projection.rows, 0.0f);
    for (std::size_t r = 0; r < projection.rows; ++r) {
        const float* row = projection.weights.data() + r * projection.cols;
        float sum = 0.0f;
        for (std::size_t k = 0; k < projection.cols; ++k) sum += row[k] * vector[k];
        out[r] = sum;
    }
    return out;
}

std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        // Dumped as JSON so that names are quoted and escaped, and an empty name still shows as
        // "".
        out += nlohmann::json(names[i]).dump();
    }
    return out + "]";
}

}  // namespace korvex::vector::ort_text
