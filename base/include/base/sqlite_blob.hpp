#pragma once
// Heads of one table column's values, row after row, through one blob handle
// moved from row to row: opening a handle compiles a statement, moving it
// does not. The handle keeps the connection's read open while it lives, so
// a reader lives inside one read of the caller's, as a statement does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/sqlite.hpp"

namespace base::sqlite {

class BlobReader {
public:
    // `table` and `column` are the caller's own names, never outside input.
    BlobReader(Connection& connection, std::string table, std::string column);

    // At most the first `most` bytes of the TEXT or BLOB value at `rowid`, as
    // Connection::read_head answers them. A missing row or a NULL value is an
    // error; the next read then opens a handle afresh.
    Result<std::string> read_head(std::int64_t rowid, std::size_t most);

private:
    struct Close {
        void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
    };
    Connection* connection_;
    std::string table_;
    std::string column_;
    std::unique_ptr<sqlite3_blob, Close> blob_;
};

}  // namespace base::sqlite
