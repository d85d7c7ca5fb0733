// Downloads of model files from the hub into the cache layout models.hpp
// describes (HubRepo::download). Every name the hub hands us (commit id,
// etag) becomes a path step, so each is checked before any path is made.

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "korvex/vector/models.hpp"

namespace korvex::vector::service {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t commit_id_size = 40;
constexpr std::size_t max_blob_name = 128;
constexpr std::size_t max_shown = 64;
constexpr std::size_t ref_max_bytes = 256;
constexpr const char* incomplete_prefix = ".incomplete-";

bool is_lower_hex(std::string_view text, std::size_t size) {
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_commit_id(std::string_view id) { return is_lower_hex(id, commit_id_size); }

// An etag names blobs/<etag>: plain name characters only, no leading dot.
bool is_blob_name(std::string_view name) {
    // Refusing a leading dot rules out "." and ".." and also a clash with the temporary files,
    // whose names start with incomplete_prefix in the same folder. With no '/' among the accepted
    // characters the name stays a single path step.
    return !name.empty() && name.size() <= max_blob_name && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
           });
}

// A path inside the repository: relative, '/'-separated plain steps.
bool is_repo_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    for (std::size_t start = 0;;) {
        const auto end = path.find('/', start);
        // For "onnx/model.onnx" the first turn sees "onnx" (end is 4), the second starts at 5,
        // finds no slash and takes the rest. The empty step catches "/a", "a//b" and "a/" alike,
        // so each slash in an accepted path stands for one folder, which link_to_blob counts on.
        const std::string_view step = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (step.empty() || step == "." || step == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Hub-supplied text as an error shows it: short, and printable.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, max_shown)) out += (c >= ' ' && c <= '~') ? c : '?';
    if (text.size() > max_shown) out += "...";
    return out;
}

// Percent-encodes all but unreserved characters and the '/' between steps.
std::string encoded(std::string_view path) {
    std::string out;
    for (const char c : path) {
        // Without the cast a byte above 0x7F could be negative, which std::isalnum does not
        // accept. A space gives %20, and a '%' already in the name gives %25, so names must come
        // in unencoded.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// `"abc"` and `W/"abc"` -> `abc`.
std::string bare_etag(std::string_view etag) {
    if (etag.starts_with("W/")) etag.remove_prefix(2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return std::string(etag);
}

std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars takes no leading space or plus sign, and the end check refuses a tail: "1024" is
    // 1024, while "1024 bytes", "" and a value beyond 64 bits give no number, the same as a
    // missing header.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Gives nothing when refs/main cannot be read or holds anything but 40 lower-case hex digits. In
// download that never equals the new commit, so the staged rebuild is not taken.
std::optional<std::string> current_commit(const fs::path& repo_folder) {
    const auto ref = base::read_file(repo_folder / "refs" / "main", ref_max_bytes);
    if (!ref) return std::nullopt;
    std::string id(base::trim_ascii(*ref));
    if (!is_lower_hex(id, commit_id_size)) return std::nullopt;
    return id;
}

base::Error fs_error(std::string_view operation, const fs::path& path, const std::error_code& error) {
    return base::errno_error(operation, path.native(), error.value());
}

// What the hub's HEAD says of one file.
struct Entry {
    std::string file{};
    std::string commit{};
    std::string etag{};
    // Empty when the hub sent no usable number; fetch then leaves out its size comparison and only
    // the max_file_bytes cap limits the body.
    std::optional<std::uint64_t> size{};
};

// A body being written under a temporary name in blobs/; removed unless installed.
class TempBlob {
public:
    static base::Result<TempBlob> create(const fs::path& blobs) {
        // mkostemp overwrites the six X in place, so the string must be writable and afterwards
        // holds the real name. Lying in blobs/ itself, the file can later be renamed within one
        // file system.
        std::string name = (blobs / incomplete_prefix).string() + "XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(base::errno_error("create", name, errno));
        return TempBlob(fs::path(name), base::UniqueFd(fd));
    }
    // The exchange leaves the source with an empty path, which its destructor takes as nothing to
    // remove. A plain move of the path would not promise that, and the file could vanish under its
    // new owner.
    TempBlob(TempBlob&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
    TempBlob& operator=(TempBlob&&) = delete;
    ~TempBlob() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }

    base::Result<void> install(const fs::path& target) {
        // Synced before the rename, so that after a crash the final name does not stand for a body
        // that never reached the disk. On failure here or in the rename path_ stays set, and the
        // destructor removes the temporary file.
        if (::fdatasync(fd_.get()) != 0) return std::unexpected(base::errno_error("sync", path_.native(), errno));
        fd_.reset();
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return std::unexpected(base::errno_error("rename", target.native(), errno));
        }
        path_.clear();
        return {};
    }

private:
    TempBlob(fs::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    fs::path path_;
    base::UniqueFd fd_;
};

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_) EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
    }
    void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
    // Ends the digest, so it can be called once and no update may follow. The 32 bytes become 64
    // lower-case hex digits, the form fetch compares with the etag.
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_DigestFinal_ex(context_.get(), out, &size);
        std::string text;
        for (unsigned i = 0; i < size; ++i) text += fmt::format("{:02x}", out[i]);
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context_;
};

