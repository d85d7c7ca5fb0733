/*
 * Reads one device's catalogue from the database, either as a snapshot held in memory or as a
 * series of encoded parts of limited size, and computes a short mark for noticing changes. Both
 * exports walk the files in id order inside a savepoint, so they see a single moment, and build
 * each bundle with the per-file readers further down. For parts, PartStream collects the bundles,
 * hands them to the callback and then records their digests in partition_sent. A later run for
 * changes compares against that table to skip what is unchanged and to name what has gone.
 */
#include "korvex/partition/export.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "korvex/db/stored_text.hpp"

namespace korvex::partition::export_ {
namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;

// Picks the types whose bytes `checked` tests; values of other types, such as numbers, pass
// without a test.
template <class T>
constexpr bool is_text = std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>;

// One column's value as read: text must be UTF-8, since the snapshot is
// JSON. The error names the column.
template <class T>
base::Result<void> checked(base::Result<T> value, std::string_view name, T& out) {
    if (!value) return std::unexpected(std::move(value.error()).context(name));
    if constexpr (is_text<T>) {
        // Stays null for an optional column that holds NULL, which is thus accepted without a
        // test.
        const std::string* text = nullptr;
        if constexpr (std::is_same_v<T, std::string>)
            text = &*value;
        else if (*value)
            text = &**value;
        if (text != nullptr && !base::is_valid_utf8(*text))
            return base::fail(base::ErrorKind::invalid_input, fmt::format("{}: text that is not UTF-8", name));
    }
    // `out` is written only after both checks, so a failed read leaves the field at its former
    // value.
    out = std::move(*value);
    return {};
}

// One column by the strict reads of base::sqlite.
template <class T>
base::Result<void> column(const Statement& row, int index, std::string_view name, T& out) {
    return checked(row.get<T>(index), name, out);
}

// The reads have already run, left to right, when this is called; it merely picks the first error
// among them. Later reads may have filled their fields even so, which is why callers drop the
// record on failure.
base::Result<void> first_failure(std::initializer_list<base::Result<void>> reads) {
    for (const auto& read : reads)
        if (!read) return read;
    return {};
}

// Every row of `sql` for the file, each read by `read(row) -> Result<T>`.
template <class T, class F>
base::Result<std::vector<T>> rows_for(Connection& connection, std::string_view sql, std::string_view file_id, F read) {
    std::vector<T> out;
    auto walked = connection.for_each(
        sql,
        [&](const Statement& row) -> base::Result<void> {
            auto value = read(row);
            if (!value) return base::failed(value);
            out.push_back(std::move(*value));
            return {};
        },
        file_id);
    // Rows gathered before the failure are dropped with `out`, so a caller gets the complete list
    // or an error.
    if (!walked) return base::failed(walked);
    return out;
}

base::Result<format::DeviceRecord> device_row(Connection& connection, std::string_view device_id) {
    // The columns are read by position below, so their order here and the indices there have to
    // change together.
    auto statement = connection.prepare_cached(
        "SELECT id, name, type, os, created_at, last_seen_at, pubkey FROM devices WHERE id = ?1");
    if (!statement) return base::failed(statement);
    if (auto bound = statement->bind_all(device_id); !bound) return base::failed(bound);
    auto stepped = statement->step();
    if (!stepped) return base::failed(stepped);
    // A missing row gets its own error kind, which own_device uses to tell it from a failing
    // database.
    if (!*stepped) return base::fail(base::ErrorKind::not_found, "no such row");
    format::DeviceRecord d;
    auto read = first_failure({column(*statement, 0, "id", d.id), column(*statement, 1, "name", d.name),
                               column(*statement, 2, "type", d.device_type), column(*statement, 3, "os", d.os),
                               column(*statement, 4, "created_at", d.created_at),
                               column(*statement, 5, "last_seen_at", d.last_seen_at),
                               column(*statement, 6, "pubkey", d.pubkey)});
    if (!read) return base::failed(read);
    return d;
}

// The indices follow the SELECT in for_each_file, so a column added or moved there has to be
// changed here too. index_status is not among them: the receiving side sets it according to
// whether the file's text came along.
base::Result<format::FileRecord> file_row(const Statement& row) {
    format::FileRecord f;
    auto read =
        first_failure({column(row, 0, "id", f.id), column(row, 1, "uri", f.uri), column(row, 2, "path", f.path),
                       column(row, 3, "filename", f.filename), column(row, 4, "parent_dir", f.parent_dir),
                       column(row, 5, "file_type", f.file_type), column(row, 6, "file_extension", f.file_extension),
                       column(row, 7, "size_bytes", f.size_bytes), column(row, 8, "content_hash", f.content_hash),
                       column(row, 9, "hash_algorithm", f.hash_algorithm), column(row, 10, "created_at", f.created_at),
                       column(row, 11, "modified_at", f.modified_at), column(row, 12, "indexed_at", f.indexed_at),
                       column(row, 13, "last_scanned_at", f.last_scanned_at), column(row, 14, "source", f.source)});
    if (!read) return base::failed(read);
    return f;
}

// Each of the device's files by id, its row read and handed on before the
// next: a catalogue of any size is never held whole.
template <class F>
base::Result<void> for_each_file(Connection& connection, std::string_view device_id, F&& on_file) {
    // The order by id carries the ranges of a whole run. Each part claims the ids up to its last
    // file and the receiver deletes what it does not find among them, so a file must not turn up
    // after a part that already covered its id.
    return connection.for_each(
        "SELECT id, uri, path, filename, parent_dir, file_type, file_extension, size_bytes, content_hash, "
        "hash_algorithm, created_at, modified_at, indexed_at, last_scanned_at, source "
        "FROM files WHERE device_id = ?1 ORDER BY id",
        [&](const Statement& row) -> base::Result<void> {
            auto file = file_row(row);
            if (!file) {
                // The record is lost with the error, so the id for the message is taken from the
                // row itself.
                const auto id = row.column_text(0);
                return std::unexpected(std::move(file.error()).context(fmt::format("file {}", id)));
            }
            return on_file(std::move(*file));
        },
        device_id);
}

base::Result<format::FileBundle> bundle_for(Connection& connection, format::FileRecord file, ExportDepth depth) {
    format::FileBundle bundle;
    bundle.file = std::move(file);
    // Without content the receiver marks the file as pending instead of indexed.
    if (depth == ExportDepth::files_only) return bundle;
    // A view into the bundle's own record, which must not be moved or changed until the last query
    // has used it.
    const std::string_view id = bundle.file.id;
    auto content = content_for(connection, id);
    if (!content) return base::failed(content);
    auto fields = fields_for(connection, id);
    if (!fields) return base::failed(fields);
    auto tags = tags_for(connection, id);
    if (!tags) return base::failed(tags);
    bundle.content = std::move(*content);
    bundle.fields = std::move(*fields);
    bundle.tags = std::move(*tags);
    if (depth == ExportDepth::with_embeddings) {
        auto embeddings = embeddings_for(connection, id);
        if (!embeddings) return base::failed(embeddings);
        bundle.embeddings = std::move(*embeddings);
    }
    return bundle;
}

// Looks up the device's row before an export starts; without one the export fails, even if `files`
// has rows for that id.
base::Result<format::DeviceRecord> own_device(Connection& connection, std::string_view device_id) {
    auto device = device_row(connection, device_id);
    if (device) return device;
    const std::string what = fmt::format("no devices row for {}", device_id);
    // A missing row keeps its kind, so callers can still test for it; other errors go on with the
    // same text added as context.
    if (device.error().kind == base::ErrorKind::not_found) return base::fail(base::ErrorKind::not_found, what);
    return std::unexpected(std::move(device.error()).context(what));
}

// What was last sent of each file: the digest of its encoded bundle. Only
// this device's own partition is published, so one table serves.
constexpr std::string_view sent_table =
    "CREATE TABLE IF NOT EXISTS partition_sent (file_id TEXT PRIMARY KEY, digest BLOB NOT NULL) WITHOUT ROWID";

using Digest = std::array<std::uint8_t, 16>;

// Keeps the first 16 bytes of the hash. With another length or hash no stored digest would match,
// and the next run for changes would send every file again.
Digest digest_of(std::string_view bundle) {
    const auto full = base::blake3(bundle);
    Digest digest;
    std::copy_n(full.begin(), digest.size(), digest.begin());
    return digest;
}

// One part being filled, with the digests to keep once it is sent.
struct Filling {
    format::PartHead head;
    std::vector<std::string> bundles;
    // Runs parallel to `bundles`, one entry for each, and is written to partition_sent once the
    // part has been sent.
    std::vector<std::pair<std::string, Digest>> digests;
    // Adds up encoded bundles and the ids of gone files. The head's other fields are not counted,
    // so a sent part is somewhat larger than this number.
    std::size_t bytes = 0;
    // The last file added, which becomes the upper end of the part's range; ids of gone files do
    // not move it.
    std::optional<std::string> last_id;
};

// Cuts a run into parts. Files and gone ids pile up in `filling_` until the size limit is reached,
// then flush sends them, records them and starts the next part. Call finish exactly once, after
// the last file or gone id, as it sends what is left. The connection and the callback are held by
// reference and have to outlive the stream.
class PartStream {
public:
    PartStream(Connection& record, const format::DeviceRecord& device, Sending what, std::size_t part_bytes,
               const SendPart& send)
        : record_(record), what_(what), part_bytes_(part_bytes), send_(send) {
        filling_.head.device = device;
        // Only a whole run carries a range. In a run for changes the receiver must not delete
        // files merely because a part does not mention them.
        if (what_ == Sending::whole) filling_.head.replaces = format::IdRange{};
    }

