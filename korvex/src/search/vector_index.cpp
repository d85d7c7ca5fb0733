/*
 * Finds the files whose stored vectors lie nearest to a query, using an in-memory index of 8-bit
 * codes kept in step with SQLite. Writers leave change marks in a process-wide registry; each
 * search first applies them to the index, or rebuilds it. Every live row is then scored by an
 * integer dot product, the best row of each file is kept, and the leading candidates are measured
 * again with the exact floats from the database. The slot's lock is held from the refresh to the
 * last exact measurement.
 */
#include "korvex/search/vector_index.hpp"

#include <immintrin.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "base/oneshot.hpp"
#include "korvex/db/vector_blob.hpp"

namespace korvex::search::vector_index {

namespace {

using base::sqlite::Connection;

constexpr std::size_t max_marked_files = 4096;
constexpr std::size_t rows_per_task = 32'768;
// Below any real similarity, so a removed row can never outrank a live one.
constexpr float removed_score = std::numeric_limits<float>::lowest();

struct Statements {
    std::string_view full_read;
    std::string_view one_file;
    std::string_view count;
    std::string_view one_vector;
};

// Both sets share column order and parameter numbers, so the callers need not know which table
// they read. A whole-file vector poses as a single passage with sequence 0 and an empty span; "?3
// = 0" keeps the third parameter in use there.
const Statements& statements_for(const Source& source) {
    static const Statements passages{
        "SELECT file_id, seq, char_start, char_end, vector FROM passages WHERE model_name = ?1",
        "SELECT file_id, seq, char_start, char_end, vector FROM passages WHERE file_id = ?1 AND model_name = ?2",
        "SELECT COUNT(*) FROM passages WHERE model_name = ?1",
        "SELECT vector FROM passages WHERE file_id = ?1 AND model_name = ?2 AND seq = ?3"};
    static const Statements whole_file{
        "SELECT file_id, 0, 0, 0, vector FROM embeddings WHERE model_name = ?1",
        "SELECT file_id, 0, 0, 0, vector FROM embeddings WHERE file_id = ?1 AND model_name = ?2",
        "SELECT COUNT(*) FROM embeddings WHERE model_name = ?1",
        "SELECT vector FROM embeddings WHERE file_id = ?1 AND model_name = ?2 AND ?3 = 0"};
    return source.is_passages() ? passages : whole_file;
}

// Pending change marks of one database and source.
struct Changed {
    std::set<std::string> files;
    bool all = false;
};

struct MarkKey {
    std::filesystem::path database;
    Source source;
    bool operator<(const MarkKey& other) const {
        if (database != other.database) return database < other.database;
        return source.model < other.source.model;
    }
};

// Process-wide: every connection to the same file shares its marks.
struct ChangeRegistry {
    std::mutex lock;
    std::map<MarkKey, Changed> marks;
};

ChangeRegistry& changed_registry() {
    static ChangeRegistry registry;
    return registry;
}

// Hands over the pending marks and leaves an empty set in one step under the lock, so a mark made
// meanwhile falls to the next refresh. The caller now owns the only copy and must act on it.
Changed take_marks(const std::filesystem::path& path, const Source& source) {
    auto& registry = changed_registry();
    std::scoped_lock lock(registry.lock);
    const auto found = registry.marks.find(MarkKey{path, source});
    if (found == registry.marks.end()) return {};
    return std::exchange(found->second, Changed{});
}

// Every row of a statement, handed one at a time.
template <class OnRow, class... Params>
base::Result<void> read(Connection& connection, std::string_view sql, OnRow&& on_row, const Params&... params) {
    return connection.for_each(
        sql,
        [&](const base::sqlite::Statement& statement) -> base::Result<void> {
            auto file_id = statement.get<std::string>(0);
            auto seq = statement.get<std::int64_t>(1);
            auto start = statement.get<std::int64_t>(2);
            auto end = statement.get<std::int64_t>(3);
            auto vector = statement.get<std::vector<std::uint8_t>>(4);
            if (!file_id) return base::failed(file_id);
            if (!seq) return base::failed(seq);
            if (!start) return base::failed(start);
            if (!end) return base::failed(end);
            if (!vector) return base::failed(vector);
            on_row(StoredRow{std::move(*file_id), *seq, *start, *end, std::move(*vector)});
            return {};
        },
        params...);
}

// SQLite changes this number when another connection commits to the database, not for commits on
// this connection. Values from different connections cannot be compared.
base::Result<std::int64_t> data_version(Connection& connection) {
    auto version = connection.query_row<std::int64_t>("PRAGMA data_version");
    if (!version) return base::failed(version);
    return version->value_or(0);
}

// The dimension most rows have; a tie goes to the larger. Empty vectors have none.
base::Result<std::size_t> voted_dimension(Connection& connection, const Source& source) {
    std::map<std::size_t, std::size_t> rows_per_dim;
    auto counted = connection.for_each(
        statements_for(source).full_read,
        [&](const base::sqlite::Statement& statement) {
            // Four bytes per float: a blob of 1536 bytes votes for dimension 384.
            const std::size_t dim = statement.column_blob(4).size() / 4;
            if (dim > 0) ++rows_per_dim[dim];
        },
        source.model_parameter());
    if (!counted) return base::failed(counted);
    std::size_t best = 0;
    std::size_t best_rows = 0;
    for (const auto& [dim, rows] : rows_per_dim) {
        // The map runs in ascending order of dimension, so >= lets the larger one win a tie: ten
        // rows each of 384 and 512 give 512.
        if (rows >= best_rows) {
            best = dim;
            best_rows = rows;
        }
    }
    return best;
}

// Builds into a local index and replaces contents only after both reads have succeeded, so an
// error leaves the previous contents as they were.
base::Result<void> full_build(Connection& connection, const Source& source, std::int64_t version,
                              std::optional<VectorIndex>& contents) {
    // Two reads: the vote first, so the vectors are never all held as floats.
    auto dim = voted_dimension(connection, source);
    if (!dim) return base::failed(dim);
    VectorIndex built(source.model, *dim, version);
    auto pushed = read(
        connection, statements_for(source).full_read, [&](const StoredRow& row) { built.push(row); },
        source.model_parameter());
    if (!pushed) return base::failed(pushed);
    built.mark_built();
    contents = std::move(built);
    return {};
}

// Decides when patching no longer pays. Removed rows still cost memory and a scan step, so they
// trigger a rebuild above 1024 and a fifth of all rows: 1500 removed of 7000 do, 1500 of 8000 do
// not. The last test catches rows that are counted but not stored, as after a change of dimension:
// 300 counted, 100 live and 250 at the last build asks for a new vote.
bool needs_rebuild(const VectorIndex& index, bool count_mismatch) {
    const std::size_t rows = index.rows();
    const std::size_t live = index.live();
    if (index.removed() > 1024 && 5 * index.removed() > rows) return true;
    if (count_mismatch) return true;
    return index.counted() > 2 * live && live < index.built_rows();
}

float norm_of(std::span<const float> vector) {
    float sum = 0;
    for (const float x : vector) sum += x * x;
    return std::sqrt(sum);
}

}  // namespace

// Maps the largest component to 127 and folds the vector's length into scale, so that code times
// scale approximates the unit vector. For {3, 4} the codes are 95 and 127 and the scale is
// (4/127)/5, about 0.0063, which gives back roughly 0.6 and 0.8. A zero vector has no direction
// and yields nothing.
std::optional<Quantised> quantise(std::span<const float> vector) {
    float sum_of_squares = 0;
    float largest = 0;
    for (const float x : vector) {
        sum_of_squares += x * x;
        largest = std::max(largest, std::fabs(x));
    }
    if (sum_of_squares == 0 || largest == 0) return std::nullopt;
    Quantised quantised;
    quantised.codes.reserve(vector.size());
    for (const float x : vector) {
        const float code = std::round(x / largest * 127.0f);
        quantised.codes.push_back(static_cast<std::int8_t>(std::clamp(code, -128.0f, 127.0f)));
    }
    quantised.scale = (largest / 127.0f) / std::sqrt(sum_of_squares);
    return quantised;
}

namespace {

// Sign-extends 32 codes at a time to 16 bits and multiplies pairs into 32-bit
// sums; a product of two codes never leaves the 16-bit range it needs.
__attribute__((target("avx2"))) std::int32_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
    __m256i sums = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i a_low = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(va));
        const __m256i a_high = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1));
        const __m256i b_low = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb));
        const __m256i b_high = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1));
        // madd multiplies 16-bit lanes and adds neighbouring products into 32 bits. With codes up
        // to 127 a position adds at most 16,129, so the 32-bit total has room for about 133,000
        // dimensions.
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(a_low, b_low));
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(a_high, b_high));
    }
    // Folds eight partial sums into one: the two 128-bit halves are added, then the swapped 64-bit
    // pairs, then the swapped neighbours.
    const __m128i halves = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    const __m128i pairs = _mm_add_epi32(halves, _mm_shuffle_epi32(halves, 0b01'00'11'10));
    const __m128i total = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0b10'11'00'01));
    std::int32_t sum = _mm_cvtsi128_si32(total);
    // Handles what is left after the blocks of 32: for n = 100 the vector loop covers 96 and this
    // one the last 4.
    for (; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    return sum;
}

using DotKernel = std::int32_t (*)(const std::int8_t*, const std::int8_t*, std::size_t);

DotKernel chosen_kernel() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? dot_i8_avx2 : dot_i8_reference;
}

}  // namespace

