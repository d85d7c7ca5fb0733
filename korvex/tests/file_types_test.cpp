/*
 * Pins the extension tables and lookups of korvex::file_types to values written out here. The
 * first cases look up category, MIME type, picture flag and reader, and cross-check the tables
 * through one set of categorised extensions. The glob cases build SQL conditions from extension
 * lists and run them on an in-memory database, where the condition on the stored extension has to
 * select the same rows as the one on the path ending. The death tests expect the process to stop
 * when a list holds an extension the builders refuse.
 */
#include "korvex/file_types.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"

namespace {

namespace ft = korvex::file_types;
using namespace std::string_view_literals;

// Every extension with a category, gathered from the extractor's lists and the
// three with a category but no reader: a second statement of the category
// table, to check the tables against each other.
std::set<std::string_view> categorised_extensions() {
    // A set merges what the sources share: ods and xlsb stand in the extractor's list and again
    // below, and count once.
    std::set<std::string_view> all(ft::text_file_exts.begin(), ft::text_file_exts.end());
    all.insert(ft::image_exts.begin(), ft::image_exts.end());
    for (const auto ext : {"mp3"sv, "m4a"sv, "aac"sv, "ogg"sv, "wav"sv, "wma"sv, "flac"sv,
                           "mp4"sv, "mov"sv, "avi"sv, "mkv"sv, "flv"sv, "wmv"sv, "m4v"sv, "mpg"sv, "3gp"sv,
                           "webm"sv, "mpeg"sv, "zip"sv, "tar"sv, "tgz"sv, "gz"sv, "tar.gz"sv, "tar.bz2"sv,
                           "tbz2"sv, "bz2"sv, "rar"sv, "7z"sv, "ods"sv, "odp"sv, "xlsb"sv}) {
        all.insert(ext);
    }
    return all;
}

TEST(FileTypes, CategoriesOfKnownAndUnknownExtensions) {
    // The lookup matches the string exactly as given, so a leading dot or a trailing space is
    // enough to turn a photo extension into "other".
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"pdf", "pdf"},        {"docx", "docx"},     {"one", "docx"},      {"pages", "docx"},
        {"ods", "xlsx"},       {"xlsb", "xlsx"},     {"numbers", "xlsx"},  {"key", "pptx"},
        {"odp", "pptx"},       {"epub", "epub"},     {"azw3", "mobi"},     {"emlx", "email"},
        {"md", "txt"},         {"tsv", "txt"},       {"json", "code"},     {"html", "code"},
        {"rtf", "code"},       {"makefile", "code"}, {"gitignore", "code"}, {"gradle", "code"},
        {"jpg", "photo"},      {"heif", "photo"},    {"3gp", "video"},     {"webm", "video"},
        {"wma", "audio"},      {"flac", "audio"},    {"tar.gz", "archive"}, {"gz", "archive"},
        {"7z", "archive"},
        // Callers lower-case first; anything else is "other".
        {"JPG", "other"},      {"Pdf", "other"},     {"svg", "other"},     {"", "other"},
        {".jpg", "other"},     {"jpg ", "other"},    {"tar.xz", "other"},
    };
    for (const auto& [ext, category] : cases) {
        EXPECT_EQ(ft::file_type_for_extension(ext), category) << ext;
    }
}

TEST(FileTypes, EveryCategorisedExtensionHasACategory) {
    // 71 text file extensions, 10 picture extensions and the 31 literals make 112; ods and xlsb
    // are in two of these groups, which leaves 110. Adding an extension to a table changes this
    // number.
    EXPECT_EQ(categorised_extensions().size(), 110u);
    for (const auto ext : categorised_extensions()) {
        EXPECT_NE(ft::file_type_for_extension(ext), "other") << ext;
    }
}

TEST(FileTypes, MimeTypes) {
    // An empty result has two causes here: avi and rst have a category but no MIME type, while svg
    // has neither. The lookup is case-sensitive too, so PDF finds nothing although pdf does.
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
        {"pdf", "application/pdf"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"eml", "message/rfc822"},
        {"key", "application/vnd.apple.keynote"},
        {"md", "text/markdown"},
        {"markdown", "text/markdown"},
        {"htm", "text/html"},
        {"tif", "image/tiff"},
        {"m4v", "video/mp4"},
        {"m4a", "audio/mp4"},
        {"mkv", "video/x-matroska"},
        {"tgz", "application/gzip"},
        {"avi", std::nullopt},
        {"rst", std::nullopt},
        {"PDF", std::nullopt},
        {"svg", std::nullopt},
    };
    for (const auto& [ext, mime] : cases) {
        EXPECT_EQ(ft::mime_type_for_extension(ext), mime) << ext;
    }
}

