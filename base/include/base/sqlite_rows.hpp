#pragma once
// Rows the caller holds, read by SQL as a table: a statement names
// `bound_rows(?N)` in its FROM clause and binds a BoundRows to ?N, so a batch
// of thousands of rows reaches one INSERT ... SELECT without being spelled
// out as JSON and parsed back a value at a time. Its columns are c0 to c15,
// the row's cells in order (NULL past the last); rows are read in the order
// they were added. Every connection this layer opens knows the table.
//
// Cells hold views: the texts, and the BoundRows itself, must outlive every
// run of a statement they are bound to.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <sqlite3.h>

namespace base::sqlite {

class BoundRows {
public:
    using Cell = std::variant<std::monostate, std::int64_t, std::string_view>;
    static constexpr std::size_t max_columns = 16;

    // `columns` is at most max_columns.
    explicit BoundRows(std::size_t columns);

    // Appends one row of exactly `columns` cells.
    void add(std::initializer_list<Cell> cells);
    void reserve(std::size_t rows) { cells_.reserve(rows * columns_); }

    std::size_t size() const { return columns_ == 0 ? 0 : cells_.size() / columns_; }
    std::size_t columns() const { return columns_; }
    const Cell& at(std::size_t row, std::size_t column) const { return cells_[row * columns_ + column]; }

    // NULL for an empty optional.
    template <class T>
    static Cell cell(const std::optional<T>& value) {
        return value ? Cell(*value) : Cell();
    }

private:
    std::size_t columns_;
    std::vector<Cell> cells_;
};

namespace detail {
// The pointer type bound_rows(?N) accepts (sqlite3_bind_pointer's).
inline constexpr const char* bound_rows_type = "base::sqlite::BoundRows";
// Makes bound_rows known on the connection.
int register_bound_rows(sqlite3* db);
}  // namespace detail

}  // namespace base::sqlite