    // Counts each file the walk meets, sent or not, so in a run for changes `listed` can be larger
    // than `files`.
    void list() { ++sent_.listed; }
    base::Result<void> add(const std::string& id, std::string bundle, const Digest& digest) {
        filling_.bytes += bundle.size();
        filling_.bundles.push_back(std::move(bundle));
        filling_.digests.emplace_back(id, digest);
        filling_.last_id = id;
        // The limit is tested after the bundle has gone in, so a part can exceed it by up to one
        // bundle. With a limit of 100 and bundles of 60, 60 and 30, the first two leave together
        // at 120 and the third waits for finish. A bundle is never split.
        if (filling_.bytes >= part_bytes_) return flush(false);
        return {};
    }
    base::Result<void> gone(std::string id) {
        filling_.bytes += id.size();
        filling_.head.gone.push_back(std::move(id));
        if (filling_.bytes >= part_bytes_) return flush(false);
        return {};
    }
    // The last part: a whole catalogue's runs to the last id there could be,
    // and one goes even when the catalogue is empty.
    base::Result<Sent> finish() {
        // A run for changes that has nothing pending sends no closing part, and none at all if
        // nothing changed.
        if (what_ == Sending::whole || !filling_.bundles.empty() || !filling_.head.gone.empty())
            if (auto flushed = flush(true); !flushed) return base::failed(flushed);
        return sent_;
    }

private:
    base::Result<void> flush(bool last) {
        // A whole run of "a", "b" and "c" cut after "b" sends one part with no lower bound through
        // "b" and a last one from after "b" with no upper bound. Together they cover every
        // possible id, so files the sender no longer has are deleted wherever they sort.
        if (filling_.head.replaces) filling_.head.replaces->through = last ? std::nullopt : filling_.last_id;
        // Sending comes before recording. If the send fails, nothing is noted and a later run for
        // changes offers the files again; if only the recording fails, they may go out twice,
        // which the receiver's upsert absorbs. The other order could mark files as sent that never
        // left.
        if (auto sent = send_(filling_.head, filling_.bundles); !sent) return sent;
        if (auto kept = keep(); !kept) return kept;
        sent_.parts += 1;
        sent_.files += filling_.bundles.size();
        sent_.gone += filling_.head.gone.size();
        Filling next;
        // The device is moved on only now, after the callback has used the head.
        next.head.device = std::move(filling_.head.device);
        // The next range starts just after the last file sent. send_parts reports gone ids only in
        // a run for changes, so in a whole run an early flush always follows an add and last_id is
        // set.
        if (filling_.head.replaces) next.head.replaces = format::IdRange{filling_.last_id, std::nullopt};
        filling_ = std::move(next);
        return {};
    }

