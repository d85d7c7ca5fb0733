#pragma once
// The engine's fixed knowledge of file extensions: the format category stored
// in the `file_type` column of `files`, the MIME type, whether a file is a
// picture, whether the content extractor can read it, and the SQL condition
// the work queues use to pick files by extension. Pure functions of fixed
// tables. Extensions are given without their leading dot.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvex::file_types {

// The ten picture extensions, in the order the work queues pass them.
extern const std::array<std::string_view, 10> image_exts;

// What the extractor reads as text: the 52 prose and code extensions (txt, md,
// rst, markdown, csv, tsv, then the "code" ones), then the 17 document ones.
extern const std::array<std::string_view, 71> text_file_exts;

// These three compare byte for byte with lower-case keys: callers lower-case
// the extension's ASCII letters first, so "JPG" is "other".

// "pdf", "docx", "xlsx", "pptx", "epub", "mobi", "email", "txt", "code",
// "photo", "video", "audio", "archive", or "other" for anything else.
std::string_view file_type_for_extension(std::string_view extension);
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);
bool is_image_extension(std::string_view extension);

// Whether the extractor has a reader for the extension, in any case.
bool extractor_serves(std::string_view extension);

// "(lower(substr(E, -4)) IN ('.jpg', '.png')\n             OR lower(substr(E, -5)) IN ('.jpeg'))":
// holds when the path ends, in any ASCII case, in a dot and one of
// `extensions`; each ending is lowered once per row whatever the list's size.
// The extensions are written into the SQL text, so each must match
// [a-z0-9.]+; callers pass fixed lists, and anything else is a programming
// error that aborts the process. An empty list gives "(0)", which holds for
// no row.
std::string build_extension_clause(std::string_view path_expression, std::span<const std::string_view> extensions);

// "(X COLLATE NOCASE = 'jpg' OR ... OR (X IS NULL AND <build_extension_clause(E, extensions)>))":
// the rows build_extension_clause(E, extensions) selects, told by the stored
// extension X where a row has one, so most rows need no look at their path.
// That holds for rows whose X is their name's ending after its last dot, in
// any ASCII case, or NULL: a name that is only a dot and an ending (".jpg")
// stores none, yet its path ends like a picture's. An extension with a dot is
// never stored, so one in `extensions` aborts as above.
std::string build_stored_extension_clause(std::string_view extension_column, std::string_view path_expression,
                                          std::span<const std::string_view> extensions);

}  // namespace korvex::file_types
