#pragma once
// The search engine's one door to korvex.db at query time: the reads each
// evidence arm needs, the reads that fill a finished hit, and the filter
// clause. Every read is a job on the store's own connection thread; jobs run
// one at a time in arrival order, and the calling thread waits for its answer,
// so arms running on several threads never overlap on the database. Values
// reach SQL only as bound parameters. A failed read answers one error whose
// text is the read's prefix followed by the database's own text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/sqlite.hpp"
#include "korvex/search/records.hpp"
#include "korvex/search/vector_index.hpp"

namespace korvex::db::stored_text {
class HeadUnpacker;
}

namespace korvex::search::store {

// One value bound to the filter clause.
using SqlValue = std::variant<std::int64_t, std::string>;

struct FilterClause {
    std::string text;  // empty, or " AND " and the conditions, to follow a WHERE condition
    std::vector<SqlValue> values;  // one per "?", in order
};

// The SQL form of the filters. Columns are those of `files f`, named through
// the alias so the clause stays unambiguous beside a join.
FilterClause build_filter_clause(const SearchFilters& filters);

// A backslash before every backslash, percent sign and low line, for
// LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

// The name index's expression for files whose name or path may hold one of
// the terms: each term all of its trigrams, each quoted, the terms joined by
// OR. The index keeps no positions, so it finds every name holding the term
// and some holding its trigrams apart; the caller's LIKE decides. None when a
// term is shorter than a trigram, holds "/" or is not UTF-8 (or there is no
// term): then only reading every name answers.
std::optional<std::string> name_trigram_query(std::span<const std::string> terms);

// The full-text read keeps this many characters of each text by default.
inline constexpr std::size_t full_text_chars = 60'000;

struct FtsRow {
    std::string file_id;
    double rank = 0;  // FTS5 rank: smaller is better
    std::optional<std::string> prefix;  // the stored text's head as ranking::early_head makes it
    std::uint64_t position = 0;  // from 1
    // Read with the words named (search_fts_in_turn's words_of): the phrases
    // the text holds, bit i for the i-th.
    std::optional<std::int64_t> phrases_found;
    // Read so, with a near group: whether NEAR of its phrases matches the text.
    std::optional<bool> near;
};

// Phrases of search_fts_in_turn's expressions, by their place there, and
// the distance in words NEAR would join them with.
struct NearGroup {
    std::vector<std::size_t> phrases;
    std::uint64_t words = 0;
};

struct DocumentFrequencies {
    std::int64_t total = 0;  // indexed rows
    std::vector<std::int64_t> per_term;  // matching rows, in term order
};

// What document_frequencies counted, kept for one state of the database:
// counting a common term reads its whole entry list, and a question's terms
// come back in question after question.
struct FrequencyCache {
    static constexpr std::size_t most_terms = 4096;  // a full cache starts over
    std::int64_t data_version = -1;  // PRAGMA data_version when counted
    std::optional<std::int64_t> total;
    std::unordered_map<std::string, std::int64_t> per_term;
};

// A text row's file and how its text is stored, as reading its head needs.
struct TextRow {
    std::string file_id;
    std::optional<std::pair<std::int64_t, bool>> text;  // rowid and packed, for a text stored
};

// The words arm's text heads and their rows, kept for one state of the
// database as the counts are: a common word's best rows come back question
// after question, and each costs a look-up of its row, a read of its stored
// text and its unpacking.
struct HeadCache {
    static constexpr std::size_t most_heads = 16'384;        // a full map starts over
    std::int64_t data_version = -1;                          // PRAGMA data_version when read
    std::unordered_map<std::int64_t, std::string> by_rowid;  // a text row's early head
    std::unordered_map<std::int64_t, TextRow> rows;          // a text row, by its rowid
};

// The places files were made in, as search_places reads them, kept for one
// state of the database: most questions name none, and listing them is a
// read of every place.
struct PlaceCache {
    std::int64_t data_version = -1;
    bool listed = false;
    struct Place {
        std::string key;    // city, state or country
        std::string value;  // as stored
        std::string lowered;
    };
    std::vector<Place> places;
};

struct NameCandidate {
    std::string file_id;
    std::string filename;
    std::string path;
};

struct WeightedRow {
    std::string file_id;
    double weight = 0;
    std::uint64_t position = 0;  // from 1
};

struct LabelTagRow {
    std::string file_id;
    std::string tag;
    double confidence = 0;
};

struct CopyEntry {
    std::string content_hash;
    std::optional<std::int64_t> created_at;
    std::string path;  // or the address when the file has no path
};

struct FileMetadata {
    std::optional<std::string> name;
    std::optional<std::string> path;  // or the address
    std::optional<std::int64_t> size_bytes;
    std::optional<std::int64_t> modified_at;
    std::optional<std::int64_t> created_at;
    std::optional<std::string> origin_device;  // absent for this machine's files
};

// Start included, end excluded, Unix seconds.
using TimeWindow = std::pair<std::int64_t, std::int64_t>;

template <class T>
using ById = std::unordered_map<std::string, T>;

// What fills a finished hit beside its snippet.
struct HitDetails {
    ById<CopyEntry> copies;       // files with a content hash
    ById<FileMetadata> metadata;  // with filters, only files that pass them
    ById<Provenance> provenance;  // files with text that have not failed
    ById<UnreadReason> unread;    // files without text, or failed
};

struct NearRow {
    std::string file_id;
    double distance = 0;  // cosine distance: smaller is nearer
    std::uint64_t position = 0;  // from 1
};

// The entries of a meaning catalogue a question vector asks for, with how
// strongly, in the catalogue's order.
using Asked = std::vector<std::pair<std::string, float>>;
// A catalogue's reading of a question vector under a model's name vectors.
using CatalogueRead =
    std::function<base::Result<Asked>(base::sqlite::Connection&, std::string_view model, std::span<const float>)>;

// The kind and image-label catalogues; one left empty asks for nothing.
struct Catalogues {
    CatalogueRead kinds{};
    CatalogueRead labels{};
};

// The three in-memory vector indexes, shared with whoever warms them.
struct VectorSlots {
    std::shared_ptr<vector_index::Slot> passages = std::make_shared<vector_index::Slot>();
    std::shared_ptr<vector_index::Slot> meaning = std::make_shared<vector_index::Slot>();
    std::shared_ptr<vector_index::Slot> picture = std::make_shared<vector_index::Slot>();
};

// Fills one vector-index slot from a read-only connection; answers how many
// vectors it loaded.
using SlotWarmer = std::function<base::Result<std::uint64_t>(base::sqlite::Connection&)>;

class SearchStore {
public:
    // The text index's reads (the words arm's) go through `text_connection`,
    // every other read through `connection`, so the arms' reads run side by side.
    SearchStore(base::sqlite::AsyncConnection connection, base::sqlite::AsyncConnection text_connection,
                Catalogues catalogues = {});
    // The store over its own read-only connections to the database at `path`.
    static base::Result<SearchStore> open(const std::filesystem::path& path, Catalogues catalogues = {});

