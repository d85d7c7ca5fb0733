/*
 * Runs the SELECTs behind listings, counts and look-ups over the file catalogue, on a connection
 * the caller passes in and with no state kept between calls. The SQL is pasted together from
 * literals and macros, and its columns are read by position, so a SELECT list and the type list
 * that reads it must change together. Queries that take a Window include its start, leave out its
 * end and give the newest first. A failed statement comes back as an error, while finding nothing
 * is a success with a zero, an empty optional or an empty list.
 */
#include "korvex/db/file_queries.hpp"

#include <utility>

#include <fmt/format.h>

#include "korvex/db/stored_text.hpp"

namespace korvex::db::file_queries {
namespace {

// Needs the files table under the alias f; queries without that alias spell the test out. With no
// current device the subquery is NULL, the comparison is never true, and no file matches.
#define CURRENT_DEVICE "f.device_id = (SELECT id FROM devices WHERE is_current = 1 LIMIT 1)"

// Covers the photos of every device, and the last column tells which are here. It uses IS because
// = would give NULL, not 0, for a photo without a device. TRIM drops the joining blank when make
// or model is missing: make "A" with no model gives "A". Without an ORDER BY, nothing fixes which
// photos the limit leaves out.
constexpr std::string_view gallery_sql =
    "SELECT f.id, COALESCE(f.path, ''), COALESCE(f.filename, ''), COALESCE(f.created_at, f.captured_at), "
    "f.modified_at,\n"
    "(SELECT value_text FROM file_fields WHERE file_id = f.id AND key = 'captured_at_text' LIMIT 1),\n"
    "TRIM(COALESCE((SELECT value_text FROM file_fields WHERE file_id = f.id AND key = 'camera_make' LIMIT 1), '') || "
    "' ' ||\n"
    "COALESCE((SELECT value_text FROM file_fields WHERE file_id = f.id AND key = 'camera_model' LIMIT 1), ''))\n"
    ", COALESCE((SELECT value_text FROM file_fields WHERE file_id = f.id AND key = 'place_name' LIMIT 1), '')\n"
    ", f.content_hash\n"
    ", f.device_id IS (SELECT id FROM devices WHERE is_current = 1 LIMIT 1)\n"
    "FROM files f WHERE f.file_type = 'photo' LIMIT ?1";

// The creation time wins over the capture time; with neither, the column stays NULL and is read as
// an empty optional. Ordering by path gives the same order from run to run.
constexpr std::string_view organize_sql =
    "SELECT COALESCE(f.path, ''), COALESCE(f.created_at, f.captured_at), f.modified_at, f.content_hash,\n"
    "                    (SELECT value_text FROM file_fields WHERE file_id = f.id AND key = 'captured_at_text' LIMIT "
    "1)\n"
    "               FROM files f WHERE f.file_type = 'photo'"
    " AND f.device_id = (SELECT id FROM devices WHERE is_current = 1) ORDER BY f.path";

// The unary plus keeps SQLite off the device index, which holds nearly every
// row, so the time columns' indexes are used: without it a day's photo hours
// scan the whole catalogue once per hour.
#define HERE_BY_TIME "+" CURRENT_DEVICE
// Pasted inside IN (...), so it must stay a bare list of quoted names. device_facts counts
// documents by a shorter list of its own, which a change here does not reach.
#define DOCUMENT_TYPES "'pdf','docx','doc','pptx','xlsx','xls','txt','md'"

// Each time window goes through the index on its time column: the type
// index would walk every file of the type, hundreds of thousands at 1M.
constexpr std::string_view worked_sql =
    "SELECT COALESCE(f.path,''), COALESCE(f.filename,''), f.modified_at FROM files f\n"
    "WHERE " CURRENT_DEVICE
    "\n"
    // The device and modified-time index is on COALESCE(modified_at, 0); a
    // missing time drops out at the created-time clause below.
    "AND COALESCE(f.modified_at, 0) >= ?1 AND COALESCE(f.modified_at, 0) < ?2 AND +f.file_type IN (" DOCUMENT_TYPES
    ")\n"
    "AND COALESCE(f.created_at, 0) < f.modified_at - 60\n"
    "ORDER BY f.modified_at DESC LIMIT ?3";
// MAX with two arguments picks the later time within one row, and it gives NULL if either is NULL,
// hence the COALESCE: created at 100 with no modified time gives 100. The inner join leaves out
// recordings without a content row. ORDER BY 3 means the third column, that later time.
constexpr std::string_view heard_sql =
    "SELECT COALESCE(f.path,''), COALESCE(f.filename,''), MAX(COALESCE(f.created_at,0), COALESCE(f.modified_at,0)), "
    "c.full_text\n"
    "FROM files f JOIN file_content c ON c.file_id = f.id\n"
    "WHERE " HERE_BY_TIME
    " AND f.file_type IN ('audio','video') AND MAX(COALESCE(f.created_at,0), COALESCE(f.modified_at,0)) >= ?1\n"
    // Tabs and line ends count as blanks too, so a text of white space alone gives no row.
    "AND MAX(COALESCE(f.created_at,0), COALESCE(f.modified_at,0)) < ?2 AND TRIM(COALESCE(c.full_text,''), ' ' || "
    "char(9) || char(10) || char(13)) <> ''\n"
    "ORDER BY 3 DESC LIMIT ?3";
// Mail is placed by when it was indexed, not by the file's own times. This query and the next two
// must yield path, name, time and id in that order, as arrived_in reads them.
constexpr std::string_view email_sql =
    "SELECT COALESCE(f.path,''), COALESCE(f.filename,''), f.indexed_at, f.id FROM files f\n"
    "WHERE " HERE_BY_TIME
    " AND f.indexed_at >= ?1 AND f.indexed_at < ?2 AND +f.file_type IN ('email')\n"
    "ORDER BY f.indexed_at DESC LIMIT ?3";
// A missing creation time fails both comparisons, so such documents never appear and the time can
// be read as a plain integer.
constexpr std::string_view document_sql =
    "SELECT COALESCE(f.path,''), COALESCE(f.filename,''), f.created_at, f.id FROM files f\n"
    "WHERE " HERE_BY_TIME " AND f.created_at >= ?1 AND f.created_at < ?2 AND f.file_type IN (" DOCUMENT_TYPES
    ")\n"
    "ORDER BY f.created_at DESC LIMIT ?3";
// Pictures without a capture time, placed by creation time instead. photo_hours_sql compares
// captured_at and so leaves these out: no picture comes from both queries.
constexpr std::string_view papers_sql =
    "SELECT COALESCE(f.path,''), COALESCE(f.filename,''), f.created_at, f.id FROM files f\n"
    "WHERE " HERE_BY_TIME
    " AND f.file_type = 'photo' AND f.captured_at IS NULL\n"
    "AND f.created_at >= ?1 AND f.created_at < ?2\n"
    "ORDER BY f.created_at DESC LIMIT ?3";
// Copies with the same hash count once. NULLIF turns an empty hash into NULL so that the id stands
// in; otherwise all files without a hash would count as one. Hashes a, a and '' give 2. SQLite
// takes a bare column from the row that holds the MAX, so path is that of the hour's latest photo;
// a second MAX or MIN in the list would break that.
constexpr std::string_view photo_hours_sql =
    "SELECT MAX(f.captured_at), COUNT(DISTINCT COALESCE(NULLIF(f.content_hash, ''), f.id)), f.path, "
    "f.captured_at / 3600 FROM files f\n"
    "WHERE " HERE_BY_TIME
    " AND +f.file_type = 'photo' AND f.captured_at >= ?1 AND f.captured_at < ?2\n"
    "GROUP BY f.captured_at / 3600 ORDER BY 1 DESC LIMIT ?3";
// The bounds around the hour let the capture-time index find its few rows
// (division truncates, so they span both sides of a negative hour); the
// type index would walk every photo once per hour.
constexpr std::string_view hour_sql =
    "SELECT f.id FROM files f WHERE " HERE_BY_TIME
    " AND +f.file_type = 'photo' AND f.captured_at / 3600 = ?1\n"
    "AND f.captured_at >= MAX(?2, ?1 * 3600 - 3599) AND f.captured_at < MIN(?3, ?1 * 3600 + 3600)\n"
    // Catalogue order, which breaks a tie between kinds.
    "ORDER BY f.rowid";

// The comparison is by text, so it relies on values that begin with the year: one starting "1970"
// sorts below '1971' and is dropped, while "1971" followed by more text is kept. A photo whose
// date was stored by two extractors can appear twice in the join.
#define DATED_CLAUSE                                                             \
    "FROM file_fields d JOIN files f ON f.id = d.file_id\nWHERE " CURRENT_DEVICE \
    " AND f.file_type = 'photo' AND d.key = 'captured_at_text' AND d.value_text > '1971'"

// Keeps an error apart from an empty result: the error is passed on, and only a missing row turns
// into 0 or false.
template <class T>
base::Result<T> count_or_zero(base::Result<std::optional<T>> row) {
    if (!row) return base::failed(row);
    return row->value_or(T{});
}

// "?first, ?first+1, ..." for `count` values.
std::string placeholders(int first, std::size_t count) {
    std::string out;
    // From 3 with two values this gives "?3, ?4". No values give an empty string, so callers test
    // group.types before they build an IN list.
    for (std::size_t i = 0; i < count; ++i)
        out += fmt::format("{}?{}", i == 0 ? "" : ", ", first + static_cast<int>(i));
    return out;
}

// `sql` prepared with `leading` bound from ?1 and the group's types after them.
template <class... Leading>
base::Result<base::sqlite::Statement> group_statement(Connection& connection, std::string_view sql,
                                                      const FileGroup& group, const Leading&... leading) {
    auto statement = connection.prepare(sql);
    if (!statement) return base::failed(statement);
    // One by one: bind_all wants every parameter of the statement at once.
    int index = 0;
    // Starts as a success. The fold then binds the leading values from left to right, and after a
    // failure it only carries that error along, so the first error is the one returned.
    base::Result<void> bound;
    ((bound = bound ? statement->bind(++index, leading) : bound), ...);
    // Counts on from the leading values, so the number given to placeholders must be one more than
    // how many of those there are. A group chosen by tag has no types and skips this loop.
    for (const std::string_view type : group.types) {
        if (bound) bound = statement->bind(++index, type);
    }
    if (!bound) return base::failed(bound);
    return statement;
}

// The SQL must take start, end and limit as ?1 to ?3. Reading the time as a plain integer relies
// on the window test in each query having dropped the rows where it is NULL.
base::Result<std::vector<ArrivedFile>> arrived_in(Connection& connection, std::string_view sql, const Window& window) {
    auto rows = connection.query_all<std::string, std::string, std::int64_t, std::string>(sql, window.start_s,
                                                                                          window.end_s, window.limit);
    if (!rows) return base::failed(rows);
    std::vector<ArrivedFile> out;
    out.reserve(rows->size());
    for (auto& [path, name, at, id] : *rows) out.push_back({std::move(path), std::move(name), at, std::move(id)});
    return out;
}

}  // namespace

// The type list, the names bound in the loop and the order of the braces all follow the columns of
// gallery_sql. camera_text is the stored captured_at_text, while camera is the make and model
// joined.
base::Result<std::vector<GalleryPhoto>> gallery_photos(Connection& connection, std::int64_t limit) {
    auto rows = connection.query_all<std::string, std::string, std::string, std::optional<std::int64_t>,
                                     std::optional<std::int64_t>, std::optional<std::string>, std::string, std::string,
                                     std::optional<std::string>, bool>(gallery_sql, limit);
    if (!rows) return base::failed(rows);
    std::vector<GalleryPhoto> out;
    out.reserve(rows->size());
    for (auto& [id, path, name, created, modified, camera_text, camera, place_name, hash, here] : *rows) {
        out.push_back({std::move(id), std::move(path), std::move(name), created, modified, std::move(camera_text),
                       std::move(camera), std::move(place_name), std::move(hash), here});
    }
    return out;
}

// Has no limit: every photo of the current device is gathered in memory before the list is
// returned.
base::Result<std::vector<PlannedPhoto>> photos_to_organize(Connection& connection) {
    auto rows = connection.query_all<std::string, std::optional<std::int64_t>, std::optional<std::int64_t>,
                                     std::optional<std::string>, std::optional<std::string>>(organize_sql);
    if (!rows) return base::failed(rows);
    std::vector<PlannedPhoto> out;
    out.reserve(rows->size());
    for (auto& [path, created, modified, hash, camera_text] : *rows)
        out.push_back({std::move(path), created, modified, std::move(hash), std::move(camera_text)});
    return out;
}

// Compares with substr rather than LIKE, so a % or _ in a folder name stands for itself and letter
// case counts. The match ignores folder borders: "/a/b" also finds "/a/bc/x.jpg", so a caller
// asking about a folder should end the prefix with a separator.
base::Result<bool> holds_photo_under(Connection& connection, std::string_view prefix) {
    auto row = connection.query_row<std::int64_t>(
        "SELECT 1 FROM files f WHERE f.file_type = 'photo' AND substr(f.path, 1, length(?1)) = ?1 AND " CURRENT_DEVICE
        " LIMIT 1",
        prefix);
    if (!row) return base::failed(row);
    return row->has_value();
}

// Counts rows, so two copies of one picture count twice, where photo_hours would count them once.
base::Result<std::int64_t> photos_here(Connection& connection) {
    return count_or_zero(connection.query_row<std::int64_t>("SELECT COUNT(*) FROM files f WHERE " CURRENT_DEVICE
                                                            " AND f.file_type = 'photo'"));
}

// MIN and MAX without GROUP BY yield one row even when no photo matches, with both columns NULL.
// That is why each end is read as an optional.
base::Result<DatedSpan> dated_photo_span(Connection& connection) {
    auto row = connection.query_row<std::optional<std::string>, std::optional<std::string>>(
        "SELECT MIN(d.value_text), MAX(d.value_text) " DATED_CLAUSE);
    if (!row) return base::failed(row);
    if (!*row) return DatedSpan{};
    auto& [least, most] = **row;
    return DatedSpan{std::move(least), std::move(most)};
}

// Without an aggregate, no match means no row at all, which becomes an empty optional. It shares
// DATED_CLAUSE with dated_photo_span, so over the same data its text is the span's lower end.
base::Result<std::optional<DatedPhoto>> oldest_dated_photo(Connection& connection) {
    auto row = connection.query_row<std::string, std::string, std::string, std::string>(
        "SELECT f.id, COALESCE(f.path, ''), COALESCE(f.filename, ''), d.value_text " DATED_CLAUSE
        " ORDER BY d.value_text LIMIT 1");
    if (!row) return base::failed(row);
    if (!*row) return std::optional<DatedPhoto>();
    auto& [id, path, name, text] = **row;
    return DatedPhoto{std::move(id), std::move(path), std::move(name), std::move(text)};
}

// Spans all devices; device_places is the same count for one. The != '' test also drops NULL
// names, since a comparison with NULL is not true.
base::Result<std::int64_t> place_count(Connection& connection) {
    return count_or_zero(connection.query_row<std::int64_t>(
        "SELECT COUNT(DISTINCT value_text) FROM file_fields WHERE key = 'place_name' AND value_text != ''"));
}

// Walks the photos of all devices. The view handed to the callback is good only during that call,
// so whatever must outlast it has to be copied. A photo without a path arrives as an empty view.
base::Result<void> each_photo_path(Connection& connection, std::int64_t limit,
                                   const std::function<void(std::string_view path)>& each) {
    return connection.for_each(
        "SELECT COALESCE(path, '') FROM files WHERE file_type = 'photo' LIMIT ?1",
        [&](const base::sqlite::Statement& row) { each(row.column_text(0)); }, limit);
}

// DISTINCT keeps a file that the joins yield more than once from being counted again.
base::Result<std::int64_t> tagged_here(Connection& connection, std::string_view tag) {
    return count_or_zero(connection.query_row<std::int64_t>(
        "SELECT COUNT(DISTINCT f.id) FROM file_tags ft JOIN tag_defs t ON t.id = ft.tag_id JOIN files f ON f.id = "
        "ft.file_id WHERE " CURRENT_DEVICE " AND t.name = ?1",
        tag));
}

// The earliest indexed come first, so the limit drops the newest. A file without a name still
// takes a place in the list, as an empty string.
base::Result<std::vector<std::string>> tagged_names_here(Connection& connection, std::string_view tag,
                                                         std::int64_t limit) {
    return connection.query_all<std::string>(
        "SELECT COALESCE(f.filename, '') FROM file_tags ft JOIN tag_defs t ON t.id = ft.tag_id JOIN files f ON f.id = "
        "ft.file_id\nWHERE " CURRENT_DEVICE " AND t.name = ?1 ORDER BY f.indexed_at LIMIT ?2",
        tag, limit);
}

// A group with types is counted by when its files were indexed; one without is counted by its tag
// and when that tag was put on, so an old file tagged lately counts as new. Both tests are strict:
// a time equal to since_s is left out. Only parameter numbers are formatted into the SQL, while
// the types themselves are bound.
base::Result<std::int64_t> arrived_count(Connection& connection, const FileGroup& group, std::int64_t since_s) {
    auto statement =
        group.types.empty()
            ? group_statement(connection,
                              "SELECT COUNT(DISTINCT ft.file_id) FROM file_tags ft JOIN tag_defs t ON t.id = ft.tag_id "
                              "JOIN files f ON f.id = ft.file_id\nWHERE " CURRENT_DEVICE
                              " AND t.name = ?2 AND ft.created_at > ?1",
                              group, since_s, group.tag)
            : group_statement(connection,
                              fmt::format("SELECT COUNT(*) FROM files f WHERE " CURRENT_DEVICE
                                          " AND f.indexed_at > ?1 AND f.file_type IN ({})",
                                          placeholders(2, group.types.size())),
                              group, since_s);
    if (!statement) return base::failed(statement);
    auto stepped = statement->step();
    if (!stepped) return base::failed(stepped);
    // COUNT without GROUP BY always yields one row, so column 0 is read without a test for an
    // empty result.
    return statement->get<std::int64_t>(0);
}

// Chooses between types and tag as arrived_count does. The limit is ?2 though it stands last in
// the SQL, so that the types can run on from ?3 however many there are. For a tag, GROUP BY folds
// repeated taggings of a file into one row with the latest time.
base::Result<std::vector<TimedFile>> arrived_files(Connection& connection, const FileGroup& group, std::int64_t since_s,
                                                   std::int64_t limit) {
    auto statement =
        group.types.empty()
            ? group_statement(
                  connection,
                  "SELECT COALESCE(f.path, ''), COALESCE(f.filename, ''), MAX(ft.created_at) FROM file_tags "
                  "ft JOIN tag_defs t ON t.id = ft.tag_id JOIN files f ON f.id = ft.file_id\nWHERE " CURRENT_DEVICE
                  " AND t.name = ?3 AND ft.created_at > ?1 GROUP BY f.id ORDER BY 3 DESC LIMIT ?2",
                  group, since_s, limit, group.tag)
            : group_statement(connection,
                              fmt::format("SELECT COALESCE(f.path, ''), COALESCE(f.filename, ''), f.indexed_at FROM "
                                          "files f\nWHERE " CURRENT_DEVICE " AND f.indexed_at > ?1 AND f.file_type IN "
                                          "({}) ORDER BY f.indexed_at DESC LIMIT ?2",
                                          placeholders(3, group.types.size())),
                              group, since_s, limit);
    if (!statement) return base::failed(statement);
    std::vector<TimedFile> out;
    auto walked = statement->for_each_row([&](const base::sqlite::Statement& row) -> base::Result<void> {
        auto read = row.row<std::string, std::string, std::int64_t>();
        if (!read) return base::failed(read);
        auto& [path, name, at] = *read;
        out.push_back({std::move(path), std::move(name), at});
        return {};
    });
    if (!walked) return base::failed(walked);
    return out;
}

// A document counts as worked on when it changed more than 60 seconds after it was created:
// modified at 1000, it is kept if created at 939 but not at 940. A missing creation time counts as
// 0 and so nearly always passes.
base::Result<std::vector<TimedFile>> documents_worked_on(Connection& connection, const Window& window) {
    auto rows = connection.query_all<std::string, std::string, std::int64_t>(worked_sql, window.start_s, window.end_s,
                                                                             window.limit);
    if (!rows) return base::failed(rows);
    std::vector<TimedFile> out;
    out.reserve(rows->size());
    for (auto& [path, name, at] : *rows) out.push_back({std::move(path), std::move(name), at});
    return out;
}

// The same 60 second rule as documents_worked_on, but with no upper end, and only the latest
// change is returned.
base::Result<std::optional<TimedFile>> document_worked_on_since(Connection& connection, std::int64_t since_s) {
    auto row = connection.query_row<std::string, std::string, std::int64_t>(
        "SELECT COALESCE(f.path,''), COALESCE(f.filename,''), f.modified_at FROM files f\n"
        "WHERE " CURRENT_DEVICE " AND f.modified_at >= ?1 AND f.file_type IN (" DOCUMENT_TYPES
        ") AND COALESCE(f.created_at, 0) < f.modified_at - 60\n"
        "ORDER BY f.modified_at DESC LIMIT 1",
        since_s);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<TimedFile>();
    auto& [path, name, modified] = **row;
    return TimedFile{std::move(path), std::move(name), modified};
}

// Each result carries the recording's whole text, so window.limit is also what bounds the memory
// used.
base::Result<std::vector<HeardFile>> recordings_heard(Connection& connection, const Window& window) {
    std::vector<HeardFile> out;
    auto walked = connection.for_each(
        heard_sql,
        [&](const base::sqlite::Statement& row) -> base::Result<void> {
            auto read = stored_text::row<std::string, std::string, std::int64_t, stored_text::Text>(row);
            if (!read) return base::failed(read);
            auto& [path, name, at, text] = *read;
            out.push_back({std::move(path), std::move(name), at, std::move(text)});
            return {};
        },
        window.start_s, window.end_s, window.limit);
    if (!walked) return base::failed(walked);
    return out;
}

base::Result<std::vector<ArrivedFile>> mail_indexed(Connection& connection, const Window& window) {
    return arrived_in(connection, email_sql, window);
}

base::Result<std::vector<ArrivedFile>> documents_made(Connection& connection, const Window& window) {
    return arrived_in(connection, document_sql, window);
}

base::Result<std::vector<ArrivedFile>> undated_pictures_made(Connection& connection, const Window& window) {
    return arrived_in(connection, papers_sql, window);
}

// The limit counts hours, not photos. An hour cut by the edge of the window is counted only for
// its part inside.
base::Result<std::vector<PhotoHour>> photo_hours(Connection& connection, const Window& window) {
    auto rows = connection.query_all<std::int64_t, std::int64_t, std::optional<std::string>, std::int64_t>(
        photo_hours_sql, window.start_s, window.end_s, window.limit);
    if (!rows) return base::failed(rows);
    std::vector<PhotoHour> out;
    out.reserve(rows->size());
    for (auto& [latest, copies, path, hour] : *rows) out.push_back({latest, copies, std::move(path), hour});
    return out;
}

// Pass the start and end given to photo_hours to get the photos behind an hour's count. Every copy
// is listed, so there can be more ids than that count. Hour 2 is bounded to 3601 up to 10800, and
// the division then leaves 7200 to 10799. Hour 0 takes in -3599 to 3599, because division
// truncates toward zero.
base::Result<std::vector<std::string>> photos_of_hour(Connection& connection, std::int64_t hour, std::int64_t start_s,
                                                      std::int64_t end_s) {
    return connection.query_all<std::string>(hour_sql, hour, start_s, end_s);
}

base::Result<bool> is_song_here(Connection& connection, std::string_view path) {
    return count_or_zero(
        connection.query_row<bool>("SELECT EXISTS(SELECT 1 FROM files WHERE path = ?1 AND file_type = 'audio' AND "
                                   "device_id = (SELECT id FROM devices WHERE is_current = 1 LIMIT 1))",
                                   path));
}

// The NOT NULL test makes a file whose text is NULL look the same as a path that is not in the
// catalogue: neither yields a row.
base::Result<std::optional<std::string>> stored_text_here(Connection& connection, std::string_view path) {
    return stored_text::query_text(connection,
                                   "SELECT c.full_text FROM file_content c JOIN files f ON f.id = c.file_id "
                                   "WHERE f.path = ?1 AND c.full_text IS NOT NULL "
                                   "AND f.device_id = (SELECT id FROM devices WHERE is_current = 1) LIMIT 1",
                                   path);
}

// Falls back to the full text only when the preview is NULL; an empty preview is returned as it
// is.
base::Result<std::optional<std::string>> preview_here(Connection& connection, std::string_view path) {
    return stored_text::query_text(connection,
                                   "SELECT COALESCE(c.preview_text, c.full_text) FROM files f JOIN file_content c ON "
                                   "c.file_id = f.id WHERE f.path = ?1 AND " CURRENT_DEVICE,
                                   path);
}

base::Result<std::int64_t> files_here(Connection& connection) {
    return count_or_zero(connection.query_row<std::int64_t>(
        "SELECT COUNT(*) FROM files WHERE device_id = (SELECT id FROM devices WHERE is_current = 1 LIMIT 1)"));
}

// Looks across all devices. MAX over an empty table is NULL, which COALESCE turns into 0.
base::Result<std::int64_t> latest_indexed_at(Connection& connection) {
    return count_or_zero(connection.query_row<std::int64_t>("SELECT COALESCE(MAX(indexed_at), 0) FROM files"));
}

// Takes the device's id rather than the current device. A name shared by many files counts once.
base::Result<std::int64_t> device_places(Connection& connection, std::string_view device) {
    return count_or_zero(connection.query_row<std::int64_t>(
        "SELECT COUNT(DISTINCT ff.value_text) FROM file_fields ff JOIN files f ON f.id = ff.file_id "
        "WHERE ff.key = 'place_name' AND ff.value_text != '' AND f.device_id = ?1",
        device));
}

// An empty optional means the path is not known on that device, which is not an error.
// holds_secrets tells only that a field of that key exists, whatever value it holds.
base::Result<std::optional<ReadState>> read_state(Connection& connection, std::string_view path,
                                                  std::string_view device) {
    auto row = connection.query_row<std::string, std::int64_t>(
        "SELECT f.index_status, EXISTS (SELECT 1 FROM file_fields ff WHERE ff.file_id = f.id "
        "AND ff.key = 'holds_secrets') FROM files f WHERE f.path = ?1 AND f.device_id = ?2",
        path, device);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<ReadState>{};
    auto& [status, secret] = **row;
    return std::optional<ReadState>(ReadState{.index_status = std::move(status), .holds_secrets = secret != 0});
}

// Stops at the first failed count, so no half-filled facts are returned. The counts are separate
// statements: a write from another connection can fall between them unless the caller holds a
// transaction.
base::Result<DeviceFacts> device_facts(Connection& connection, std::string_view device) {
    // Binds the device as ?1, so each statement passed in must use that number for it and take no
    // other parameter.
    const auto count = [&](std::string_view sql) {
        return count_or_zero(connection.query_row<std::int64_t>(sql, device));
    };
    DeviceFacts out;
    auto photos = count("SELECT COUNT(*) FROM files WHERE file_type = 'photo' AND device_id = ?1");
    if (!photos) return base::failed(photos);
    out.photos = *photos;
    auto places = device_places(connection, device);
    if (!places) return base::failed(places);
    out.places = *places;
    auto documents = count(
        "SELECT COUNT(*) FROM files WHERE file_type IN ('pdf', 'docx', 'xlsx', 'pptx', 'txt') AND device_id = ?1");
    if (!documents) return base::failed(documents);
    out.documents = *documents;
    // EXISTS counts a file once however many tag rows match. A file with both tags counts here and
    // among the ids, and may be a photo or document too, so the figures do not add up to a total.
    auto receipts = count(
        "SELECT COUNT(*) FROM files f WHERE f.device_id = ?1 AND EXISTS (SELECT 1 FROM file_tags ft JOIN tag_defs td "
        "ON td.id = ft.tag_id WHERE ft.file_id = f.id AND td.name = 'kind:receipt')");
    if (!receipts) return base::failed(receipts);
    out.receipts = *receipts;
    auto ids = count(
        "SELECT COUNT(*) FROM files f WHERE f.device_id = ?1 AND EXISTS (SELECT 1 FROM file_tags ft JOIN tag_defs td "
        "ON td.id = ft.tag_id WHERE ft.file_id = f.id AND td.name = 'kind:id_card')");
    if (!ids) return base::failed(ids);
    out.ids = *ids;
    return out;
}

// Without a device it walks the paths of all devices, so a path held by two of them is given
// twice.
base::Result<void> each_path(Connection& connection, const std::optional<std::string>& device,
                             const std::function<void(std::string_view path)>& each) {
    const auto step = [&](const base::sqlite::Statement& row) { each(row.column_text(0)); };
    return device
               ? connection.for_each("SELECT path FROM files WHERE path IS NOT NULL AND device_id = ?1", step, *device)
               : connection.for_each("SELECT path FROM files WHERE path IS NOT NULL", step);
}

base::Result<void> each_file_here(Connection& connection, const std::function<void(const DriveFile&)>& each) {
    return connection.for_each(
        "SELECT f.path, f.file_type, COALESCE(f.filename, ''), f.indexed_at,\n"
        "                EXISTS(SELECT 1 FROM file_tags ft JOIN tag_defs t ON t.id = ft.tag_id WHERE ft.file_id = f.id "
        "AND t.name = 'kind:receipt'),\n"
        "                EXISTS(SELECT 1 FROM file_tags ft JOIN tag_defs t ON t.id = ft.tag_id WHERE ft.file_id = f.id "
        "AND t.name = 'kind:id_card')\n"
        "           FROM files f WHERE f.path IS NOT NULL AND f.device_id = (SELECT id FROM devices WHERE is_current = "
        "1 LIMIT 1)",
        [&](const base::sqlite::Statement& row) {
            // The DriveFile is a temporary built for this row, so the callback must copy what it
            // keeps. The column numbers follow the SELECT above, where the two EXISTS tests give 0
            // or 1.
            each({.path = row.column_text(0),
                  .file_type = row.column_text(1),
                  .name = row.column_text(2),
                  .indexed_at = row.column_int64(3),
                  .receipt = row.column_int64(4) != 0,
                  .id_card = row.column_int64(5) != 0});
        });
}

}  // namespace korvex::db::file_queries