// Exactly 43 extensions have a MIME type; the others are the ones listed as
// having none although they have a category.
TEST(FileTypes, MimeTableCoversExactlyTheListedExtensions) {
    std::set<std::string_view> without_mime = {"azw",  "azw3", "emlx", "one", "ods",    "odp",     "xlsb",
                                               "rst",  "tsv",  "avi",  "flv", "wmv",    "mpg",     "mpeg",
                                               "3gp",  "aac",  "ogg",  "wma", "tar.gz", "tar.bz2", "tbz2",
                                               "bz2",  "rar",  "7z"};
    for (const auto ext : categorised_extensions()) {
        // Code extensions have no MIME type apart from these three, so the rest are added by
        // category instead of being listed by name.
        if (ft::file_type_for_extension(ext) == "code" && ext != "json" && ext != "html" && ext != "htm") {
            without_mime.insert(ext);
        }
    }
    std::size_t with_mime = 0;
    for (const auto ext : categorised_extensions()) {
        const bool listed_without = without_mime.contains(ext);
        EXPECT_EQ(ft::mime_type_for_extension(ext).has_value(), !listed_without) << ext;
        with_mime += listed_without ? 0 : 1;
    }
    // The 24 names listed above and the 43 code extensions added in the loop (46 less json, html
    // and htm) make 67 without a type, and 110 - 67 = 43. The fixed total catches a change that
    // the comparison per extension would follow silently.
    EXPECT_EQ(with_mime, 43u);
}

TEST(FileTypes, PictureExtensionsAreThePhotoCategory) {
    EXPECT_EQ(std::set<std::string_view>(ft::image_exts.begin(), ft::image_exts.end()).size(), 10u);
    for (const auto ext : categorised_extensions()) {
        // Comparing two booleans checks both directions: a photo that is not flagged fails, and so
        // does a flagged extension of another category.
        EXPECT_EQ(ft::is_image_extension(ext), ft::file_type_for_extension(ext) == "photo") << ext;
    }
    for (const auto ext : {"JPG"sv, "svg"sv, "raw"sv, ""sv}) {
        EXPECT_FALSE(ft::is_image_extension(ext)) << ext;
    }
}

TEST(FileTypes, TextFileExtensionsListProseAndCodeThenDocuments) {
    const auto& exts = ft::text_file_exts;
    ASSERT_EQ(exts.size(), 71u);
    // The set is as large as the array only if no entry occurs twice.
    EXPECT_EQ(std::set<std::string_view>(exts.begin(), exts.end()).size(), 71u) << "duplicates or blanks";

    const std::array<std::string_view, 6> prose = {"txt", "md", "rst", "markdown", "csv", "tsv"};
    EXPECT_TRUE(std::ranges::equal(exts | std::views::take(6), prose));
    // The array is read by position: indexes 0 to 5 are prose, 6 to 51 are the 46 code extensions
    // and 52 to 70 the 19 documents, together 71. An entry inserted in one block shifts the
    // borders of those after it, so the bounds here and in the drop below must move with it.
    for (std::size_t i = 6; i < 52; ++i) EXPECT_EQ(ft::file_type_for_extension(exts[i]), "code") << exts[i];
    EXPECT_EQ(exts[6], "json");
    EXPECT_EQ(exts[51], "gradle");

    const std::array<std::string_view, 19> documents = {"pdf", "docx", "doc",  "xlsx", "xls",   "pptx",
                                                        "ppt", "epub", "mobi", "azw",  "azw3",  "eml",
                                                        "emlx", "key", "pages", "numbers", "one", "xlsb", "ods"};
    EXPECT_TRUE(std::ranges::equal(exts | std::views::drop(52), documents));
}

TEST(FileTypes, ExtractorServesEveryCategoryButOdpInAnyCase) {
    for (const auto ext : categorised_extensions()) {
        const bool without_reader = ext == "odp";
        EXPECT_EQ(ft::extractor_serves(ext), !without_reader) << ext;
    }
    // Unlike the category and MIME lookups, this one ignores case, so "Tar.GZ" is served. It still
    // needs the bare extension: "pdf." with its trailing dot is not served.
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"PDF", true}, {"Tar.GZ", true}, {"HEIC", true}, {"Makefile", true},
        {"ODS", true}, {"XLSB", true}, {"ODP", false}, {"svg", false}, {"", false}, {"pdf.", false},
    };
    for (const auto& [ext, served] : cases) EXPECT_EQ(ft::extractor_serves(ext), served) << ext;
}

