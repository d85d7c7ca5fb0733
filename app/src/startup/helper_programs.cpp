/*
 * Finds the helper programs and model folders that lie near the executable and announces them to
 * the native libraries through environment variables. The lookups start from executable_folder and
 * find nothing when that is unknown. probe_native_runtimes must run before the engine starts,
 * since the variables it sets tell the engine where to look.
 */
#include "velk_terminal/startup/helper_programs.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "base/log.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/core/relaunch.hpp"
#include "velk_terminal/startup/process.hpp"

namespace velk_terminal::startup {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view model_hub = "https://huggingface.co";

// The first of the program's places that exists: beside us, else where the
// build tree puts it.
std::optional<fs::path> helper_program(std::string_view name, std::string_view build_folder) {
    const auto folder = executable_folder();
    if (!folder) return std::nullopt;
    // With the executable in /opt/app/bin, korvex-reader is sought at /opt/app/bin/korvex-reader
    // and then at /opt/app/bin/../korvex/korvex-reader.
    for (const fs::path& candidate : {*folder / name, *folder / ".." / build_folder / name}) {
        std::error_code error;
        // The error_code form does not throw, so a place that cannot be examined counts as absent.
        // The canonical path has the ".." resolved.
        if (fs::exists(candidate, error)) return fs::weakly_canonical(candidate, error);
    }
    return std::nullopt;
}

// The candidates, relative to this executable's folder, that are folders.
std::vector<fs::path> existing_folders_beside_us(std::initializer_list<std::string_view> candidates) {
    // The result keeps the order of the candidates; callers that take front() rely on the
    // preferred place being listed first.
    std::vector<fs::path> found;
    const auto folder = executable_folder();
    if (!folder) return found;
    for (const auto candidate : candidates) {
        std::error_code error;
        if (fs::is_directory(*folder / candidate, error)) found.push_back(*folder / candidate);
    }
    return found;
}

}  // namespace

std::optional<fs::path> executable_folder() {
    const auto self = relaunch::current_executable();
    if (!self) return std::nullopt;
    return self->parent_path();
}

std::string model_endpoint() {
    const char* endpoint = std::getenv("VELK_MODEL_ENDPOINT");
    // An empty variable is treated like an unset one, and both give the default hub.
    return endpoint && *endpoint ? endpoint : std::string(model_hub);
}

std::vector<fs::path> shipped_model_dirs() {
    // The first candidate is where a macOS bundle keeps its resources, the second a plain folder
    // beside the program.
    return existing_folders_beside_us({"../Resources/embed-models", "resources/embed-models"});
}

// The KORVEX variables are filled in only where set_text finds none, so a choice made outside
// wins. HF_HOME is removed and HF_ENDPOINT overwritten whatever they held; the endpoint is chosen
// through VELK_MODEL_ENDPOINT.
void probe_native_runtimes() {
    if (!set_text("KORVEX_GLYPH_SCAN_BINARY")) {
        if (const auto helper = helper_program("glyph_scan_bin", "korvex")) {
            ::setenv("KORVEX_GLYPH_SCAN_BINARY", helper->c_str(), 1);
            base::log::info(log_target, "OCR Vision binary located at \"{}\"", helper->string());
        }
    }
    if (!set_text("KORVEX_OCR_MODELS_DIR")) {
        const auto shipped = existing_folders_beside_us({"../Resources/ocr-models", "resources/ocr-models"});
        if (!shipped.empty()) ::setenv("KORVEX_OCR_MODELS_DIR", shipped.front().c_str(), 1);
    }
    ::unsetenv("HF_HOME");
    ::setenv("HF_ENDPOINT", model_endpoint().c_str(), 1);
    if (!set_text("KORVEX_MODEL_CACHE")) {
        const fs::path cache = paths::embedder_cache();
        // The old folder is renamed before the cache folder is created; otherwise a new, empty
        // folder would already stand in its place.
        if (paths::adopt_models_folder(paths::data_root())) {
            base::log::info(log_target, "models: the old folder renamed to \"{}\"", cache.string());
        }
        std::error_code error;
        // A folder that already exists is not an error here. On a real failure the variable is
        // still set and start-up goes on.
        fs::create_directories(cache, error);
        if (error) {
            base::log::error(log_target,
                             "embedder cache dir \"{}\": {}; embeddings will not start until it can be created",
                             cache.string(), error.message());
        } else {
            base::log::info(log_target, "embedder cache at \"{}\"", cache.string());
        }
        ::setenv("KORVEX_MODEL_CACHE", cache.c_str(), 1);
    }
    // This is reached with the variable still unset only when no ocr-models folder was found
    // above, so those folders take precedence over the models folders tried here.
    if (!set_text("KORVEX_OCR_MODELS_DIR")) {
        // Only beside the executable: a folder found from the current
        // directory could hand the recogniser models from anywhere.
        const auto models = existing_folders_beside_us({"../Resources/models", "resources/models", "models"});
        if (models.empty()) {
            base::log::info(log_target,
                            "OCR models not found; ONNX OCR disabled (the recognition helper may still serve)");
        } else {
            ::setenv("KORVEX_OCR_MODELS_DIR", models.front().c_str(), 1);
            base::log::info(log_target, "OCR models directory located at \"{}\"", models.front().string());
        }
    }
}

// The search is repeated on each call, and the caller decides what a missing reader means:
// start_engine gives up, while lazy_readers returns null.
std::optional<fs::path> reader_program() { return helper_program("korvex-reader", "korvex"); }

}  // namespace velk_terminal::startup