std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
    // The processor is examined once, on the first call; initialisation of a function-local static
    // is thread-safe, so pool threads may arrive here together.
    static const DotKernel kernel = chosen_kernel();
    return kernel(a, b, n);
}

// The scalar kernel, used where AVX2 is absent. The arithmetic is all integer, so both kernels
// return the same sum and scores do not depend on the processor.
__attribute__((optimize("no-tree-vectorize"))) std::int32_t dot_i8_reference(const std::int8_t* a, const std::int8_t* b,
                                                                             std::size_t n) {
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    return sum;
}

// One minus the cosine: 0 for the same direction, 1 for a right angle, 2 for opposite. For {3, 4}
// against {4, 3} it is 1 - 24/25 = 0.04. query_norm must be the length of query, computed once by
// the caller. A blob of another dimension or a zero vector has no distance.
std::optional<double> cosine_distance(std::span<const float> query, std::span<const std::uint8_t> stored,
                                      float query_norm) {
    if (query_norm == 0 || stored.size() != 4 * query.size() || query.empty()) return std::nullopt;
    float dot = 0;
    float sum_of_squares = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
        std::uint32_t bits = 0;
        // Copied through memcpy because the blob's bytes need not be aligned for a float.
        std::memcpy(&bits, stored.data() + 4 * i, 4);
        const float x = std::bit_cast<float>(bits);
        dot += query[i] * x;
        sum_of_squares += x * x;
    }
    if (sum_of_squares == 0) return std::nullopt;
    return static_cast<double>(1.0f - dot / (query_norm * std::sqrt(sum_of_squares)));
}

