#include "korvex/extractor/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/utils.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::archive {
namespace fs = std::filesystem;
using base::ErrorKind;
using db::archive_members::Hashes;

namespace {

constexpr std::string_view log_target = "korvex::extractor::archive";
constexpr std::size_t tar_buffer = 8'192;
constexpr std::size_t gzip_buffer = 32'768;

std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
    });
    return upper;
}

std::string_view last_component(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// libarchive turns member names into the thread's locale; under "C" a UTF-8
// name fails to convert and is lost. For the length of one reading this thread
// uses C.UTF-8, where UTF-8 names stay as they are and other bytes pass raw.
class Utf8Names {
public:
    Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
        if (utf8_ != locale_t{}) previous_ = ::uselocale(utf8_);
    }
    ~Utf8Names() {
        if (utf8_ == locale_t{}) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

// ---- libarchive handles ----

enum class Format { zip, tar, tar_gz, lone_gzip, seven_zip, rar };

struct ReaderFree {
    void operator()(::archive* reader) const noexcept { archive_read_free(reader); }
};

// The reader borrows the descriptor, so both live together.
struct Reader {
    base::UniqueFd fd;
    std::unique_ptr<::archive, ReaderFree> handle;
    ::archive* get() const { return handle.get(); }
};

std::string reader_message(::archive* reader) {
    const char* message = archive_error_string(reader);
    return message != nullptr ? message : "unreadable archive data";
}

base::Error reader_error(::archive* reader, std::string_view display_name) {
    return base::Error{ErrorKind::io, fmt::format("{}: {}", display_name, reader_message(reader))};
}

void support(::archive* reader, Format format) {
    switch (format) {
        case Format::zip: archive_read_support_format_zip_seekable(reader); break;
        case Format::tar: archive_read_support_format_tar(reader); break;
        case Format::tar_gz:
            archive_read_support_format_tar(reader);
            archive_read_support_filter_gzip(reader);
            break;
        case Format::lone_gzip:
            archive_read_support_format_raw(reader);
            archive_read_support_filter_gzip(reader);
            break;
        case Format::seven_zip: archive_read_support_format_7zip(reader); break;
        case Format::rar:
            archive_read_support_format_rar(reader);
            archive_read_support_format_rar5(reader);
            break;
    }
}

bool wants_gzip(Format format) { return format == Format::tar_gz || format == Format::lone_gzip; }

// Opens the regular file (never a FIFO or device) behind a reader of `format`.
base::Result<Reader> open_reader(const fs::path& path, Format format, std::string_view display_name) {
    auto fd = base::open_regular_file(path);
    if (!fd) return base::failed(fd);
    Reader reader{std::move(*fd), std::unique_ptr<::archive, ReaderFree>(archive_read_new())};
    if (!reader.handle) return base::fail(ErrorKind::internal, "no memory for an archive reader");
    support(reader.get(), format);
    const std::size_t buffer = wants_gzip(format) ? gzip_buffer : tar_buffer;
    if (archive_read_open_fd(reader.get(), reader.fd.get(), buffer) != ARCHIVE_OK) {
        return std::unexpected(reader_error(reader.get(), display_name));
    }
    // Without a gzip header libarchive would pass the bytes through unchanged.
    if (wants_gzip(format) && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
        return base::fail(ErrorKind::invalid_input, fmt::format("{}: not gzip-compressed", display_name));
    }
    return reader;
}

enum class Next { entry, end, failed };

Next next_entry(::archive* reader, archive_entry*& entry) {
    const int rc = archive_read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) return Next::end;
    return rc >= ARCHIVE_WARN ? Next::entry : Next::failed;
}

// The name bytes as stored; libarchive gives UTF-8 only when it cannot give them raw.
std::optional<std::string> raw_name(archive_entry* entry) {
    if (const char* name = archive_entry_pathname(entry)) return std::string(name);
    if (const char* name = archive_entry_pathname_utf8(entry)) return std::string(name);
    return std::nullopt;
}

// What a zip reader accepts as a path relative to the extraction folder. A
// C string cannot hold NUL, and libarchive stops a stored name at one.
bool safe_relative(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = name.find_first_of("/\\", start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

std::string zip_member_name(std::string_view raw) {
    return base::is_valid_utf8(raw) ? std::string(raw) : utils::decode_text(raw);
}

bool is_directory(archive_entry* entry) { return archive_entry_filetype(entry) == AE_IFDIR; }

// Up to `limit` bytes of the current entry; none on a read error. Grown as
// read, since most members are far smaller than the limit.
std::string read_prefix(::archive* reader, std::size_t limit) {
    std::string bytes;
    const auto chunk = std::make_unique_for_overwrite<char[]>(copy_chunk);
    while (bytes.size() < limit) {
        const la_ssize_t n = archive_read_data(reader, chunk.get(), std::min(copy_chunk, limit - bytes.size()));
        if (n < 0) return {};
        if (n == 0) break;
        bytes.append(chunk.get(), static_cast<std::size_t>(n));
    }
    return bytes;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;  // a leftover goes with the temporary folder anyway
    fs::remove(path, ignored);
}

// ---- the walks ----

struct Walk {
    BoundedContents listing;
    Inside inside;
    std::uint64_t copied = 0;
};

void push_member_text(Walk& walk, std::string_view name, std::string_view bytes) {
    const bool truncated = bytes.size() > member_text_kept;
    walk.listing.push_entry_bytes(name, bytes.substr(0, member_text_kept), truncated);
}

enum class Copied { held, duplicate, not_document };

struct CopyOutcome {
    Copied what = Copied::not_document;
    std::optional<std::string> prefix;  // the bytes read, for a member that stays text
};

bool already_held(const Walk& walk, std::string_view digest) {
    return walk.inside.beside.contains(digest) ||
           std::ranges::any_of(walk.inside.documents, [&](const Document& d) { return d.digest == digest; });
}

// Copies the current member into the temporary folder, hashing as it goes.
// The first bytes are kept too, so a member that turns out not to be a
// document can still be listed as text without reading it again.
CopyOutcome copy_document(::archive* reader, archive_entry* entry, std::string_view name, std::string_view kind,
                          Walk& walk) {
    const std::uint64_t limit = std::min(max_document_bytes, max_copied_bytes - walk.copied);
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > limit) return {};
    auto file = walk.inside.folder.create_file(fmt::format("{}.{}", walk.inside.documents.size(), kind));
    if (!file) return {};

    base::Blake3 hasher;
    std::string prefix;
    const auto chunk = std::make_unique_for_overwrite<char[]>(copy_chunk);
    std::uint64_t count = 0;
    bool written = true;
    while (count <= limit && (written || prefix.size() < member_text_read)) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(copy_chunk, limit + 1 - count));
        const la_ssize_t n = archive_read_data(reader, chunk.get(), want);
        if (n < 0) {
            remove_quietly(file->path);
            return CopyOutcome{Copied::not_document, std::string()};
        }
        if (n == 0) break;
        const std::string_view bytes(chunk.get(), static_cast<std::size_t>(n));
        hasher.update(bytes);
        prefix.append(bytes.substr(0, member_text_read - std::min(prefix.size(), member_text_read)));
        written = written && base::write_all(file->fd.get(), bytes);
        count += bytes.size();
    }
    if (!written || count == 0 || count > limit) {
        remove_quietly(file->path);
        return CopyOutcome{Copied::not_document, std::move(prefix)};
    }
    const base::Blake3Digest digest = hasher.finalize();
    std::string hex = base::to_hex(digest);
    if (already_held(walk, hex)) {
        remove_quietly(file->path);
        return CopyOutcome{Copied::duplicate, {}};
    }
    walk.copied += count;
    walk.inside.documents.push_back(Document{std::string(name), std::move(file->path), std::move(hex)});
    return CopyOutcome{Copied::held, {}};
}

