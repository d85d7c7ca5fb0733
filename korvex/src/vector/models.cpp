/*
 * Finds model files in folders laid out with refs/main and snapshots, fetches what is absent and
 * builds the text and image models from them. Loading asks HubRepo::get for one file at a time; it
 * follows refs/main to a snapshot, and on a miss downloads and looks again. missing_files applies
 * the same test without downloading, and both the choice of sources and the adoption of shipped
 * models rest on it. Adoption copies a whole repository folder into a staging folder and then
 * renames it, so a half-finished copy does not take the place of the cached one.
 */
#include "korvex/vector/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace korvex::vector::service {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t ref_max_bytes = 256;
constexpr std::size_t snapshot_id_max = 64;
constexpr std::size_t copy_chunk = 1 << 20;

// Unset, empty and not valid UTF-8 all count as not set, so callers fall through to their next
// choice. The value is copied because a later setenv may change what getenv pointed to.
std::optional<std::string> text_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // Both positions are inclusive, hence the + 1: in " ab\n" first is 1, the last is 2, and two
    // characters remain. The result is a view into text and must not outlive it.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The id becomes a path step, so only hex digits pass: no "..", no "/".
bool is_snapshot_id(std::string_view id) {
    // Wider than the 40 lower-case digits download writes: either case and up to 64 digits pass.
    // An empty id must fail, as it would name the snapshots folder itself.
    return !id.empty() && id.size() <= snapshot_id_max &&
           std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A path inside a snapshot: relative, with no "." or ".." steps.
bool is_inner_path(std::string_view file) {
    const fs::path path(file);
    // An absolute path would replace the snapshot folder altogether when joined to it. The test
    // below compares whole steps, so a name such as "a..b" passes.
    if (path.empty() || path.is_absolute()) return false;
    return std::none_of(path.begin(), path.end(), [](const fs::path& step) { return step == "." || step == ".."; });
}

std::optional<fs::path> snapshot_folder(const fs::path& repo_folder) {
    const auto ref = base::read_file(repo_folder / "refs" / "main", ref_max_bytes);
    if (!ref) return std::nullopt;
    const std::string_view id = trimmed(*ref);
    if (!is_snapshot_id(id)) return std::nullopt;
    return repo_folder / "snapshots" / std::string(id);
}

// Following links: a non-empty regular file. Metadata only, nothing is read.
bool holds(const fs::path& snapshot, std::string_view file) {
    if (!is_inner_path(file)) return false;
    std::error_code error;
    const fs::path path = snapshot / fs::path(file);
    // A snapshot made by a download holds links into blobs/, so a link whose blob is gone counts
    // as missing, and so does a file of zero bytes.
    if (!fs::is_regular_file(fs::status(path, error)) || error) return false;
    const auto size = fs::file_size(path, error);
    return !error && size > 0;
}

base::Error io_error(std::string_view operation, const fs::path& path, const std::error_code& error) {
    return base::errno_error(operation, path.native(), error.value());
}

// Copies a tree with links replaced by what they lead to, so a blob arrives once under blobs/ and
// once more for each link to it. root_ must be canonical, since follow compares canonical targets
// with it, and one object serves one copy, since folders_seen_ is not reset.
class TreeCopy {
public:
    explicit TreeCopy(fs::path root) : root_(std::move(root)) {}

    base::Result<void> folder(const fs::path& from, const fs::path& to) {
        struct stat info {};
        if (::stat(from.c_str(), &info) != 0) return std::unexpected(base::errno_error("stat", from.native(), errno));
        // Device and inode identify a folder whatever path led to it. A link to a parent folder
        // would otherwise recurse without end; a second link to a folder already copied is refused
        // too.
        if (!folders_seen_.emplace(info.st_dev, info.st_ino).second) {
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("{}: folder reached twice (a link loop)", from.native()));
        }
        std::error_code error;
        fs::create_directories(to, error);
        if (error) return std::unexpected(io_error("create folder", to, error));
        fs::directory_iterator entries(from, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            if (auto copied = entry(entries->path(), to / entries->path().filename()); !copied) return copied;
        }
        if (error) return std::unexpected(io_error("list", from, error));
        return {};
    }

private:
    base::Result<void> entry(const fs::path& from, const fs::path& to) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(from, error);
        if (error) return std::unexpected(io_error("stat", from, error));
        if (fs::is_symlink(status)) {
            // follow returns a path without links, so the second call lands on the folder or file
            // itself. The destination keeps the link's name: snapshots/x/model.onnx becomes a
            // regular file with the blob's bytes.
            auto target = follow(from);
            if (!target) return base::failed(target);
            return entry(*target, to);
        }
        if (fs::is_directory(status)) return folder(from, to);
        if (fs::is_regular_file(status)) return file(from, to);
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("{}: not a regular file or folder", from.native()));
    }

    // Where a link leads, without links, when that is inside the copied folder.
    base::Result<fs::path> follow(const fs::path& link) const {
        std::error_code error;
        const fs::path target = fs::canonical(link, error);
        if (error) {
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("{}: a link that leads nowhere", link.native()));
        }
        // With root_ /m, the target /m/blobs/b gives blobs/b and passes, while /other/b gives
        // ../other/b and is refused. The comparison is on text alone, so links must be resolved in
        // both paths beforehand.
        const fs::path inside = target.lexically_relative(root_);
        if (inside.empty() || *inside.begin() == "..") {
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("{}: a link out of the folder being copied", link.native()));
        }
        return target;
    }

    base::Result<void> file(const fs::path& from, const fs::path& to) {
        auto source = base::open_regular_file(from);
        if (!source) return base::failed(source);
        struct stat info {};
        if (::fstat(source->get(), &info) != 0) return std::unexpected(base::errno_error("stat", from.native(), errno));
        // O_EXCL makes an existing name an error instead of overwriting it, so leftovers at the
        // destination would stop the copy; stage_and_install clears the staging folder first. The
        // file stays private to its owner until fchmod gives it the source's permission bits.
        const base::UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!target) return std::unexpected(base::errno_error("create", to.native(), errno));
        if (auto copied = copy_bytes(source->get(), from, target.get(), to); !copied) return copied;
        // Synced, so a crash after the rename cannot leave files that look complete but are not.
        if (::fchmod(target.get(), info.st_mode & 0777) != 0 || ::fdatasync(target.get()) != 0) {
            return std::unexpected(base::errno_error("finish", to.native(), errno));
        }
        return {};
    }

    base::Result<void> copy_bytes(int in, const fs::path& from, int out, const fs::path& to) {
        // In the kernel where it can: no trip through our buffer, and shared
        // extents on file systems that offer them.
        for (bool first = true;; first = false) {
            // With null offsets the kernel advances both file positions, so each turn continues
            // where the last stopped. A turn may copy less than asked; only 0 means the end of the
            // source.
            const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, copy_chunk, 0);
            if (copied == 0) return {};
            if (copied > 0) continue;
            if (errno == EINTR) continue;
            const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP;
            // The fallback is limited to the first turn, when nothing has been copied and both
            // positions are still at the start. Later, or for another error, the copy fails.
            if (!(first && unsupported)) return std::unexpected(base::errno_error("copy", from.native(), errno));
            return copy_through_buffer(in, from, out, to);
        }
    }

    base::Result<void> copy_through_buffer(int in, const fs::path& from, int out, const fs::path& to) {
        buffer_.resize(copy_chunk);
        for (;;) {
            const ssize_t got = ::read(in, buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(base::errno_error("read", from.native(), errno));
            if (got == 0) return {};
            for (ssize_t put = 0; put < got;) {
                // A write may take only part: of 100 bytes read, 60 may go out, and the next turn
                // sends the 40 from offset 60.
                const ssize_t wrote = ::write(out, buffer_.data() + put, static_cast<std::size_t>(got - put));
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote < 0) return std::unexpected(base::errno_error("write", to.native(), errno));
                put += wrote;
            }
        }
    }

    fs::path root_;
    std::vector<char> buffer_;  // only when the kernel cannot copy for us
    std::set<std::pair<dev_t, ino_t>> folders_seen_;
};

