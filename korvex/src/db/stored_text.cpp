#include "korvex/db/stored_text.hpp"

// The buffer-less decoder, which writes a block straight where it is asked to.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "base/sqlite_blob.hpp"
#include "velk_text/chars.hpp"

namespace korvex::db::stored_text {
namespace {

constexpr char zstd_form = '\x01';
// zstd's own default: packing runs beside extraction, which it must not slow.
constexpr int level = 3;
// What one packing transaction reads: the writer is not held out for long.
constexpr std::size_t batch_rows = 256;
constexpr std::size_t batch_bytes = 8u << 20;
// The text's bytes in the frame's first block: a head of ranking's 300
// characters lies inside it.
constexpr std::size_t first_block = 2u << 10;
constexpr std::size_t block = 62u << 10;
// The fewest compressed bytes a head reads first; then four times as many each time.
constexpr std::size_t first_read = 4u << 10;

base::Error mismatch(std::string_view what) {
    return base::sqlite::detail::database_error(SQLITE_MISMATCH, std::string(what));
}

bool blank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!velk_text::is_space(velk_text::next_char(text, at))) return false;
    }
    return true;
}

struct FreeDStream {
    void operator()(ZSTD_DStream* stream) const noexcept { ZSTD_freeDStream(stream); }
};
struct FreeCCtx {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};

// A zstd block is decoded whole, so a head would unpack up to 128 KiB of a
// text to give the few hundred characters ranking reads. The first block
// ends after first_block bytes of the text instead, and each later one
// after `block` more, which a snippet's head of 60,000 characters spans.
std::optional<std::string> compressed(std::string_view text) {
    const std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
    if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context.get(), text.size()))) {
        return std::nullopt;
    }
    // The frame grows as it is written, from a quarter of the text, rather
    // than taking the whole bound at once: a long text would otherwise cost
    // its size again while it is packed, and after, as the string's capacity.
    // A frame no shorter than the text is of no use, so it never grows past it.
    std::string bytes(std::min(text.size(), 1 + text.size() / 4 + first_read), zstd_form);
    ZSTD_outBuffer out{bytes.data(), bytes.size(), 1};
    for (std::size_t from = 0, end = std::min(first_block, text.size());; end = std::min(end + block, text.size())) {
        const std::string_view part = text.substr(from, end - from);
        const ZSTD_EndDirective mode = end == text.size() ? ZSTD_e_end : ZSTD_e_flush;
        ZSTD_inBuffer in{part.data(), part.size(), 0};
        for (std::size_t left = 1; left != 0;) {
            left = ZSTD_compressStream2(context.get(), &out, &in, mode);
            if (ZSTD_isError(left)) return std::nullopt;
            if (left != 0 && out.pos == out.size) {
                if (bytes.size() >= text.size()) return std::nullopt;
                bytes.resize(std::min(text.size(), bytes.size() * 2));
                out = {bytes.data(), bytes.size(), out.pos};
            }
        }
        if (mode == ZSTD_e_end) break;
        from = end;
    }
    bytes.resize(out.pos);
    bytes.shrink_to_fit();
    return bytes;
}

}  // namespace

std::optional<std::string_view> Packed::text() const {
    if (compressed_) return std::nullopt;
    return bytes_;
}

std::optional<std::span<const std::byte>> Packed::blob() const {
    if (!compressed_) return std::nullopt;
    return std::as_bytes(std::span(bytes_));
}

Packed pack(std::string_view text) {
    Packed packed;
    if (text.size() >= packed_from && !blank(text)) {
        if (auto bytes = compressed(text); bytes && bytes->size() < text.size()) {
            packed.bytes_ = std::move(*bytes);
            packed.compressed_ = true;
            return packed;
        }
    }
    packed.bytes_ = std::string(text);
    return packed;
}

base::Result<std::string> unpack(std::span<const std::byte> blob) {
    if (blob.empty() || static_cast<char>(blob.front()) != zstd_form)
        return std::unexpected(mismatch("not a packed text"));
    const auto frame = blob.subspan(1);
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > SIZE_MAX / 2) {
        return std::unexpected(mismatch("a packed text without its length"));
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::size_t read = ZSTD_decompress(text.data(), text.size(), frame.data(), frame.size());
    if (ZSTD_isError(read) || read != text.size()) {
        return std::unexpected(mismatch(std::string("a packed text does not unpack: ") + ZSTD_getErrorName(read)));
    }
    return text;
}