// Lists one member: a document is copied out; anything else gives its text.
void take_member(::archive* reader, archive_entry* entry, const std::string& name, Walk& walk) {
    walk.listing.add_line("File: " + name);
    std::optional<std::string> prefix;
    if (const auto kind = db::archive_members::document_kind(name);
        kind && walk.inside.documents.size() < max_documents) {
        CopyOutcome outcome = copy_document(reader, entry, name, *kind, walk);
        if (outcome.what != Copied::not_document) return;
        prefix = std::move(outcome.prefix);
    }
    if (walk.listing.total() >= max_listing_text) return;
    if (!prefix) prefix = read_prefix(reader, member_text_read);
    push_member_text(walk, name, *prefix);
}

base::Result<Walk> start_walk(Hashes beside, std::string_view display_name, std::string_view label) {
    auto folder = base::PrivateTempDir::create();
    if (!folder) return base::failed(folder);
    Walk walk{{}, Inside{{}, std::move(*folder), std::move(beside)}, 0};
    walk.listing.add_line(fmt::format("Archive: {}", display_name));
    walk.listing.add_line(fmt::format("Format: {}", label));
    return walk;
}

Listing finished(Walk&& walk) { return Listing{std::move(walk.listing).finish(), std::move(walk.inside)}; }

// libarchive refuses a zip that is nothing but its end record.
bool holds_no_entries(const fs::path& path) {
    constexpr std::string_view end_record = "PK\x05\x06";
    constexpr std::size_t end_record_size = 22;
    auto bytes = base::read_file(path, end_record_size + 65'535);  // the record and its longest comment
    return bytes && bytes->size() >= end_record_size && bytes->starts_with(end_record) &&
           bytes->compare(8, 4, std::string(4, '\0')) == 0;  // entry counts on this disk and in all
}

// Lists every entry of the open zip; the count includes what is not listed.
base::Result<std::size_t> walk_zip_entries(::archive* reader, std::string_view display_name, Walk& walk) {
    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    for (Next next; (next = next_entry(reader, entry)) != Next::end;) {
        if (next == Next::failed) return std::unexpected(reader_error(reader, display_name));
        ++entries;
        const auto raw = raw_name(entry);
        if (archive_entry_is_encrypted(entry)) {
            return base::fail(ErrorKind::invalid_input,
                              fmt::format("{}: {} needs a password", display_name, zip_member_name(raw.value_or(""))));
        }
        if (is_directory(entry) || !raw || !safe_relative(*raw)) continue;
        const std::string name = zip_member_name(*raw);
        if (finders_own(name)) continue;
        take_member(reader, entry, name, walk);
    }
    return entries;
}

base::Result<Listing> walk_zip(const fs::path& path, std::string_view display_name, Hashes beside) {
    auto reader = open_reader(path, Format::zip, display_name);
    if (!reader && (reader.error().code != 0 || !holds_no_entries(path))) return base::failed(reader);
    auto walk = start_walk(std::move(beside), display_name, "ZIP");
    if (!walk) return base::failed(walk);
    const std::size_t files_line = 2;
    walk->listing.add_line({});
    walk->listing.add_line({});
    std::size_t entries = 0;
    if (reader) {
        auto walked = walk_zip_entries(reader->get(), display_name, *walk);
        if (!walked) return base::failed(walked);
        entries = *walked;
    }
    walk->listing.set_line(files_line, fmt::format("Files: {}", entries));
    return finished(std::move(*walk));
}

struct TarOutcome {
    base::Result<Listing> listing;
    std::size_t entries_seen = 0;
};

// Any stream libarchive reads as a sequence of entries: tar, tar.gz, 7z, rar.
TarOutcome walk_tar(::archive* reader, std::string_view display_name, std::string_view label, Hashes beside) {
    auto walk = start_walk(std::move(beside), display_name, label);
    if (!walk) return {std::unexpected(std::move(walk.error()))};
    walk->listing.add_line({});
    std::size_t listed = 0;
    std::size_t seen = 0;
    archive_entry* entry = nullptr;
    for (Next next; (next = next_entry(reader, entry)) != Next::end;) {
        if (next == Next::failed) return {std::unexpected(reader_error(reader, display_name)), seen};
        ++seen;
        if (archive_entry_is_encrypted(entry)) {
            return {base::fail(ErrorKind::invalid_input, fmt::format("{}: an entry needs a password", display_name)),
                    seen};
        }
        if (is_directory(entry)) continue;
        const std::string name = base::to_valid_utf8(raw_name(entry).value_or(""));
        if (finders_own(name)) continue;
        ++listed;
        take_member(reader, entry, name, *walk);
    }
    walk->listing.add_line(fmt::format("Files: {}", listed));
    return {finished(std::move(*walk)), seen};
}

// rar and 7z, with the texts a person gets for a locked or damaged one.
base::Result<Listing> walk_packed(const fs::path& path, std::string_view display_name, std::string_view extension,
                                  Hashes beside) {
    const Format format = extension == "7z" ? Format::seven_zip : Format::rar;
    const auto unreadable = [&] {
        return base::fail(
            ErrorKind::invalid_input,
            fmt::format("{}: the system could not read it (locked, or not a {})", display_name, extension));
    };
    auto reader = open_reader(path, format, display_name);
    // A file that cannot be opened keeps its own error; one libarchive refuses is unreadable.
    if (!reader) return reader.error().code != 0 ? std::unexpected(std::move(reader.error())) : unreadable();
    TarOutcome outcome = walk_tar(reader->get(), display_name, upper_ascii(extension), std::move(beside));
    if (!outcome.listing) {
        if (outcome.entries_seen == 0) return unreadable();
        return base::fail(ErrorKind::invalid_input,
                          fmt::format("{}: the system's reader stopped partway (locked, damaged, or a volume missing)",
                                      display_name));
    }
    const bool any = outcome.listing->text.find("\nFile: ") != std::string::npos ||
                     (outcome.listing->inside && !outcome.listing->inside->documents.empty());
    if (!any) return unreadable();
    return std::move(outcome.listing);
}

base::Result<Listing> read_lone_gzip(const fs::path& path, std::string_view display_name) {
    BoundedContents listing;
    listing.add_line(fmt::format("Archive: {}", display_name));
    listing.add_line("Format: GZIP");
    listing.add_line({});
    std::string bytes;
    auto reader = open_reader(path, Format::lone_gzip, display_name);
    if (!reader && reader.error().code != 0) return base::failed(reader);
    archive_entry* entry = nullptr;
    if (reader && next_entry(reader->get(), entry) == Next::entry) bytes = read_prefix(reader->get(), member_text_read);
    std::string_view inner = display_name;
    if (base::ascii_lower(inner).ends_with(".gz")) inner.remove_suffix(3);
    listing.push_entry_bytes(inner, std::string_view(bytes).substr(0, member_text_kept),
                             bytes.size() > member_text_kept);
    return Listing{std::move(listing).finish(), std::nullopt};
}

std::string display_name_of(const fs::path& path) {
    const std::string name = path.filename().native();
    return name.empty() || !base::is_valid_utf8(name) ? "archive" : name;
}

// ---- copying one member out ----

std::optional<Format> format_by_ending(const fs::path& archive) {
    const std::string lower = base::ascii_lower(base::to_valid_utf8(archive.native()));
    if (lower.ends_with(".zip")) return Format::zip;
    if (lower.ends_with(".rar")) return Format::rar;
    if (lower.ends_with(".7z")) return Format::seven_zip;
    if (lower.ends_with(".tar")) return Format::tar;
    if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return Format::tar_gz;
    return std::nullopt;
}

// The member's name as the walks list it, when the entry may be listed at all.
std::optional<std::string> listed_name(archive_entry* entry, Format format) {
    const auto raw = raw_name(entry);
    if (!raw) return std::nullopt;
    if (format != Format::zip) return base::to_valid_utf8(*raw);
    if (!safe_relative(*raw)) return std::nullopt;
    return zip_member_name(*raw);
}

// Removes the temporary copy on every path that does not publish it.
class PartFile {
public:
    PartFile(fs::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    PartFile(PartFile&&) = default;
    PartFile& operator=(PartFile&&) = delete;
    ~PartFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const fs::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    fs::path path_;
    base::UniqueFd fd_;
};

base::Result<PartFile> create_part(const fs::path& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return PartFile(path, std::move(fd));
        if (errno != EEXIST) break;
        ::unlink(path.c_str());  // left by an earlier process of the same id
    }
    return std::unexpected(base::errno_error("create", path.native(), errno));
}

// Copies the current entry whole; a member past the cap is refused rather than
// published cut short.
base::Result<void> copy_entry_data(::archive* reader, const PartFile& part, std::string_view member) {
    const auto chunk = std::make_unique_for_overwrite<char[]>(copy_chunk);
    std::uint64_t count = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, chunk.get(), copy_chunk);
        if (n < 0) return base::fail(ErrorKind::io, fmt::format("{}: {}", member, reader_message(reader)));
        if (n == 0) return {};
        count += static_cast<std::uint64_t>(n);
        if (count > max_document_bytes) {
            return base::fail(ErrorKind::invalid_input, fmt::format("{} is larger than 64 MiB", member));
        }
        if (!base::write_all(part.fd(), std::string_view(chunk.get(), static_cast<std::size_t>(n)))) {
            return std::unexpected(base::errno_error("write", part.path().native(), errno));
        }
    }
}

