/*
 * Packs the regular files under a folder into a zip written to an open descriptor, all below one
 * top folder. The files are listed and sorted first, then each is given a header, streamed in
 * chunks and finished, and closing the archive writes the central directory. Every libarchive step
 * is checked, because an error missed there would leave a damaged zip that looks finished. The
 * descriptor stays open for the caller to close.
 */
#include "morva/export_/zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace morva::export_::zip {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

constexpr std::size_t chunk_bytes = 65536;

// Frees the writer on every way out of zip_dir. Its result is dropped, so on success the archive
// must be closed explicitly beforehand.
struct ArchiveFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

base::Error zip_error(struct archive* a) {
    // The text belongs to the archive and may be null, so the error has to be built while the
    // archive is still alive.
    const char* text = archive_error_string(a);
    return {ErrorKind::io, text != nullptr ? text : "the zip could not be written", archive_errno(a)};
}

// The zip's DOS times are local times: this instant reads 1980-01-01 00:00:00 here.
std::time_t dos_epoch() {
    std::tm local{};
    local.tm_year = 80;
    local.tm_mday = 1;
    // Lets mktime work out whether daylight saving applied at that moment.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// The name goes into the zip, while the path keeps the bytes the file system uses and is what gets
// opened.
struct File {
    std::string name;  // relative, "/"-joined, valid UTF-8
    fs::path path;
};

base::Result<std::vector<File>> files_under(const fs::path& root) {
    std::vector<File> files;
    std::error_code error;
    fs::recursive_directory_iterator walk(root, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        // Folders get no entry of their own, so an empty one leaves no trace in the zip.
        if (!walk->is_regular_file(error)) continue;
        std::string name;
        // Joins the parts by hand, which makes root/media/a.png into "media/a.png" and repairs
        // invalid UTF-8 one part at a time.
        for (const auto& part : fs::relative(walk->path(), root)) {
            if (!name.empty()) name += '/';
            name += base::to_valid_utf8(part.native());
        }
        files.push_back({std::move(name), walk->path()});
    }
    if (error) return base::fail(ErrorKind::io, fmt::format("{}: {}", root.string(), error.message()), error.value());
    // Directory order is unspecified; sorting makes the order of entries depend on the names
    // alone.
    std::ranges::sort(files, {}, &File::name);
    return files;
}

base::Result<void> copy_into(struct archive* a, const fs::path& path) {
    auto opened = base::open_regular_file(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::vector<char> chunk(chunk_bytes);
    while (true) {
        const ssize_t got = ::read(opened->get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return base::fail(ErrorKind::io, fmt::format("{}: {}", path.string(), std::strerror(errno)), errno);
        if (got == 0) return {};
        // A short count is an error too, not only a negative one: libarchive takes no more data
        // than the size in the header, so a file that grew after it was measured fails here.
        if (archive_write_data(a, chunk.data(), static_cast<std::size_t>(got)) != got)
            return std::unexpected(zip_error(a));
    }
}

}  // namespace

base::Result<std::uint64_t> zip_dir(const fs::path& root, int fd, std::string_view top) {
    auto files = files_under(root);
    if (!files) return std::unexpected(std::move(files.error()));
    std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
    if (!a) return base::fail(ErrorKind::internal, "the zip writer could not be made");
    // The format comes first, as the two options are addressed to it by name, and all settings
    // must precede the open.
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(a.get(), "zip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_set_format_option(a.get(), "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
        // Whole blocks would pad the file past the central directory.
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
        return std::unexpected(zip_error(a.get()));
    const std::time_t when = dos_epoch();
    for (const File& file : *files) {
        std::error_code error;
        const auto size = fs::file_size(file.path, error);
        if (error)
            return base::fail(ErrorKind::io, fmt::format("{}: {}", file.path.string(), error.message()), error.value());
        // Tested on the name without the top folder. Files under media/ go in uncompressed and the
        // rest are deflated; the choice applies to entries begun afterwards, so it is made before
        // each header.
        const bool stored = file.name.starts_with("media/");
        if ((stored ? archive_write_zip_set_compression_store(a.get())
                    : archive_write_zip_set_compression_deflate(a.get())) != ARCHIVE_OK)
            return std::unexpected(zip_error(a.get()));
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        const std::string name = fmt::format("{}/{}", top, file.name);
        archive_entry_set_pathname_utf8(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size must be known before the header is written, and copy_into then has to deliver
        // the data to match.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        // Each entry gets the same fixed time, so the zip does not show when the files were
        // written.
        archive_entry_set_mtime(entry.get(), when, 0);
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return std::unexpected(zip_error(a.get()));
        if (auto copied = copy_into(a.get(), file.path); !copied) return std::unexpected(std::move(copied.error()));
        if (archive_write_finish_entry(a.get()) != ARCHIVE_OK) return std::unexpected(zip_error(a.get()));
    }
    // Writes the central directory, without which the zip cannot be opened normally. Leaving this
    // to the deleter would lose an error such as a full disk.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(zip_error(a.get()));
    return files->size();
}

}  // namespace morva::export_::zip
