/*
 * Writes another device's catalogue, whole or in parts, into the local database. Both apply
 * functions lead to write_partition, which checks where the data came from, opens one transaction,
 * stages the file rows in a temporary table, deletes what the sender no longer has, and then
 * writes the files and what derives from them. The staged table is the shared ground of these
 * steps: the ownership check, the range deletion and the upsert all read it, so it has to be
 * filled first. The vector index hears of the changes only after the commit.
 */
#include "korvex/partition/apply.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "korvex/db/device.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/search/vector_index.hpp"

namespace korvex::partition::apply {
namespace {

using base::sqlite::Connection;

// Drops the row count of an executed statement and keeps its error, for callers that only need to
// know whether it worked.
base::Result<void> done(base::Result<int> executed) {
    if (!executed) return base::failed(executed);
    return {};
}

base::Result<void> check_origin(const format::DeviceRecord& device, const Origin& origin) {
    // The device id file always names this device; a query for the current
    // row may find none and let the snapshot through.
    if (device.id == korvex::db::device::current_device_id())
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("refusing to apply device {}'s snapshot over its own live partition", device.id));
    // The device a snapshot names must be the one whose channel delivered it, so one device cannot
    // replace the files of another.
    if (device.id != origin.channel_device)
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("refusing device {}'s snapshot from the channel of device {}", device.id,
                                      origin.channel_device));
    // Without a list of active devices this check is skipped; a list that is present but empty
    // refuses every device.
    if (origin.active_devices && std::ranges::find(*origin.active_devices, device.id) == origin.active_devices->end())
        return base::fail(
            base::ErrorKind::invalid_input,
            fmt::format("refusing the snapshot of device {}, which is not active on the roster", device.id));
    return {};
}

// The files' rows are staged in a temporary table, then written by one
// statement: one bound parameter per id would cap a snapshot at SQLite's
// parameter limit, and a statement per file would flush the name index's
// full-text table once per file.
base::Result<void> stage_files(Connection& connection, std::string_view device_id,
                               std::span<const format::FileBundle> files) {
    // The temporary table lives as long as the connection, so a second apply finds it again and
    // has to empty it first. Its primary key makes an id that comes twice an error, and WITHOUT
    // ROWID also keeps the key from being null, which matters to the NOT IN in write_partition: a
    // null among the ids would make that test true for no row.
    if (auto made = connection.execute_batch(
            "CREATE TEMP TABLE IF NOT EXISTS sync_apply_files (id TEXT PRIMARY KEY, device_id TEXT, uri TEXT, "
            "path TEXT, filename TEXT, parent_dir TEXT, file_type TEXT, file_extension TEXT, size_bytes INTEGER, "
            "content_hash TEXT, hash_algorithm TEXT, created_at INTEGER, modified_at INTEGER, indexed_at INTEGER, "
            "last_scanned_at INTEGER, source TEXT, index_status TEXT) WITHOUT ROWID;"
            "DELETE FROM temp.sync_apply_files;");
        !made)
        return made;
    for (const auto& bundle : files) {
        const auto& f = bundle.file;
        // A file whose text came with it was read on its own device; one
        // without waits there, never here.
        if (auto staged = connection.execute(
                "INSERT INTO temp.sync_apply_files (id, device_id, uri, path, filename, parent_dir, file_type, "
                "file_extension, size_bytes, content_hash, hash_algorithm, created_at, modified_at, indexed_at, "
                "last_scanned_at, source, index_status) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
                f.id, device_id, f.uri, f.path, f.filename, f.parent_dir, f.file_type, f.file_extension, f.size_bytes,
                f.content_hash, f.hash_algorithm, f.created_at, f.modified_at, f.indexed_at, f.last_scanned_at,
                f.source, bundle.content ? "indexed" : "pending");
            !staged)
            return std::unexpected(std::move(staged.error()).context(fmt::format("file {} listed twice", f.id)));
    }
    return {};
}