// Publishes the finished copy under its final name without replacing one that
// another process published first; a hard link where the file system has
// them, else a rename that refuses to overwrite.
base::Result<void> publish(const PartFile& part, const fs::path& final_path, std::string_view member) {
    if (::link(part.path().c_str(), final_path.c_str()) == 0 || errno == EEXIST) return {};
    if (::renameat2(AT_FDCWD, part.path().c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0 ||
        errno == EEXIST) {
        return {};
    }
    std::error_code ec;
    if (fs::exists(final_path, ec)) return {};
    return base::fail(ErrorKind::io, fmt::format("could not keep the copy of {}", member));
}

}  // namespace

constinit const std::array<std::string_view, 52> known_text_exts = {
    "txt",  "md",   "rst", "markdown", "csv",        "tsv",      "json",  "xml",   "yaml",  "yml",       "toml",
    "html", "htm",  "css", "rtf",      "rs",         "py",       "js",    "ts",    "jsx",   "tsx",       "go",
    "java", "c",    "cpp", "cc",       "h",          "hpp",      "rb",    "php",   "swift", "kt",        "scala",
    "sh",   "bash", "zsh", "fish",     "sql",        "r",        "m",     "lua",   "perl",  "gitignore", "dockerignore",
    "env",  "conf", "cfg", "ini",      "properties", "makefile", "cmake", "gradle"};

