#include "korvex/db/text_index.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/log.hpp"
#include "korvex/db/stored_text.hpp"
#include "schema_sql.hpp"
#include "velk_text/rule.hpp"

namespace korvex::db::text_index {
namespace {

constexpr std::string_view log_target = "korvex::db::text_index";
constexpr std::array<std::string_view, 4> shadow_suffixes{"data", "idx", "docsize", "config"};

// Entries are written in transactions of at most this many rows or bytes of
// text, so a full rewrite never holds the write lock for long.
constexpr std::size_t batch_rows = 256;
constexpr std::size_t batch_bytes = 4 << 20;

using base::sqlite::Statement;

// One PRAGMA statement of a schema text, compiled once.
const RE2& pragma_line() {
    static const RE2 pattern(R"((?im)^\s*PRAGMA\b[^;]*;)");
    if (!pattern.ok()) {
        std::fprintf(stderr, "a pragma line: %s\n", pattern.error().c_str());
        std::abort();
    }
    return pattern;
}

using Texts = std::vector<std::optional<std::string>>;

// The stored declaration of a table; none when it does not exist or has none.
base::Result<std::optional<std::string>> declaration_of(Connection& connection, std::string_view name) {
    auto row = connection.query_row<std::optional<std::string>>(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<std::string>();
    return std::move(**row);
}

base::Result<void> fts_command(Connection& connection, const IndexedTable& index, std::string_view command) {
    auto done = connection.execute(fmt::format("INSERT INTO {0} ({0}) VALUES ('{1}')", index.name, command));
    if (!done) return base::failed(done);
    return {};
}

// FTS5 keeps its settings in the index's config table, which emptying an
// unsound index resets along with the rest.
base::Result<void> keep_merge_settings(Connection& connection) {
    for (const IndexedTable& index : indexed_tables) {
        if (!index.automerge) continue;
        auto automerge = connection.query_row<std::int64_t>(
            fmt::format("SELECT v FROM {}_config WHERE k = 'automerge'", index.name));
        if (!automerge) return base::failed(automerge);
        if (*automerge == index.automerge) continue;
        auto set = connection.execute(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('automerge', ?1)", index.name),
                                      *index.automerge);
        if (!set) return base::failed(set);
    }
    return {};
}

// ---- carrying shadow rows from a fresh index ----

// Every row of a table, each value read with its own SQLite type, so that the
// copy carries integers, reals, texts, blobs and NULLs unchanged.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
using ValueRow = std::vector<Value>;

base::Result<std::vector<ValueRow>> read_rows(Connection& connection, std::string_view table,
                                              const std::vector<std::string>& columns) {
    std::vector<std::string> typed;
    for (const std::string& column : columns) typed.push_back(fmt::format("typeof(\"{0}\"), \"{0}\"", column));
    std::vector<ValueRow> rows;
    auto walked = connection.for_each(fmt::format("SELECT {} FROM \"{}\"", fmt::join(typed, ", "), table),
                                      [&](const Statement& row) -> base::Result<void> {
                                          ValueRow values;
                                          for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
                                              const std::string_view type = row.column_text(2 * i);
                                              const int at = 2 * i + 1;
                                              if (type == "integer") {
                                                  values.emplace_back(row.column_int64(at));
                                              } else if (type == "real") {
                                                  values.emplace_back(row.column_double(at));
                                              } else if (type == "text") {
                                                  values.emplace_back(std::string(row.column_text(at)));
                                              } else if (type == "blob") {
                                                  auto blob = row.get<std::vector<std::uint8_t>>(at);
                                                  if (!blob) return base::failed(blob);
                                                  values.emplace_back(std::move(*blob));
                                              } else {
                                                  values.emplace_back(std::monostate{});
                                              }
                                          }
                                          rows.push_back(std::move(values));
                                          return {};
                                      });
    if (!walked) return base::failed(walked);
    return rows;
}

base::Result<void> bind_value(Statement& statement, int index, const Value& value) {
    return std::visit(
        [&](const auto& v) -> base::Result<void> {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                return statement.bind(index, std::nullopt);
            } else {
                return statement.bind(index, v);
            }
        },
        value);
}

base::Result<void> replace_rows(Connection& connection, std::string_view table, const std::vector<std::string>& columns,
                                const std::vector<ValueRow>& rows) {
    if (auto cleared = connection.execute(fmt::format("DELETE FROM \"{}\"", table)); !cleared) {
        return base::failed(cleared);
    }
    auto insert =
        connection.prepare(fmt::format("INSERT INTO \"{}\" (\"{}\") VALUES ({})", table, fmt::join(columns, "\", \""),
                                       base::sqlite::placeholders(columns.size(), 1)));
    if (!insert) return base::failed(insert);
    for (const ValueRow& row : rows) {
        insert->reset();
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (auto bound = bind_value(*insert, static_cast<int>(i + 1), row[i]); !bound) return bound;
        }
        if (auto inserted = insert->execute(); !inserted) return base::failed(inserted);
    }
    return {};
}

