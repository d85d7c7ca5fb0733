/*
 * Reads files into text and facts, stores them, and journals each reading so that one cut off by
 * the death of the process is noticed later. read_file enters the file in the journal, runs the
 * extractors and returns an Extraction; store_readings writes a batch of those and deletes their
 * journal rows in the same transaction. Concurrent readings share queued journal writes through
 * ReadingJournal, whose tickets tell each reading when its row is there. The table must exist
 * first, and fail_interrupted_readings has to run before new readings begin, since it takes every
 * row marked as being read for an interrupted one.
 */
#include "korvex/extractor/procedure.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/extractor/archive_member_files.hpp"
#include "korvex/extractor/types.hpp"
#include "korvex/file_types.hpp"
#include "korvex/ocr/speech.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::service {
namespace {

using base::sqlite::Connection;
using Json = nlohmann::json;

constexpr std::string_view log_target = "korvex::extractor::service";

// What the fact extractors gather for one file.
struct FileExtraction {
    std::vector<Fact> facts;
    // Stays unset when the text extractor does not apply; read_file then stores an empty text.
    std::optional<std::string> text;
    // Set only when an archive was read. Unset makes write_reading skip the members, while an
    // empty list is still handed to keep_members.
    std::optional<std::vector<db::archive_members::Member>> members;
    // Why the text could not be read. It ends up in the file's stored status and is not returned
    // to the caller as an error.
    std::optional<std::string> failure;
    std::optional<bool> heard_final;  // a recording heard by the reader: whether that is final
};

base::Error database_error(base::Error error) {
    error.message = "Database error: " + error.message;
    return error;
}

// One invalid byte gives up the whole string, so nothing but valid UTF-8 from a path reaches the
// stored text.
std::string valid_or_empty(const std::string& text) { return base::is_valid_utf8(text) ? text : std::string{}; }

std::string name_of_file(const std::filesystem::path& path) { return valid_or_empty(path.filename().string()); }

// The text that still finds an unreadable file: its name and its folder.
std::string name_and_folder(const std::filesystem::path& path) {
    return name_of_file(path) + " " + valid_or_empty(path.parent_path().string());
}

// A compact JSON array of at most max_list_fact_entries entries.
template <class T>
std::string list_fact(const std::vector<T>& entries) {
    const auto kept = std::min(entries.size(), max_list_fact_entries);
    const Json list(std::vector<T>(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept)));
    // The strict default would throw on invalid UTF-8, which names taken from inside an archive
    // may hold; here such bytes are replaced.
    return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A reader's facts come from a file it parsed: read with the depth cap.
std::optional<Json> parsed(std::string_view facts) {
    auto json = base::parse_json(facts);
    // Other JSON values are refused, so callers can look up keys without checking the type again.
    if (!json || !json->is_object()) return std::nullopt;
    return std::move(*json);
}

// An entry that is not an object is skipped, and a missing key reads as an empty string or a size
// of 0.
std::vector<db::archive_members::Member> members_of(const Json& facts) {
    std::vector<db::archive_members::Member> members;
    const auto list = facts.find("members");
    if (list == facts.end() || !list->is_array()) return members;
    for (const auto& m : *list) {
        if (!m.is_object()) continue;
        members.push_back(
            {m.value("name", ""), m.value("content_hash", ""), m.value("text", ""), m.value("size", std::uint64_t{0})});
    }
    return members;
}

template <class T>
std::vector<T> list_of(const Json& facts, std::string_view key) {
    std::vector<T> out;
    const auto list = facts.find(key);
    if (list == facts.end() || !list->is_array()) return out;
    for (const auto& entry : *list) {
        if (entry.is_primitive() && !entry.is_null()) out.push_back(entry.get<T>());
    }
    return out;
}

// The names of the PDFs inside that need text recognition.
std::vector<std::string> scan_names(const Json& facts) {
    std::vector<std::string> names;
    const auto list = facts.find("scans");
    if (list == facts.end() || !list->is_array()) return names;
    for (const auto& scan : *list) {
        if (const auto name = scan.find("name"); name != scan.end() && name->is_string()) names.push_back(*name);
    }
    return names;
}

// A failed reading leaves the file name as the text, so the archive can still be found, and leaves
// the members unset.
void read_archive_text(const Procedure& p, const std::filesystem::path& path, FileExtraction& record) {
    auto reading = p.readers.read({.reader = "archive", .path = path});
    if (!reading) {
        base::log::warn(log_target, "archive {} not read: {}", path.string(), reading.error().message);
        record.failure = reading.error().message;
        record.text = name_of_file(path);
        return;
    }
    // Facts that do not parse cost only the scans and the members: the text is still kept, and the
    // members become an empty list.
    const Json facts = parsed(reading->facts).value_or(Json::object());
    if (const auto scans = scan_names(facts); !scans.empty()) {
        record.facts.push_back({"archive_scans", list_fact(scans), "extract_v1"});
    }
    velk_text::trim_space_in_place(reading->text);
    record.text = std::move(reading->text);
    record.members = members_of(facts);
}

// Unlike an archive, a PDF that cannot be loaded sets no failure: its text is empty and it is
// stored as indexed, so that text recognition can take it up.
void read_pdf_text(const Procedure& p, const std::filesystem::path& path, FileExtraction& record) {
    auto reading = p.readers.read({.reader = "pdf", .path = path});
    if (!reading) {
        base::log::warn(log_target, "the PDF structure reader could not load {}: {}; left to text recognition",
                        path.string(), reading.error().message);
        record.text = std::string{};
        return;
    }
    const Json facts = parsed(reading->facts).value_or(Json::object());
    if (const auto pages = list_of<std::uint32_t>(facts, "pages_without_text"); !pages.empty()) {
        // Stored as a JSON string: pages 2 and 5 become "[2,5]".
        record.facts.push_back({"pdf_pages_without_text", list_fact(pages), "extract_v1"});
    }
    record.text = std::move(reading->text);
}

// Never fails as a whole. Trouble with the file goes into the record, together with a text that
// can stand in for the content, so the file is still stored and indexed.
void read_text(const Procedure& p, const std::filesystem::path& path, std::string_view extension,
               FileExtraction& record) {
    if (is_archive_extension(extension)) return read_archive_text(p, path, record);
    if (extension == "pdf") return read_pdf_text(p, path, record);
    // For a recording this may also set heard_final, which add_speech_facts reads later.
    auto text = extract_file_content(p.readers, path, &record.heard_final);
    if (!text) {
        base::log::warn(log_target, "extract failed for {}: {}; falling back to filename indexing", path.string(),
                        text.error().message);
        record.failure = text.error().message;
    }
    std::string kept = text ? std::move(*text) : name_and_folder(path);
    velk_text::trim_space_in_place(kept);
    record.text = std::move(kept);
}

// On an error no fact is added, not even exif_read, so the picture is not marked as read.
base::Result<void> read_exif_facts(const Procedure& p, const std::filesystem::path& path, FileExtraction& record) {
    auto reading = p.readers.read({.reader = "exif", .path = path});
    if (!reading) return std::unexpected(std::move(reading.error()).context("exif task"));
    std::ranges::move(exif_facts(exif_of_reading(reading->facts)), std::back_inserter(record.facts));
    return {};
}

// Only the exif extractor can return an error here, and read_file collects it in the errors of the
// Extraction.
base::Result<void> run_extractor(FactExtractor extractor, const Procedure& p, const std::filesystem::path& path,
                                 std::string_view extension, FileExtraction& record) {
    if (extractor == FactExtractor::exif) return read_exif_facts(p, path, record);
    read_text(p, path, extension, record);
    return {};
}

// A clock before the epoch counts as 0, so stored times are not negative.
std::int64_t now_or_zero(const Procedure& p) { return std::max<std::int64_t>(p.now(), 0); }

// Marks a recording as read for good or as merely tried, the latter with the time of the attempt.
// Nothing is added while hearing is unavailable or switched off, so such a recording carries no
// mark from this reading.
void add_speech_facts(const Procedure& p, const std::filesystem::path& path, std::string_view extension,
                      FileExtraction& record) {
    if (!is_audio_extension(extension) && !is_video_extension(extension)) return;
    if (!speech::can_hear() || !speech::hearing()) return;
    // What the reader itself reported wins; speech::settled decides only when it reported nothing.
    // The two facts have different tags, so writing one does not replace the other.
    if (record.heard_final.value_or(speech::settled(path))) {
        record.facts.push_back({"speech_read", 1.0, "speech_v1"});
    } else {
        record.facts.push_back({"speech_tried", static_cast<double>(now_or_zero(p)), "speech_try"});
    }
}

// Runs the delete through the connection and waits for it. Code that already holds a Connection
// inside a transaction uses the other overload.
base::Result<void> take_off_journal(const Procedure& p, const std::string& file_id) {
    auto done = p.connection->call_wait([&](Connection& c) { return journal_read(c, file_id); });
    if (!done) return std::unexpected(database_error(std::move(done.error())));
    return {};
}

// Takes the file off the journal when the reading gives nothing to store,
// however it ends; a reading handed on is taken off where it is stored.
class JournalEntry {
public:
    JournalEntry(const Procedure& p, std::string file_id, const ReadingJournal::Ticket& written)
        : p_(p), file_id_(std::move(file_id)), written_(written) {}
    ~JournalEntry() {
        if (handed_on_) return;
        // The entry may be written on another connection: taken off only
        // once it is there, or it would stay behind.
        (void)written_.wait();
        // A destructor cannot return the error, so it is only logged. The row then stays and looks
        // like an interrupted reading at the next start.
        if (auto done = take_off_journal(p_, file_id_); !done) {
            base::log::error(log_target, "reading of {} not taken off the journal: {}", file_id_, done.error().message);
        }
    }
    JournalEntry(const JournalEntry&) = delete;
    JournalEntry& operator=(const JournalEntry&) = delete;

