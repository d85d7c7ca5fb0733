/*
 * Exposes rows held in memory to SQL as the read-only virtual table bound_rows. A statement binds
 * a BoundRows pointer to the hidden column; best_index passes that value on to filter, which
 * stores it in the cursor, and next, eof, column and rowid then walk it by index. The cursor
 * borrows both the rows and their text, so the caller must keep them alive and unchanged while the
 * statement runs.
 */
#include "base/sqlite_rows.hpp"

#include <cassert>
#include <new>
#include <string>

namespace base::sqlite {

BoundRows::BoundRows(std::size_t columns) : columns_(columns) { assert(columns <= max_columns); }

// Rows lie end to end in one flat sequence, so a row of the wrong width would shift the ones after
// it.
void BoundRows::add(std::initializer_list<Cell> cells) {
    assert(cells.size() == columns_);
    cells_.insert(cells_.end(), cells.begin(), cells.end());
}

namespace detail {
namespace {

// The table's one hidden column, after c0..c15: the rows bound to it.
constexpr int rows_column = static_cast<int>(BoundRows::max_columns);

// SQLite sees only base and hands its address back; base must stay the first member for the casts
// below to reach the whole cursor.
struct Cursor {
    sqlite3_vtab_cursor base{};
    const BoundRows* rows = nullptr;
    std::size_t at = 0;
};

std::string declared_table() {
    std::string sql = "CREATE TABLE x(";
    for (std::size_t i = 0; i < BoundRows::max_columns; ++i) sql += "c" + std::to_string(i) + ", ";
    return sql + "rows HIDDEN)";
}

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** table, char**) {
    const int declared = sqlite3_declare_vtab(db, declared_table().c_str());
    if (declared != SQLITE_OK) return declared;
    *table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
    // Allocated with SQLite's own allocator because disconnect releases it with sqlite3_free.
    if (*table == nullptr) return SQLITE_NOMEM;
    **table = {};
    // This call is valid only while a connect or create callback is running.
    sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
    return SQLITE_OK;
}

int disconnect(sqlite3_vtab* table) {
    sqlite3_free(table);
    return SQLITE_OK;
}

// Only a plan that binds the rows is accepted: the table holds nothing else.
int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& constraint = info->aConstraint[i];
        if (constraint.iColumn != rows_column || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
        // The value comes from a table that this join order visits later; refusing the plan makes
        // SQLite look for another order.
        if (!constraint.usable) return SQLITE_CONSTRAINT;
        // Position 1 makes the value argv[0] in filter. With omit, SQLite is asked not to test the
        // equality again: the hidden column reads as NULL, so a second test would drop the rows.
        info->aConstraintUsage[i].argvIndex = 1;
        info->aConstraintUsage[i].omit = 1;
        info->estimatedCost = 1;
        info->estimatedRows = 1000;
        return SQLITE_OK;
    }
    return SQLITE_CONSTRAINT;
}

int open(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
    auto* opened = new (std::nothrow) Cursor();
    if (opened == nullptr) return SQLITE_NOMEM;
    *cursor = &opened->base;
    return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* cursor) {
    delete reinterpret_cast<Cursor*>(cursor);
    return SQLITE_OK;
}

// A parameter bound to anything but rows reads as no rows.
int filter(sqlite3_vtab_cursor* cursor, int, const char*, int argc, sqlite3_value** argv) {
    auto* own = reinterpret_cast<Cursor*>(cursor);
    // sqlite3_value_pointer gives null unless the value was bound as a pointer with the same type
    // name; eof treats that null as the end.
    own->rows = argc == 1 ? static_cast<const BoundRows*>(sqlite3_value_pointer(argv[0], bound_rows_type)) : nullptr;
    own->at = 0;
    return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cursor) {
    ++reinterpret_cast<Cursor*>(cursor)->at;
    return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cursor) {
    const auto* own = reinterpret_cast<Cursor*>(cursor);
    return own->rows == nullptr || own->at >= own->rows->size() ? 1 : 0;
}

int column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int i) {
    const auto* own = reinterpret_cast<Cursor*>(cursor);
    // With three columns, c3 to c15 and the hidden column read as NULL. The rows pointer is used
    // unchecked, since SQLite asks eof before it reads a column.
    if (i < 0 || static_cast<std::size_t>(i) >= own->rows->columns()) {
        sqlite3_result_null(context);
        return SQLITE_OK;
    }
    const auto& cell = own->rows->at(own->at, static_cast<std::size_t>(i));
    if (const auto* number = std::get_if<std::int64_t>(&cell)) {
        sqlite3_result_int64(context, *number);
    } else if (const auto* text = std::get_if<std::string_view>(&cell)) {
        // The caller keeps the text alive while the statement runs.
        sqlite3_result_text64(context, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
        sqlite3_result_null(context);
    }
    return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* id) {
    *id = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cursor)->at) + 1;
    return SQLITE_OK;
}

// Eponymous only (no xCreate): the table exists as bound_rows on every
// connection, and no schema can name it. Read only: no xUpdate.
sqlite3_module read_only_module() {
    sqlite3_module module{};
    module.xConnect = connect;
    module.xBestIndex = best_index;
    module.xDisconnect = disconnect;
    module.xDestroy = disconnect;
    module.xOpen = open;
    module.xClose = close;
    module.xFilter = filter;
    module.xNext = next;
    module.xEof = eof;
    module.xColumn = column;
    module.xRowid = rowid;
    return module;
}

// SQLite keeps the address of this structure, so it has to outlive the connections that register
// it.
const sqlite3_module module = read_only_module();

}  // namespace

int register_bound_rows(sqlite3* db) { return sqlite3_create_module(db, "bound_rows", &module, nullptr); }

}  // namespace detail
}  // namespace base::sqlite