    // Vector scans, and the unpacking of the words arm's text heads and of
    // full_texts' texts, split over `pool` from now on; one thread when none.
    void scan_with(std::shared_ptr<base::TaskPool> pool) { scan_pool_ = std::move(pool); }

    // ---- arm reads ----

    // Best rank first, at most `limit` rows, each with its text's head.
    base::Result<std::vector<FtsRow>> search_fts(std::string_view match_expression, std::uint64_t limit);
    // The rows of each expression in turn, best rank first within each, a
    // file once, at most `limit` in all and numbered from 1; heads are read
    // for these rows only, and kept (heads_held). `phrases`, when given, are every expression's
    // phrases in the order they stand in it (the same for each): their row
    // counts are taken once, kept as document_frequencies keeps them, and
    // the rank is bm25's with those counts. `words_of`, given beside them,
    // names each phrase's word (from 0), and the two expressions are then
    // the AND of the words and their OR: a row of the OR that holds a
    // phrase of every word is a row of the AND; each row read so tells
    // whether `near`'s phrases stand near, when it names two or more.
    base::Result<std::vector<FtsRow>> search_fts_in_turn(std::span<const std::string> match_expressions,
                                                         std::uint64_t limit, std::span<const std::string> phrases = {},
                                                         std::span<const std::size_t> words_of = {},
                                                         const NearGroup& near = {});
    // Every file matching, in no set order; no heads are read.
    base::Result<std::vector<std::string>> fts_files(std::string_view match_expression);
    // The same, read on the store's other connection while the text
    // connection reads what the caller asks next: the answer comes by the
    // receiver (nullopt only if the store is gone first).
    base::OneshotReceiver<base::Result<std::vector<std::string>>> fts_files_beside(std::string match_expression);
    // Per file id, one flag per term (each a complete FTS5 expression): whether
    // the file's text matches it. One statement per term; none without ids.
    // A term whose count document_frequencies keeps, and which few files
    // hold, is read whole; any other is looked up file by file.
    base::Result<ById<std::vector<bool>>> terms_held(std::span<const std::string> file_ids,
                                                     std::span<const std::string> terms);
    // A term that is not a valid expression counts 0. Counts are kept until
    // another connection commits, at most FrequencyCache::most_terms of them.
    base::Result<DocumentFrequencies> document_frequencies(std::span<const std::string> terms);
    // How many term counts are kept now.
    base::Result<std::size_t> frequencies_held();
    // How many text heads are kept now: search_fts_in_turn keeps those it
    // reads, until another connection commits, at most HeadCache::most_heads.
    base::Result<std::size_t> heads_held();
    // Files whose name or path holds one of the terms (LIKE, escaped), those
    // holding more of them in the name first, then shorter names (then id),
    // at most `limit`. The name and folder indexes find the rows of the terms
    // of three characters or more; the others are looked for in every name
    // and every folder.
    base::Result<std::vector<NameCandidate>> search_filename_candidates(std::span<const std::string> terms,
                                                                        std::uint64_t limit);
    // This device's files in the windows: earlier windows first, newest first
    // within one, each file once, at most `limit`.
    base::Result<std::vector<std::string>> search_when(std::span<const TimeWindow> windows, std::int64_t limit);
    // Files made in a city (1.0), state (0.9) or country (0.8) the question names.
    base::Result<std::vector<WeightedRow>> search_places(std::string_view question, std::uint64_t limit);
    // Per file the largest confidence among the named tags (a person's tag 1.0).
    base::Result<std::vector<WeightedRow>> search_kind_tags(std::span<const std::string> tag_names,
                                                            std::uint64_t limit);
    // System tags of the given names, in SQLite's order.
    base::Result<std::vector<LabelTagRow>> search_label_tags(std::span<const std::string> tag_names);
    // The kinds and labels the question vector asks for, under the text model.
    base::Result<Asked> kinds_asked(std::span<const float> question_vector);
    base::Result<Asked> labels_asked(std::span<const float> question_vector);

