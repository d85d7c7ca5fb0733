// The catalogue snapshot document: a fixture written from the format's
// tables reads and writes back byte for byte, random snapshots survive a
// round trip, and each hostile variant is refused whole with its place.

#include "korvex/partition/format.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace {

namespace format = korvex::partition::format;

// 128 copies of sixteen characters make the 2048 characters of half_vector, which decode to 1536
// bytes.
std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// 384 floats of 0.5: little-endian 00 00 00 3f, twelve bytes to sixteen characters.
const std::string half_vector = repeat("AAAAPwAAAD8AAAA/", 128);

// Uses the encoder's key order, no spaces, and null for absent values, because encoder output is
// compared with it byte for byte. The first file has content, fields, tags and an embedding and
// the second has none of them. The columns expected in the hostile cases are counted in this text,
// so changing its length moves them. half_vector must stay defined above, since globals in one
// file are initialised in order.
const std::string fixture =
    R"({"seq":7,"device":{"id":"0123456789abcdef0123456789abcdef","name":"Desk","device_type":"desktop",)"
    R"("os":"linux","created_at":-5,"last_seen_at":1767225600,"pubkey":null},"files":[)"
    R"({"file":{"id":"Ab1","uri":"file:///home/me/Notes/plan.md","path":"/home/me/Notes/plan.md",)"
    R"("filename":"plan.md","parent_dir":"/home/me/Notes","file_type":"document","file_extension":"md",)"
    R"("size_bytes":1234,"content_hash":"abc","hash_algorithm":"blake3","created_at":1,"modified_at":2,)"
    R"("indexed_at":3,"last_scanned_at":4,"source":"auto_scan"},)"
    R"("content":{"full_text":"Plan \"B\"\\\n中文","preview_text":"Plan","doc_title":null,"doc_author":null,)"
    R"("extraction_type":"txt_read","ocr_engine":null,"ocr_confidence":0.25,"ocr_blocks":"[{\"t\":1}]",)"
    R"("indexed_at":5},)"
    R"("fields":[{"key":"amount","value_text":null,"value_num":12.5,"confidence":1,"extractor":"receipt"},)"
    R"({"key":"place_name","value_text":"Berlin","value_num":null,"confidence":null,"extractor":null}],)"
    R"("tags":[{"name":"kind:receipt","source":"system","confidence":0.9,"extractor":"kinds","created_at":6},)"
    R"({"name":"kind:receipt","source":"user","confidence":null,"extractor":null,"created_at":7}],)"
    R"("embeddings":[{"model_name":"text-small","model_version":"1","vector":")" +
    half_vector +
    R"(","dimensions":384,"use_case":"text","indexed_at":8}]},)"
    R"({"file":{"id":"b2","uri":"photos-library://x/y.jpg","path":null,"filename":null,"parent_dir":null,)"
    R"("file_type":"image","file_extension":null,"size_bytes":null,"content_hash":null,"hash_algorithm":null,)"
    R"("created_at":null,"modified_at":null,"indexed_at":null,"last_scanned_at":null,"source":null},)"
    R"("content":null,"fields":[],"tags":[],"embeddings":[]}]})";

base::Result<format::PartitionSnapshot> decode(std::string_view text) { return format::decode(base::byte_span(text)); }

TEST(SnapshotFormat, HandWrittenFixtureReadsAsItsTablesSayAndWritesBackByteForByte) {
    const auto snapshot = decode(fixture);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(snapshot->seq, 7u);
    EXPECT_EQ(snapshot->device.created_at, -5);
    EXPECT_FALSE(snapshot->device.pubkey);
    ASSERT_EQ(snapshot->files.size(), 2u);
    const auto& first = snapshot->files[0];
    EXPECT_EQ(first.file.size_bytes, 1234);
    ASSERT_TRUE(first.content);
    EXPECT_EQ(first.content->full_text, "Plan \"B\"\\\n中文");
    EXPECT_EQ(first.content->ocr_blocks, "[{\"t\":1}]");
    // The fixture has a bare 1 here. A real has to accept it, and the encoder has to write it back
    // without a decimal point.
    EXPECT_EQ(first.fields[0].confidence, 1.0);
    // Two tags may share a name when their sources differ; both are kept, in the document's order.
    ASSERT_EQ(first.tags.size(), 2u);
    EXPECT_EQ(first.tags[0].source, "system");
    EXPECT_EQ(first.tags[1].source, "user");
    ASSERT_EQ(first.embeddings.size(), 1u);
    // 384 floats of four bytes make 1536 bytes, so the last float starts at 1532. memcpy avoids
    // reading a float through a byte pointer that may not be aligned; the check assumes a
    // little-endian machine.
    ASSERT_EQ(first.embeddings[0].vector.size(), 1536u);
    float value = 0;
    std::memcpy(&value, first.embeddings[0].vector.data() + 1532, sizeof value);
    EXPECT_EQ(value, 0.5f);
    const auto& second = snapshot->files[1];
    EXPECT_FALSE(second.file.path);
    EXPECT_FALSE(second.content);
    EXPECT_TRUE(second.fields.empty() && second.tags.empty() && second.embeddings.empty());
    // A plain round trip would miss a mistake made the same way by reader and writer; the
    // hand-written text shows it.
    EXPECT_EQ(format::encode(*snapshot), fixture);
}