// ---- bringing forward ----

// Whether the stored index has other columns than this build writes.
base::Result<bool> other_columns(Connection& connection, const IndexedTable& index) {
    auto stored = connection.query_all<std::string>("SELECT name FROM pragma_table_info(?1)", index.name);
    if (!stored) return base::failed(stored);
    return !std::ranges::equal(*stored, index.columns);
}

// Whether a stored declaration names the prefix lists the index is built with.
bool declares_prefix(std::string_view declaration, const IndexedTable& index) {
    return index.prefix.empty() || declaration.find(fmt::format("prefix = '{}'", index.prefix)) != std::string::npos;
}

// An index of an older form (it kept a copy of the text and three triggers
// fed it, it had other columns, or it lacks its prefix lists) is dropped.
// Answers whether it was.
base::Result<bool> drop_older_form(Connection& connection, const IndexedTable& index) {
    auto declaration = declaration_of(connection, index.name);
    if (!declaration) return base::failed(declaration);
    if (!*declaration) return false;
    if ((*declaration)->find("contentless_delete") != std::string::npos && declares_prefix(**declaration, index)) {
        auto differs = other_columns(connection, index);
        if (!differs) return base::failed(differs);
        if (!*differs) return false;
    }
    for (std::string_view trigger : {"ai", "au", "ad"}) {
        auto dropped = connection.execute_batch(fmt::format("DROP TRIGGER IF EXISTS {}_{}", index.name, trigger));
        if (!dropped) return base::failed(dropped);
    }
    auto dropped = connection.execute_batch(fmt::format("DROP TABLE IF EXISTS {}", index.name));
    if (!dropped) return base::failed(dropped);
    return true;
}

// Older forms are dropped and re-created by the schema (without its PRAGMA
// lines) in one transaction, so no connection ever sees an index missing.
base::Result<void> replace_older_forms(Connection& connection, std::string_view schema) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    bool rerun_schema = false;
    for (const IndexedTable& index : indexed_tables) {
        auto dropped = drop_older_form(connection, index);
        if (!dropped) return base::failed(dropped);
        rerun_schema = rerun_schema || *dropped;
    }
    if (rerun_schema) {
        if (auto created = connection.execute_batch(without_pragmas(schema)); !created) return created;
    }
    return transaction->commit();
}

// An index failing FTS5's integrity check is emptied. The emptying runs in a transaction of its own, so two connections
// starting together never interleave their shadow rows (whose keys would
// collide). The integrity check must stay outside it: FTS5 writes the state it
// read back at commit, over the fresh shadow rows. Two connections may both
// empty the index; each then writes every entry again, so nothing is lost.
base::Result<void> empty_if_unsound(Connection& connection, const IndexedTable& index) {
    auto declaration = declaration_of(connection, index.name);
    if (!declaration) return base::failed(declaration);
    if (!*declaration || sound(connection, index)) return {};
    base::log::warn(log_target, "[TextIndex] {} is not sound: emptied, its entries written again from the stored text",
                    index.name);
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    if (auto reset = empty_unsound(connection, index); !reset) return reset;
    if (auto committed = transaction->commit(); !committed) return committed;
    if (!sound(connection, index)) {
        return base::fail(base::ErrorKind::database, fmt::format("{} could not be made sound", index.name),
                          SQLITE_CORRUPT);
    }
    return {};
}