    // What a sent part carried becomes what was last sent.
    base::Result<void> keep() {
        // One transaction for the whole part, so its digests and removals are recorded together or
        // not at all.
        auto transaction = record_.begin_immediate();
        if (!transaction) return base::failed(transaction);
        for (const auto& [id, digest] : filling_.digests)
            if (auto put = record_.execute("INSERT OR REPLACE INTO partition_sent (file_id, digest) VALUES (?1, ?2)",
                                           id, std::span<const std::uint8_t>(digest));
                !put)
                return base::failed(put);
        // Without this the id would be reported as gone again in every later run for changes.
        for (const auto& id : filling_.head.gone)
            if (auto dropped = record_.execute("DELETE FROM partition_sent WHERE file_id = ?1", id); !dropped)
                return base::failed(dropped);
        return transaction->commit();
    }

    Connection& record_;
    Sending what_;
    std::size_t part_bytes_;
    const SendPart& send_;
    Filling filling_;
    Sent sent_;
};

}  // namespace

base::Result<Sent> send_parts(Connection& reading, Connection& recording, std::string_view device_id, Sending what,
                              std::size_t part_bytes, const SendPart& send) {
    // The table has to exist before the savepoint below, because a run for changes queries it
    // through `reading`.
    if (auto made = recording.execute_batch(sent_table); !made) return base::failed(made);
    // Starts the record afresh. If the run stops midway, the table holds only the parts that went
    // out, and a run for changes then sends the files that are missing from it.
    if (what == Sending::whole)
        if (auto cleared = recording.execute("DELETE FROM partition_sent"); !cleared) return base::failed(cleared);
    // One read transaction: the parts are one moment's catalogue.
    auto moment = reading.savepoint("partition_parts");
    if (!moment) return base::failed(moment);
    auto device = own_device(reading, device_id);
    if (!device) return base::failed(device);
    // `recording` must be a different connection from `reading`: the stream opens its own write
    // transaction for each part, while the savepoint on `reading` stays open until the end.
    PartStream stream(recording, *device, what, part_bytes, send);
    auto walked = for_each_file(reading, device_id, [&](format::FileRecord file) -> base::Result<void> {
        // Copied, because the record is moved into the bundle below and the id is still needed for
        // the lookup and the stream.
        const std::string id = file.id;
        stream.list();
        // Parts never carry embeddings, whatever the database holds for the file.
        auto bundle = bundle_for(reading, std::move(file), ExportDepth::with_text);
        if (!bundle) return base::failed(bundle);
        std::string encoded = format::encode_bundle(*bundle);
        // Taken over the encoded bytes, so any difference in them counts as a change. The readers
        // sort fields and tags for this reason among others: the same rows in another order would
        // give another digest.
        const Digest digest = digest_of(encoded);
        if (what == Sending::changes) {
            auto stored = reading.query_row<std::vector<std::uint8_t>>(
                "SELECT digest FROM partition_sent WHERE file_id = ?1", id);
            if (!stored) return base::failed(stored);
            // A file without a stored digest is new to the receiver and falls through to be sent,
            // as does one whose digest differs.
            if (*stored && std::ranges::equal(**stored, digest)) return {};
        }
        return stream.add(id, std::move(encoded), digest);
    });
    if (!walked) return base::failed(walked);
    if (what == Sending::changes) {
        // Finds ids that were sent once but have no row under this device any more. With "a", "b"
        // and "c" recorded and only "a" and "c" still in `files`, "b" is reported. A file now held
        // under another device counts as gone too.
        auto gone = reading.for_each(
            "SELECT s.file_id FROM partition_sent s WHERE NOT EXISTS "
            "(SELECT 1 FROM files f WHERE f.id = s.file_id AND f.device_id = ?1) ORDER BY s.file_id",
            [&](const Statement& row) -> base::Result<void> { return stream.gone(std::string(row.column_text(0))); },
            device_id);
        if (!gone) return base::failed(gone);
    }
    auto sent = stream.finish();
    if (!sent) return base::failed(sent);
    // By now the parts are sent and recorded, so an error from here does not mean that nothing
    // went out.
    if (auto released = moment->release(); !released) return base::failed(released);
    return sent;
}