TEST(SnapshotFormat, LeftOutOptionalKeysUnknownKeysAndTheArrayFormReadAsTheFixture) {
    std::string variant = fixture;
    // Changes the first match and fails when there is none, so an edit to the fixture cannot
    // quietly turn a replacement into nothing.
    const auto replace = [&](std::string_view from, std::string_view to) {
        const auto at = variant.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        variant.replace(at, from.size(), to);
    };
    // Two null keys go and two unknown ones take their place. One of those is nested, so the
    // reader has to skip a whole structure and not just a single value.
    replace(R"("path":null,"filename":null,)", R"("mime_type":"image/jpeg","extra":{"a":[1,{"b":null}]},)");
    replace(R"(,"pubkey":null})", "}");
    // A record may also be an array, with its values in the order of the keys and none left out.
    replace(R"({"key":"place_name","value_text":"Berlin","value_num":null,"confidence":null,"extractor":null})",
            R"(["place_name","Berlin",null,null,null])");
    // Whitespace around the document is accepted, while other text after it is refused in the
    // hostile cases.
    const auto snapshot = decode(" \n" + variant + "\n");
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // The encoder knows one form only: nulls are written out again, the unknown keys are gone, and
    // the array is an object once more.
    EXPECT_EQ(format::encode(*snapshot), fixture);
}