    void hand_on() { handed_on_ = true; }

private:
    // Held by reference, as is the ticket below, so both must outlive this object.
    const Procedure& p_;
    std::string file_id_;
    const ReadingJournal::Ticket& written_;
    bool handed_on_ = false;
};

// Facts grouped by tag, tags in byte order: each group replaces its tag.
std::map<std::string, std::vector<db::field_store::Field>> by_tag(std::vector<Fact> facts) {
    std::map<std::string, std::vector<db::field_store::Field>> groups;
    for (auto& fact : facts) groups[fact.tag].emplace_back(std::move(fact.key), std::move(fact.value));
    return groups;
}

// A picture's capture time from the camera's date text, kept on its row so
// the home feed can group photos by the hour they were taken.
base::Result<void> write_capture_time(Connection& c, const Extraction& r) {
    for (const auto& fact : r.facts) {
        const auto* text = std::get_if<std::string>(&fact.value);
        // Only the first captured_at_text that holds a string counts.
        if (fact.key != "captured_at_text" || text == nullptr) continue;
        const auto ms = exif::capture_local_ms(*text);
        // A date that cannot be read is no error: the column keeps what it had.
        if (!ms) return {};
        // Rounds down to whole seconds also before 1970, where plain division would round towards
        // zero: -1500 ms gives -1 with remainder -500, hence -2, while -1000 ms stays at -1.
        auto stamped = c.execute("UPDATE files SET captured_at = ?2 WHERE id = ?1", r.file_id,
                                 *ms / 1000 - (*ms % 1000 < 0 ? 1 : 0));
        if (!stamped) return base::failed(stamped);
        return {};
    }
    return {};
}

// Writes everything of one reading except its full-text entry, which store_together adds
// afterwards. It opens no transaction of its own: on an error the earlier writes stay until the
// caller's transaction is dropped.
base::Result<void> write_reading(Connection& c, const Extraction& r, std::int64_t now) {
    if (auto stored = db::content_store::write_text(c, r.file_id, r.text, extraction_type_for(r.extension), now);
        !stored) {
        return std::unexpected(database_error(std::move(stored.error())).context("store content"));
    }
    if (r.members) {
        if (auto kept = archive_member_files::keep_members(c, r.file_id, r.path, *r.members, now); !kept) {
            return std::unexpected(database_error(std::move(kept.error())).context("store the papers inside"));
        }
    }
    for (const auto& [tag, group] : by_tag(r.facts)) {
        if (auto stored = db::field_store::write_fields(c, r.file_id, tag, group); !stored) {
            return std::unexpected(
                database_error(std::move(stored.error())).context(fmt::format("store {} fields", tag)));
        }
    }
    if (auto stamped = write_capture_time(c, r); !stamped) {
        return std::unexpected(database_error(std::move(stamped.error())).context("store the capture time"));
    }
    // The text failure comes before an extractor's error, and only the first of those errors is
    // kept as the reason.
    std::optional<std::string> reason = r.failure;
    if (!reason && !r.errors.empty()) reason = r.errors.front().message;
    auto recorded = reason ? db::content_store::write_failed(c, r.file_id, *reason)
                           : db::content_store::write_indexed(c, r.file_id);
    // A status that cannot be written is logged and not returned, so it does not cost the file its
    // text and facts.
    if (!recorded) {
        base::log::error(log_target, "failure status not recorded for {}: {}", r.file_id, recorded.error().message);
    }
    return {};
}

// The result a stored reading answers: an extractor's error, once stored.
base::Result<void> outcome_of(const Extraction& r) {
    // A failure to read the text is not reported here, since it is already in the file's stored
    // status.
    if (!r.errors.empty()) return std::unexpected(r.errors.front());
    return {};
}

// A failed delete is only logged, so it does not undo the reading stored in the same transaction.
void take_off_journal(Connection& c, const Extraction& r) {
    if (auto off = journal_read(c, r.file_id); !off) {
        base::log::error(log_target, "reading of {} not taken off the journal: {}", r.file_id, off.error().message);
    }
}

// Every reading, and its leaving the journal, in one transaction; the first
// store failure drops them all.
base::Result<void> store_together(Connection& c, std::span<const Extraction> readings, std::int64_t now) {
    // Takes the write lock at once, so a competing writer is met here and not halfway through the
    // batch.
    auto transaction = c.begin_immediate();
    if (!transaction) return std::unexpected(database_error(std::move(transaction.error())).context("store content"));
    for (const Extraction& r : readings) {
        // Leaving without a commit also undoes the journal deletions of the readings before this
        // one, so their rows are back for the next attempt.
        if (auto stored = write_reading(c, r, now); !stored) return stored;
        take_off_journal(c, r);
    }
    // The full-text entries last, so that their pending terms go out as one
    // segment at the commit (see db::content_store::write_text).
    for (const Extraction& r : readings) {
        if (auto entry = db::text_index::index_file(c, r.file_id); !entry) {
            return std::unexpected(database_error(std::move(entry.error())).context("store content"));
        }
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(database_error(std::move(committed.error())).context("store content"));
    }
    return {};
}

}  // namespace

