#pragma once
// Reads this device's own partition of the engine database into one
// catalogue snapshot: its devices row and, per file it catalogued itself (by
// id in byte order), the text, fields, tags and, at the deepest level, the
// embeddings. Copies of other devices' catalogues are never read. Every
// value must fit its reading exactly (a REAL column also takes an INTEGER;
// text must be UTF-8); one that does not fails the whole export, naming the
// file and the column. The export reads inside one read transaction, so a
// snapshot is one moment's catalogue.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/partition/format.hpp"

namespace korvex::partition::export_ {

enum class ExportDepth : std::uint8_t {
    files_only = 0,       // the files rows; no content, empty lists
    with_text = 1,        // and content, fields and tags; what publishing sends
    with_embeddings = 2,  // and embeddings
};

// Fails with "no devices row for <id>" (and the database's cause, if any)
// when the device has no readable row.
base::Result<format::PartitionSnapshot> export_partition(base::sqlite::Connection& connection,
                                                         std::string_view device_id, ExportDepth depth,
                                                         std::uint64_t seq);

// Publishing by parts: `whole` sends every file, each part replacing its
// range of ids; `changes` sends only the files whose bundle differs from what
// was last sent, and the ids of those gone since. What was sent is kept in
// the engine database (through `recording`, a second connection, as each
// part is sent), so a change part follows the parts sent before it. A part
// closes once its files pass `part_bytes` of encoded text, so what is held
// at once stays near that size whatever the catalogue's. `send` takes each
// part's head (its seq and follows left for the caller) and its encoded
// bundles; an error from it stops the walk, and what that part held is not
// kept as sent.
enum class Sending : std::uint8_t { whole, changes };

struct Sent {
    std::size_t listed = 0;  // the partition's files, sent or not
    std::size_t parts = 0;
    std::size_t files = 0;
    std::size_t gone = 0;
};

using SendPart = std::function<base::Result<void>(format::PartHead& head, std::span<const std::string> bundles)>;

base::Result<Sent> send_parts(base::sqlite::Connection& reading, base::sqlite::Connection& recording,
                              std::string_view device_id, Sending what, std::size_t part_bytes, const SendPart& send);

// What the partition holds, in numbers: its files and texts (each a count and
// the newest indexed time), then, when there are any, its fields and tags.
// Fields and tags change no file time, so they count themselves. Two equal
// fingerprints mean nothing a publish sends has changed.
base::Result<std::string> fingerprint(base::sqlite::Connection& connection, std::string_view device_id);

// The per-file readers, ordered as the snapshot lists them.
base::Result<std::optional<format::ContentRecord>> content_for(base::sqlite::Connection& connection,
                                                               std::string_view file_id);
base::Result<std::vector<format::FieldRecord>> fields_for(base::sqlite::Connection& connection,
                                                          std::string_view file_id);
base::Result<std::vector<format::TagRecord>> tags_for(base::sqlite::Connection& connection, std::string_view file_id);
base::Result<std::vector<format::EmbeddingRecord>> embeddings_for(base::sqlite::Connection& connection,
                                                                  std::string_view file_id);

}  // namespace korvex::partition::export_