// A file without a content row is no error: it gives an empty optional, and the bundle then goes
// out without text. If there were several rows, the first would be used.
base::Result<std::optional<format::ContentRecord>> content_for(Connection& connection, std::string_view file_id) {
    auto contents = rows_for<format::ContentRecord>(
        connection,
        "SELECT full_text, preview_text, doc_title, doc_author, extraction_type, ocr_engine, ocr_confidence, "
        "ocr_blocks, indexed_at FROM file_content WHERE file_id = ?1",
        file_id, [](const Statement& row) -> base::Result<format::ContentRecord> {
            format::ContentRecord c;
            auto read = first_failure(
                {checked(korvex::db::stored_text::read(row, 0), "full_text", c.full_text),
                 column(row, 1, "preview_text", c.preview_text), column(row, 2, "doc_title", c.doc_title),
                 column(row, 3, "doc_author", c.doc_author), column(row, 4, "extraction_type", c.extraction_type),
                 column(row, 5, "ocr_engine", c.ocr_engine), column(row, 6, "ocr_confidence", c.ocr_confidence),
                 column(row, 7, "ocr_blocks", c.ocr_blocks), column(row, 8, "indexed_at", c.indexed_at)});
            if (!read) return base::failed(read);
            return c;
        });
    if (!contents) return std::unexpected(std::move(contents.error()).context(fmt::format("file {}", file_id)));
    if (contents->empty()) return std::nullopt;
    return std::move(contents->front());
}