// Shared by the journal, its tickets and the queued write through shared pointers, so it lasts as
// long as one of them needs it. The mutex guards the waiting list, the queued flag and the results
// the entries point to.
struct ReadingJournal::State {
    struct Entry {
        std::string file_id;
        std::int64_t now;
        // Empty until the write is settled. The ticket holds the same pointer, so it can read the
        // result after the entry is gone.
        std::shared_ptr<std::optional<base::Result<void>>> written;
    };

    std::mutex mutex;
    std::condition_variable written;
    std::vector<Entry> waiting;
    bool queued = false;  // a write is queued and has not yet taken the waiting entries

    // The flag is cleared under the same lock that empties the list. An entry added later
    // therefore finds it false and queues a write of its own; cleared at another moment, it could
    // leave an entry that no write picks up.
    std::vector<Entry> take_waiting() {
        const std::scoped_lock held(mutex);
        queued = false;
        return std::exchange(waiting, {});
    }
    // The results are set under the mutex because wait() tests them under it, or a waiter could
    // miss the notification between its test and its sleep. One condition variable serves all
    // tickets, so all are woken and each looks at its own result.
    void settle(std::vector<Entry>& entries, const base::Result<void>& done) {
        {
            const std::scoped_lock held(mutex);
            for (Entry& entry : entries) *entry.written = done;
        }
        written.notify_all();
    }
};

