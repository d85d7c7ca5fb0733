/*
 * Replaces the fields one extractor has stored for one file. FieldStore::set runs the work through
 * call_wait, replace opens an immediate transaction there, and write_fields deletes the old rows
 * before it inserts the new ones. The commit comes last, so a failure on the way returns with
 * nothing committed.
 */
#include "korvex/db/field_store.hpp"

#include <optional>

namespace korvex::db::field_store {
namespace {

using base::sqlite::Connection;

struct Columns {
    std::optional<std::string> text;
    std::optional<double> number;
    std::optional<double> confidence;
};

Columns columns_of(const FieldValue& value) {
    struct Visit {
        Columns operator()(const std::string& text) const { return {text, {}, {}}; }
        Columns operator()(double number) const { return {{}, number, {}}; }
        Columns operator()(const TextWithConfidence& v) const { return {v.text, {}, v.confidence}; }
        Columns operator()(const NumberWithConfidence& v) const { return {{}, v.number, v.confidence}; }
    };
    return std::visit(Visit{}, value);
}

}  // namespace

// Opens no transaction: a failure midway returns with the delete and the earlier inserts already
// run, so a caller that needs all or nothing must hold one. An empty list still clears the
// extractor's rows.
base::Result<void> write_fields(Connection& connection, const std::string& file_id, const std::string& extractor,
                                const std::vector<Field>& fields) {
    auto cleared =
        connection.execute("DELETE FROM file_fields WHERE file_id = ?1 AND extractor = ?2", file_id, extractor);
    if (!cleared) return base::failed(cleared);
    for (const auto& [key, value] : fields) {
        const Columns c = columns_of(value);
        auto written = connection.execute(
            "INSERT OR REPLACE INTO file_fields (file_id, key, value_text, value_num, confidence, extractor) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            file_id, key, c.text, c.number, c.confidence, extractor);
        if (!written) return base::failed(written);
    }
    return {};
}

namespace {

base::Result<void> replace(Connection& connection, const std::string& file_id, const std::string& extractor,
                           const std::vector<Field>& fields) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    if (auto written = write_fields(connection, file_id, extractor, fields); !written) return written;
    return transaction->commit();
}

}  // namespace

FieldStore::FieldStore(std::shared_ptr<base::sqlite::AsyncConnection> connection)
    : connection_(std::move(connection)) {}

base::Result<void> FieldStore::set(std::string file_id, std::string extractor, std::vector<Field> fields) const {
    // Returns before the delete, so here an empty list keeps the stored fields, unlike in
    // write_fields.
    if (fields.empty()) return {};
    auto done =
        connection_->call_wait([&](Connection& connection) { return replace(connection, file_id, extractor, fields); });
    if (!done) {
        done.error().message = "Database error: " + done.error().message;
        return done;
    }
    return {};
}

}  // namespace korvex::db::field_store