base::Result<std::vector<format::FieldRecord>> fields_for(Connection& connection, std::string_view file_id) {
    auto fields = rows_for<format::FieldRecord>(
        connection,
        "SELECT key, value_text, value_num, confidence, extractor FROM file_fields WHERE file_id = ?1 ORDER BY key",
        file_id, [](const Statement& row) -> base::Result<format::FieldRecord> {
            format::FieldRecord f;
            auto read =
                first_failure({column(row, 0, "key", f.key), column(row, 1, "value_text", f.value_text),
                               column(row, 2, "value_num", f.value_num), column(row, 3, "confidence", f.confidence),
                               column(row, 4, "extractor", f.extractor)});
            if (!read) return base::failed(read);
            return f;
        });
    if (!fields) return std::unexpected(std::move(fields.error()).context(fmt::format("file {}", file_id)));
    return fields;
}

// Gives each tag by its name, since tag ids differ between databases. Sorting by source as well
// settles the order when one tag is attached by several sources.
base::Result<std::vector<format::TagRecord>> tags_for(Connection& connection, std::string_view file_id) {
    auto tags = rows_for<format::TagRecord>(
        connection,
        "SELECT d.name, t.source, t.confidence, t.extractor, t.created_at FROM file_tags t "
        "JOIN tag_defs d ON d.id = t.tag_id WHERE t.file_id = ?1 ORDER BY d.name, t.source",
        file_id, [](const Statement& row) -> base::Result<format::TagRecord> {
            format::TagRecord t;
            auto read =
                first_failure({column(row, 0, "name", t.name), column(row, 1, "source", t.source),
                               column(row, 2, "confidence", t.confidence), column(row, 3, "extractor", t.extractor),
                               column(row, 4, "created_at", t.created_at)});
            if (!read) return base::failed(read);
            return t;
        });
    if (!tags) return std::unexpected(std::move(tags.error()).context(fmt::format("file {}", file_id)));
    return tags;
}

