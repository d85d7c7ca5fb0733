#pragma once
// One catalogued file turned into stored text and typed facts: the fact
// extractors that apply to it, the file-name fallback when reading fails,
// the text through the content store, archive members as files of their own,
// facts grouped by extractor tag, and the file marked read or failed.
//
// Before anything is read the file is written to a journal, and taken off it
// afterwards: a file still there at the next start was being read when the
// whole application died, and is marked failed instead of being read again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/content_store.hpp"
#include "korvex/extractor/exif.hpp"
#include "korvex/extractor/dispatch.hpp"
#include "korvex/db/field_store.hpp"

namespace korvex::extractor::service {

using db::field_store::FieldStore;
using db::field_store::FieldValue;

inline constexpr std::size_t max_list_fact_entries = 200;

struct Fact {
    std::string key;
    FieldValue value;
    std::string tag;
    bool operator==(const Fact&) const = default;
};

enum class FactExtractor { text, exif };

std::string_view name_of(FactExtractor extractor);
bool applies(FactExtractor extractor, std::string_view extension);

// camera_make, camera_model, captured_at_text, gps_lat, gps_lon under
// "exif_v1" as far as present, then always exif_read = 1 under "exif_v2".
std::vector<Fact> exif_facts(const std::optional<exif::ExifData>& exif);
// The EXIF reader's answer (its facts object) back as data; none when empty.
std::optional<exif::ExifData> exif_of_reading(std::string_view facts);

// One FieldStore::set per tag, tags in byte order; the first failure stops
// the rest and carries the context "store {tag} fields".
base::Result<void> store_facts(const FieldStore& fields, const std::string& file_id, std::vector<Fact> facts);

struct Procedure {
    std::shared_ptr<base::sqlite::AsyncConnection> connection;  // read-write, shared with the stores
    const db::content_store::ContentStore* content = nullptr;
    const FieldStore* fields = nullptr;
    Readers readers;
    db::content_store::UnixClock now = db::content_store::system_unix_seconds;
};

// Reading failures fall back to the file's name and are recorded on the file
// without being returned; an error is a store failure, or an extractor's
// error (after everything else was stored).
base::Result<void> extract_file(const Procedure& procedure, const std::string& file_id,
                                const std::filesystem::path& path, const std::string& extension);

// ---- the reading journal ----

inline constexpr std::string_view interrupted_reason = "the application stopped while this file was being read";

base::Result<void> create_journal(base::sqlite::Connection& connection);
// Files journalled when the application died: their name as their text and
// the failure recorded; the journal is emptied. Answers how many.
base::Result<std::size_t> fail_interrupted_readings(const Procedure& procedure);

}  // namespace korvex::extractor::service