// A slot number indexes files_, rows_of_file_ and count_of_file_ alike, so the three must grow
// together. Slots are not given up on removal; a file that returns gets its old one.
std::uint32_t VectorIndex::slot_for(const std::string& file_id) {
    if (const auto found = slot_of_file_.find(file_id); found != slot_of_file_.end()) return found->second;
    const auto slot = static_cast<std::uint32_t>(files_.size());
    files_.push_back(file_id);
    slot_of_file_.emplace(file_id, slot);
    rows_of_file_.emplace_back();
    count_of_file_.push_back(0);
    return slot;
}

void VectorIndex::push(const StoredRow& row) {
    const std::uint32_t slot = slot_for(row.file_id);
    // Counted before the vector is checked, because counted() is compared with COUNT(*), which
    // includes rows whose vector is empty, zero or of another dimension.
    ++count_of_file_[slot];
    ++counted_;
    const std::vector<float> vector = db::vector_blob::floats(std::span(row.vector));
    if (dim_ == 0) dim_ = vector.size();
    if (vector.size() != dim_ || dim_ == 0) return;
    auto quantised = quantise(vector);
    if (!quantised) return;
    // The row number is the common index into row_file_, seq_, spans_ and scales_, and its codes
    // start at number * dim_. Everything that can reject a row must therefore come before these
    // appends.
    const auto number = static_cast<std::uint32_t>(row_file_.size());
    rows_of_file_[slot].push_back(number);
    row_file_.push_back(slot);
    seq_.push_back(static_cast<std::uint32_t>(row.seq));
    spans_.emplace_back(static_cast<std::uint32_t>(row.char_start), static_cast<std::uint32_t>(row.char_end));
    codes_.insert(codes_.end(), quantised->codes.begin(), quantised->codes.end());
    scales_.push_back(quantised->scale);
}

// Only marks the rows as removed, since erasing them would shift the numbers of all later rows.
// For a file with three database rows, one of them unusable, counted_ falls by 3 and removed_
// rises by 2.
void VectorIndex::remove_file(std::string_view file_id) {
    const auto found = slot_of_file_.find(std::string(file_id));
    if (found == slot_of_file_.end()) return;
    const std::uint32_t slot = found->second;
    for (const std::uint32_t row : rows_of_file_[slot]) row_file_[row] = removed_file_slot;
    removed_ += rows_of_file_[slot].size();
    rows_of_file_[slot].clear();
    counted_ -= count_of_file_[slot];
    count_of_file_[slot] = 0;
}