void sync_folder(const fs::path& folder) {
    // Syncing the folder makes the rename in it last through a crash. This is best effort: the
    // files are in place by then, so a failure is not reported.
    const base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// Copies the shipped repository folder into the staging folder and renames it
// into place. The error is the system's text for the step that failed.
base::Result<void> stage_and_install(const fs::path& shipped_repo, const fs::path& staging, const fs::path& target) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);  // a leftover of an interrupted run
    if (auto copied = copy_tree(shipped_repo, staging); !copied) return copied;
    // The target goes only once the staging copy is whole, and it has to go because rename cannot
    // replace a folder that has entries. What the old folder held beyond the shipped files goes
    // with it.
    fs::remove_all(target, ignored);
    std::error_code error;
    fs::rename(staging, target, error);
    if (error) return std::unexpected(io_error(fmt::format("rename {} to", staging.native()), target, error));
    sync_folder(target.parent_path());
    return {};
}

}  // namespace

// Turns "org/name" into "models--org--name". With no '/' left, the result is a single path step
// below the cache folder.
std::string cache_folder(std::string_view repo) {
    std::string name = "models--";
    for (const char c : repo) {
        if (c == '/') {
            name += "--";
        } else {
            name += c;
        }
    }
    return name;
}

std::vector<std::string> missing_files(const fs::path& folder, const ModelSpec& spec) {
    const auto snapshot = snapshot_folder(folder / cache_folder(spec.repo));
    // Without a usable refs/main the whole list is missing. An empty result means the repository
    // is complete, and the callers here read it that way.
    if (!snapshot) return spec.files;
    std::vector<std::string> missing;
    std::copy_if(spec.files.begin(), spec.files.end(), std::back_inserter(missing),
                 [&](const std::string& file) { return !holds(*snapshot, file); });
    return missing;
}

