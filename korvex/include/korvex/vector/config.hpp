#pragma once
// What the embedding model service is given: the file set of each of its three
// models, where to look for them, and how many requests a model's queue holds.
// A default-constructed VectorConfig is the engine's default configuration.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvex::vector::service {

// The files one model needs from its hub repository, in the order they are checked.
struct ModelSpec {
    std::string repo;
    std::vector<std::string> files;

    bool operator==(const ModelSpec&) const = default;
};

// The file set of a text model; paths are inside the repository.
struct TextFiles {
    std::string repo;
    std::string model_file;
    std::vector<std::string> extra_files;  // fetched before the model file
    std::optional<std::string> dense_file;  // the dense projection, when there is one
    bool mean_pool = false;                 // mean over the attention mask, else the first token

    static TextFiles bge_m3_int8();
    static TextFiles clip_multilingual_int8();

    // The model file, the extra files, the four tokenizer files, then the dense file.
    ModelSpec spec() const;
};

// The file set of the image model; its preprocessor settings lie beside the model file.
struct ImageFiles {
    std::string repo;
    std::string model_file;

    static ImageFiles clip_vit_b32();

    ModelSpec spec() const;
};

// The four files every text model's tokenizer is read from, at the repository's root.
inline constexpr const char* tokenizer_files[] = {"tokenizer.json", "config.json", "special_tokens_map.json",
                                                  "tokenizer_config.json"};
inline constexpr const char* image_preprocessor_file = "preprocessor_config.json";

struct VectorConfig {
    TextFiles text_files = TextFiles::bge_m3_int8();
    TextFiles clip_text_files = TextFiles::clip_multilingual_int8();
    ImageFiles image_files = ImageFiles::clip_vit_b32();
    std::vector<std::filesystem::path> model_dirs;     // local folders tried before the cache
    std::optional<std::filesystem::path> cache_dir;    // else KORVEX_MODEL_CACHE at start
    std::size_t queue_capacity = 1024;                 // at least 1

    // Meaning text model, picture-query text model, image model: always all three.
    std::vector<ModelSpec> model_specs() const;
};

}  // namespace korvex::vector::service