TEST(SnapshotFormat, HostileVariantsAreRefusedWholeWithRecordKeyAndPlace) {
    // A refused number is placed at its last character: seven characters come before the value of
    // seq, so -1 ends in column 9 and the twenty digits of 2^64 end in column 27. The three bad
    // created_at values are each three characters long and share column 443. A missing key is
    // placed where its object closes: in the 3640 characters of the fixture the last bundle closes
    // at 3638, and taking out the 16 characters of the embeddings key moves that to 3622.
    const struct {
        const char* name;
        std::string from;
        // The replacement changes one thing and leaves the rest readable. Where file becomes a
        // number, the remains of the old object move under the unknown key x, so the type is the
        // only thing wrong.
        std::string to;
        // Base64 offsets count within the vector: its last sixteen characters start at 2032, and
        // the bad one is the fifteenth, which gives 2046. In the spare-bits case, B followed by
        // two padding signs sets a bit that belongs to no byte, so one byte sequence cannot have
        // two spellings.
        std::string error;
    } cases[] = {
        {"created_at with a fraction", R"("created_at":1,)", R"("created_at":1.5,)",
         "struct FileRecord `created_at`: invalid type: floating point `1.5`, expected i64 at line 1 column 443"},
        {"created_at with an exponent", R"("created_at":1,)", R"("created_at":1e3,)",
         "struct FileRecord `created_at`: invalid type: floating point `1000.0`, expected i64 at line 1 column 443"},
        {"created_at as a string", R"("created_at":1,)", R"("created_at":"1",)",
         "struct FileRecord `created_at`: invalid type: string \"1\", expected i64 at line 1 column 443"},
        {"seq of -1", R"({"seq":7,)", R"({"seq":-1,)",
         "struct PartitionSnapshot `seq`: invalid value: integer `-1`, expected u64 at line 1 column 9"},
        {"seq of 2^64", R"({"seq":7,)", R"({"seq":18446744073709551616,)",
         "struct PartitionSnapshot `seq`: invalid value: integer `18446744073709551616`, expected u64 at line 1 "
         "column 27"},
        {"dimensions past i64", R"("dimensions":384,)", R"("dimensions":9223372036854775808,)",
         "struct EmbeddingRecord `dimensions`: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
         "column 3271"},
        {"bundle without fields", R"("content":null,"fields":[],)", R"("content":null,)",
         "struct FileBundle: missing field `fields` at line 1 column 3626"},
        {"bundle without tags", R"("fields":[],"tags":[],)", R"("fields":[],)",
         "struct FileBundle: missing field `tags` at line 1 column 3628"},
        {"bundle without embeddings", R"("tags":[],"embeddings":[]}]})", R"("tags":[]}]})",
         "struct FileBundle: missing field `embeddings` at line 1 column 3622"},
        {"file without uri", R"("uri":"photos-library://x/y.jpg",)", "",
         "struct FileRecord: missing field `uri` at line 1 column 3551"},
        {"key given twice in a tag", R"("source":"user",)", R"("source":"user","source":"system",)",
         "struct TagRecord: duplicate field `source` at line 1 column 1074"},
        {"key given twice at the top", R"({"seq":7,)", R"({"seq":7,"seq":8,)",
         "struct PartitionSnapshot: duplicate field `seq` at line 1 column 14"},
        {"vector with a minus sign", "AAAAPwAAAD8AAAA/\"", "AAAAPwAAAD8AAA-/\"",
         "struct EmbeddingRecord `vector`: invalid base64: character outside the alphabet at offset 2046 at line 1 "
         "column 3238"},
        {"vector with an underscore", "AAAAPwAAAD8AAAA/\"", "AAAAPwAAAD8AAA_/\"",
         "struct EmbeddingRecord `vector`: invalid base64: character outside the alphabet at offset 2046 at line 1 "
         "column 3238"},
        {"vector without its padding", "AAAAPwAAAD8AAAA/\"", "AAAAPwAAAD8AAA\"",
         "struct EmbeddingRecord `vector`: invalid base64: wrong padding at line 1 column 3236"},
        {"vector with spare bits set", "AAAAPwAAAD8AAAA/\"", "AAAAPwAAAD8AAB==\"",
         "struct EmbeddingRecord `vector`: invalid base64: non-zero trailing bits at line 1 column 3238"},
        {"tag of four elements",
         R"({"name":"kind:receipt","source":"user","confidence":null,"extractor":null,"created_at":7})",
         R"(["kind:receipt","user",null,null])",
         "invalid length 4, expected struct TagRecord with 5 elements at line 1 column 1060"},
        {"file as a number", R"({"file":{"id":"b2")", R"({"file":3,"x":{"id":"b2")",
         "invalid type: integer `3`, expected struct FileRecord at line 1 column 3301"},
        {"text after the document", R"(]}]})", R"(]}]} {})", "trailing characters at line 1 column 3642"},
        {"text that is not UTF-8", R"("name":"Desk")", "\"name\":\"D\xe9sk\"",
         "parse error at line 1, column 70: syntax error while parsing value - invalid string: ill-formed UTF-8 "
         "byte"},
    };
    for (const auto& c : cases) {
        std::string variant = fixture;
        // Without the check below, a case whose text is no longer in the fixture would have
        // nothing valid to replace.
        const auto at = variant.rfind(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        variant.replace(at, c.from.size(), c.to);
        const auto snapshot = decode(variant);
        ASSERT_FALSE(snapshot) << c.name;
        // Wrong types, bad base64 and broken JSON syntax share one error kind, so a caller can
        // treat them alike; only the message tells them apart.
        EXPECT_EQ(snapshot.error().kind, base::ErrorKind::invalid_input) << c.name;
        EXPECT_EQ(snapshot.error().message, c.error) << c.name;
    }
    // The brackets sit under an unknown key, so the depth limit holds for skipped values too. The
    // object is level 1 and the first bracket, in column 14, is level 2, so the 64th bracket, in
    // column 77, opens level 65 and is refused.
    const auto deep = decode(R"({"seq":1,"x":)" + std::string(70, '[') + std::string(70, ']') + "}");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "nested deeper than 64 levels at line 1 column 77");
}

// Random snapshots: what goes in comes back, but for NaN and the infinities,
// which come back absent.
class Randomizer {
public:
    // A fixed seed repeats the same run with one standard library. The engine's numbers are set by
    // the C++ standard but those of the distributions are not, so another library may draw other
    // snapshots.
    explicit Randomizer(std::uint64_t seed) : random_(seed) {}