namespace {

// The queued write of the waiting entries. A write the writer never runs (its
// connection closed) fails them as it goes, so no reading waits for ever.
class JournalWrite {
public:
    JournalWrite(std::shared_ptr<ReadingJournal::State> state, std::stop_token stop)
        : state_(std::move(state)), stop_(std::move(stop)) {}
    // Moving empties the other object's state, so its destructor does nothing and only the last
    // holder answers for the entries.
    JournalWrite(JournalWrite&& other) noexcept : state_(std::move(other.state_)), stop_(std::move(other.stop_)) {}
    JournalWrite& operator=(JournalWrite&&) = delete;
    ~JournalWrite() {
        if (!state_) return;
        auto entries = state_->take_waiting();
        state_->settle(entries, base::fail(base::ErrorKind::closed, "database connection closed"));
    }

    base::Result<void> operator()(Connection& c) {
        // Taken out of the member so that the destructor finds nothing left to fail once the write
        // has run.
        const auto state = std::move(state_);
        // Taken when the write starts and not when it was queued, so entries that arrived in
        // between go into the same transaction.
        auto entries = state->take_waiting();
        const auto write = [&]() -> base::Result<void> {
            auto transaction = c.begin_immediate();
            if (!transaction) return base::failed(transaction);
            for (const auto& entry : entries) {
                if (auto journalled = journal_reading(c, entry.file_id, entry.now); !journalled) return journalled;
            }
            return transaction->commit();
        };
        // Each attempt opens a new transaction and writes all the entries again. A busy or locked
        // database is tried again until a stop is requested; another error ends it at once, and
        // the whole batch gets that error.
        auto done = write();
        while (!done && base::sqlite::is_busy_or_locked(done.error()) && !stop_.stop_requested()) done = write();
        state->settle(entries, done);
        return done;
    }

private:
    std::shared_ptr<ReadingJournal::State> state_;
    std::stop_token stop_;
};

}  // namespace

