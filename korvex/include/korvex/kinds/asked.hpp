#pragma once
// What kinds a question asks for, and what kinds a file has. A question asks
// for a kind by meaning: its vector is compared with every stored name of
// every kind (catalogue labels and names, a person's words) under the
// model's question gate. Everything here only reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::kinds {

// (kind tag name, confidence from 0 to 1), most confident first, equal
// confidences by tag name.
using AskedKinds = std::vector<std::pair<std::string, float>>;

// One kind of one file.
struct FileKind {
    std::int64_t tag_id = 0;
    std::string key;
    std::string label;  // the key when the kind has no `kinds` row
    std::optional<std::string> label_zh{};
    bool by_person = false;             // the person kept the file in it
    std::optional<float> confidence{};  // the highest of its rows; none when all are null

    // "tag_id", "key", "label", "label_zh", "by_person", "confidence".
    nlohmann::ordered_json to_json() const;
    bool operator==(const FileKind&) const = default;
};

// The kinds whose closest name lies at least at the model's gate and within
// its `near` of the closest kind of all; confidence (s - gate) / (1 - gate).
// Empty for a model without a question gate, an empty vector, or a vector
// whose length no stored name has.
base::Result<AskedKinds> kinds_asked(base::sqlite::Connection& connection, std::string_view model,
                                     std::span<const float> question);

// The person's kinds first, then by highest confidence (null last), then name.
base::Result<std::vector<FileKind>> kinds_of_file(base::sqlite::Connection& connection, std::string_view file_id);
// The most specific kind the file has (one that is no other kind's parent),
// other than the background kind; none when nothing qualifies.
base::Result<std::optional<FileKind>> what_it_is(base::sqlite::Connection& connection, std::string_view file_id);
// What each file is, in the order given, in one statement however many there are.
base::Result<std::vector<std::optional<FileKind>>> what_they_are(base::sqlite::Connection& connection,
                                                                 std::span<const std::string> file_ids);
// This device's file at a path or address.
base::Result<std::optional<std::string>> file_at(base::sqlite::Connection& connection, std::string_view path);
// The lower-cased words of the file's kinds (keys and labels, each once);
// empty when no file of this device is there.
base::Result<std::vector<std::string>> kinds_at(base::sqlite::Connection& connection, std::string_view path);

}  // namespace korvex::kinds