std::vector<float> VectorIndex::scores(const Quantised& query, base::TaskPool* pool) const {
    std::vector<float> out(rows());
    auto score_range = [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            if (row_file_[row] == removed_file_slot) {
                out[row] = removed_score;
                continue;
            }
            const std::int32_t dot = dot_i8(codes_.data() + row * dim_, query.codes.data(), dim_);
            // Both scales already contain the division by vector length, so the product
            // approximates the cosine.
            out[row] = static_cast<float>(dot) * scales_[row] * query.scale;
        }
    };
    if (pool == nullptr || rows() <= rows_per_task) {
        score_range(0, rows());
        return out;
    }
    struct Part {
        std::size_t begin;
        base::OneshotReceiver<std::monostate> done;
    };
    std::vector<Part> parts;
    // The calling thread keeps the first range for itself. With 70,000 rows the pool gets 32,768
    // to 65,536 and 65,536 to 70,000. The ranges do not overlap, so writing to out needs no lock.
    for (std::size_t begin = rows_per_task; begin < rows(); begin += rows_per_task) {
        const std::size_t end = std::min(begin + rows_per_task, rows());
        parts.push_back({begin, pool->submit([&score_range, begin, end] { score_range(begin, end); })});
    }
    score_range(0, rows_per_task);
    // Each part must be waited for before returning, because the tasks refer to score_range and
    // out on this stack frame.
    for (auto& part : parts) {
        // A part the pool dropped (it is stopping) is scored here instead.
        if (!part.done.wait()) score_range(part.begin, std::min(part.begin + rows_per_task, rows()));
    }
    return out;
}

std::vector<VectorIndex::Candidate> VectorIndex::best_per_file(const std::vector<float>& scores,
                                                               std::size_t limit) const {
    std::vector<std::optional<Candidate>> best(files_.size());
    for (std::uint32_t row = 0; row < rows(); ++row) {
        const std::uint32_t slot = row_file_[row];
        if (slot == removed_file_slot) continue;
        auto& current = best[slot];
        if (!current || scores[row] > current->score) current = Candidate{row, scores[row]};
    }
    std::vector<Candidate> candidates;
    for (const auto& candidate : best) {
        if (candidate) candidates.push_back(*candidate);
    }
    const auto better = [&](const Candidate& a, const Candidate& b) {
        // Arguments are swapped to put higher scores first. Equal scores fall back to the file id,
        // so the order does not depend on the order in which files were loaded.
        if (const auto order = std::strong_order(b.score, a.score); order != 0) return order < 0;
        return file_of(a.row) < file_of(b.row);
    };
    if (candidates.size() > limit) {
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(limit), candidates.end(),
                          better);
        candidates.resize(limit);
    } else {
        std::sort(candidates.begin(), candidates.end(), better);
    }
    return candidates;
}

// The canonical path makes different spellings and symbolic links lead to the same marks. A
// connection without a path gets no key, so no marks are kept for it.
std::optional<std::filesystem::path> database(Connection& connection) {
    const std::filesystem::path& path = connection.path();
    if (path.empty()) return std::nullopt;
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    return error ? path : canonical;
}

// Brings the index up to date by the cheapest sufficient route: a full build if there is none or
// everything is marked, otherwise a reread of the marked files. The version is read before the
// marks are taken, so a failure there leaves them pending. The caller must hold the slot's lock.
base::Result<void> refresh(Connection& connection, const Source& source, std::optional<VectorIndex>& contents) {
    auto version = data_version(connection);
    if (!version) return base::failed(version);
    Changed marks;
    if (const auto path = database(connection)) marks = take_marks(*path, source);
    if (!contents || marks.all) return full_build(connection, source, *version, contents);

    const Statements& sql = statements_for(source);
    for (const std::string& file_id : marks.files) {
        // Removal must precede the reread, or the file's old rows would stay live beside the new
        // ones. A deleted file simply yields no rows.
        contents->remove_file(file_id);
        auto reread = read(
            connection, sql.one_file, [&](const StoredRow& row) { contents->push(row); }, file_id,
            source.model_parameter());
        if (!reread) {
            // The marks are already consumed and this file may be half loaded, so the index is
            // dropped and the next refresh builds it anew.
            contents.reset();
            return base::failed(reread);
        }
    }

    bool count_mismatch = false;
    // Another connection's commit may concern other tables, so a row count is compared before
    // paying for a rebuild. The version is stored only once the count has succeeded; after an
    // error the next refresh counts again.
    if (contents->data_version() != *version) {
        auto count = connection.query_row<std::int64_t>(sql.count, source.model_parameter());
        if (!count) return base::failed(count);
        contents->set_data_version(*version);
        count_mismatch = static_cast<std::size_t>(count->value_or(0)) != contents->counted();
    }
    if (needs_rebuild(*contents, count_mismatch)) return full_build(connection, source, *version, contents);
    return {};
}

