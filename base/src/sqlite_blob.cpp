/*
 * Reads the leading bytes of one column's blobs, row after row, through a single incremental blob
 * handle that is moved to each new rowid instead of being opened afresh. A failed open, move or
 * read drops the handle, so the next call starts with a new one.
 */
#include "base/sqlite_blob.hpp"

#include <algorithm>
#include <utility>

namespace base::sqlite {

BlobReader::BlobReader(Connection& connection, std::string table, std::string column)
    : connection_(&connection), table_(std::move(table)), column_(std::move(column)) {}

Result<std::string> BlobReader::read_head(std::int64_t rowid, std::size_t most) {
    sqlite3* db = connection_->raw();
    int moved = SQLITE_OK;
    if (blob_) {
        moved = sqlite3_blob_reopen(blob_.get(), rowid);
    } else {
        sqlite3_blob* opened = nullptr;
        moved = sqlite3_blob_open(db, "main", table_.c_str(), column_.c_str(), rowid, 0, &opened);
        blob_.reset(opened);
    }
    // A handle that failed to move is aborted: it is never used again.
    if (moved != SQLITE_OK) {
        blob_.reset();
        return std::unexpected(detail::database_error(moved, sqlite3_errmsg(db)));
    }
    // A value shorter than most is returned whole: a 5-byte blob read with most 16 gives 5 bytes.
    std::string head(std::min(most, static_cast<std::size_t>(sqlite3_blob_bytes(blob_.get()))), '\0');
    if (const int read = sqlite3_blob_read(blob_.get(), head.data(), static_cast<int>(head.size()), 0);
        read != SQLITE_OK) {
        blob_.reset();
        return std::unexpected(detail::database_error(read, sqlite3_errmsg(db)));
    }
    return head;
}

}  // namespace base::sqlite