ReadingJournal::ReadingJournal(std::shared_ptr<base::sqlite::AsyncConnection> connection, std::stop_token stop)
    : connection_(std::move(connection)), stop_(std::move(stop)), state_(std::make_shared<State>()) {}

// Returns without waiting for the database, so the caller can start its reader while the row is
// being written.
ReadingJournal::Ticket ReadingJournal::begin(const std::string& file_id, std::int64_t now) {
    auto written = std::make_shared<std::optional<base::Result<void>>>();
    bool queue = false;
    {
        const std::scoped_lock held(state_->mutex);
        state_->waiting.push_back({file_id, now, written});
        // Only the first entry since the last taking queues a write: if three readings begin
        // before it runs, the first sees false and queues, the other two see true and go along
        // with it.
        queue = !std::exchange(state_->queued, true);
    }
    // Called after the lock is released, because a JournalWrite dropped without running locks the
    // same mutex in its destructor. The call's own result is ignored, since the outcome reaches
    // the reading through its ticket.
    if (queue) (void)connection_->call(JournalWrite(state_, stop_));
    return Ticket(state_, std::move(written));
}

// Can be called repeatedly: the result stays once set, and each call returns a copy. read_file
// relies on this, waiting for every reader's answer and once more at the end.
base::Result<void> ReadingJournal::Ticket::wait() const {
    std::unique_lock held(state_->mutex);
    state_->written.wait(held, [&] { return written_->has_value(); });
    return **written_;
}

// Stops at the first group that fails and does not undo the groups stored before it.
base::Result<void> store_facts(const FieldStore& fields, const std::string& file_id, std::vector<Fact> facts) {
    for (auto& [tag, group] : by_tag(std::move(facts))) {
        if (auto stored = fields.set(file_id, tag, std::move(group)); !stored) {
            return std::unexpected(std::move(stored.error()).context(fmt::format("store {} fields", tag)));
        }
    }
    return {};
}

std::string_view name_of(FactExtractor extractor) { return extractor == FactExtractor::text ? "Text" : "Exif"; }