base::Result<std::optional<std::string>> read(const base::sqlite::Statement& row, int column) {
    auto blob = row.get<std::optional<std::vector<std::uint8_t>>>(column);
    // Anything but a BLOB (TEXT, NULL, or a column outside the row) reads as before.
    if (!blob) return row.get<std::optional<std::string>>(column);
    if (!*blob) return std::optional<std::string>();
    auto text = unpack(std::as_bytes(std::span(**blob)));
    if (!text) return base::failed(text);
    return std::optional<std::string>(std::move(*text));
}

namespace {

// A head unpacked as more of the stored value is read, each read from its
// start: what was fed before is skipped.
class Unpacking {
public:
    Unpacking(ZSTD_DStream* stream, std::size_t most) : stream_(stream), most_(most) {}

    // Feeds the value's first bytes (`whole` when they are all of it):
    // answers whether the head is done, full or the frame or value at an end.
    base::Result<bool> feed(std::string_view bytes, bool whole) {
        if (!std::exchange(started_, true) &&
            (stream_ == nullptr || ZSTD_isError(ZSTD_DCtx_reset(stream_, ZSTD_reset_session_only)))) {
            started_ = false;
            return base::fail(base::ErrorKind::internal, "no memory to unpack a text");
        }
        if (bytes.empty() || bytes.front() != zstd_form) return std::unexpected(mismatch("not a packed text"));
        if (out_.dst == nullptr) {
            // The frame's header gives the text's length: never more is made room for.
            const unsigned long long size = ZSTD_getFrameContentSize(bytes.data() + 1, bytes.size() - 1);
            if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
                return std::unexpected(mismatch("a packed text without its length"));
            }
            head_.resize(static_cast<std::size_t>(std::min<unsigned long long>(most_, size)));
            out_ = {head_.data(), head_.size(), 0};
            if (head_.empty()) return true;
        }
        ZSTD_inBuffer in{bytes.data(), bytes.size(), fed_};
        bool frame_end = false;
        while (in.pos < in.size && out_.pos < out_.size && !frame_end) {
            const std::size_t left = ZSTD_decompressStream(stream_, &out_, &in);
            if (ZSTD_isError(left)) {
                return std::unexpected(
                    mismatch(std::string("a packed text does not unpack: ") + ZSTD_getErrorName(left)));
            }
            frame_end = left == 0;
        }
        fed_ = in.pos;
        return out_.pos == out_.size || frame_end || whole;
    }

    std::string taken() && {
        head_.resize(out_.pos);
        return std::move(head_);
    }

private:
    ZSTD_DStream* stream_;
    std::size_t most_;
    std::string head_;
    ZSTD_outBuffer out_{};
    std::size_t fed_ = 1;
    bool started_ = false;
};

// The head when it ends inside the frame's first block, decoded straight
// into a buffer of a first block's size. The streaming decoder would first
// make room for the whole window, for a long text megabytes taken and given
// back (under the heap's lock) for a few hundred bytes. None when the head
// reaches past the first block, or that block is larger than ours are packed
// or not all in `bytes`: the streaming decoder answers then, errors included.
std::optional<std::string> first_block_head(ZSTD_DCtx* context, std::string_view bytes, std::size_t most) {
    if (context == nullptr || most > first_block || bytes.empty() || bytes.front() != zstd_form) return std::nullopt;
    const std::string_view frame = bytes.substr(1);
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    if (ZSTD_isError(ZSTD_decompressBegin(context))) return std::nullopt;
    std::array<char, first_block> out;
    std::size_t fed = 0;
    std::size_t made = 0;
    while (made < most) {
        const std::size_t want = ZSTD_nextSrcSizeToDecompress(context);
        if (want == 0) break;  // the frame's end: the head is the whole text
        if (want > frame.size() - fed) return std::nullopt;
        const std::size_t got =
            ZSTD_decompressContinue(context, out.data() + made, out.size() - made, frame.data() + fed, want);
        if (ZSTD_isError(got)) return std::nullopt;
        fed += want;
        made += got;
    }
    return std::string(out.data(), std::min(made, most));
}

// Words pack to about a third: half the head's length is most often read
// once, where growing from a small read would open the blob thrice.
std::size_t first_want(bool packed, std::size_t most) {
    return packed ? std::max(first_read, std::min(most, SIZE_MAX - 1) / 2 + 1) : most;
}

}  // namespace

struct HeadReader::State {
    explicit State(Connection& connection) : texts(connection, "file_content", "full_text") {}
    std::unique_ptr<ZSTD_DStream, FreeDStream> stream{ZSTD_createDStream()};
    base::sqlite::BlobReader texts;
};