void BoundedContents::push_entry_bytes(std::string_view name, std::string_view bytes, bool truncated) {
    if (bytes.empty()) return;
    const std::string extension = base::extension_of(name);
    if (std::ranges::find(db::archive_members::archive_exts, extension) != db::archive_members::archive_exts.end()) {
        add_line(fmt::format("  [Archive: {} bytes, not opened]", bytes.size()));
        add_line({});
        return;
    }
    const bool utf8 = base::is_valid_utf8(bytes);
    const bool known_text = std::ranges::find(known_text_exts, extension) != known_text_exts.end();
    if ((utf8 && bytes.find('\0') != std::string_view::npos) || (!utf8 && !known_text)) {
        add_line(fmt::format("  [Binary file: {} bytes]", bytes.size()));
        add_line({});
        return;
    }
    const std::string text = utf8 ? std::string(bytes) : utils::decode_text(bytes);
    const std::uint64_t room = max_listing_text - std::min(total_, max_listing_text);
    std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, text.size()));
    while (kept > 0 && kept < text.size() && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
    add_line(text.substr(0, kept));
    total_ += kept;
    if (truncated || kept < text.size()) {
        capped_ = true;
        add_line("  [text truncated]");
    }
    add_line({});
}

std::string BoundedContents::finish() && {
    if (capped_) add_line("[archive text capped \u2014 full contents not indexed]");
    std::string text;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (i > 0) text += '\n';
        text += parts_[i];
    }
    return text;
}

