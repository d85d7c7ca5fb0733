#pragma once
// Typed facts about a file (`file_fields`), written as groups: each writer
// owns an extractor tag and replaces everything under it at once, so a newer
// reading never leaves an older one's stray fields behind.

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db::field_store {

struct TextWithConfidence {
    std::string text;
    float confidence = 0;
    bool operator==(const TextWithConfidence&) const = default;
};

struct NumberWithConfidence {
    double number = 0;
    float confidence = 0;
    bool operator==(const NumberWithConfidence&) const = default;
};

using FieldValue = std::variant<std::string, double, TextWithConfidence, NumberWithConfidence>;
using Field = std::pair<std::string, FieldValue>;

// As FieldStore::set, inside the caller's transaction (a batch of files
// written at once).
base::Result<void> write_fields(base::sqlite::Connection& connection, const std::string& file_id,
                                const std::string& extractor, const std::vector<Field>& fields);

class FieldStore {
public:
    explicit FieldStore(std::shared_ptr<base::sqlite::AsyncConnection> connection);

    // Replaces every field of the file under `extractor` by `fields`, in one
    // immediate transaction; an empty list writes nothing. A key the file
    // already has under another tag is taken over.
    base::Result<void> set(std::string file_id, std::string extractor, std::vector<Field> fields) const;

private:
    std::shared_ptr<base::sqlite::AsyncConnection> connection_;
};

}  // namespace korvex::db::field_store