class Download {
public:
    // Keeps references to all three arguments, which must outlive the object; only the endpoint is
    // copied. An endpoint in the options wins over the one hub_endpoint finds.
    Download(const std::string& repo, const fs::path& repo_folder, const HubOptions& options)
        : repo_(repo), repo_folder_(repo_folder), options_(options),
          endpoint_(options.endpoint.value_or(hub_endpoint())) {}

    // Redirects are not followed, because the commit and the x-linked headers are read from the
    // hub's own answer; refused_status therefore lets a 3xx pass. An entry is returned only after
    // its commit and etag have proved fit to be path steps.
    base::Result<Entry> look_up(const std::string& file) const {
        auto answer = base::http::fetch({.method = base::http::Method::head,
                                         .url = url_of(file),
                                         .max_body_bytes = 0,
                                         .stall_limit = options_.stall_limit,
                                         .follow_redirects = false},
                                        [](std::string_view) -> base::Result<void> { return {}; });
        if (!answer) return base::failed(answer);
        if (auto refused = refused_status(*answer); !refused) return base::failed(refused);
        Entry entry{.file = file, .commit = answer->header("x-repo-commit").value_or("")};
        if (!is_commit_id(entry.commit)) {
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("commit id {} is not a snapshot id", shown(entry.commit)));
        }
        const auto etag = answer->header("x-linked-etag");
        entry.etag = bare_etag(etag ? *etag : answer->header("etag").value_or(""));
        if (!is_blob_name(entry.etag)) {
            return base::fail(base::ErrorKind::invalid_input, fmt::format("etag {} is not a blob name", shown(entry.etag)));
        }
        // With x-linked-etag present the size must come from x-linked-size, because content-length
        // may then describe the redirect answer instead of the file.
        entry.size = etag ? number(answer->header("x-linked-size")) : number(answer->header("content-length"));
        // An announced size over the cap ends the download before the body is asked for; without
        // one, max_body_bytes in fetch applies the cap.
        if (entry.size && *entry.size > options_.max_file_bytes) return over_cap();
        return entry;
    }

    // The body in a temporary blob, checked against the size and sha256 the hub announced.
    base::Result<TempBlob> fetch(const Entry& entry) const {
        const fs::path blobs = repo_folder_ / "blobs";
        std::error_code error;
        fs::create_directories(blobs, error);
        if (error) return std::unexpected(fs_error("create folder", blobs, error));
        auto blob = TempBlob::create(blobs);
        if (!blob) return base::failed(blob);
        Sha256 sha;
        std::uint64_t received = 0;
        const int fd = blob->fd();
        auto answer = base::http::fetch(
            {.url = url_of(entry.file),
             .max_body_bytes = options_.max_file_bytes,
             .stall_limit = options_.stall_limit,
             .follow_redirects = true},
            [&](std::string_view bytes) -> base::Result<void> {
                if (!base::write_all(fd, bytes)) return std::unexpected(base::errno_error("write", "blobs", errno));
                sha.update(bytes);
                received += bytes.size();
                return {};
            });
        if (!answer) {
            // The client words its cap for any answer; this one is a file.
            if (answer.error().message.starts_with("the answer is over")) return over_cap();
            return base::failed(answer);
        }
        // Redirects were followed here, so a leftover 3xx is refused like any other status but
        // 200. What the callback wrote of such an answer goes with the temporary blob.
        if (answer->status != 200) return refused(answer->status);
        if (entry.size && received != *entry.size) {
            return base::fail(base::ErrorKind::network,
                              fmt::format("the hub sent {} of {} bytes", received, *entry.size));
        }
        // A 64-hex etag is the content's sha256 (large files).
        if (is_lower_hex(entry.etag, 64) && sha.hex() != entry.etag) {
            return base::fail(base::ErrorKind::network, "the body does not match the sha256 the hub named");
        }
        return std::move(*blob);
    }

    const std::string& endpoint() const { return endpoint_; }