bool finders_own(std::string_view name) {
    if (name.starts_with("__MACOSX/") || name.find("/__MACOSX/") != std::string_view::npos) return true;
    const std::string_view last = last_component(name);
    return last == ".DS_Store" || (last.size() > 1 && last.starts_with("._"));
}

base::Result<Listing> extract_tar(const fs::path& path, std::string_view display_name, bool gzip, Hashes beside) {
    const Utf8Names names;
    auto reader = open_reader(path, gzip ? Format::tar_gz : Format::tar, display_name);
    if (!reader) return base::failed(reader);
    return walk_tar(reader->get(), display_name, gzip ? "TAR.GZ" : "TAR", std::move(beside)).listing;
}

base::Result<Listing> extract_archive_blocking(const fs::path& path, Hashes beside) {
    const Utf8Names names;
    const std::string extension = base::extension_of(path.native());
    const std::string display_name = display_name_of(path);
    if (extension == "zip") return walk_zip(path, display_name, std::move(beside));
    if (extension == "tar") return extract_tar(path, display_name, false, std::move(beside));
    if (extension == "gz" || extension == "tgz") {
        const std::string lower = base::ascii_lower(display_name);
        if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) {
            return extract_tar(path, display_name, true, std::move(beside));
        }
        return read_lone_gzip(path, display_name);
    }
    if (extension == "rar" || extension == "7z") return walk_packed(path, display_name, extension, std::move(beside));
    if (extension == "bz2" || extension == "tbz2") {
        base::log::debug(log_target, "bz2 archive {} has no decoder wired — yielding empty text",
                         base::to_valid_utf8(path.native()));
        return Listing{};
    }
    return base::fail(ErrorKind::invalid_input, fmt::format("Unsupported archive format: {}", extension));
}

