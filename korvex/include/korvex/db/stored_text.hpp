#pragma once
// How file_content keeps a file's text. A short or blank text is stored as
// TEXT, as every row written before was; a longer one as a BLOB: one form
// byte, then a zstd frame of the text, which records its length. The form
// byte is no white space, so TRIM in SQL finds a packed text non-blank, as
// it is: the blank-text index and checks written in SQL hold for both forms.
// Texts are unpacked only where they are read, a head only as far as asked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db::stored_text {

using base::sqlite::Connection;

// Below this many bytes a text is kept as it is: a frame would save little.
inline constexpr std::size_t packed_from = 256;
inline constexpr std::string_view packed_version_description =
    "file texts of 256 bytes or more kept zstd-compressed: data only, no table changed";

// A text in the form it is stored in. Bound as two parameters, text() and
// blob(), of which one is NULL, so SQL writes COALESCE(?text, ?blob).
class Packed {
public:
    bool compressed() const { return compressed_; }
    std::size_t stored_bytes() const { return bytes_.size(); }
    std::optional<std::string_view> text() const;
    std::optional<std::span<const std::byte>> blob() const;

private:
    friend Packed pack(std::string_view text);
    std::string bytes_;
    bool compressed_ = false;
};

Packed pack(std::string_view text);
// The text of a packed BLOB; a BLOB of another form is SQLite's mismatch error.
base::Result<std::string> unpack(std::span<const std::byte> blob);
// The text of column `column` of the row: NULL, TEXT or a packed BLOB.
base::Result<std::optional<std::string>> read(const base::sqlite::Statement& row, int column);

// In the column list of row<>: a column holding a stored text, read as a
// std::string (empty when NULL). Every other column is read as
// Statement::get reads it.
struct Text {};

namespace detail {
template <class T>
struct Cell {
    using type = T;
};
template <>
struct Cell<Text> {
    using type = std::string;
};
template <class T>
base::Result<typename Cell<T>::type> cell(const base::sqlite::Statement& row, int i) {
    if constexpr (std::is_same_v<T, Text>) {
        auto text = read(row, i);
        if (!text) return base::failed(text);
        return std::move(*text).value_or(std::string());
    } else {
        return row.get<T>(i);
    }
}
template <class... Ts, std::size_t... I>
base::Result<std::tuple<typename Cell<Ts>::type...>> row(const base::sqlite::Statement& statement,
                                                         std::index_sequence<I...>) {
    std::tuple<base::Result<typename Cell<Ts>::type>...> cells{cell<Ts>(statement, static_cast<int>(I))...};
    std::optional<base::Error> error;
    auto keep_first = [&error](const auto& read) {
        if (!read && !error) error = read.error();
    };
    (keep_first(std::get<I>(cells)), ...);
    if (error) return std::unexpected(std::move(*error));
    return std::tuple<typename Cell<Ts>::type...>{std::move(*std::get<I>(cells))...};
}
}  // namespace detail

// The current row's columns, as Statement::row reads them but for Text.
template <class... Ts>
base::Result<std::tuple<typename detail::Cell<Ts>::type...>> row(const base::sqlite::Statement& statement) {
    return detail::row<Ts...>(statement, std::index_sequence_for<Ts...>{});
}

// The stored text in the first column of `sql`'s first row; none when there
// is no row or the text is NULL.
template <class... Args>
base::Result<std::optional<std::string>> query_text(Connection& connection, std::string_view sql, const Args&... args) {
    std::optional<std::string> text;
    bool first = true;
    auto walked = connection.for_each(
        sql,
        [&](const base::sqlite::Statement& statement) -> base::Result<void> {
            if (!std::exchange(first, false)) return {};
            auto read_text = read(statement, 0);
            if (!read_text) return base::failed(read_text);
            text = std::move(*read_text);
            return {};
        },
        args...);
    if (!walked) return base::failed(walked);
    return text;
}

// Heads of file_content's texts on one connection: at most the first `most`
// bytes of the text of row `rowid`, `packed` as typeof(full_text) = 'blob'
// says, without reading the rest of it. A missing row or a NULL text is an
// error. The unpacking state and the blob handle are kept from one head to
// the next: making them afresh would cost more than a short head itself. The
// handle keeps the connection's read open while the reader lives.
class HeadReader {
public:
    explicit HeadReader(Connection& connection);
    HeadReader(HeadReader&&) noexcept;
    ~HeadReader();
    base::Result<std::string> head(std::int64_t rowid, bool packed, std::size_t most);

    // What head() reads first, to be unpacked by a HeadUnpacker, on another
    // thread if need be: reading wants the connection, unpacking does not.
    struct Start {
        std::string bytes;  // the stored value's first bytes
        bool packed = false;
        bool whole = false;  // the bytes are the whole stored value
    };
    base::Result<Start> start(std::int64_t rowid, bool packed, std::size_t most);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Unpacks heads from what HeadReader::start read; one per thread, as it
// keeps its unpacking state from one head to the next.
class HeadUnpacker {
public:
    HeadUnpacker();
    HeadUnpacker(HeadUnpacker&&) noexcept;
    ~HeadUnpacker();
    // The head HeadReader::head gives for the same `most`; none when the
    // start ends before the head does (HeadReader::head then reads on).
    base::Result<std::optional<std::string>> head(const HeadReader::Start& start, std::size_t most);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Packs the texts kept before texts were packed, a short transaction at a
// time so that readers and writers go on between them; each row is either
// packed or as it was, and both read. Once none is left, schema version 11
// records it and later calls read nothing. Answers the rows packed.
base::Result<std::size_t> pack_texts_kept_before(Connection& connection, std::int64_t now);

}  // namespace korvex::db::stored_text
