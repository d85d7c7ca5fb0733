#pragma once
// One catalogued file turned into stored text and typed facts: the fact
// extractors that apply to it, the file-name fallback when reading fails,
// the text through the content store, archive members as files of their own,
// facts grouped by extractor tag, and the file marked read or failed.
//
// Before anything is read the file is written to a journal, and taken off it
// when what was read is stored: a file still there at the next start was
// being read (or waiting to be stored) when the whole application died. It is read once more, and marked failed instead
// only when it was being read at two deaths in a row. A clean stop empties
// the journal, so it never counts as a death.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/archive_members.hpp"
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

// Writes journal entries of readings about to start, in the background:
// the entry is written while the reader works, and the reading waits for it
// only before its answer enters the application. The entries asked for while
// one write waits or runs go together in the next, so that many readers
// starting at once cost one transaction of the one writer. A write that finds
// the database busy past its connection's wait (another connection storing a
// batch of long texts, say) tries again until `stop` is requested: a reading
// is never failed for a lock that will be let go.
class ReadingJournal {
public:
    struct State;
    class Ticket {
    public:
        // As journal_reading, once the entry is written.
        base::Result<void> wait() const;

    private:
        friend class ReadingJournal;
        Ticket(std::shared_ptr<State> state, std::shared_ptr<std::optional<base::Result<void>>> written)
            : state_(std::move(state)), written_(std::move(written)) {}
        std::shared_ptr<State> state_;
        std::shared_ptr<std::optional<base::Result<void>>> written_;
    };

    explicit ReadingJournal(std::shared_ptr<base::sqlite::AsyncConnection> connection, std::stop_token stop = {});
    Ticket begin(const std::string& file_id, std::int64_t now);

private:
    std::shared_ptr<base::sqlite::AsyncConnection> connection_;
    std::stop_token stop_;
    std::shared_ptr<State> state_;
};

struct Procedure {
    std::shared_ptr<base::sqlite::AsyncConnection> connection;  // read-write, shared with the stores
    std::shared_ptr<ReadingJournal> journal;                    // on the same database
    const db::content_store::ContentStore* content = nullptr;
    Readers readers;
    db::content_store::UnixClock now = db::content_store::system_unix_seconds;
    // Once requested, a reading that ends is abandoned: nothing of it is kept.
    std::stop_token stop = {};
};

// What reading one file gave, made ready to store away from the writer.
struct Extraction {
    std::string file_id;
    std::filesystem::path path;
    std::string extension;
    db::content_store::Prepared text;
    std::vector<Fact> facts;
    std::optional<std::vector<db::archive_members::Member>> members;
    std::optional<std::string> failure;  // a reading failure, recorded on the file
    std::vector<base::Error> errors;     // extractor errors, the first returned once stored
};

// Reads the file with the journal holding it: the entry stays until the
// reading is stored (or leaves with the error when none is given back), so
// that a death between reading and storing counts for the file.
// Cancelled when the stop was requested while it was read.
base::Result<Extraction> read_file(const Procedure& procedure, const std::string& file_id,
                                   const std::filesystem::path& path, const std::string& extension);

// Stores readings in one immediate transaction: the full-text index writes
// one segment for them all. A file whose storing fails keeps nothing (the
// others are then stored one by one and kept), and every file leaves the
// journal. One result per reading, as extract_file's.
std::vector<base::Result<void>> store_readings(base::sqlite::Connection& connection,
                                               std::span<const Extraction> readings, std::int64_t now);

// read_file, then store_readings of that one reading. Reading failures fall
// back to the file's name and are recorded on the file without being
// returned; an error is a store failure, or an extractor's error (after
// everything else was stored).
base::Result<void> extract_file(const Procedure& procedure, const std::string& file_id,
                                const std::filesystem::path& path, const std::string& extension);

// ---- the reading journal ----

inline constexpr std::string_view interrupted_reason = "the application stopped while this file was being read";

// A file being read at this many deaths in a row is not read again.
inline constexpr std::int64_t deaths_before_failing = 2;

// Creates the journal, or brings an older one forward in one transaction.
base::Result<void> create_journal(base::sqlite::Connection& connection);
// The file is being read; a death it was read at before stays counted.
base::Result<void> journal_reading(base::sqlite::Connection& connection, const std::string& file_id, std::int64_t now);
// The reading ended, however it ended.
base::Result<void> journal_read(base::sqlite::Connection& connection, const std::string& file_id);
// A clean stop: no file was being read when the application ended.
base::Result<void> clear_journal(base::sqlite::Connection& connection);
// At start: each file being read when the application died has that death
// counted and is read again; at deaths_before_failing its name becomes its
// text and the failure is recorded. A file journalled at an earlier death but
// not being read at this one leaves the journal. Answers how many failed.
base::Result<std::size_t> fail_interrupted_readings(const Procedure& procedure);

}  // namespace korvex::extractor::service