base::Result<void> repair(Connection& connection, std::string_view schema, bool check_soundness) {
    if (auto replaced = replace_older_forms(connection, schema); !replaced) return replaced;
    if (!check_soundness) return {};
    for (const IndexedTable& index : indexed_tables) {
        if (auto checked = empty_if_unsound(connection, index); !checked) return checked;
    }
    return {};
}

base::Result<void> drop_unused_folders(Connection& connection) {
    auto unused = connection.execute(
        fmt::format("DELETE FROM file_folders WHERE NOT EXISTS (SELECT 1 FROM files WHERE {} = folder)", file_folder));
    if (!unused) return base::failed(unused);
    return {};
}

// In one transaction: a database behind the text rule loses all its entries
// (the browsing code writes the pages' again from their copies), and entries
// whose row is gone go. Answers the stored text-rule version.
base::Result<std::int64_t> clear_stale(Connection& connection) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto stored = connection.query_row<std::int64_t>("PRAGMA user_version");
    if (!stored) return base::failed(stored);
    const std::int64_t version = stored->value_or(0);
    if (version < text_rule) {
        for (const IndexedTable& index : {file_content_fts, marks_fts, pages_fts}) {
            if (auto cleared = fts_command(connection, index, "delete-all"); !cleared) return base::failed(cleared);
        }
    }
    // Folders no file is in any more go; those an older database lacks come.
    if (auto unused = drop_unused_folders(connection); !unused) return base::failed(unused);
    if (auto missing = connection.execute(
            fmt::format("INSERT OR IGNORE INTO file_folders (folder) SELECT DISTINCT {} FROM files", file_folder));
        !missing) {
        return base::failed(missing);
    }
    for (const IndexedTable& index : indexed_tables) {
        auto removed = connection.execute(
            fmt::format("DELETE FROM {} WHERE rowid NOT IN (SELECT {} FROM {})", index.name, index.key, index.source));
        if (!removed) return base::failed(removed);
    }
    if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    return version;
}

base::Result<std::vector<std::int64_t>> rowids_without_entry(Connection& connection, const IndexedTable& index) {
    return connection.query_all<std::int64_t>(fmt::format(
        "SELECT {0} FROM {1} WHERE {0} NOT IN (SELECT rowid FROM {2})", index.key, index.source, index.name));
}

// The row's texts, read in the transaction that writes its entry so that a
// concurrent change of the row is never overwritten by older text.
base::Result<std::optional<Texts>> source_texts(Connection& connection, const IndexedTable& index, std::int64_t rowid) {
    auto statement = connection.prepare_cached(fmt::format(
        "SELECT \"{}\" FROM {} WHERE {} = ?1", fmt::join(index.columns, "\", \""), index.source, index.key));
    if (!statement) return base::failed(statement);
    if (auto bound = statement->bind_all(rowid); !bound) return base::failed(bound);
    auto has_row = statement->step();
    if (!has_row) return base::failed(has_row);
    if (!*has_row) return std::optional<Texts>();
    Texts texts;
    for (int i = 0; i < static_cast<int>(index.columns.size()); ++i) {
        auto text = stored_text::read(*statement, i);
        if (!text) return base::failed(text);
        texts.push_back(std::move(*text));
    }
    return std::optional<Texts>(std::move(texts));
}

std::size_t bytes_of(const Texts& texts) {
    std::size_t bytes = 0;
    for (const auto& text : texts) bytes += text ? text->size() : 0;
    return bytes;
}

// Writes the entries rows lack: the rowids first (not the texts: a database
// behind the rule holds every file's text), then the entries in short
// transactions.
base::Result<std::uint64_t> write_missing(Connection& connection, const IndexedTable& index) {
    auto rowids = rowids_without_entry(connection, index);
    if (!rowids) return base::failed(rowids);
    std::uint64_t written = 0;
    for (std::size_t next = 0; next < rowids->size();) {
        auto transaction = connection.begin_immediate();
        if (!transaction) return base::failed(transaction);
        std::size_t rows = 0;
        std::size_t bytes = 0;
        for (; next < rowids->size() && rows < batch_rows && bytes < batch_bytes; ++next) {
            auto texts = source_texts(connection, index, (*rowids)[next]);
            if (!texts) return base::failed(texts);
            if (!*texts) continue;  // deleted meanwhile
            if (auto entry = write_entry(connection, index, (*rowids)[next], **texts); !entry) {
                return base::failed(entry);
            }
            bytes += bytes_of(**texts);
            ++rows;
        }
        if (auto committed = transaction->commit(); !committed) return base::failed(committed);
        written += rows;
        if (index.name == file_content_fts.name) {
            if (auto merged = merge_some(connection); !merged) return base::failed(merged);
        }
    }
    return written;
}