std::optional<fs::path> cache_dir_for(const VectorConfig& config) {
    if (config.cache_dir) return config.cache_dir;
    if (auto cache = text_variable(cache_variable)) return fs::path(std::move(*cache));
    return std::nullopt;
}

// Gives the host instead of the full address, and a fixed phrase for one that does not parse, so
// the raw text is not written to the log.
std::string endpoint_for_log(const std::string& endpoint) {
    const auto url = base::Url::parse(endpoint);
    if (!url || url->hostname().empty()) return "an unreadable address";
    return url->host();
}

std::string hub_endpoint() { return text_variable(endpoint_variable).value_or(public_hub); }

// Lists the places to load from in order of preference: complete local folders first, the cache
// last. The list is never empty; without a cache it ends in an empty source, which hub_repo turns
// into an error.
std::vector<Source> model_sources(const ModelSpec& spec, const std::vector<fs::path>& local_dirs,
                                  const std::optional<fs::path>& cache) {
    std::vector<Source> sources;
    for (const fs::path& dir : local_dirs) {
        const auto missing = missing_files(dir, spec);
        if (missing.empty()) {
            base::log::info(log_target, "[VectorService] {}: from {}", spec.repo, dir.string());
            sources.emplace_back(dir);
            continue;
        }
        std::error_code ignored;
        if (fs::exists(dir / cache_folder(spec.repo), ignored)) {
            base::log::warn(log_target, "[VectorService] {}: the copy in {} is incomplete (missing {}); skipped",
                            spec.repo, dir.string(), fmt::join(missing, ", "));
        }
    }
    if (!cache) {
        sources.emplace_back(std::nullopt);
        return sources;
    }
    const bool found_locally = !sources.empty();
    if (!missing_files(*cache, spec).empty()) {
        base::log::warn(log_target, "[VectorService] {}: {} it into {} from {}", spec.repo,
                        found_locally ? "if the local copy fails, fetching" : "not found locally; fetching",
                        cache->string(), endpoint_for_log(hub_endpoint()));
    } else if (!found_locally) {
        base::log::info(log_target, "[VectorService] {}: from {}", spec.repo, cache->string());
    }
    // Added even when files are missing, because HubRepo::get downloads them into this folder when
    // they are asked for.
    sources.emplace_back(*cache);
    return sources;
}

base::Result<fs::path> HubRepo::get(std::string_view file) const {
    const fs::path repo_folder = folder_ / cache_folder(repo_);
    const auto snapshot = snapshot_folder(repo_folder);
    if (snapshot && holds(*snapshot, file)) return *snapshot / fs::path(file);
    // The download may move refs/main to another commit, so the snapshot found above cannot be
    // reused afterwards and is looked up again.
    if (auto downloaded = download({std::string(file)}, false); !downloaded) return base::failed(downloaded);
    // What the download put in place, read back the way a later run finds it.
    const auto now = snapshot_folder(repo_folder);
    if (now && holds(*now, file)) return *now / fs::path(file);
    return base::fail(base::ErrorKind::io, fmt::format("download {}: the file is not in {} after it", file,
                                                       folder_.string()));
}

base::Result<HubRepo> hub_repo(std::string_view repo, const Source& folder) {
    if (!folder) {
        return base::fail(
            base::ErrorKind::unavailable,
            fmt::format("{}: no model folder \u2014 set VectorConfig::cache_dir or KORVEX_MODEL_CACHE", repo));
    }
    return HubRepo(std::string(repo), *folder);
}