private:
    std::string url_of(const std::string& file) const {
        std::string base = endpoint_;
        while (base.ends_with('/')) base.pop_back();
        return fmt::format("{}/{}/resolve/main/{}", base, encoded(repo_), encoded(file));
    }

    static base::Result<void> refused_status(const base::http::Response& answer) {
        if (answer.status == 200 || (answer.status >= 300 && answer.status < 400)) return {};
        return refused(answer.status);
    }

    static std::unexpected<base::Error> refused(long status) {
        return base::fail(status == 404 ? base::ErrorKind::not_found : base::ErrorKind::network,
                          fmt::format("the hub answered {}", status), static_cast<int>(status));
    }

    std::unexpected<base::Error> over_cap() const {
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("the file is over the {} cap", base::http::size_text(options_.max_file_bytes)));
    }

    const std::string& repo_;
    const fs::path& repo_folder_;
    const HubOptions& options_;
    std::string endpoint_;
};

// From the entry's folder to blobs/<etag>: up through the entry's own
// folders and snapshots/<commit>/, so the link survives moving the cache.
fs::path link_to_blob(const std::string& file, const std::string& etag) {
    fs::path target;
    // For "onnx/model.onnx" and etag E the single slash adds one "..", and the result is
    // "../../../blobs/E": out of onnx, out of the commit folder, out of snapshots. A file at the
    // top gets "../../blobs/E".
    for (std::size_t slashes = std::count(file.begin(), file.end(), '/'); slashes > 0; --slashes) target /= "..";
    return target / ".." / ".." / "blobs" / etag;
}

// Replaces whatever sits at `entry` with the link in one rename.
base::Result<void> place_link(const fs::path& snapshot, const std::string& file, const std::string& etag) {
    const fs::path entry = snapshot / file;
    std::error_code error;
    fs::create_directories(entry.parent_path(), error);
    if (error) return std::unexpected(fs_error("create folder", entry.parent_path(), error));
    // The temporary link sits beside the entry because its relative target only holds at that
    // depth. Creating the link straight at the entry would fail when something is there already,
    // while rename replaces a file or link.
    const fs::path temporary = entry.parent_path() / fmt::format("{}{}", incomplete_prefix, std::random_device{}());
    fs::create_symlink(link_to_blob(file, etag), temporary, error);
    if (error) return std::unexpected(fs_error("link", temporary, error));
    fs::rename(temporary, entry, error);
    if (error) {
        fs::remove(temporary, error);
        return std::unexpected(fs_error("rename", entry, error));
    }
    return {};
}

// The old snapshot's entries that are not being replaced, into the staging
// folder: links copied as links, files as hard links (no bytes move).
base::Result<void> carry_over(const fs::path& old, const fs::path& staging) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(old, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path inside = it->path().lexically_relative(old);
        const fs::path to = staging / inside;
        // Real folders are skipped, since create_directories below makes those that have something
        // in them; an empty folder is therefore not carried over. A link to a folder is not
        // descended into but copied as a link.
        if (it->is_directory(error) && !it->is_symlink(error)) continue;
        // The new links are placed before this runs, so a name already in staging is a replaced
        // one and stays. symlink_status looks at the link itself, so it counts even if its target
        // is missing.
        if (fs::exists(fs::symlink_status(to, error))) continue;
        fs::create_directories(to.parent_path(), error);
        if (it->is_symlink(error)) {
            fs::copy_symlink(it->path(), to, error);
        } else {
            fs::create_hard_link(it->path(), to, error);
        }
        if (error) return std::unexpected(fs_error("keep", it->path(), error));
    }
    if (error) return std::unexpected(fs_error("list", old, error));
    return {};
}

}  // namespace