// Falls back to the uri where the path is NULL. The alias f is part of the text, so each query
// using it has to name the table "files f".
constexpr std::string_view path_expression = "COALESCE(f.path, f.uri)";

TEST(FileTypesGlob, ClauseLowersOneEndingPerLengthOfExtension) {
    // The dot counts towards the length: ".jpg" and ".png" have four characters and share one
    // substr from the end, while ".jpeg" has five and needs its own. The comparison covers the
    // line break and indentation of the clause as well.
    constexpr std::array<std::string_view, 3> three = {"jpg", "jpeg", "png"};
    EXPECT_EQ(ft::build_extension_clause(path_expression, three),
              "(lower(substr(COALESCE(f.path, f.uri), -4)) IN ('.jpg', '.png')\n"
              "             OR lower(substr(COALESCE(f.path, f.uri), -5)) IN ('.jpeg'))");

    constexpr std::array<std::string_view, 1> one = {"eml"};
    EXPECT_EQ(ft::build_extension_clause(path_expression, one),
              "(lower(substr(COALESCE(f.path, f.uri), -4)) IN ('.eml'))");
}

TEST(FileTypesGlob, ClauseSelectsRowsByLowerCasedPathEnding) {
    auto db = base::sqlite::Connection::open_in_memory();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->execute_batch("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT, uri TEXT)"));
    // The near misses matter most: rows 5 and 6 end in "jpg" without a dot, row 7 has the ending
    // in a directory name, and row 9 has a path, so its .png uri must not count. Row 11 puts
    // characters beyond ASCII before the ending, which is taken in characters from the end.
    const std::vector<std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::string>>> rows = {
        {1, "/home/ann/Photo.JPG", std::nullopt},
        {2, "/home/ann/scan.png", std::nullopt},
        {3, std::nullopt, "photos-library://A1/IMG_7.PNG"},
        {4, "/home/ann/notes.jpg.txt", std::nullopt},
        {5, "/home/ann/jpg", std::nullopt},
        {6, "/home/ann/xjpg", std::nullopt},
        {7, "/home/ann/album.jpg/readme", std::nullopt},
        {8, "/home/ann/backup.TAR.GZ", std::nullopt},
        {9, "/home/ann/mail.eml", "ignored-when-path-set.png"},
        {10, "g", std::nullopt},
        {11, "/home/Änne/Été.JpEg", std::nullopt},
        {12, "/home/ann/.png", std::nullopt},
        {13, "/home/ann/a.7z", std::nullopt},
    };
    for (const auto& [id, path, uri] : rows) {
        ASSERT_TRUE(db->execute("INSERT INTO files (id, path, uri) VALUES (?, ?, ?)", id, path, uri));
    }

    // "tar.gz" and "gz" both find row 8, as only the end of the path is compared. "g" looks for
    // ".g", so it does not find row 10, whose whole path is "g" and shorter than the ending. An
    // empty list has to give a valid clause that selects nothing.
    const std::vector<std::pair<std::vector<std::string_view>, std::vector<std::int64_t>>> cases = {
        {{"jpg", "png"}, {1, 2, 3, 12}},
        {{"jpeg", "jpg", "png"}, {1, 2, 3, 11, 12}},
        {{"tar.gz"}, {8}},
        {{"gz"}, {8}},
        {{"7z", "tar.gz", "g"}, {8, 13}},
        {{"eml", "emlx"}, {9}},
        {{}, {}},
    };
    for (const auto& [extensions, expected] : cases) {
        const std::string clause = ft::build_extension_clause(path_expression, extensions);
        const auto ids = db->query_all<std::int64_t>("SELECT id FROM files f WHERE " + clause + " ORDER BY id");
        ASSERT_TRUE(ids) << clause << ": " << ids.error().message;
        EXPECT_EQ(*ids, expected) << clause;
    }
}

TEST(FileTypesGlobDeathTest, RefusesExtensionsThatAreNotPlainLowerCase) {
    // The threadsafe style runs the test program anew for the child process, instead of going on
    // from the fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto bad : {"JPG"sv, ""sv, "png' OR 1=1 --"sv, "*"sv, "j?g"sv, "tar gz"sv}) {
        // The bad extension comes second, so checking only the first would not pass. Extensions
        // end up inside quoted SQL literals, where a quote such as the one after "png" would close
        // the literal and turn the rest into SQL.
        const std::array<std::string_view, 2> extensions = {"jpg", bad};
        EXPECT_DEATH(ft::build_extension_clause(path_expression, extensions), "refusing extension") << bad;
    }
}

