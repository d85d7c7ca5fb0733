#pragma once
// Stored vectors of one source (passages, or one model's whole-file vectors)
// kept in memory as signed 8-bit codes with one scale per vector, scanned with
// integer dot products in parallel; the best max(2k, 100) files are then
// ranked exactly by the cosine distance of their stored 32-bit vectors.
//
// An index keeps itself current from change marks that writers of vectors
// leave in a process-wide registry, SQLite's data version, and the number of
// stored vectors.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/sqlite.hpp"

namespace korvex::search::vector_index {

inline constexpr std::string_view text_model = "bge_m3_int8";
inline constexpr std::string_view image_model = "clip_vit_b_32";
inline constexpr std::uint32_t removed_file_slot = 0xffff'ffff;

// Passages (no model), or the whole-file vectors of one model.
struct Source {
    std::optional<std::string> model;

    static Source passages() { return {}; }
    static Source whole_file(std::string_view model_name) { return {std::string(model_name)}; }
    bool is_passages() const { return !model.has_value(); }
    // The model bound into every statement: the text model for passages.
    std::string_view model_parameter() const { return model ? std::string_view(*model) : text_model; }
    bool operator==(const Source&) const = default;
};

struct StoredRow {
    std::string file_id;
    std::int64_t seq = 0;
    std::int64_t char_start = 0;
    std::int64_t char_end = 0;
    std::vector<std::uint8_t> vector;  // little-endian floats
};

struct Quantised {
    std::vector<std::int8_t> codes;
    float scale = 0;  // (max |x| / 127) / |x|
};

// None for an all-zero (or empty) vector.
std::optional<Quantised> quantise(std::span<const float> vector);

// Sum of a[i] * b[i] in 32-bit integers. The first is the vectorised kernel,
// the second the plain reference it must agree with.
std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n);
std::int32_t dot_i8_reference(const std::int8_t* a, const std::int8_t* b, std::size_t n);

// 1 - cosine in single precision; none for a zero query norm, a stored vector
// whose length is not the query's, an empty query or a zero stored vector.
std::optional<double> cosine_distance(std::span<const float> query, std::span<const std::uint8_t> stored,
                                      float query_norm);

class VectorIndex {
public:
    VectorIndex(std::optional<std::string> model, std::size_t dim, std::int64_t data_version)
        : model_(std::move(model)), dim_(dim), data_version_(data_version) {}

    // Counts the row for its file, and holds it when it has the index's
    // dimension (the first row sets it) and is not all zeros.
    void push(const StoredRow& row);
    // Marks the file's rows removed and forgets its count.
    void remove_file(std::string_view file_id);

    std::size_t dim() const { return dim_; }
    std::size_t rows() const { return row_file_.size(); }
    std::size_t removed() const { return removed_; }
    std::size_t live() const { return rows() - removed_; }
    std::size_t counted() const { return counted_; }
    std::size_t built_rows() const { return built_rows_; }
    std::int64_t data_version() const { return data_version_; }
    const std::optional<std::string>& model() const { return model_; }

    void set_data_version(std::int64_t version) { data_version_ = version; }
    void mark_built() { built_rows_ = rows(); }

    // Approximate scores of every row against the query codes; removed rows
    // score the lowest finite float. Split over `pool` when given.
    std::vector<float> scores(const Quantised& query, base::TaskPool* pool) const;

    struct Candidate {
        std::uint32_t row;
        float score;
    };
    // Each file's best row (ties keep the lower row), best first, ties by
    // file id; at most `limit`.
    std::vector<Candidate> best_per_file(const std::vector<float>& scores, std::size_t limit) const;

    const std::string& file_of(std::uint32_t row) const { return files_[row_file_[row]]; }
    std::uint32_t seq_of(std::uint32_t row) const { return seq_[row]; }
    std::pair<std::uint32_t, std::uint32_t> span_of(std::uint32_t row) const { return spans_[row]; }

private:
    std::uint32_t slot_for(const std::string& file_id);

    std::vector<std::string> files_;
    std::unordered_map<std::string, std::uint32_t> slot_of_file_;
    std::vector<std::vector<std::uint32_t>> rows_of_file_;
    std::vector<std::uint32_t> count_of_file_;
    std::vector<std::uint32_t> row_file_;
    std::vector<std::uint32_t> seq_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
    std::vector<std::int8_t> codes_;
    std::vector<float> scales_;
    std::optional<std::string> model_;
    std::size_t dim_ = 0;
    std::int64_t data_version_ = 0;
    std::size_t counted_ = 0;
    std::size_t removed_ = 0;
    std::size_t built_rows_ = 0;
};

// One source's index, shared by the searches of a store; empty until the
// first refresh builds it. Held locked for a whole warm or search.
struct Slot {
    std::mutex lock;
    std::optional<VectorIndex> index;
};

struct Hit {
    std::string file_id;
    double distance = 0;
    std::size_t position = 0;  // from 1
    std::uint32_t char_start = 0;
    std::uint32_t char_end = 0;
};

// The connection's main database file, canonical where possible; none in memory.
std::optional<std::filesystem::path> database(base::sqlite::Connection& connection);

base::Result<void> refresh(base::sqlite::Connection& connection, const Source& source,
                           std::optional<VectorIndex>& contents);
// Refreshes and answers the rows held; the next search compares the count again.
base::Result<std::size_t> warm(base::sqlite::Connection& connection, Slot& slot, const Source& source);
base::Result<std::vector<Hit>> nearest(base::sqlite::Connection& connection, Slot& slot, const Source& source,
                                       std::span<const float> query, std::size_t k, base::TaskPool* pool = nullptr);

// Writers of vectors say which file changed; never fails.
void vectors_changed(base::sqlite::Connection& connection, const Source& source, std::string_view file_id);
void vectors_written(base::sqlite::Connection& connection, std::string_view file_id);

}  // namespace korvex::search::vector_index