base::Result<ArchiveRead> read_archive(base::BlockingPool& pool, const fs::path& path, Hashes beside,
                                       const DocumentReaders& readers) {
    auto listed = pool.submit([&path, beside = std::move(beside)]() mutable {
                          return extract_archive_blocking(path, std::move(beside));
                      })
                      .wait();
    if (!listed) return base::fail(ErrorKind::cancelled, "the archive reading stopped before it finished");
    if (!*listed) return base::failed(*listed);
    ArchiveRead read{std::move((*listed)->text), {}, {}, std::move((*listed)->inside)};
    if (!read.inside) return read;
    for (const Document& document : read.inside->documents) {
        std::string text;
        if (document.path.extension() == ".pdf") {
            auto pdf = pool.submit([&] { return readers.pdf_native(document.path); }).wait();
            if (pdf && *pdf) {
                text = std::move((*pdf)->native_text);
                auto pages = std::move((*pdf)->pages_without_text);
                if (!pages.empty()) read.scans.push_back(Scan{document.name, document.path, std::move(pages)});
            } else {
                read.scans.push_back(Scan{document.name, document.path, std::nullopt});
            }
        } else if (auto content = readers.file_content(document.path)) {
            text = std::move(*content);
        } else {
            base::log::debug(log_target, "a document inside an archive was not read ({}): {}", document.name,
                             content.error().message);
        }
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(document.path, ec);
        read.members.push_back(
            db::archive_members::Member{document.name, document.digest, velk_text::trim_space(text), ec ? 0 : size});
    }
    return read;
}

base::Result<fs::path> copy_entry_out(const fs::path& archive, std::string_view member, const fs::path& destination) {
    const std::string_view base_name = last_component(member);
    if (base_name.empty() || base_name == "." || base_name == "..") {
        return base::fail(ErrorKind::invalid_input, fmt::format("not a file name: {}", member));
    }
    if (auto made = base::ensure_private_dir(destination); !made) return base::failed(made);
    const fs::path final_path = destination / std::string(base_name);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(final_path, ec))) return final_path;

    auto part = create_part(destination / fmt::format(".{}.{}.part", base_name, ::getpid()));
    if (!part) return base::failed(part);
    const std::string archive_text = base::to_valid_utf8(archive.native());
    const auto not_in = [&] {
        return base::fail(ErrorKind::not_found, fmt::format("{} is not in {}", member, archive_text));
    };
    const auto format = format_by_ending(archive);
    if (!format) return not_in();
    const Utf8Names names;
    auto reader = open_reader(archive, *format, display_name_of(archive));
    if (!reader) return base::failed(reader);

    archive_entry* entry = nullptr;
    for (Next next; (next = next_entry(reader->get(), entry)) != Next::end;) {
        if (next == Next::failed) return std::unexpected(reader_error(reader->get(), display_name_of(archive)));
        if (archive_entry_filetype(entry) != AE_IFREG || listed_name(entry, *format) != member) continue;
        if (auto copied = copy_entry_data(reader->get(), *part, member); !copied) return base::failed(copied);
        if (auto published = publish(*part, final_path, member); !published) return base::failed(published);
        return final_path;
    }
    return not_in();
}

}  // namespace korvex::extractor::archive