// `which` is pasted into the SQL as a condition, so it must be a fixed text and any value in it a
// bound parameter. The update list leaves device_id out: a conflicting row would keep its owner
// but take the new data, which is why refuse_foreign_files has to run before this statement.
std::string upsert_staged(std::string_view which) {
    return fmt::format(
        "INSERT INTO files (id, device_id, uri, path, filename, parent_dir, file_type, file_extension, size_bytes, "
        "content_hash, hash_algorithm, created_at, modified_at, indexed_at, last_scanned_at, source, index_status) "
        "SELECT id, device_id, uri, path, filename, parent_dir, file_type, file_extension, size_bytes, "
        "content_hash, hash_algorithm, created_at, modified_at, indexed_at, last_scanned_at, source, index_status "
        "FROM temp.sync_apply_files WHERE {} ORDER BY id "
        "ON CONFLICT (id) DO UPDATE SET uri = excluded.uri, path = excluded.path, filename = excluded.filename, "
        "parent_dir = excluded.parent_dir, file_type = excluded.file_type, file_extension = excluded.file_extension, "
        "size_bytes = excluded.size_bytes, content_hash = excluded.content_hash, "
        "hash_algorithm = excluded.hash_algorithm, created_at = excluded.created_at, "
        "modified_at = excluded.modified_at, indexed_at = excluded.indexed_at, "
        "last_scanned_at = excluded.last_scanned_at, source = excluded.source, index_status = excluded.index_status",
        which);
}

// All staged rows in one statement; when that fails, one at a time, so the
// error names the file that broke it.
base::Result<void> write_staged_files(Connection& connection, std::span<const format::FileBundle> files) {
    auto all = connection.execute(upsert_staged("true"));
    if (all) return {};
    for (const auto& bundle : files)
        if (auto one = connection.execute(upsert_staged("id = ?1"), bundle.file.id); !one)
            return std::unexpected(std::move(one.error()).context(fmt::format("file {}", bundle.file.id)));
    // Reached when every row went in by itself although the joint statement had failed. The first
    // error is still returned, so the caller stops before the commit.
    return base::failed(all);
}

// Looks for a staged id that `files` already holds under another device; one such row is enough to
// refuse the whole snapshot.
base::Result<void> refuse_foreign_files(Connection& connection, std::string_view device_id) {
    auto foreign = connection.query_row<std::string>(
        "SELECT f.id FROM temp.sync_apply_files k JOIN files f ON f.id = k.id WHERE f.device_id != ?1 LIMIT 1",
        device_id);
    if (!foreign) return base::failed(foreign);
    // The result has two layers: the outer one tells whether the query ran, the inner one whether
    // it found a row. No row is the good case here.
    if (*foreign)
        return base::fail(
            base::ErrorKind::invalid_input,
            fmt::format("refusing device {}'s snapshot: file {} belongs to another device", device_id, **foreign));
    return {};
}

// On a known device created_at keeps its first value, since it is missing from the update list.
// is_current is forced to 0 in both branches, because check_origin has already turned away a
// snapshot of the current device.
base::Result<void> upsert_device(Connection& connection, const format::DeviceRecord& device) {
    return done(connection.execute(
        "INSERT INTO devices (id, name, type, os, created_at, last_seen_at, pubkey, is_current) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
        "type = excluded.type, os = excluded.os, last_seen_at = excluded.last_seen_at, pubkey = excluded.pubkey, "
        "is_current = 0",
        device.id, device.name, device.device_type, device.os, device.created_at, device.last_seen_at, device.pubkey));
}

// "kind:..." and "origin:..." tags are the system's families.
std::optional<std::string> tag_family(std::string_view name) {
    // "kind:photo" gives the family "kind"; "project:x" and a name without a colon give none, and
    // write_tag then stores the tag as not a system one.
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = name.substr(0, colon);
    if (prefix == "kind" || prefix == "origin") return std::string(prefix);
    return std::nullopt;
}

// Works by name, because the numeric tag id belongs to this database and does not travel. The
// first statement makes sure a definition exists and leaves an existing one as it is, family and
// flag included; the second looks up its id and links the file to it.
base::Result<void> write_tag(Connection& connection, std::string_view file_id, const format::TagRecord& tag) {
    const auto family = tag_family(tag.name);
    if (auto defined =
            connection.execute("INSERT INTO tag_defs (name, family, is_system, created_at) VALUES (?1, ?2, ?3, ?4) "
                               "ON CONFLICT (name) DO NOTHING",
                               tag.name, family, family.has_value(), tag.created_at);
        !defined)
        return base::failed(defined);
    // OR IGNORE skips a link that would break a uniqueness constraint, so it does not fail the
    // whole apply.
    return done(connection.execute(
        "INSERT OR IGNORE INTO file_tags (file_id, tag_id, source, confidence, extractor, created_at) "
        "SELECT ?1, id, ?2, ?3, ?4, ?5 FROM tag_defs WHERE name = ?6",
        file_id, tag.source, tag.confidence, tag.extractor, tag.created_at, tag.name));
}