// The schema cookie and text rule as they stand now, against those of the
// last finished pass: a change of either (an index of an older form, a table
// an older database lacked, a rule raised) means the pass runs again.
constexpr std::string_view now_forward =
    "(SELECT schema_version FROM pragma_schema_version), (SELECT user_version FROM pragma_user_version)";

base::Result<bool> brought_forward_since(Connection& connection) {
    auto same = connection.query_row<std::int64_t>(
        fmt::format("SELECT EXISTS (SELECT 1 FROM text_index_forward WHERE (schema_cookie, text_rule) = ({}) "
                    "AND text_rule >= ?1)",
                    now_forward),
        text_rule);
    if (!same) return base::failed(same);
    return same->value_or(0) != 0;
}

// In one transaction, so the one row kept is the figures the pass left.
base::Result<void> record_forward(Connection& connection) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto cleared = connection.execute("DELETE FROM text_index_forward");
    if (!cleared) return base::failed(cleared);
    auto kept = connection.execute(
        fmt::format("INSERT INTO text_index_forward (schema_cookie, text_rule) VALUES ({})", now_forward));
    if (!kept) return base::failed(kept);
    return transaction->commit();
}

}  // namespace

namespace {

// The row's entry removed, and the insert of its new one prepared with the
// texts bound (SQLite keeps its own copy of each).
base::Result<Statement> bound_entry(Connection& connection, const IndexedTable& index, std::int64_t rowid,
                                    std::span<const std::optional<std::string>> texts) {
    if (texts.size() != index.columns.size()) {
        return base::fail(base::ErrorKind::database,
                          fmt::format("{} values given for {} parameters", texts.size() + 1, index.columns.size() + 1),
                          SQLITE_RANGE);
    }
    auto removed = connection.execute(fmt::format("DELETE FROM {} WHERE rowid = ?1", index.name), rowid);
    if (!removed) return base::failed(removed);
    auto insert = connection.prepare_cached(fmt::format("INSERT INTO {} (rowid, {}) VALUES (?1, {})", index.name,
                                                        fmt::join(index.columns, ", "),
                                                        base::sqlite::placeholders(index.columns.size(), 2)));
    if (!insert) return base::failed(insert);
    insert->reset();
    if (auto bound = insert->bind(1, rowid); !bound) return base::failed(bound);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const int at = static_cast<int>(i + 2);
        auto bound = !texts[i]        ? insert->bind(at, std::nullopt)
                     : index.segmented ? insert->bind(at, velk_text::segment(*texts[i]))
                                       : insert->bind(at, *texts[i]);
        if (!bound) return base::failed(bound);
    }
    return insert;
}

base::Result<void> inserted(Statement& insert) {
    auto done = insert.execute();
    if (!done) return base::failed(done);
    return {};
}

}  // namespace

base::Result<void> index_file(Connection& connection, std::string_view file_id) {
    auto rowid = connection.query_row<std::int64_t>("SELECT rowid FROM file_content WHERE file_id = ?1", file_id);
    if (!rowid) return base::failed(rowid);
    if (!*rowid) return {};
    auto texts = source_texts(connection, file_content_fts, **rowid);
    if (!texts) return base::failed(texts);
    if (!*texts) return {};
    auto insert = bound_entry(connection, file_content_fts, **rowid, **texts);
    if (!insert) return base::failed(insert);
    // Bound, the texts are SQLite's to keep: a long text is not held twice
    // while FTS5 takes its terms.
    texts->reset();
    return inserted(*insert);
}

base::Result<void> write_entry(Connection& connection, const IndexedTable& index, std::int64_t rowid,
                               std::span<const std::optional<std::string>> texts) {
    auto insert = bound_entry(connection, index, rowid, texts);
    if (!insert) return base::failed(insert);
    return inserted(*insert);
}