// Works in stages: check the paths, ask the hub about each file, fetch the bodies, then change the
// snapshot. An error before the last stage leaves links and refs/main as they were, and the
// TempBlobs remove their files.
base::Result<void> HubRepo::download(const std::vector<std::string>& files, bool afresh) const {
    for (const std::string& file : files) {
        if (!is_repo_path(file)) {
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("download {}: the path leaves the repository", shown(file)));
        }
    }
    const fs::path repo_folder = folder_ / cache_folder(repo_);
    const Download download(repo_, repo_folder, options_);
    base::log::info(log_target, "[VectorService] {}: downloading {} from {}", repo_,
                    files.size() == 1 ? files.front() : fmt::format("{} files", files.size()),
                    endpoint_for_log(download.endpoint()));

    std::vector<Entry> entries;
    for (const std::string& file : files) {
        auto entry = base::with_context(download.look_up(file), "download " + file);
        if (!entry) return base::failed(entry);
        // The requests go to main, which can move between two of them; files from two commits must
        // not share one snapshot folder.
        if (!entries.empty() && entry->commit != entries.front().commit) {
            return base::fail(base::ErrorKind::network,
                              fmt::format("download {}: the hub moved from commit {} to {} meanwhile", file,
                                          entries.front().commit, entry->commit));
        }
        entries.push_back(std::move(*entry));
    }
    // Every body arrives whole before anything the cache shows changes.
    std::vector<TempBlob> bodies;
    for (const Entry& entry : entries) {
        auto body = base::with_context(download.fetch(entry), "download " + entry.file);
        if (!body) return base::failed(body);
        bodies.push_back(std::move(*body));
    }
    if (entries.empty()) return {};

    const std::string& commit = entries.front().commit;
    const fs::path snapshots = repo_folder / "snapshots";
    const fs::path target = snapshots / commit;
    std::error_code error;
    // The same commit again: rebuild beside it and swap, so the copy in use
    // is whole until the swap.
    const bool staged = afresh && current_commit(repo_folder) == commit && fs::is_directory(target, error);
    // The staging folder lies in snapshots/ at the same depth as the commit folder, so the
    // relative links made in it still hold after the swap.
    const fs::path into = staged ? snapshots / fmt::format(".staging-{}-{}", commit, std::random_device{}()) : target;
    fs::create_directories(into, error);
    if (error) return std::unexpected(fs_error("create folder", into, error));
    const auto cleanup_staging = [&] {
        if (!staged) return;
        std::error_code ignored;
        fs::remove_all(into, ignored);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The blob goes in before the link that points to it, so that a new link does not appear
        // without its content. Two files with the same etag rename onto the same blob name, one
        // after the other.
        auto placed = bodies[i].install(repo_folder / "blobs" / entries[i].etag);
        if (placed) placed = place_link(into, entries[i].file, entries[i].etag);
        if (!placed) {
            cleanup_staging();
            return std::unexpected(std::move(placed.error()).context("download " + entries[i].file));
        }
    }
    if (staged) {
        auto kept = carry_over(target, into);
        // Exchanging the two names leaves no moment without a snapshot, and a plain rename could
        // not replace a folder that has entries. It runs only if everything was carried over.
        // refs/main needs no write on this path, as it names this commit already.
        if (kept && ::renameat2(AT_FDCWD, into.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
            kept = std::unexpected(base::errno_error("swap in", target.native(), errno));
        }
        cleanup_staging();  // after the swap it holds the old snapshot
        if (!kept) return base::failed(kept);
        return {};
    }
    fs::create_directories(repo_folder / "refs", error);
    if (error) return std::unexpected(fs_error("create folder", repo_folder / "refs", error));
    // Written last: snapshot_folder finds a snapshot through this file alone, so a new commit is
    // seen only once its links are in place. After an earlier failure the file still names the
    // former commit.
    return base::write_file_atomic(repo_folder / "refs" / "main", commit);
}

// With afresh set, an unchanged commit is rebuilt in staging and swapped in, while a new commit
// gets its own folder and refs/main moves to it.
base::Result<void> HubRepo::fetch_again(const std::vector<std::string>& files) const {
    return base::with_context(download(files, true), repo_);
}

}  // namespace korvex::vector::service