// A file to which neither extractor applies still passes through read_file and is stored with an
// empty text and a word count.
bool applies(FactExtractor extractor, std::string_view extension) {
    if (extractor == FactExtractor::exif) return file_types::is_image_extension(extension);
    return std::ranges::find(file_types::text_file_exts, extension) != file_types::text_file_exts.end() ||
           is_audio_extension(extension) || is_video_extension(extension) || is_archive_extension(extension);
}

std::vector<Fact> exif_facts(const std::optional<exif::ExifData>& exif) {
    std::vector<Fact> facts;
    if (exif) {
        if (exif->camera_make) facts.push_back({"camera_make", *exif->camera_make, "exif_v1"});
        if (exif->camera_model) facts.push_back({"camera_model", *exif->camera_model, "exif_v1"});
        // write_capture_time looks this key up by name to fill the file's row, so the two must
        // stay the same.
        if (exif->date_time_original) facts.push_back({"captured_at_text", *exif->date_time_original, "exif_v1"});
        if (exif->gps) {
            facts.push_back({"gps_lat", exif->gps->first, "exif_v1"});
            facts.push_back({"gps_lon", exif->gps->second, "exif_v1"});
        }
    }
    // Added even when no data was found, so that a picture without any still shows that it was
    // read.
    facts.push_back({"exif_read", 1.0, "exif_v2"});
    return facts;
}

// Gives nothing both for facts that do not parse and for an object with none of the four values. A
// value of the wrong type counts as missing.
std::optional<exif::ExifData> exif_of_reading(std::string_view facts) {
    const auto json = parsed(facts);
    if (!json) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto value = json->find(key);
        if (value == json->end() || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    };
    exif::ExifData exif{.gps = std::nullopt,
                        .camera_make = text("camera_make"),
                        .camera_model = text("camera_model"),
                        .date_time_original = text("date_time_original")};
    // Expects exactly two numbers, latitude first, since exif_facts stores them in that order; an
    // array of one or three is ignored.
    if (const auto gps = json->find("gps");
        gps != json->end() && gps->is_array() && gps->size() == 2 && (*gps)[0].is_number() && (*gps)[1].is_number()) {
        exif.gps = std::pair{(*gps)[0].get<double>(), (*gps)[1].get<double>()};
    }
    if (!exif.gps && !exif.camera_make && !exif.camera_model && !exif.date_time_original) return std::nullopt;
    return exif;
}

// Reads one file without storing it. An extractor's error is collected and the others still run;
// only a stop or a failed journal write makes the whole reading fail.
base::Result<Extraction> read_file(const Procedure& p, const std::string& file_id, const std::filesystem::path& path,
                                   const std::string& extension) {
    FileExtraction record;
    std::vector<base::Error> errors;
    const ReadingJournal::Ticket journalled = p.journal->begin(file_id, now_or_zero(p));
    // Declared after the ticket it refers to, so it is destroyed first and can still wait on it.
    JournalEntry entry(p, file_id, journalled);
    // No reader's answer enters the application before the file is in the
    // journal; the reader works while the entry is written.
    Procedure reading = p;
    reading.readers.read = [&](const reader_pool::ReadRequest& request) -> base::Result<reader_pool::Reading> {
        auto answer = p.readers.read(request);
        // If the row could not be written, the reader's answer is thrown away and the journal's
        // error takes its place.
        if (auto written = journalled.wait(); !written) return base::failed(written);
        return answer;
    };
    for (const FactExtractor extractor : {FactExtractor::text, FactExtractor::exif}) {
        if (!applies(extractor, extension)) continue;
        if (p.stop.stop_requested()) break;
        if (auto ran = run_extractor(extractor, reading, path, extension, record); !ran) {
            base::log::error(log_target, "{} extractor failed for {}: {} (other facts still recorded)",
                             name_of(extractor), path.string(), ran.error().message);
            errors.push_back(std::move(ran.error()));
        }
    }
    // Stopping cut the reading short: what was read is not kept or judged.
    if (p.stop.stop_requested()) {
        // The JournalEntry takes the row off on this way out, so an orderly stop does not count as
        // a death.
        return base::fail(base::ErrorKind::cancelled, "the service stopped while " + path.string() + " was read");
    }
    // Needed although the readers' answers were held back: a file without an applicable extractor
    // has not waited yet, and a text reader's journal error would otherwise be stored as a mere
    // failure of the file.
    if (auto written = journalled.wait(); !written) return std::unexpected(database_error(std::move(written.error())));
    std::string text = std::move(record.text).value_or("");
    add_speech_facts(p, path, extension, record);
    // Counted before the text is moved into the result. As this fact is added to every reading,
    // the extract_v1 group is always written, and an older list such as archive_scans is replaced
    // even when this reading has none.
    record.facts.push_back({"word_count", static_cast<double>(db::content_store::word_count(text)), "extract_v1"});
    // From here on the row is removed by storing. An Extraction that is dropped without reaching
    // store_readings leaves its row behind, and the next start takes it for an interrupted
    // reading.
    entry.hand_on();
    return Extraction{.file_id = file_id,
                      .path = path,
                      .extension = extension,
                      .text = db::content_store::prepared(std::move(text)),
                      .facts = std::move(record.facts),
                      .members = std::move(record.members),
                      .failure = std::move(record.failure),
                      .errors = std::move(errors)};
}