static base::Result<std::uint64_t> bring_forward_checked(Connection& connection, std::string_view schema,
                                                         bool check_soundness) {
    if (auto repaired = repair(connection, schema, check_soundness); !repaired) return base::failed(repaired);
    if (auto set = keep_merge_settings(connection); !set) return base::failed(set);
    auto version = clear_stale(connection);
    if (!version) return base::failed(version);
    std::uint64_t written = 0;
    for (const IndexedTable& index : indexed_tables) {
        if (index.source == pages_fts.source) continue;
        auto count = write_missing(connection, index);
        if (!count) return base::failed(count);
        written += *count;
    }
    if (*version < text_rule) {
        auto marked = connection.execute_batch(fmt::format("PRAGMA user_version = {}", text_rule));
        if (!marked) return base::failed(marked);
    }
    return written;
}

base::Result<std::uint64_t> bring_forward(Connection& connection, std::string_view schema) {
    return bring_forward_checked(connection, schema, true);
}

// Whether every index declared with prefix lists is stored so: a
// declaration the schema changed leaves the schema cookie as it was.
static base::Result<bool> prefixes_declared(Connection& connection) {
    for (const IndexedTable& index : indexed_tables) {
        if (index.prefix.empty()) continue;
        auto declaration = declaration_of(connection, index.name);
        if (!declaration) return base::failed(declaration);
        if (*declaration && !declares_prefix(**declaration, index)) return false;
    }
    return true;
}

base::Result<void> bring_forward(Connection& connection) {
    auto since = brought_forward_since(connection);
    if (!since) return base::failed(since);
    auto declared = prefixes_declared(connection);
    if (!declared) return base::failed(declared);
    if (*since && *declared) {
        if (auto set = keep_merge_settings(connection); !set) return set;
        return drop_unused_folders(connection);
    }
    auto written = bring_forward_checked(connection, db::schema::schema_sql, false);
    if (!written) return base::failed(written);
    if (*written > 0) base::log::info(log_target, "[TextIndex] {} entries written", *written);
    return record_forward(connection);
}

base::Result<std::uint64_t> mend(Connection& connection) {
    auto written = bring_forward_checked(connection, db::schema::schema_sql, true);
    if (!written) return base::failed(written);
    if (*written > 0) base::log::info(log_target, "[TextIndex] {} entries written after the check", *written);
    if (auto recorded = record_forward(connection); !recorded) return base::failed(recorded);
    return written;
}

base::Result<void> merge_some(Connection& connection) {
    // Each step alone in autocommit, so none waits on a transaction of the caller's.
    for (int step = 0; step < merge_steps; ++step) {
        const std::int64_t before = sqlite3_total_changes64(connection.raw());
        auto merged = connection.execute(
            fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('merge', ?1)", file_content_fts.name), merge_step_pages);
        if (!merged) return base::failed(merged);
        // FTS5 changes fewer than two rows when there was nothing to merge.
        if (sqlite3_total_changes64(connection.raw()) - before < 2) break;
    }
    return {};
}

bool sound(Connection& connection, const IndexedTable& index) {
    return fts_command(connection, index, "integrity-check").has_value();
}

base::Result<void> empty_unsound(Connection& connection, const IndexedTable& index) {
    auto declaration = declaration_of(connection, index.name);
    if (!declaration) return base::failed(declaration);
    if (!*declaration) {
        return base::fail(base::ErrorKind::database, fmt::format("no such table: {}", index.name), SQLITE_ERROR);
    }
    auto fresh = Connection::open_in_memory();
    if (!fresh) return base::failed(fresh);
    if (auto created = fresh->execute_batch(**declaration); !created) return created;
    for (std::string_view suffix : shadow_suffixes) {
        const std::string shadow = fmt::format("{}_{}", index.name, suffix);
        auto columns = fresh->query_all<std::string>("SELECT name FROM pragma_table_info(?1)", shadow);
        if (!columns) return base::failed(columns);
        if (columns->empty()) continue;  // a shadow table this declaration does not have
        auto rows = read_rows(*fresh, shadow, *columns);
        if (!rows) return base::failed(rows);
        if (auto copied = replace_rows(connection, shadow, *columns, *rows); !copied) return copied;
    }
    return {};
}

std::string without_pragmas(std::string_view schema) {
    std::string text(schema);
    RE2::GlobalReplace(&text, pragma_line(), "");
    return text;
}

}  // namespace korvex::db::text_index