HeadReader::HeadReader(Connection& connection) : state_(std::make_unique<State>(connection)) {}
HeadReader::HeadReader(HeadReader&&) noexcept = default;
HeadReader::~HeadReader() = default;

base::Result<std::string> HeadReader::head(std::int64_t rowid, bool packed, std::size_t most) {
    base::sqlite::BlobReader& texts = state_->texts;
    if (!packed) return texts.read_head(rowid, most);
    Unpacking unpacking(state_->stream.get(), most);
    // The stored bytes are read from the start each time (SQLite's blob reads
    // begin there); each read is four times the last, so a head costs at most
    // about twice the bytes it needs.
    const std::size_t first = first_want(packed, most);
    for (std::size_t want = first;; want = want > SIZE_MAX / 4 ? SIZE_MAX : want * 4) {
        auto bytes = texts.read_head(rowid, want);
        if (!bytes) return bytes;
        if (want == first) {
            if (auto head = first_block_head(state_->stream.get(), *bytes, most)) return std::move(*head);
        }
        auto done = unpacking.feed(*bytes, bytes->size() < want);
        if (!done) return base::failed(done);
        if (*done) return std::move(unpacking).taken();
    }
}

base::Result<HeadReader::Start> HeadReader::start(std::int64_t rowid, bool packed, std::size_t most) {
    const std::size_t want = first_want(packed, most);
    auto bytes = state_->texts.read_head(rowid, want);
    if (!bytes) return base::failed(bytes);
    const bool whole = bytes->size() < want;
    return Start{std::move(*bytes), packed, whole || !packed};
}

struct HeadUnpacker::State {
    std::unique_ptr<ZSTD_DStream, FreeDStream> stream{ZSTD_createDStream()};
};

HeadUnpacker::HeadUnpacker() : state_(std::make_unique<State>()) {}
HeadUnpacker::HeadUnpacker(HeadUnpacker&&) noexcept = default;
HeadUnpacker::~HeadUnpacker() = default;

base::Result<std::optional<std::string>> HeadUnpacker::head(const HeadReader::Start& start, std::size_t most) {
    if (!start.packed) return std::optional(start.bytes.substr(0, most));
    if (auto head = first_block_head(state_->stream.get(), start.bytes, most)) return head;
    Unpacking unpacking(state_->stream.get(), most);
    auto done = unpacking.feed(start.bytes, start.whole);
    if (!done) return base::failed(done);
    if (!*done) return std::optional<std::string>();
    return std::optional(std::move(unpacking).taken());
}

base::Result<std::size_t> pack_texts_kept_before(Connection& connection, std::int64_t now) {
    auto done = connection.query_row<std::int64_t>("SELECT EXISTS (SELECT 1 FROM schema_version WHERE version = 11)");
    if (!done) return base::failed(done);
    if (done->value_or(0) != 0) return 0;
    // octet_length reads a TEXT's size from its row header, not its pages.
    auto rowids = connection.query_all<std::int64_t>(
        "SELECT rowid FROM file_content WHERE typeof(full_text) = 'text' AND octet_length(full_text) >= ?1 "
        "ORDER BY rowid",
        static_cast<std::int64_t>(packed_from));
    if (!rowids) return base::failed(rowids);
    std::size_t packed_rows = 0;
    for (std::size_t next = 0; next < rowids->size();) {
        auto transaction = connection.begin_immediate();
        if (!transaction) return base::failed(transaction);
        for (std::size_t rows = 0, bytes = 0; next < rowids->size() && rows < batch_rows && bytes < batch_bytes;
             ++next, ++rows) {
            // Read inside the transaction: a text rewritten meanwhile is
            // packed as it is now, or is packed already.
            auto text = query_text(connection,
                                   "SELECT full_text FROM file_content WHERE rowid = ?1 AND typeof(full_text) = 'text'",
                                   (*rowids)[next]);
            if (!text) return base::failed(text);
            if (!*text) continue;
            const std::string& kept = **text;
            bytes += kept.size();
            const Packed stored = pack(kept);
            if (!stored.compressed()) continue;
            auto written = connection.execute("UPDATE file_content SET full_text = ?2 WHERE rowid = ?1",
                                              (*rowids)[next], *stored.blob());
            if (!written) return base::failed(written);
            ++packed_rows;
        }
        if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    }
    auto recorded = connection.execute(
        "INSERT OR IGNORE INTO schema_version (version, applied_at, description) VALUES (11, ?1, ?2)", now,
        packed_version_description);
    if (!recorded) return base::failed(recorded);
    return packed_rows;
}

}  // namespace korvex::db::stored_text