// Gives one result for each reading, in the same order. A result can be an extractor's error
// although the reading was stored.
std::vector<base::Result<void>> store_readings(Connection& connection, std::span<const Extraction> readings,
                                               std::int64_t now) {
    std::vector<base::Result<void>> results;
    if (store_together(connection, readings, now)) {
        for (const Extraction& r : readings) results.push_back(outcome_of(r));
    } else {
        // A file failed to store: each is stored again on its own, so that
        // only the failing one keeps nothing. No savepoint per file instead:
        // the full-text index writes out its pending entries at every
        // savepoint, which is the cost the one transaction saves.
        for (const Extraction& r : readings) {
            auto stored = store_together(connection, std::span(&r, 1), now);
            // The failed transaction also undid its journal deletion. Without this second one the
            // file would look as if the process had died while reading it.
            if (!stored) take_off_journal(connection, r);
            results.push_back(stored ? outcome_of(r) : std::move(stored));
        }
    }
    // The readings are kept: an index left unmerged only costs searches a little.
    if (auto merged = db::text_index::merge_some(connection); !merged) {
        base::log::warn(log_target, "the text index was not merged: {}", merged.error().message);
    }
    return results;
}

base::Result<void> extract_file(const Procedure& p, const std::string& file_id, const std::filesystem::path& path,
                                const std::string& extension) {
    auto reading = read_file(p, file_id, path, extension);
    if (!reading) return base::failed(reading);
    const std::int64_t now = now_or_zero(p);
    // One reading gives exactly one result, so front() is valid. The captured references hold
    // because the call waits until the work is done.
    return p.connection->call_wait(
        [&](Connection& c) { return std::move(store_readings(c, std::span(&*reading, 1), now).front()); });
}

// Can be run at every start: an existing table is left in place, and only missing columns are
// added, in the same transaction.
base::Result<void> create_journal(Connection& connection) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    // While a row exists, deaths counts the earlier deaths in a row, and reading is 1 if the file
    // has been taken up again since the last start.
    if (auto created = connection.execute_batch("CREATE TABLE IF NOT EXISTS extraction_journal ("
                                                " file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,"
                                                " started_at INTEGER NOT NULL,"
                                                " deaths INTEGER NOT NULL DEFAULT 0,"
                                                " reading INTEGER NOT NULL DEFAULT 1) WITHOUT ROWID;");
        !created) {
        return created;
    }
    // Looked up after the creation, so a table made just now already has both columns and nothing
    // is altered.
    auto columns = db::migrations::column_names(connection, "extraction_journal");
    if (!columns) return base::failed(columns);
    // Rows of an older journal were being read at the last death, none before.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 2> added{{
        {"deaths", "ALTER TABLE extraction_journal ADD COLUMN deaths INTEGER NOT NULL DEFAULT 0"},
        {"reading", "ALTER TABLE extraction_journal ADD COLUMN reading INTEGER NOT NULL DEFAULT 1"},
    }};
    for (const auto& [column, sql] : added) {
        if (std::ranges::find(*columns, column) != columns->end()) continue;
        if (auto altered = connection.execute_batch(std::string(sql)); !altered) return altered;
    }
    return transaction->commit();
}