    // The `limit` files nearest the vector among one model's whole-file
    // vectors in `slot`, nearest first; `label` names the read in its error.
    base::Result<std::vector<NearRow>> held(std::span<const float> question_vector, vector_index::Slot& slot,
                                            std::string_view label, std::string_view model, std::uint64_t limit);
    // held over the slot of the model (the text or the image model).
    base::Result<std::vector<NearRow>> search_vector(std::span<const float> question_vector, std::string_view model,
                                                     std::string_view label, std::uint64_t limit);
    // The `limit` files nearest the vector by their best passage.
    base::Result<std::vector<vector_index::Hit>> search_passages(std::span<const float> question_vector,
                                                                 std::uint64_t limit);

    // ---- hit details (an empty id list answers at once) ----

    base::Result<ById<std::string>> full_texts(std::span<const std::string> file_ids,
                                               std::size_t length = full_text_chars);
    // What a caller makes of a text's head, given the file's place in the
    // ids asked for: true when the head decided it. `longest` tells the
    // last head the text is given by, whatever the answer.
    using HeadUse = std::function<bool(std::size_t at, std::string_view head, bool longest)>;
    // Each text of `file_ids` given to `use` by its first `first_chars`
    // characters, then, where that did not decide it, by its first `chars`
    // (as full_texts cuts them); files without a text are passed over. One
    // snapshot and one look-up of the rows; `use` runs off the connection,
    // several calls at once, each head as soon as it is unpacked.
    base::Result<void> use_text_heads(std::span<const std::string> file_ids, std::size_t first_chars, std::size_t chars,
                                      const HeadUse& use);
    // Characters [start, end) of the white-space-normalised text, cut to
    // `most` with "…" added; none without a text.
    base::Result<std::optional<std::string>> passage_text(std::string_view file_id, std::size_t start,
                                                          std::size_t end, std::size_t most);
    // Stored previews that are not empty.
    base::Result<ById<std::string>> get_summary_snippets(std::span<const std::string> file_ids);
    // The details of the files, read in one statement; a failure names it
    // "Metadata batch error: " ("Filtered metadata error: " with filters).
    base::Result<HitDetails> hit_details(std::span<const std::string> file_ids, const SearchFilters& filters);

    // Fills the vector-index slots in order from a read-only connection of
    // its own, so it never waits behind queries; answers the vectors loaded.
    // Blocking: the caller runs it on its blocking pool. The first failure
    // ends it; slots already filled stay filled.
    static base::Result<std::uint64_t> warm_vectors(const std::filesystem::path& database,
                                                    std::span<const SlotWarmer> slots);
    // The warmers of this store's slots: passages, then the text model's
    // and the image model's whole-file vectors.
    std::vector<SlotWarmer> slot_warmers() const;

private:
    template <class F>
    auto run(std::string_view prefix, F&& job);
    template <class F>
    auto run_text(std::string_view prefix, F&& job);

    base::Result<Asked> ask(const CatalogueRead& catalogue, std::string_view prefix,
                            std::span<const float> question_vector);

    base::sqlite::AsyncConnection connection_;
    base::sqlite::AsyncConnection text_connection_;
    Catalogues catalogues_;
    VectorSlots slots_;
    std::shared_ptr<base::TaskPool> scan_pool_;
    // Read and written only by jobs on the text connection's thread.
    std::shared_ptr<FrequencyCache> frequencies_ = std::make_shared<FrequencyCache>();
    std::shared_ptr<PlaceCache> places_ = std::make_shared<PlaceCache>();  // used on the first connection's thread
    // The words arm's text heads kept, and their unpackers, one a thread;
    // used only by jobs on the text connection's thread.
    std::shared_ptr<std::vector<db::stored_text::HeadUnpacker>> unpackers_;
    std::shared_ptr<HeadCache> heads_ = std::make_shared<HeadCache>();
    // full_texts' unpackers, used only by jobs on the other connection's thread.
    std::shared_ptr<std::vector<db::stored_text::HeadUnpacker>> detail_unpackers_;
};

}  // namespace korvex::search::store
