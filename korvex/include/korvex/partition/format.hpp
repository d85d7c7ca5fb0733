#pragma once
// The catalogue snapshot: one device's partition of the engine database as it
// travels to the other devices of its sync group. Plain values; encode gives
// compact JSON with every key of every record in table order (absent values
// as null, NaN and the infinities as null, vectors as padded Base64), and
// decode reads it back strictly: unknown keys skipped, a repeated or missing
// required key, a wrong type, an integer out of range or with a fraction, or
// a vector that is not canonical Base64 refuses the whole document.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvex::partition::format {

// Times are the engine database's Unix seconds, copied unchanged.
struct DeviceRecord {
    std::string id;
    std::string name;
    std::string device_type;  // the `type` column
    std::string os;
    std::int64_t created_at = 0;
    std::int64_t last_seen_at = 0;
    std::optional<std::string> pubkey;  // hexadecimal
    bool operator==(const DeviceRecord&) const = default;
};

struct FileRecord {
    std::string id;
    std::string uri;
    std::optional<std::string> path;
    std::optional<std::string> filename;
    std::optional<std::string> parent_dir;
    std::string file_type;
    std::optional<std::string> file_extension;
    std::optional<std::int64_t> size_bytes;
    std::optional<std::string> content_hash;
    std::optional<std::string> hash_algorithm;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> modified_at;
    std::optional<std::int64_t> indexed_at;
    std::optional<std::int64_t> last_scanned_at;
    std::optional<std::string> source;
    bool operator==(const FileRecord&) const = default;
};

struct ContentRecord {
    std::optional<std::string> full_text;
    std::optional<std::string> preview_text;
    std::optional<std::string> doc_title;
    std::optional<std::string> doc_author;
    std::string extraction_type;
    std::optional<std::string> ocr_engine;
    std::optional<double> ocr_confidence;
    std::optional<std::string> ocr_blocks;  // the stored JSON text, never parsed here
    std::int64_t indexed_at = 0;
    bool operator==(const ContentRecord&) const = default;
};

struct FieldRecord {
    std::string key;
    std::optional<std::string> value_text;
    std::optional<double> value_num;
    std::optional<double> confidence;
    std::optional<std::string> extractor;
    bool operator==(const FieldRecord&) const = default;
};

// A tag travels by its name, so two devices' tag ids need not agree.
struct TagRecord {
    std::string name;
    std::string source;  // "system" or "user"
    std::optional<double> confidence;
    std::optional<std::string> extractor;
    std::int64_t created_at = 0;
    bool operator==(const TagRecord&) const = default;
};

struct EmbeddingRecord {
    std::string model_name;
    std::string model_version;
    std::vector<std::uint8_t> vector;  // the blob's bytes, never measured against dimensions
    std::int64_t dimensions = 0;
    std::string use_case;
    std::int64_t indexed_at = 0;
    bool operator==(const EmbeddingRecord&) const = default;
};

struct FileBundle {
    FileRecord file;
    std::optional<ContentRecord> content;
    std::vector<FieldRecord> fields;          // by key
    std::vector<TagRecord> tags;              // by name, then source
    std::vector<EmbeddingRecord> embeddings;  // by model name
    bool operator==(const FileBundle&) const = default;
};

struct PartitionSnapshot {
    std::uint64_t seq = 0;
    DeviceRecord device;
    std::vector<FileBundle> files;  // by file id
    bool operator==(const PartitionSnapshot&) const = default;
};

// A piece of one device's catalogue as publishing sends it: a whole catalogue
// goes as parts that each replace one range of file ids, and what changed
// since the last publish as parts that write the files changed and drop
// those gone. `seq` is the publisher's own number and `follows` the part
// sent just before, both inside the seal: a reader takes a part only right
// after the one it follows, or, for the first part of a whole catalogue
// (which follows nothing), after anything older. On the wire the document
// is zstd-compressed.
struct IdRange {
    std::optional<std::string> after;    // exclusive; none: from the first id
    std::optional<std::string> through;  // inclusive; none: to the last id
    bool operator==(const IdRange&) const = default;
};

struct PartHead {
    std::uint64_t seq = 0;
    std::optional<std::uint64_t> follows;
    DeviceRecord device;
    std::optional<IdRange> replaces;  // a whole catalogue's part; none: a change part
    std::vector<std::string> gone;    // ids of files no longer catalogued
    bool operator==(const PartHead&) const = default;
};

struct PartitionPart {
    PartHead head;
    std::vector<FileBundle> files;  // by file id
    bool operator==(const PartitionPart&) const = default;
};

// A decompressed part is refused past this size, whatever its frame claims.
inline constexpr std::size_t max_part_bytes = std::size_t{256} << 20;

// UTF-8 JSON; text is written as given, so it must be UTF-8 to read back.
std::string encode(const PartitionSnapshot& snapshot);
// invalid_input naming the record, the key and where reading stopped.
base::Result<PartitionSnapshot> decode(std::span<const std::uint8_t> bytes);

// One bundle as a snapshot or a part lists it.
std::string encode_bundle(const FileBundle& bundle);
// The part with its files as encode_bundle wrote them, compressed.
std::string encode_part(const PartHead& head, std::span<const std::string> bundles);
std::string encode_part(const PartitionPart& part);
// invalid_input when the bytes are no zstd frame, decompress past
// max_part_bytes, or read as no part.
base::Result<PartitionPart> decode_part(std::span<const std::uint8_t> bytes);

std::string vector_b64(std::span<const std::uint8_t> blob);
base::Result<std::vector<std::uint8_t>> vector_from_b64(std::string_view text);

}  // namespace korvex::partition::format
