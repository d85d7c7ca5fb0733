#pragma once
// Reading an archive: a listing text that names every member and carries the
// text of the plain-text ones, copies of the documents inside (each read by the
// ordinary readers), and the PDF pages among them that need text recognition.
// Every format goes through libarchive in process; member names are never used
// as paths on disk (copies are numbered), so hostile names cannot escape the
// private temporary folder that holds the copies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "korvex/db/archive_members.hpp"

namespace korvex::extractor::archive {

inline constexpr std::uint64_t max_listing_text = 4'194'304;
inline constexpr std::size_t member_text_read = 262'145;  // one past the kept part, to see truncation
inline constexpr std::size_t member_text_kept = 262'144;
inline constexpr std::uint64_t max_document_bytes = 67'108'864;
inline constexpr std::size_t max_documents = 50;
inline constexpr std::size_t copy_chunk = 65'536;
// All copies of one reading together; the temporary folder may be memory-backed.
inline constexpr std::uint64_t max_copied_bytes = 268'435'456;

// Extensions whose non-UTF-8 bytes are still decoded as text.
extern const std::array<std::string_view, 52> known_text_exts;

// The listing under construction: member text is counted against
// max_listing_text; names and markers are not.
class BoundedContents {
public:
    void add_line(std::string line) { parts_.push_back(std::move(line)); }
    void set_line(std::size_t index, std::string line) { parts_.at(index) = std::move(line); }
    // The lines for one member's content; `truncated` when bytes were left unread.
    void push_entry_bytes(std::string_view name, std::string_view bytes, bool truncated);
    std::uint64_t total() const { return total_; }
    bool capped() const { return capped_; }
    std::string finish() &&;

private:
    std::vector<std::string> parts_;
    std::uint64_t total_ = 0;
    bool capped_ = false;
};

// Finder metadata ("__MACOSX/", ".DS_Store", "._name"), never listed.
bool finders_own(std::string_view name);

struct Document {
    std::string name;  // inside the archive
    std::filesystem::path path;  // of the copy
    std::string digest;  // BLAKE3 hex
};

// The copies of one reading; dropping it removes them.
struct Inside {
    std::vector<Document> documents;
    base::PrivateTempDir folder;
    db::archive_members::Hashes beside;
};

struct Listing {
    std::string text;
    std::optional<Inside> inside;
};

// One PDF inside an archive that needs text recognition; `pages` absent means
// the whole document.
struct Scan {
    std::string name;
    std::filesystem::path path;
    std::optional<std::vector<std::uint32_t>> pages;
};

struct ArchiveRead {
    std::string text;
    std::vector<db::archive_members::Member> members;
    std::vector<Scan> scans;
    std::optional<Inside> inside;  // the paths in `scans` live as long as this
};

// What a PDF's own text layer gives.
struct PdfText {
    std::string native_text;
    std::vector<std::uint32_t> pages_without_text;
};

// The readers of the documents copied out: the PDF reader and the reader
// dispatch for every other document kind.
struct DocumentReaders {
    std::function<base::Result<PdfText>(const std::filesystem::path&)> pdf_native;
    std::function<base::Result<std::string>(const std::filesystem::path&)> file_content;
};

// Chooses the reading by the path's extension. Blocking.
base::Result<Listing> extract_archive_blocking(const std::filesystem::path& path, db::archive_members::Hashes beside);

// A tar file, gzip-compressed when `gzip`.
base::Result<Listing> extract_tar(const std::filesystem::path& path, std::string_view display_name, bool gzip,
                                  db::archive_members::Hashes beside);

// The listing on the blocking pool, then each document read in order.
base::Result<ArchiveRead> read_archive(base::BlockingPool& pool, const std::filesystem::path& path,
                                       db::archive_members::Hashes beside, const DocumentReaders& readers);

// Copies the regular member `member` to destination/<its base name> so that it
// can be opened; an existing copy is returned without reading the archive.
base::Result<std::filesystem::path> copy_entry_out(const std::filesystem::path& archive, std::string_view member,
                                                   const std::filesystem::path& destination);

}  // namespace korvex::extractor::archive
