/*
 * Sorts file extensions into named categories, gives some of them a MIME type, and writes SQL
 * conditions that pick rows by extension. The lookups read fixed tables of string literals, so
 * there is no state to set up or lock, and the views they return stay valid for the life of the
 * program. They compare exactly and expect lowercase without a leading dot; extractor_serves is
 * the one that lowers its input first. The two clause builders paste extensions into SQL text, so
 * they check each one and stop the process on a bad one.
 */
#include "korvex/file_types.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.hpp"

namespace korvex::file_types {
namespace {

using Extensions = std::span<const std::string_view>;

// The text categories are kept apart because text_file_exts is built from them.
constexpr std::array<std::string_view, 6> prose_exts = {"txt", "md", "rst", "markdown", "csv", "tsv"};

// The size is written by hand: one too small fails to compile, while one too large leaves empty
// views at the end, and contains() would then find an empty extension here and in text_file_exts.
constexpr std::array<std::string_view, 46> code_exts = {
    "json",  "xml",   "yaml",  "yml",       "toml",         "html", "htm",  "css", "rtf",  "rs",         "py",
    "js",    "ts",    "jsx",   "tsx",       "go",           "java", "c",    "cpp", "cc",   "h",          "hpp",
    "rb",    "php",   "swift", "kt",        "scala",        "sh",   "bash", "zsh", "fish", "sql",        "r",
    "m",     "lua",   "perl",  "gitignore", "dockerignore", "env",  "conf", "cfg", "ini",  "properties", "makefile",
    "cmake", "gradle"};

// Every document extension with a reader; odp has none.
constexpr std::array<std::string_view, 19> document_exts = {"pdf",  "docx", "doc",   "xlsx",    "xls",  "pptx",
                                                            "ppt",  "epub", "mobi",  "azw",     "azw3", "eml",
                                                            "emlx", "key",  "pages", "numbers", "one",  "xlsb",
                                                            "ods"};

// The result's size is the sum of the input sizes, worked out at compile time. Each copy returns
// where it stopped and the next list starts there, left to right, so the argument order is kept
// and no slot stays empty.
template <std::size_t... N>
constexpr auto join(const std::array<std::string_view, N>&... lists) {
    std::array<std::string_view, (N + ...)> joined{};
    auto out = joined.begin();
    ((out = std::ranges::copy(lists, out).out), ...);
    return joined;
}

}  // namespace

constinit const std::array<std::string_view, 10> image_exts = {"jpg",  "jpeg", "png",  "gif",  "bmp",
                                                               "webp", "tif",  "tiff", "heic", "heif"};

// 6 + 46 + 19 = 71. An array's size is part of its type, so this stops compiling until the number
// follows a change in one of the three lists.
constinit const std::array<std::string_view, 71> text_file_exts = join(prose_exts, code_exts, document_exts);

namespace {

struct Category {
    std::string_view name;
    Extensions extensions;
};

constexpr std::string_view pdf_exts[] = {"pdf"};
constexpr std::string_view docx_exts[] = {"docx", "doc", "pages", "one"};
constexpr std::string_view xlsx_exts[] = {"xlsx", "xls", "numbers", "ods", "xlsb"};
// odp has a category here but is absent from document_exts: file_type_for_extension("odp") gives
// "pptx", while extractor_serves("odp") is false.
constexpr std::string_view pptx_exts[] = {"pptx", "ppt", "key", "odp"};
constexpr std::string_view epub_exts[] = {"epub"};
constexpr std::string_view mobi_exts[] = {"mobi", "azw", "azw3"};
constexpr std::string_view email_exts[] = {"eml", "emlx"};
constexpr std::string_view video_exts[] = {"mp4", "mov", "avi", "mkv",  "webm", "flv",
                                           "wmv", "m4v", "mpg", "mpeg", "3gp"};
constexpr std::string_view audio_exts[] = {"mp3", "m4a", "flac", "aac", "ogg", "wav", "wma"};
// The double endings match only when the caller passes them whole. A caller that cuts at the last
// dot passes "gz" or "bz2", which lead to the same category.
constexpr std::string_view archive_exts[] = {"zip",     "tar",  "gz",  "tgz", "tar.gz",
                                             "tar.bz2", "tbz2", "bz2", "rar", "7z"};

// In the order of the category table; every extension not listed is "other".
constinit const std::array<Category, 13> categories = {{
    {"pdf", pdf_exts},
    {"docx", docx_exts},
    {"xlsx", xlsx_exts},
    {"pptx", pptx_exts},
    {"epub", epub_exts},
    {"mobi", mobi_exts},
    {"email", email_exts},
    {"txt", prose_exts},
    {"code", code_exts},
    {"photo", image_exts},
    {"video", video_exts},
    {"audio", audio_exts},
    {"archive", archive_exts},
}};

constexpr std::string_view other = "other";

// The MIME table; every other extension, also one with a category, has none.
using MimeEntry = std::pair<std::string_view, std::string_view>;
constexpr MimeEntry mime_types[] = {
    {"pdf", "application/pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"doc", "application/msword"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xls", "application/vnd.ms-excel"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"epub", "application/epub+zip"},
    {"mobi", "application/x-mobipocket-ebook"},
    {"eml", "message/rfc822"},
    {"key", "application/vnd.apple.keynote"},
    {"pages", "application/vnd.apple.pages"},
    {"numbers", "application/vnd.apple.numbers"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
    {"wav", "audio/wav"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
};
// The array takes its size from its entries, so this count is what notices a line lost or added by
// accident; change it together with the table.
static_assert(std::size(mime_types) == 43);

bool contains(Extensions list, std::string_view extension) { return std::ranges::find(list, extension) != list.end(); }

// Neither a quote, a space nor an uppercase letter passes, so an accepted extension can stand
// between single quotes in SQL without escaping, and can equal the lowered path ending it is
// compared with. Empty text is refused.
bool is_plain_extension(std::string_view extension) {
    return !extension.empty() && std::ranges::all_of(extension, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    });
}

// A bad extension here comes from code, never from a person: returning an error
// would burden every caller of a fixed list, so it stops the process instead.
void require_plain_extension(std::string_view extension, bool dot_allowed = true) {
    if (is_plain_extension(extension) && (dot_allowed || extension.find('.') == std::string_view::npos)) return;
    // The view need not end in a zero byte, so its length is passed along with its data.
    std::fprintf(stderr, "build_extension_clause: refusing extension \"%.*s\"\n", static_cast<int>(extension.size()),
                 extension.data());
    std::abort();
}

}  // namespace

// Scans the categories in table order and returns the first that lists the extension. "PDF" or
// ".pdf" equals no entry and gives "other", as does an empty extension.
std::string_view file_type_for_extension(std::string_view extension) {
    const auto found = std::ranges::find_if(
        categories, [&](const Category& category) { return contains(category.extensions, extension); });
    return found == categories.end() ? other : found->name;
}

std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
    const auto found = std::ranges::find(mime_types, extension, &MimeEntry::first);
    if (found == std::end(mime_types)) return std::nullopt;
    return found->second;
}

bool is_image_extension(std::string_view extension) { return contains(image_exts, extension); }

// Besides the text and document formats, the extractor reads every picture,
// video, audio and archive extension of the category table.
bool extractor_serves(std::string_view extension) {
    // Kept in a named string because the searches below take views of it. The category found next
    // is a view of the table's own literal, not of this string.
    const std::string lower = base::ascii_lower(extension);
    if (contains(text_file_exts, lower)) return true;
    // These four words must equal the names in the category table; renaming one there without
    // changing it here would quietly drop its extensions.
    const std::string_view type = file_type_for_extension(lower);
    return type == "photo" || type == "video" || type == "audio" || type == "archive";
}

// For path p and jpg, png, jpeg the lengths are 3 and 4, and the result is (lower(substr(p, -4))
// IN ('.jpg', '.png') OR lower(substr(p, -5)) IN ('.jpeg')). The path expression goes in unchecked
// and once per length, so it must be SQL written by the program.
std::string build_extension_clause(std::string_view path_expression, std::span<const std::string_view> extensions) {
    // An empty list selects no row. The constant also keeps the clause valid inside a larger
    // condition, where "()" would be a syntax error.
    if (extensions.empty()) return "(0)";
    for (const auto extension : extensions) require_plain_extension(extension);
    // One lowering of a short ending per length, not of the whole path per
    // extension: the queues test this on every row of the catalogue.
    std::vector<std::size_t> lengths;
    for (const auto extension : extensions) {
        if (std::ranges::find(lengths, extension.size()) == lengths.end()) lengths.push_back(extension.size());
    }
    std::string clause = "(";
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (i > 0) clause += "\n             OR ";
        // One character more than the extension, for the dot: without it a name such as "notapdf"
        // would count as a pdf.
        clause += fmt::format("lower(substr({}, -{})) IN (", path_expression, lengths[i] + 1);
        bool first = true;
        for (const auto extension : extensions) {
            if (extension.size() != lengths[i]) continue;
            clause += fmt::format("{}'.{}'", first ? "" : ", ", extension);
            first = false;
        }
        clause += ')';
    }
    clause += ')';
    return clause;
}

// For column e and extension jpg this gives (e COLLATE NOCASE = 'jpg' OR (e IS NULL AND (...))),
// with the path clause inside. The path is consulted only for rows whose column is NULL; a stored
// extension decides alone, even if the path ends differently.
std::string build_stored_extension_clause(std::string_view extension_column, std::string_view path_expression,
                                          std::span<const std::string_view> extensions) {
    if (extensions.empty()) return "(0)";
    // Equalities, not IN: in an index's condition SQLite builds an IN list's
    // table again for every row it writes.
    std::string clause = "(";
    for (const auto extension : extensions) {
        // Stricter than the path clause: a dotted ending such as "tar.gz" stops the process here,
        // so a list that contains one cannot be passed to this builder.
        require_plain_extension(extension, false);
        // The trailing OR needs no trimming because the NULL branch below follows it in every
        // case.
        clause += fmt::format("{} COLLATE NOCASE = '{}' OR ", extension_column, extension);
    }
    return clause +
           fmt::format("({} IS NULL AND {}))", extension_column, build_extension_clause(path_expression, extensions));
}

}  // namespace korvex::file_types