// Only bundle_for at the depth with_embeddings calls this within the exports. Unlike text, the
// vector is not tested for UTF-8 unless its field is a string.
base::Result<std::vector<format::EmbeddingRecord>> embeddings_for(Connection& connection, std::string_view file_id) {
    auto embeddings = rows_for<format::EmbeddingRecord>(
        connection,
        "SELECT model_name, model_version, vector, dimensions, use_case, indexed_at FROM embeddings "
        "WHERE file_id = ?1 ORDER BY model_name",
        file_id, [](const Statement& row) -> base::Result<format::EmbeddingRecord> {
            format::EmbeddingRecord e;
            auto read = first_failure(
                {column(row, 0, "model_name", e.model_name), column(row, 1, "model_version", e.model_version),
                 column(row, 2, "vector", e.vector), column(row, 3, "dimensions", e.dimensions),
                 column(row, 4, "use_case", e.use_case), column(row, 5, "indexed_at", e.indexed_at)});
            if (!read) return base::failed(read);
            return e;
        });
    if (!embeddings) return std::unexpected(std::move(embeddings.error()).context(fmt::format("file {}", file_id)));
    return embeddings;
}

// Collects every bundle in memory before returning, unlike send_parts, which lets go of each part
// once it is sent. It neither reads nor updates partition_sent, so an export does not affect what
// the next run for changes sends.
base::Result<format::PartitionSnapshot> export_partition(Connection& connection, std::string_view device_id,
                                                         ExportDepth depth, std::uint64_t seq) {
    // One read transaction: a file listed here keeps the text it had when
    // the list was read, whatever the engine writes meanwhile.
    auto moment = connection.savepoint("partition_export");
    if (!moment) return base::failed(moment);
    auto device = own_device(connection, device_id);
    if (!device) return base::failed(device);
    format::PartitionSnapshot snapshot{.seq = seq, .device = std::move(*device), .files = {}};
    auto walked = for_each_file(connection, device_id, [&](format::FileRecord file) -> base::Result<void> {
        auto bundle = bundle_for(connection, std::move(file), depth);
        if (!bundle) return base::failed(bundle);
        snapshot.files.push_back(std::move(*bundle));
        return {};
    });
    if (!walked) return base::failed(walked);
    if (auto released = moment->release(); !released) return base::failed(released);
    return snapshot;
}

// Sums up a device's catalogue by row counts and latest times, without reading any text. Two equal
// marks mean equal numbers, not equal contents; fields enter by their count alone, and embeddings
// do not enter at all.
base::Result<std::string> fingerprint(Connection& connection, std::string_view device_id) {
    auto summary = connection.query_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                        std::int64_t, std::int64_t>(
        "SELECT (SELECT COUNT(*) FROM files WHERE device_id = ?1),"
        " (SELECT COALESCE(MAX(indexed_at), 0) FROM files WHERE device_id = ?1),"
        " (SELECT COUNT(*) FROM file_content c JOIN files f ON f.id = c.file_id WHERE f.device_id = ?1),"
        " (SELECT COALESCE(MAX(c.indexed_at), 0) FROM file_content c JOIN files f ON f.id = c.file_id"
        " WHERE f.device_id = ?1),"
        " (SELECT COUNT(*) FROM file_fields x JOIN files f ON f.id = x.file_id WHERE f.device_id = ?1),"
        " (SELECT COUNT(*) FROM file_tags t JOIN files f ON f.id = t.file_id WHERE f.device_id = ?1),"
        " (SELECT COALESCE(MAX(t.created_at), 0) FROM file_tags t JOIN files f ON f.id = t.file_id"
        " WHERE f.device_id = ?1)",
        device_id);
    if (!summary) return base::failed(summary);
    // A SELECT made of subqueries with no FROM of its own always gives one row, so the inner
    // optional is read without a test. COALESCE turns the missing maximum of an empty table into
    // 0, and a device without files gets "0:0:0:0".
    const auto& [files, files_at, contents, contents_at, fields, tags, tags_at] = **summary;
    std::string mark = fmt::format("{}:{}:{}:{}", files, files_at, contents, contents_at);
    // Without fields or tags the fingerprint stays the plain four numbers.
    if (fields > 0 || tags > 0) mark += fmt::format(":f{}:t{}:{}", fields, tags, tags_at);
    return mark;
}

}  // namespace korvex::partition::export_
