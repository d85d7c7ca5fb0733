#pragma once
// Where the embedding models' files are found. Every place (a shipped model
// folder, the model cache) uses the model hub's cache layout:
//
//   <folder>/models--Xenova--bge-m3/refs/main             snapshot id
//   <folder>/models--Xenova--bge-m3/snapshots/<id>/<file>  each file (or a link into blobs/)
//
// A folder holds a model when each of its spec's files is there as a non-empty
// regular file. Shipped copies are adopted into the cache at start-up through
// a staging folder and one rename, so the cache never shows a half copy under
// its final name.
//
// A file the folder lacks is downloaded from the hub into the same layout, as
// the hub's own client does: blobs/<etag> holds the body and the snapshot
// entry is a relative link to it, so snapshots of several commits share one
// copy of each body and refs/main moves only once the entries are in place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "korvex/vector/config.hpp"
#include "korvex/vector/ort_image.hpp"
#include "korvex/vector/text_model.hpp"

namespace korvex::vector::service {

inline constexpr const char* log_target = "korvex::vector::service";
inline constexpr const char* cache_variable = "KORVEX_MODEL_CACHE";
inline constexpr const char* endpoint_variable = "HF_ENDPOINT";
inline constexpr const char* public_hub = "https://huggingface.co";
inline constexpr const char* staging_prefix = ".adopting-";

// A place to load a model from: a folder, or none when no cache folder is set.
using Source = std::optional<std::filesystem::path>;

// "Xenova/bge-m3" -> "models--Xenova--bge-m3"
std::string cache_folder(std::string_view repo);

// The spec's files the folder lacks, in the spec's order (all of them when
// refs/main cannot be read or names no plain snapshot id).
std::vector<std::string> missing_files(const std::filesystem::path& folder, const ModelSpec& spec);

// The cache folder: the configured one, else KORVEX_MODEL_CACHE when it holds text.
std::optional<std::filesystem::path> cache_dir_for(const VectorConfig& config);

// HF_ENDPOINT when it holds text, else the public hub.
std::string hub_endpoint();
// A model address as logs show it: its host only, since the rest may carry
// a login or a token.
std::string endpoint_for_log(const std::string& endpoint);

// The places to load one model from, in order: each local folder holding a
// complete copy, then the cache (complete or not), or none without a cache.
// Logs where the model comes from and what is incomplete.
std::vector<Source> model_sources(const ModelSpec& spec, const std::vector<std::filesystem::path>& local_dirs,
                                  const std::optional<std::filesystem::path>& cache);

// The largest model file downloaded; the biggest real one is near 2.3 GB.
inline constexpr std::uint64_t max_model_file_bytes = std::uint64_t{4} << 30;
// A hub or CDN that sends no byte for this long is given up on.
inline constexpr std::chrono::seconds download_stall_limit{60};

// How downloads reach the hub. The limits are lowered by tests only.
struct HubOptions {
    std::optional<std::string> endpoint{};  // none: hub_endpoint() when a download starts
    std::uint64_t max_file_bytes = max_model_file_bytes;
    std::chrono::seconds stall_limit = download_stall_limit;
};

// One repository in one folder's layout.
class HubRepo {
public:
    HubRepo(std::string repo, std::filesystem::path folder, HubOptions options = {})
        : repo_(std::move(repo)), folder_(std::move(folder)), options_(std::move(options)) {}

    const std::string& repo() const { return repo_; }
    const std::filesystem::path& folder() const { return folder_; }

    // The file's path in the folder's layout, downloaded from
    // {endpoint}/{repo}/resolve/main/{file} first when the snapshot refs/main
    // names lacks it. A present file asks the hub nothing. Errors read
    // "download {file}: ..." (the hub's status, a stall, the size cap, a
    // commit id or redirect refused); no token is ever sent.
    base::Result<std::filesystem::path> get(std::string_view file) const;

    // Downloads every listed file afresh into a new snapshot and only then
    // moves refs/main to it; when the hub still answers the same commit, the
    // snapshot is rebuilt in a staging folder and swapped in with one rename.
    // Bodies go to temporary names until every file has arrived whole, so a
    // failure leaves the copy in use as it was. For a cache copy that failed
    // to load; the engine calls it at most once per run.
    base::Result<void> fetch_again(const std::vector<std::string>& files) const;

private:
    base::Result<void> download(const std::vector<std::string>& files, bool afresh) const;

    std::string repo_;
    std::filesystem::path folder_;
    HubOptions options_;
};

// Fails without a folder: "<repo>: no model folder — set VectorConfig::cache_dir or KORVEX_MODEL_CACHE".
base::Result<HubRepo> hub_repo(std::string_view repo, const Source& folder);

// A text model from one source: its dense projection first, then the four
// tokenizer files, the extra files and the model file, each fetched into the
// folder when it lacks them. A file that cannot be had fails with the context
// "<repo>: <file>".
base::Result<TextModel> load_text_files(const TextFiles& files, const Source& folder);

// The image model from one source: its model file, then its preprocessor
// settings, with the same contexts.
base::Result<ort_image::OrtImage> load_image_files(const ImageFiles& files, const Source& folder);

// The model from the first source `load` succeeds with; each failure is logged
// and the next source tried. Answers the last error.
template <class Load>
std::invoke_result_t<Load&, const Source&> load_first(std::string_view worker, const std::vector<Source>& sources,
                                                      Load&& load) {
    std::invoke_result_t<Load&, const Source&> last =
        base::fail(base::ErrorKind::unavailable, std::string(worker) + ": no source to load from");
    for (const Source& source : sources) {
        last = load(source);
        if (last) return last;
        base::log::warn(log_target, "[VectorService] {}: loading from {} failed: {}; trying the next source", worker,
                        source ? source->string() : std::string("no model folder"), last.error().message);
    }
    return last;
}

// Copies a folder's regular files and folders. Links are followed only to a
// target inside `from`, and come out as plain copies; a link leading out of
// it or nowhere, a special file, or a folder met twice (a link loop) ends the
// copy with an error. What was copied so far stays.
base::Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies into `cache` each model the cache lacks and `shipped` holds whole.
// Answers the repository ids now complete in the cache, in spec order. Never
// fails as a whole: a model that cannot be copied is logged and skipped.
std::vector<std::string> adopt_models(const std::filesystem::path& shipped, const std::filesystem::path& cache,
                                      const std::vector<ModelSpec>& specs);

// The start-up step: adopts the default models from the first shipped model
// folder and logs which ones the cache now keeps. Blocks; start-up runs it on
// a thread of its own.
std::vector<std::string> adopt_shipped_models(const std::filesystem::path& shipped, const std::filesystem::path& cache);

}  // namespace korvex::vector::service
