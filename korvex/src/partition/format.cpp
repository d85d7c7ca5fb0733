/*
 * Turns partition snapshots and parts into JSON text and back, with parts also wrapped in a zstd
 * frame while snapshots stay plain. Writing walks down from the outer record to its bundles and
 * their rows, each function appending to one shared Writer. Reading mirrors that walk: each reader
 * opens its JSON object against a key table, fills a local record and hands back either the whole
 * record or a refusal text. Both directions address keys by position in the same tables, so a
 * table, its writer and its reader must change together. The public decoders turn a refusal into
 * an invalid_input error.
 */
#include "korvex/partition/format.hpp"

#include <zstd.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/record.hpp"

namespace korvex::partition::format {
namespace {

namespace record = base::record;
using record::Document;
using record::Writer;
using Refused = std::string;
using Json = nlohmann::json;

// The index of a key is what writers and readers share. Swapping two entries still round-trips
// within one build, but puts values under the wrong names for documents written earlier.
constexpr std::array<std::string_view, 3> snapshot_keys = {"seq", "device", "files"};
// "files" has to stay last: encode_part splices the bundles in just before the two characters that
// close this list and the object.
constexpr std::array<std::string_view, 6> part_keys = {"seq", "follows", "device", "replaces", "gone", "files"};
constexpr std::array<std::string_view, 2> range_keys = {"after", "through"};
// Affects only how new parts are packed. A zstd decoder does not need to know the level, so parts
// written at another level stay readable.
constexpr int compression_level = 3;
constexpr std::array<std::string_view, 7> device_keys = {"id",         "name",         "device_type", "os",
                                                         "created_at", "last_seen_at", "pubkey"};
constexpr std::array<std::string_view, 5> bundle_keys = {"file", "content", "fields", "tags", "embeddings"};
// A new key needs its entry here, a larger array count, and a line in both write_file and
// file_from. With a count larger than the list, the spare entries become empty names without a
// compile error.
constexpr std::array<std::string_view, 15> file_keys = {
    "id",         "uri",          "path",           "filename",   "parent_dir",  "file_type",  "file_extension",
    "size_bytes", "content_hash", "hash_algorithm", "created_at", "modified_at", "indexed_at", "last_scanned_at",
    "source"};
constexpr std::array<std::string_view, 9> content_keys = {"full_text",      "preview_text",    "doc_title",
                                                          "doc_author",     "extraction_type", "ocr_engine",
                                                          "ocr_confidence", "ocr_blocks",      "indexed_at"};
constexpr std::array<std::string_view, 5> field_keys = {"key", "value_text", "value_num", "confidence", "extractor"};
constexpr std::array<std::string_view, 5> tag_keys = {"name", "source", "confidence", "extractor", "created_at"};
constexpr std::array<std::string_view, 6> embedding_keys = {"model_name", "model_version", "vector",
                                                            "dimensions", "use_case",      "indexed_at"};

// ---- writing ----

void text(Writer& out, const std::optional<std::string>& value) {
    // Callers pass out.key(...) as the first argument, so the key is written before the value is
    // looked at and an absent value does not drop its key.
    out.optional(value, [](Writer& w, const std::string& v) { w.text(v); });
}
void i64(Writer& out, const std::optional<std::int64_t>& value) {
    out.optional(value, [](Writer& w, std::int64_t v) { w.i64(v); });
}
void f64(Writer& out, const std::optional<double>& value) {
    out.optional(value, [](Writer& w, double v) { w.f64(v); });
}

// The helper for optional text returns nothing, so pubkey ends the chain and the object is closed
// in a separate statement.
void write_device(Writer& out, const DeviceRecord& device) {
    out.begin_object();
    out.key(device_keys[0]).text(device.id).key(device_keys[1]).text(device.name);
    out.key(device_keys[2]).text(device.device_type).key(device_keys[3]).text(device.os);
    out.key(device_keys[4]).i64(device.created_at).key(device_keys[5]).i64(device.last_seen_at);
    text(out.key(device_keys[6]), device.pubkey);
    out.end_object();
}

// Only id, uri and file_type are written directly; the other twelve values go through the optional
// helpers because they may be absent.
void write_file(Writer& out, const FileRecord& file) {
    out.begin_object();
    out.key(file_keys[0]).text(file.id).key(file_keys[1]).text(file.uri);
    text(out.key(file_keys[2]), file.path);
    text(out.key(file_keys[3]), file.filename);
    text(out.key(file_keys[4]), file.parent_dir);
    out.key(file_keys[5]).text(file.file_type);
    text(out.key(file_keys[6]), file.file_extension);
    i64(out.key(file_keys[7]), file.size_bytes);
    text(out.key(file_keys[8]), file.content_hash);
    text(out.key(file_keys[9]), file.hash_algorithm);
    i64(out.key(file_keys[10]), file.created_at);
    i64(out.key(file_keys[11]), file.modified_at);
    i64(out.key(file_keys[12]), file.indexed_at);
    i64(out.key(file_keys[13]), file.last_scanned_at);
    text(out.key(file_keys[14]), file.source);
    out.end_object();
}

// Unlike the indexed_at of a file, the one here is written directly, as is extraction_type; the
// remaining values may be absent.
void write_content(Writer& out, const ContentRecord& content) {
    out.begin_object();
    text(out.key(content_keys[0]), content.full_text);
    text(out.key(content_keys[1]), content.preview_text);
    text(out.key(content_keys[2]), content.doc_title);
    text(out.key(content_keys[3]), content.doc_author);
    out.key(content_keys[4]).text(content.extraction_type);
    text(out.key(content_keys[5]), content.ocr_engine);
    f64(out.key(content_keys[6]), content.ocr_confidence);
    text(out.key(content_keys[7]), content.ocr_blocks);
    out.key(content_keys[8]).i64(content.indexed_at);
    out.end_object();
}

void write_field(Writer& out, const FieldRecord& field) {
    out.begin_object().key(field_keys[0]).text(field.key);
    text(out.key(field_keys[1]), field.value_text);
    f64(out.key(field_keys[2]), field.value_num);
    f64(out.key(field_keys[3]), field.confidence);
    text(out.key(field_keys[4]), field.extractor);
    out.end_object();
}

void write_tag(Writer& out, const TagRecord& tag) {
    out.begin_object().key(tag_keys[0]).text(tag.name).key(tag_keys[1]).text(tag.source);
    f64(out.key(tag_keys[2]), tag.confidence);
    text(out.key(tag_keys[3]), tag.extractor);
    out.key(tag_keys[4]).i64(tag.created_at).end_object();
}

// JSON has no byte type, so the vector travels as base64 text. The dimensions value is written as
// given, not computed from the vector's length.
void write_embedding(Writer& out, const EmbeddingRecord& embedding) {
    out.begin_object();
    out.key(embedding_keys[0]).text(embedding.model_name).key(embedding_keys[1]).text(embedding.model_version);
    out.key(embedding_keys[2]).text(vector_b64(embedding.vector)).key(embedding_keys[3]).i64(embedding.dimensions);
    out.key(embedding_keys[4]).text(embedding.use_case).key(embedding_keys[5]).i64(embedding.indexed_at);
    out.end_object();
}

// The caller must have written the key already. An empty list still yields an empty array, so the
// key never stands without a value.
template <class T, class F>
void write_list(Writer& out, const std::vector<T>& list, F write) {
    out.begin_array();
    for (const auto& element : list) write(out, element);
    out.end_array();
}

// write_file fills the key left open on the line before it. A Writer call that slipped in between
// would take that place.
void write_bundle(Writer& out, const FileBundle& bundle) {
    out.begin_object().key(bundle_keys[0]);
    write_file(out, bundle.file);
    out.key(bundle_keys[1]).optional(bundle.content, write_content);
    write_list(out.key(bundle_keys[2]), bundle.fields, write_field);
    write_list(out.key(bundle_keys[3]), bundle.tags, write_tag);
    write_list(out.key(bundle_keys[4]), bundle.embeddings, write_embedding);
    out.end_object();
}

// ---- reading ----

template <class T>
std::expected<T, Refused> done(T value, record::Read read) {
    // A record whose read failed is dropped along with the fields it had already taken, so no
    // caller sees a half-filled one.
    if (!read) return std::unexpected(std::move(read.error()));
    return value;
}

// The pattern of the record readers below: open the object against its key table, stop if that is
// refused, then read the fields into a local. The field reads sit in one braced list, so they run
// left to right and all of them finish before first_refusal picks the result.
std::expected<DeviceRecord, Refused> device_from(const Document& document, const Json& value) {
    auto f = document.record(value, device_keys, "struct DeviceRecord");
    if (!f) return std::unexpected(std::move(f.error()));
    DeviceRecord d;
    auto read =
        record::first_refusal({f->text(0, d.id), f->text(1, d.name), f->text(2, d.device_type), f->text(3, d.os),
                               f->i64(4, d.created_at), f->i64(5, d.last_seen_at), f->text(6, d.pubkey)});
    return done(std::move(d), std::move(read));
}

// Each index must name the same key and the same kind of value as in write_file: index 7, for
// instance, is written with i64 and read with i64 into size_bytes.
std::expected<FileRecord, Refused> file_from(const Document& document, const Json& value) {
    auto f = document.record(value, file_keys, "struct FileRecord");
    if (!f) return std::unexpected(std::move(f.error()));
    FileRecord r;
    auto read = record::first_refusal(
        {f->text(0, r.id), f->text(1, r.uri), f->text(2, r.path), f->text(3, r.filename), f->text(4, r.parent_dir),
         f->text(5, r.file_type), f->text(6, r.file_extension), f->i64(7, r.size_bytes), f->text(8, r.content_hash),
         f->text(9, r.hash_algorithm), f->i64(10, r.created_at), f->i64(11, r.modified_at), f->i64(12, r.indexed_at),
         f->i64(13, r.last_scanned_at), f->text(14, r.source)});
    return done(std::move(r), std::move(read));
}

std::expected<ContentRecord, Refused> content_from(const Document& document, const Json& value) {
    auto f = document.record(value, content_keys, "struct ContentRecord");
    if (!f) return std::unexpected(std::move(f.error()));
    ContentRecord c;
    auto read =
        record::first_refusal({f->text(0, c.full_text), f->text(1, c.preview_text), f->text(2, c.doc_title),
                               f->text(3, c.doc_author), f->text(4, c.extraction_type), f->text(5, c.ocr_engine),
                               f->f64(6, c.ocr_confidence), f->text(7, c.ocr_blocks), f->i64(8, c.indexed_at)});
    return done(std::move(c), std::move(read));
}

std::expected<FieldRecord, Refused> field_from(const Document& document, const Json& value) {
    auto f = document.record(value, field_keys, "struct FieldRecord");
    if (!f) return std::unexpected(std::move(f.error()));
    FieldRecord r;
    auto read = record::first_refusal({f->text(0, r.key), f->text(1, r.value_text), f->f64(2, r.value_num),
                                       f->f64(3, r.confidence), f->text(4, r.extractor)});
    return done(std::move(r), std::move(read));
}

std::expected<TagRecord, Refused> tag_from(const Document& document, const Json& value) {
    auto f = document.record(value, tag_keys, "struct TagRecord");
    if (!f) return std::unexpected(std::move(f.error()));
    TagRecord t;
    auto read = record::first_refusal({f->text(0, t.name), f->text(1, t.source), f->f64(2, t.confidence),
                                       f->text(3, t.extractor), f->i64(4, t.created_at)});
    return done(std::move(t), std::move(read));
}

// The output is replaced only once the base64 has decoded, so a refusal leaves it as it was.
// Readers here pass refusals as plain strings, so just the message of the decoder's error is kept.
record::Read read_vector(const Json& value, std::vector<std::uint8_t>& out) {
    std::string text;
    if (auto read = record::read_text(value, text); !read) return read;
    auto blob = vector_from_b64(text);
    if (!blob) return std::unexpected(std::move(blob.error().message));
    out = std::move(*blob);
    return {};
}

std::expected<EmbeddingRecord, Refused> embedding_from(const Document& document, const Json& value) {
    auto f = document.record(value, embedding_keys, "struct EmbeddingRecord");
    if (!f) return std::unexpected(std::move(f.error()));
    EmbeddingRecord e;
    // The lambda for index 2 writes into e by reference, so the reads must be complete before e is
    // moved into done.
    auto read = record::first_refusal({f->text(0, e.model_name), f->text(1, e.model_version),
                                       f->other(2, [&](const Json& v) { return read_vector(v, e.vector); }),
                                       f->i64(3, e.dimensions), f->text(4, e.use_case), f->i64(5, e.indexed_at)});
    return done(std::move(e), std::move(read));
}

// Each row reader handed over here may refuse, and such a refusal is meant to surface as the
// refusal of the whole bundle.
std::expected<FileBundle, Refused> bundle_from(const Document& document, const Json& value) {
    auto f = document.record(value, bundle_keys, "struct FileBundle");
    if (!f) return std::unexpected(std::move(f.error()));
    FileBundle b;
    auto read = record::first_refusal({f->nested(0, b.file, file_from), f->nested(1, b.content, content_from),
                                       f->list(2, b.fields, field_from), f->list(3, b.tags, tag_from),
                                       f->list(4, b.embeddings, embedding_from)});
    return done(std::move(b), std::move(read));
}

std::expected<PartitionSnapshot, Refused> snapshot_from(const Document& document, const Json& value) {
    auto f = document.record(value, snapshot_keys, "struct PartitionSnapshot");
    if (!f) return std::unexpected(std::move(f.error()));
    PartitionSnapshot s;
    auto read = record::first_refusal(
        {f->u64(0, s.seq), f->nested(1, s.device, device_from), f->list(2, s.files, bundle_from)});
    return done(std::move(s), std::move(read));
}

// Either bound may be absent on its own, which is distinct from a part that has no range at all.
std::expected<IdRange, Refused> range_from(const Document& document, const Json& value) {
    auto f = document.record(value, range_keys, "struct IdRange");
    if (!f) return std::unexpected(std::move(f.error()));
    IdRange r;
    auto read = record::first_refusal({f->text(0, r.after), f->text(1, r.through)});
    return done(std::move(r), std::move(read));
}

// Ids are bare strings, so the document argument goes unused and is there to match the shape of
// the other list readers. Value and refusal are both std::string here, so only std::unexpected
// tells a refusal from an id.
std::expected<std::string, Refused> id_from(const Document&, const Json& value) {
    std::string id;
    if (auto read = record::read_text(value, id); !read) return std::unexpected(std::move(read.error()));
    return id;
}

// Null leaves the output untouched, which in part_from means empty, since the part was just
// created. Absent and zero stay distinct: null gives no value, while 0 gives a value of 0. Reading
// into a local first keeps a refused number out of the output.
record::Read read_follows(const Json& value, std::optional<std::uint64_t>& out) {
    if (value.is_null()) return {};
    std::uint64_t seq = 0;
    if (auto read = record::read_u64(value, seq); !read) return read;
    out = seq;
    return {};
}

// The head has no object of its own in the JSON: its fields sit beside "files" at the top level,
// though the struct groups them under head.
std::expected<PartitionPart, Refused> part_from(const Document& document, const Json& value) {
    auto f = document.record(value, part_keys, "struct PartitionPart");
    if (!f) return std::unexpected(std::move(f.error()));
    PartitionPart p;
    auto read = record::first_refusal(
        {f->u64(0, p.head.seq), f->other(1, [&](const Json& v) { return read_follows(v, p.head.follows); }),
         f->nested(2, p.head.device, device_from), f->nested(3, p.head.replaces, range_from),
         f->list(4, p.head.gone, id_from), f->list(5, p.files, bundle_from)});
    return done(std::move(p), std::move(read));
}

// Lets a unique_ptr own the C context, so it is released on every way out of encode_part,
// including an exception from a string allocation.
struct FreeCCtx {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};

}  // namespace

// The result is uncompressed JSON text, which decode reads directly; decode_part expects a zstd
// frame instead.
std::string encode(const PartitionSnapshot& snapshot) {
    Writer out;
    out.begin_object().key(snapshot_keys[0]).u64(snapshot.seq).key(snapshot_keys[1]);
    write_device(out, snapshot.device);
    write_list(out.key(snapshot_keys[2]), snapshot.files, write_bundle);
    return out.end_object().take();
}

base::Result<PartitionSnapshot> decode(std::span<const std::uint8_t> bytes) {
    // The view borrows the caller's bytes without copying them, so they must stay alive until the
    // read is over.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto snapshot = record::read_document(text, snapshot_from);
    if (!snapshot) return base::fail(base::ErrorKind::invalid_input, std::move(snapshot.error()));
    return std::move(*snapshot);
}

// Yields exactly the form encode_part expects for its bundles: one complete JSON object,
// uncompressed and with no trailing comma.
std::string encode_bundle(const FileBundle& bundle) {
    Writer out;
    write_bundle(out, bundle);
    return out.take();
}

// The bundles are inserted as they are, without being parsed, so each must already be one whole
// JSON object such as encode_bundle returns. A caller can thus serialise a bundle once and still
// know its size before building the part.
std::string encode_part(const PartHead& head, std::span<const std::string> bundles) {
    Writer out;
    out.begin_object().key(part_keys[0]).u64(head.seq);
    out.key(part_keys[1]).optional(head.follows, [](Writer& w, std::uint64_t v) { w.u64(v); });
    write_device(out.key(part_keys[2]), head.device);
    out.key(part_keys[3]).optional(head.replaces, [](Writer& w, const IdRange& range) {
        w.begin_object();
        text(w.key(range_keys[0]), range.after);
        text(w.key(range_keys[1]), range.through);
        w.end_object();
    });
    write_list(out.key(part_keys[4]), head.gone, [](Writer& w, const std::string& id) { w.text(id); });
    // Writes an empty list as a placeholder, so the document ends in []}. Cutting the last two
    // characters leaves it ending in [, then the bundles follow with commas between them, and ]}
    // closes it again. With no bundles the text comes out unchanged.
    out.key(part_keys[5]).begin_array().end_array().end_object();
    // The files go in where the empty list closes, already written.
    std::string document = out.take();
    // An upper bound that avoids regrowth: the two closing characters are already counted, and
    // each bundle adds one for a comma. A 50-byte document with bundles of 10 and 20 reserves 82
    // and uses 81, as the first bundle has no comma.
    std::size_t size = document.size();
    for (const auto& bundle : bundles) size += bundle.size() + 1;
    std::string joined;
    joined.reserve(size);
    joined.append(document, 0, document.size() - 2);
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        if (i > 0) joined += ',';
        joined += bundles[i];
    }
    joined += "]}";
    // With its checksum: a part that decompresses is the part compressed.
    const std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
    // Parameters stay with the context and must be set before ZSTD_compress2, which is the call
    // that honours them.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, compression_level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    // ZSTD_compressBound gives the worst-case size, so one call is enough even for text that does
    // not shrink; the buffer is cut to the real length afterwards.
    std::string packed(ZSTD_compressBound(joined.size()), '\0');
    // Compressing everything in one call lets zstd record the content size in the frame header,
    // and decode_part refuses a frame without it.
    const auto written = ZSTD_compress2(context.get(), packed.data(), packed.size(), joined.data(), joined.size());
    // A failed compression is reported as an empty string, which cannot be mistaken for a part
    // because a zstd frame always has a header.
    packed.resize(ZSTD_isError(written) ? 0 : written);
    return packed;
}