base::Result<std::size_t> warm(Connection& connection, Slot& slot, const Source& source) {
    std::scoped_lock lock(slot.lock);
    if (auto refreshed = refresh(connection, source, slot.index); !refreshed) return base::failed(refreshed);
    if (!slot.index) return 0;
    // The next search may use another connection, whose data_version is unrelated to this one. A
    // value that should match none forces that search to compare row counts.
    slot.index->set_data_version(std::numeric_limits<std::int64_t>::min());
    return slot.index->live();
}

base::Result<std::vector<Hit>> nearest(Connection& connection, Slot& slot, const Source& source,
                                       std::span<const float> query, std::size_t k, base::TaskPool* pool) {
    std::scoped_lock lock(slot.lock);
    if (auto refreshed = refresh(connection, source, slot.index); !refreshed) return base::failed(refreshed);
    const auto& index = slot.index;
    if (!index || k == 0 || query.empty() || query.size() != index->dim()) return std::vector<Hit>{};
    const auto quantised = quantise(query);
    if (!quantised) return std::vector<Hit>{};

    // The 8-bit scores are approximate, so more candidates than needed go on to exact measurement:
    // 100 for k = 10, 160 for k = 80.
    const auto candidates = index->best_per_file(index->scores(*quantised, pool), std::max<std::size_t>(2 * k, 100));
    auto statement = connection.prepare_cached(statements_for(source).one_vector);
    if (!statement) return base::failed(statement);
    const float query_norm = norm_of(query);
    std::vector<Hit> hits;
    for (const auto& candidate : candidates) {
        // SQLite refuses to bind a statement that has been stepped and not reset, so this comes
        // first in every round, including those after a skipped candidate.
        statement->reset();
        const std::string& file_id = index->file_of(candidate.row);
        if (!statement->bind_all(file_id, source.model_parameter(),
                                 static_cast<std::int64_t>(index->seq_of(candidate.row))))
            continue;
        auto stepped = statement->step();
        // A row that has vanished, or cannot be read, costs only its own candidate, not the
        // search.
        if (!stepped || !*stepped || statement->column_is_null(0)) continue;
        const auto blob = statement->column_blob(0);
        const auto distance = cosine_distance(
            query, std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()), query_norm);
        if (!distance) continue;
        const auto [start, end] = index->span_of(candidate.row);
        hits.push_back(Hit{file_id, *distance, 0, start, end});
    }
    // Ends the last read, so that the cached statement does not keep a read transaction open.
    statement->reset();
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (const auto order = std::strong_order(a.distance, b.distance); order != 0) return order < 0;
        return a.file_id < b.file_id;
    });
    if (hits.size() > k) hits.resize(k);
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i].position = i + 1;
    return hits;
}

// Records that a file's vectors differ from what an index may hold; nothing is reread until the
// next refresh. Repeated changes to one file take one entry. The 4097th distinct file turns the
// list into a single mark for everything, which bounds memory and leads to a full build.
void vectors_changed(Connection& connection, const Source& source, std::string_view file_id) {
    const auto path = database(connection);
    if (!path) return;
    auto& registry = changed_registry();
    std::scoped_lock lock(registry.lock);
    Changed& marks = registry.marks[MarkKey{*path, source}];
    if (marks.all) return;
    marks.files.emplace(file_id);
    if (marks.files.size() > max_marked_files) {
        marks.files.clear();
        marks.all = true;
    }
}

// Marks the file for the passage source and both whole-file models, so a caller need not know
// which of them its write touched.
void vectors_written(Connection& connection, std::string_view file_id) {
    vectors_changed(connection, Source::passages(), file_id);
    vectors_changed(connection, Source::whole_file(text_model), file_id);
    vectors_changed(connection, Source::whole_file(image_model), file_id);
}

}  // namespace korvex::search::vector_index