// The stored-extension clause selects what the ending clause selects, for
// rows as each writer stores them: the scanner lowers the name's last ending
// and stores none for a name like ".png" or one that is not UTF-8, archive
// members store '' for a name without a dot, and older rows and peers keep
// the ending's own case.
TEST(FileTypesGlob, StoredExtensionClauseSelectsTheRowsOfTheEndingClause) {
    auto db = base::sqlite::Connection::open_in_memory();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->execute_batch("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT, uri TEXT, file_extension)"));
    struct Row {
        std::string_view path;
        std::optional<std::string_view> extension;
    };
    // Some rows can only be decided with the path: "/home/ann/.png" has no stored extension, yet
    // the ending clause selects it, so the stored clause has to as well. "Shot.PNG" keeps its
    // capitals in the column, and "in/gif" with '' must stay out.
    const std::vector<Row> rows = {
        {"/home/ann/Photo.JPG", "jpg"},
        {"/home/ann/scan.png", "png"},
        {"/home/ann/Shot.PNG", "PNG"},
        {"/home/ann/.png", std::nullopt},
        {"/home/ann/..jpeg", "jpeg"},
        {"/home/ann/notes.jpg.txt", "txt"},
        {"/home/ann/jpg", std::nullopt},
        {"/home/ann/album.jpg/readme", std::nullopt},
        {"/home/ann/trailing.", std::nullopt},
        {"/home/Änne/Été.JpEg", "jpeg"},
        {"/home/ann/\xEF\xBF\xBD.png", "png"},
        {"/home/ann/a.jp\xEF\xBF\xBD", std::nullopt},
        {"/home/ann/mail.EML", "eml"},
        {"/home/ann/box.emlx", "emlx"},
        {"/home/ann/backup.tar.gz", "gz"},
        {"archive:///home/ann/a.zip!/in/pic.Gif", "gif"},
        {"archive:///home/ann/a.zip!/in/.gif", "gif"},
        {"archive:///home/ann/a.zip!/in/gif", ""},
        {"archive:///home/ann/a.zip!/x.jpg/readme", ""},
        {"/home/ann/talk.webm", "webm"},
        {"/home/ann/song.mp3x", "mp3x"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // ?2 is bound once and used for both path and uri, so the path expression gives the same
        // text from either column. Ids are the row indexes, starting at 0.
        ASSERT_TRUE(db->execute("INSERT INTO files (id, path, uri, file_extension) VALUES (?1, ?2, ?2, ?3)",
                                static_cast<std::int64_t>(i), std::string(rows[i].path),
                                rows[i].extension ? std::optional<std::string>(*rows[i].extension) : std::nullopt));
    }
    const auto selected = [&](const std::string& clause) {
        const auto ids = db->query_all<std::int64_t>("SELECT id FROM files f WHERE " + clause + " ORDER BY id");
        // EXPECT is used because ASSERT returns without a value, which this lambda cannot do. A
        // failed query is reported and then counts as an empty selection.
        EXPECT_TRUE(ids) << clause << ": " << ids.error().message;
        return ids.value_or(std::vector<std::int64_t>{});
    };
    const std::vector<std::vector<std::string_view>> kinds = {
        {"jpg", "jpeg", "png", "webp", "bmp", "tif", "tiff", "gif", "heic", "heif"},
        {"eml", "emlx"},
        {"mp3", "m4a", "flac", "webm"},
        {},
    };
    for (const auto& extensions : kinds) {
        const std::string clause = ft::build_stored_extension_clause("f.file_extension", path_expression, extensions);
        const auto by_ending = selected(ft::build_extension_clause(path_expression, extensions));
        EXPECT_EQ(selected(clause), by_ending) << clause;
        // Two clauses that both select nothing would agree without proving anything, so each list
        // with extensions has to find at least one row.
        EXPECT_EQ(by_ending.empty(), extensions.empty()) << clause;
    }
}

TEST(FileTypesGlobDeathTest, StoredExtensionClauseRefusesAnExtensionWithADot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "tar.gz" is accepted by the ending clause but refused here: the column holds just the last
    // ending, "gz" for backup.tar.gz, so a comparison with "tar.gz" would miss that row.
    for (const auto bad : {"tar.gz"sv, ".jpg"sv, "JPG"sv}) {
        const std::array<std::string_view, 2> extensions = {"jpg", bad};
        EXPECT_DEATH(ft::build_stored_extension_clause("f.file_extension", path_expression, extensions),
                     "refusing extension")
            << bad;
    }
}

}  // namespace