// Serialises the bundles in their given order and leaves the assembly to the other overload, so
// both produce the same layout.
std::string encode_part(const PartitionPart& part) {
    std::vector<std::string> bundles;
    bundles.reserve(part.files.size());
    for (const auto& bundle : part.files) bundles.push_back(encode_bundle(bundle));
    return encode_part(part.head, bundles);
}

base::Result<PartitionPart> decode_part(std::span<const std::uint8_t> bytes) {
    const auto claimed = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
    // Both markers are huge unsigned values, so they are tested before the cap; otherwise they
    // would be reported as absurd byte counts. Empty input ends here too, as it has no frame
    // header.
    if (claimed == ZSTD_CONTENTSIZE_ERROR || claimed == ZSTD_CONTENTSIZE_UNKNOWN)
        return base::fail(base::ErrorKind::invalid_input, "a part is not one zstd frame of known size");
    // The cap applies to the uncompressed size and is tested before the buffer is allocated, so an
    // oversized claim costs no memory. A part of exactly max_part_bytes still passes.
    if (claimed > max_part_bytes)
        return base::fail(base::ErrorKind::invalid_input, fmt::format("a part of {} bytes is over the cap", claimed));
    std::string text(claimed, '\0');
    // The buffer is exactly as large as the claim. A frame that holds more fails for lack of room,
    // one that claims 100 bytes but yields 90 fails the comparison, and a checksum mismatch comes
    // back as a zstd error.
    const auto got = ZSTD_decompress(text.data(), text.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(got) || got != claimed)
        return base::fail(base::ErrorKind::invalid_input, "a part does not decompress to the size it claims");
    auto part = record::read_document(text, part_from);
    if (!part) return base::fail(base::ErrorKind::invalid_input, std::move(part.error()));
    return std::move(*part);
}

// write_embedding and read_vector go through this pair, so the text form of a vector is settled in
// one place and both must change together.
std::string vector_b64(std::span<const std::uint8_t> blob) { return base::to_base64(blob); }

base::Result<std::vector<std::uint8_t>> vector_from_b64(std::string_view text) { return base::from_base64(text); }

}  // namespace korvex::partition::format