    format::PartitionSnapshot snapshot() {
        format::PartitionSnapshot s;
        // About a quarter of the snapshots carry the largest seq, which would be damaged by a
        // reader going through a signed integer or a double.
        s.seq = pick(4) == 0 ? std::numeric_limits<std::uint64_t>::max() : random_();
        s.device = {text(), text(), text(), text(), time(), time(), maybe_text()};
        // The count is drawn once, when the loop starts, and gives 0 to 4 files. The other loops
        // in this class draw theirs the same way.
        for (std::size_t i = pick(5); i > 0; --i) s.files.push_back(bundle());
        return s;
    }

private:
    // Gives 0 to n - 1, both included. n must be at least 1, because 0 - 1 wraps round to the
    // largest size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    std::string text() {
        // Whole characters and not random bytes, so the text is valid UTF-8, which the reader
        // insists on. Quotes, backslashes and control characters need escaping in JSON; the others
        // include characters of two and three bytes.
        static constexpr std::string_view pieces[] = {"a", "Z", "\"", "\\", "\n", "\x01", "\x1f", "中", "é", " ", "/"};
        std::string out;
        for (std::size_t i = pick(6); i > 0; --i) out += pieces[pick(std::size(pieces))];
        return out;
    }
    std::optional<std::string> maybe_text() { return pick(3) == 0 ? std::nullopt : std::optional(text()); }
    std::int64_t time() {
        // Half of the draws land on one end of the i64 range. The rest take 64 random bits as a
        // signed number, so negative times are common.
        switch (pick(4)) {
            case 0: return std::numeric_limits<std::int64_t>::min();
            case 1: return std::numeric_limits<std::int64_t>::max();
            default: return static_cast<std::int64_t>(random_());
        }
    }
    std::optional<std::int64_t> maybe_time() { return pick(3) == 0 ? std::nullopt : std::optional(time()); }
    std::optional<double> maybe_double() {
        // Each numbered case has one chance in six and the default has two. The smallest subnormal
        // and the very large values come back equal only if the writer prints enough digits.
        switch (pick(6)) {
            case 0: return std::nullopt;
            case 1: return std::numeric_limits<double>::quiet_NaN();
            case 2: return -std::numeric_limits<double>::infinity();
            case 3: return std::numeric_limits<double>::denorm_min();
            default: return std::uniform_real_distribution<double>(-1e300, 1e300)(random_);
        }
    }
    std::vector<std::uint8_t> bytes() {
        // Lengths of 0 to 7 leave each remainder by three, so base64 with no, one and two padding
        // characters occurs. The length is not tied to dimensions, and the reader has to accept
        // that.
        std::vector<std::uint8_t> out(pick(8));
        for (auto& b : out) b = static_cast<std::uint8_t>(random_());
        return out;
    }

    format::FileBundle bundle() {
        format::FileBundle b;
        // Filled by position, so the order has to follow FileRecord's members. Many neighbours
        // share a type, and two swapped ones would still compile. Braces evaluate their values
        // from left to right, which keeps the sequence of draws fixed.
        b.file = {text(),       text(),       maybe_text(), maybe_text(), maybe_text(),
                  text(),       maybe_text(), maybe_time(), maybe_text(), maybe_text(),
                  maybe_time(), maybe_time(), maybe_time(), maybe_time(), maybe_text()};
        // Half of the files have no content record at all, which has to stay distinct from a
        // record whose optional texts are absent.
        if (pick(2) == 0)
            b.content = format::ContentRecord{maybe_text(), maybe_text(),   maybe_text(), maybe_text(), text(),
                                              maybe_text(), maybe_double(), maybe_text(), time()};
        for (std::size_t i = pick(3); i > 0; --i)
            b.fields.push_back({text(), maybe_text(), maybe_double(), maybe_double(), maybe_text()});
        for (std::size_t i = pick(3); i > 0; --i)
            b.tags.push_back({text(), text(), maybe_double(), maybe_text(), time()});
        for (std::size_t i = pick(3); i > 0; --i)
            b.embeddings.push_back({text(), text(), bytes(), time(), text(), time()});
        return b;
    }

    // Shared by all the draws, so adding or removing one changes the values drawn after it, even
    // with the same seed.
    std::mt19937_64 random_;
};

// JSON cannot write NaN or an infinity. Making the same loss in the original lets the two
// snapshots be compared; a NaN left in place would not even equal itself.
void drop_non_finite(std::optional<double>& value) {
    if (value && !std::isfinite(*value)) value.reset();
}