// What derives from a file, its row written; a file not here before has
// nothing derived to clear.
base::Result<void> write_bundle(Connection& connection, const format::FileBundle& b, bool known) {
    const std::string_view id = b.file.id;
    // Derived rows are replaced, not merged: a field or tag missing from the bundle disappears
    // here. The same goes for embeddings, so a bundle exported without them also clears the ones
    // stored for that file.
    if (known)
        for (const auto* sql :
             {"DELETE FROM file_content WHERE file_id = ?1", "DELETE FROM file_fields WHERE file_id = ?1",
              "DELETE FROM file_tags WHERE file_id = ?1", "DELETE FROM embeddings WHERE file_id = ?1"})
            if (auto deleted = connection.execute(sql, id); !deleted) return base::failed(deleted);
    if (const auto& c = b.content) {
        // The packed text is bound twice, as text in ?2 and as a blob in ?11, and COALESCE stores
        // the first that is not null. Without a full text both are null and so is the column.
        const auto packed = c->full_text ? std::optional(korvex::db::stored_text::pack(*c->full_text)) : std::nullopt;
        if (auto inserted = connection.execute(
                "INSERT INTO file_content (file_id, full_text, preview_text, doc_title, doc_author, extraction_type, "
                "ocr_engine, ocr_confidence, ocr_blocks, indexed_at) "
                "VALUES (?1, COALESCE(?2, ?11), ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                id, packed ? packed->text() : std::nullopt, c->preview_text, c->doc_title, c->doc_author,
                c->extraction_type, c->ocr_engine, c->ocr_confidence, c->ocr_blocks, c->indexed_at,
                packed ? packed->blob() : std::nullopt);
            !inserted)
            return base::failed(inserted);
        // The indexer is handed the id and not the text, so the content row has to be in place
        // before this call.
        if (auto indexed = korvex::db::text_index::index_file(connection, id); !indexed) return indexed;
    }
    for (const auto& f : b.fields) {
        if (auto inserted = connection.execute(
                "INSERT INTO file_fields (file_id, key, value_text, value_num, confidence, extractor) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                id, f.key, f.value_text, f.value_num, f.confidence, f.extractor);
            !inserted)
            return base::failed(inserted);
    }
    for (const auto& tag : b.tags)
        if (auto written = write_tag(connection, id, tag); !written) return written;
    for (const auto& e : b.embeddings) {
        if (auto inserted = connection.execute(
                "INSERT INTO embeddings (file_id, model_name, model_version, vector, dimensions, use_case, indexed_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                id, e.model_name, e.model_version, e.vector, e.dimensions, e.use_case, e.indexed_at);
            !inserted)
            return base::failed(inserted);
    }
    return {};
}

}  // namespace

namespace {

// What one snapshot or part writes: its files, then, of the device's other
// files, those in `replaces` (a whole catalogue's range) and those it names gone.
struct Writing {
    // This reference and the spans below only view the caller's snapshot or part, which has to
    // outlive the write.
    const format::DeviceRecord& device;
    std::span<const format::FileBundle> files;
    // Without a value nothing is deleted except what `gone` names. A range with neither bound set
    // covers the device's whole catalogue.
    std::optional<format::IdRange> replaces;
    std::span<const std::string> gone;
};

base::Result<Applied> write_partition(Connection& connection, const Writing& writing, const Origin& origin) {
    const std::string& device_id = writing.device.id;
    // Checked before the transaction, so a refused snapshot never takes the write lock.
    if (auto checked = check_origin(writing.device, origin); !checked) return base::failed(checked);
    // Immediate: a deferred start that reads first could not wait for the
    // write lock once another writer has committed.
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    if (auto staged = stage_files(connection, device_id, writing.files); !staged) return base::failed(staged);
    // Needs the staged ids, and has to see `files` before the deletions and the upsert change it.
    if (auto owned = refuse_foreign_files(connection, device_id); !owned) return base::failed(owned);
    if (auto upserted = upsert_device(connection, writing.device); !upserted) return base::failed(upserted);
    std::vector<std::string> stale;
    // The lower bound is exclusive and the upper one inclusive, so neighbouring parts meet without
    // overlap. With after "b", through "f" and the files "c" and "f" staged, a stored "d" is
    // deleted, while "b" and "g" are left to the parts that cover them.
    if (const auto& range = writing.replaces) {
        // Each bound as its own term, so the range walks the id index.
        const std::string sql = fmt::format(
            "DELETE FROM files WHERE device_id = ?1 AND {} AND {} "
            "AND id NOT IN (SELECT id FROM temp.sync_apply_files) RETURNING id",
            range->after ? "id > ?2" : "?2 IS NULL", range->through ? "id <= ?3" : "?3 IS NULL");
        // An open bound keeps its parameter in the SQL as "?2 IS NULL" or "?3 IS NULL". The null
        // bound to it makes that term true, and the same three arguments fit every form of the
        // statement.
        auto dropped = connection.query_all<std::string>(sql, device_id, range->after, range->through);
        if (!dropped) return base::failed(dropped);
        for (auto& id : *dropped) stale.push_back(std::move(id));
    }
    for (const auto& id : writing.gone) {
        // The device condition confines the list to the sender's own files. An id that is unknown
        // or belongs to someone else deletes nothing and is not counted as stale.
        auto dropped = connection.execute("DELETE FROM files WHERE device_id = ?1 AND id = ?2", device_id, id);
        if (!dropped) return base::failed(dropped);
        if (*dropped > 0) stale.push_back(id);
    }
    // Has to be read after the deletions and before the upsert. Once the staged rows are in
    // `files`, every id would look known, and write_bundle could not tell the new files apart.
    auto known =
        connection.query_all<std::string>("SELECT k.id FROM temp.sync_apply_files k JOIN files f ON f.id = k.id");
    if (!known) return base::failed(known);
    const std::unordered_set<std::string> here(std::make_move_iterator(known->begin()),
                                               std::make_move_iterator(known->end()));
    if (auto written = write_staged_files(connection, writing.files); !written) return base::failed(written);
    for (const auto& bundle : writing.files) {
        if (auto written = write_bundle(connection, bundle, here.contains(bundle.file.id)); !written)
            return std::unexpected(std::move(written.error()).context(fmt::format("file {}", bundle.file.id)));
    }
    if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    // Only a committed apply tells the vector index, of the files written
    // and of those gone.
    for (const auto& bundle : writing.files) korvex::search::vector_index::vectors_written(connection, bundle.file.id);
    for (const auto& id : stale) korvex::search::vector_index::vectors_written(connection, id);
    // The second number counts the rows really deleted, by range or by name, not the ids the
    // sender listed.
    return Applied{writing.files.size(), stale.size()};
}

}  // namespace

base::Result<Applied> apply_snapshot(Connection& connection, const format::PartitionSnapshot& snapshot,
                                     const Origin& origin) {
    // The default range has no bounds, so each file of the device that the snapshot lacks is
    // deleted; a snapshot without files empties the device's catalogue.
    return write_partition(connection, {snapshot.device, snapshot.files, format::IdRange{}, {}}, origin);
}

base::Result<Applied> apply_part(Connection& connection, const format::PartitionPart& part, const Origin& origin) {
    // A part of a whole catalogue brings its range; a part of changes comes without one and
    // removes only what its head names as gone.
    return write_partition(connection, {part.head.device, part.files, part.head.replaces, part.head.gone}, origin);
}

// Returns how many files went. The statement touches only `files`; the row in `devices` stays.
base::Result<int> drop_device(Connection& connection, std::string_view device_id) {
    return connection.execute("DELETE FROM files WHERE device_id = ?1", device_id);
}

// Keeps only the files of `own_device`. The id has to be the right one: if it matches no row,
// every file that has a device is deleted.
base::Result<int> drop_other_devices(Connection& connection, std::string_view own_device) {
    return connection.execute("DELETE FROM files WHERE device_id != ?1", own_device);
}

}  // namespace korvex::partition::apply