// A file that already has a row keeps its deaths: one with deaths 1 and reading 0 becomes deaths 1
// and reading 1. Setting the count back here would keep a file that kills the process each time
// from reaching the limit.
base::Result<void> journal_reading(Connection& connection, const std::string& file_id, std::int64_t now) {
    auto done = connection.execute(
        "INSERT INTO extraction_journal (file_id, started_at, deaths, reading) VALUES (?1, ?2, 0, 1) "
        "ON CONFLICT (file_id) DO UPDATE SET started_at = excluded.started_at, reading = 1",
        file_id, now);
    if (!done) return base::failed(done);
    return {};
}

// Deletes the death count with the row, so a later reading starts from 0. A file without a row is
// no error.
base::Result<void> journal_read(Connection& connection, const std::string& file_id) {
    auto done = connection.execute("DELETE FROM extraction_journal WHERE file_id = ?1", file_id);
    if (!done) return base::failed(done);
    return {};
}

// Forgets the death counts of all files as well.
base::Result<void> clear_journal(Connection& connection) {
    auto done = connection.execute("DELETE FROM extraction_journal");
    if (!done) return base::failed(done);
    return {};
}

// Meant for one run at each start. With a limit of 2, a file being read at the first death goes
// from deaths 0 to 1 with reading 0; if it is taken up again and the process dies once more, 1 + 1
// reaches the limit and it is marked failed. A second run in the same start would delete the rows
// just set to reading 0, and their counts with them.
base::Result<std::size_t> fail_interrupted_readings(const Procedure& p) {
    using Row = std::tuple<std::string, std::string>;
    auto rows = p.connection->call_wait([](Connection& c) {
        return c.query_all<std::string, std::string>(
            "SELECT j.file_id, COALESCE(f.path, f.uri, '') "
            "FROM extraction_journal j JOIN files f ON f.id = j.file_id "
            "WHERE j.reading = 1 AND j.deaths + 1 >= ?1",
            deaths_before_failing);
    });
    if (!rows) return std::unexpected(database_error(std::move(rows.error())));
    for (const Row& row : *rows) {
        const auto& [file_id, path] = row;
        const std::string type(extraction_type_for(extension_of(path)));
        // The files are marked before the journal is changed. If this stops halfway, the rows are
        // still as they were and the next start selects the same files again.
        if (auto stored = p.content->upsert(file_id, name_and_folder(path), type); !stored) return base::failed(stored);
        if (auto failed = p.content->mark_failed(file_id, std::string(interrupted_reason)); !failed) {
            return base::failed(failed);
        }
        base::log::warn(log_target, "{} was being read at {} deaths in a row; marked failed", path,
                        deaths_before_failing);
    }
    auto counted = p.connection->call_wait([](Connection& c) -> base::Result<void> {
        auto transaction = c.begin_immediate();
        if (!transaction) return base::failed(transaction);
        // Not being read at this death: the deaths were not in a row.
        if (auto gone = c.execute("DELETE FROM extraction_journal WHERE reading = 0 OR deaths + 1 >= ?1",
                                  deaths_before_failing);
            !gone) {
            return base::failed(gone);
        }
        // Must follow the delete, which leaves only rows that were being read and are below the
        // limit. Done first, it would set reading to 0 everywhere and the delete would then empty
        // the table.
        if (auto kept = c.execute("UPDATE extraction_journal SET deaths = deaths + 1, reading = 0"); !kept) {
            return base::failed(kept);
        }
        return transaction->commit();
    });
    if (!counted) return std::unexpected(database_error(std::move(counted.error())));
    // The number of files marked failed, not of all interrupted readings.
    return rows->size();
}

}  // namespace korvex::extractor::service