TEST(SnapshotFormat, RandomSnapshotsSurviveARoundTrip) {
    Randomizer randomizer(86);
    for (int round = 0; round < 300; ++round) {
        auto snapshot = randomizer.snapshot();
        // Encoded before the values are dropped below, so the encoder really meets NaN and the
        // infinities.
        const std::string encoded = format::encode(snapshot);
        const auto decoded = decode(encoded);
        ASSERT_TRUE(decoded) << decoded.error().message << "\n" << encoded;
        // Covers the four optional doubles of a bundle. Another one added to the format would need
        // its own line here, or a random NaN in it would fail the comparison.
        for (auto& bundle : snapshot.files) {
            if (bundle.content) drop_non_finite(bundle.content->ocr_confidence);
            for (auto& field : bundle.fields) {
                drop_non_finite(field.value_num);
                drop_non_finite(field.confidence);
            }
            for (auto& tag : bundle.tags) drop_non_finite(tag.confidence);
        }
        EXPECT_EQ(*decoded, snapshot) << encoded;
        // Writing the decoded snapshot again must give a stable text, so a document does not drift
        // when it is read and passed on.
        EXPECT_EQ(format::encode(*decoded), format::encode(snapshot));
    }
}

}  // namespace

// A part: the fixture's files under a head, compressed on the wire. It reads
// back equal, and what is not a whole zstd frame of a part is refused.
TEST(PartFormat, APartRoundTripsAndWhatIsNoPartIsRefused) {
    auto snapshot = decode(fixture);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // Between them, the two parts put follows, replaces and gone in both states: this one has no
    // predecessor, a range with only its second bound, and no gone ids, while change follows seq
    // 9, has no range and names two ids.
    const format::PartitionPart whole{{.seq = 9,
                                       .follows = std::nullopt,
                                       .device = snapshot->device,
                                       .replaces = format::IdRange{std::nullopt, "b2"},
                                       .gone = {}},
                                      snapshot->files};
    const format::PartitionPart change{
        {.seq = 10, .follows = 9, .device = snapshot->device, .replaces = std::nullopt, .gone = {"c3", "d4"}},
        {snapshot->files.back()}};
    for (const auto* part : {&whole, &change}) {
        // Only the parts are compared after reading, not the bytes, since the compressed form need
        // not be the same from one library version to the next.
        const auto bytes = format::encode_part(*part);
        const auto read = format::decode_part(base::byte_span(bytes));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, *part);
    }
    // A catalogue's files look alike, and the part is compressed.
    format::PartitionPart many = whole;
    for (int i = 0; i < 200; ++i) {
        // Copies of the same bundle that differ only in id, f0 to f199, with its 2048-character
        // vector repeated each time.
        many.files.push_back(snapshot->files.front());
        many.files.back().file.id = "f" + std::to_string(i);
    }
    // Adds up the bundles alone, without the head, so the compressed part has to be under a
    // quarter of slightly less than its full plain size.
    std::size_t plain = 0;
    for (const auto& bundle : many.files) plain += format::encode_bundle(bundle).size();
    EXPECT_LT(format::encode_part(many).size() * 4, plain);

    const auto packed = format::encode_part(change);
    // The last three bytes are missing, so the frame never reaches its end even though it begins
    // correctly.
    std::string cut = packed.substr(0, packed.size() - 3);
    std::string flipped = packed;
    // Flips one bit in the middle and leaves the length as it was. The cast is needed because the
    // exclusive or is computed as int.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
    const format::PartitionPart no_device{{.seq = 1, .follows = std::nullopt, .device = {}, .replaces = {}, .gone = {}},
                                          {}};
    std::string bare = format::encode_part(no_device);
    // The last entry gives its length, 13, because the bytes contain zeros: built from the pointer
    // alone, the string would stop at the first of them.
    const struct {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"plain JSON, never compressed", fixture},
        {"a frame cut short", cut},
        {"a flipped byte", flipped},
        // A frame header claiming 4 GiB: refused before any is allocated.
        {"a frame claiming more than the cap", std::string("\x28\xb5\x2f\xfd\xe0\0\0\0\0\x01\0\0\0", 13)},
    };
    for (const auto& [what, bytes] : refused) {
        // Names the case in a failure message, since the bytes themselves would say little.
        SCOPED_TRACE(what);
        EXPECT_FALSE(format::decode_part(base::byte_span(bytes)));
    }
    // Only the form is judged here: a part with a default device, no files and no changes is still
    // read.
    EXPECT_TRUE(format::decode_part(base::byte_span(bare))) << "an empty part is a part";
}