base::Result<void> copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // TreeCopy needs the root free of links. Resolving it also makes a missing source fail before
    // anything is created at the destination.
    const fs::path root = fs::canonical(from, error);
    if (error) return std::unexpected(io_error("open", from, error));
    return TreeCopy(root).folder(root, to);
}

std::vector<std::string> adopt_models(const fs::path& shipped, const fs::path& cache,
                                      const std::vector<ModelSpec>& specs) {
    std::vector<std::string> adopted;
    for (const ModelSpec& spec : specs) {
        // Leaves alone a cache that is complete, and skips a shipped copy that is not. A cache
        // lacking one of three files is replaced as a whole rather than filled in.
        if (missing_files(cache, spec).empty() || !missing_files(shipped, spec).empty()) continue;
        const std::string name = cache_folder(spec.repo);
        const fs::path staging = cache / (staging_prefix + name);
        if (auto installed = stage_and_install(shipped / name, staging, cache / name); !installed) {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            base::log::warn(log_target, "[VectorService] {}: could not copy into {}: {}", spec.repo, cache.string(),
                            installed.error().message);
            continue;
        }
        if (!missing_files(cache, spec).empty()) {
            base::log::warn(log_target, "[VectorService] {}: copied into {} but incomplete", spec.repo, cache.string());
            continue;
        }
        // Reached only by repositories copied in this call; those complete beforehand are not in
        // the result.
        adopted.push_back(spec.repo);
    }
    return adopted;
}

std::vector<std::string> adopt_shipped_models(const fs::path& shipped, const fs::path& cache) {
    auto adopted = adopt_models(shipped, cache, VectorConfig{}.model_specs());
    if (!adopted.empty()) {
        base::log::info(log_target, "embedding models kept in the data folder for updates: {}", adopted);
    }
    return adopted;
}

// ---- building the models from a source ----

namespace {

// A projection matrix of a few megabytes; nothing near this is a real one.
constexpr std::size_t max_projection_bytes = std::size_t{256} << 20;

base::Result<fs::path> file_of(const HubRepo& repo, const std::string& file) {
    return base::with_context(repo.get(file), fmt::format("{}: {}", repo.repo(), file));
}

base::Result<ort_text::Projection> projection_of(const HubRepo& repo, const std::string& file) {
    auto path = file_of(repo, file);
    if (!path) return base::failed(path);
    auto bytes = base::read_file(*path, max_projection_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()).context("read " + path->string()));
    return base::with_context(ort_text::read_projection(*bytes), fmt::format("{}: {}", repo.repo(), file));
}

}  // namespace

// Gets every file before anything is built, and the first one that fails ends the load. The
// projection is the one optional part, left empty when dense_file is not set.
base::Result<TextModel> load_text_files(const TextFiles& files, const Source& folder) {
    auto repo = hub_repo(files.repo, folder);
    if (!repo) return base::failed(repo);
    std::optional<ort_text::Projection> projection;
    if (files.dense_file) {
        auto read = projection_of(*repo, *files.dense_file);
        if (!read) return base::failed(read);
        projection = std::move(*read);
    }
    std::vector<fs::path> tokenizer;
    // Order matters: build receives these paths by position, 0 to 3, so tokenizer_files must hold
    // at least four names in the order its tokenizer field expects.
    for (const char* file : tokenizer_files) {
        auto path = file_of(*repo, file);
        if (!path) return base::failed(path);
        tokenizer.push_back(std::move(*path));
    }
    for (const auto& file : files.extra_files) {
        // Only the presence of these files counts: get makes sure they are in the snapshot, and
        // their paths are not handed to build.
        if (auto path = file_of(*repo, file); !path) return base::failed(path);
    }
    auto model = file_of(*repo, files.model_file);
    if (!model) return base::failed(model);
    return TextModel::build({.model = std::move(*model),
                             .tokenizer = {tokenizer[0], tokenizer[1], tokenizer[2], tokenizer[3]},
                             .mean_pool = files.mean_pool,
                             .projection = std::move(projection)});
}

// Both the model and its preprocessor settings must be at hand before load runs; either may be
// downloaded on the way.
base::Result<ort_image::OrtImage> load_image_files(const ImageFiles& files, const Source& folder) {
    auto repo = hub_repo(files.repo, folder);
    if (!repo) return base::failed(repo);
    auto model = file_of(*repo, files.model_file);
    if (!model) return base::failed(model);
    auto settings = file_of(*repo, image_preprocessor_file);
    if (!settings) return base::failed(settings);
    return base::with_context(ort_image::OrtImage::load(*model, *settings), "init image embedder from its files");
}

}  // namespace korvex::vector::service
