#pragma once
// The records the search engine hands out and passes between its pieces: the
// fused hit, the kind of evidence behind it, the evidence arms, the narrowing
// of a query, how a hit's text was read and why a file has no text. `Why`,
// `Provenance` and `UnreadReason` leave the engine as JSON; the others never do.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace korvex::search {

// The evidence arms; the number is the value's place.
enum class SignalKind : std::uint8_t {
    filename_path,
    kind_intent,
    content_fts,
    content_semantic,
    clip_image,
    label,
    place,
    when,
};
inline constexpr std::size_t signal_kind_count = 8;

// The name as log lines show it.
std::string_view to_string(SignalKind kind);

// What kind of evidence found a hit. Its order is not SignalKind's.
enum class Why : std::uint8_t { name, words, meaning, picture, kind, label, place, when };

// The one mapping between the two orders.
Why why_of(SignalKind kind);

std::string_view to_string(Why why);
// Exactly the eight lower-case words; anything else is an error naming it.
base::Result<Why> why_from_string(std::string_view word);
nlohmann::json why_json(Why why);
nlohmann::json why_list_json(const std::vector<Why>& whys);
base::Result<std::vector<Why>> why_list_from_json(const nlohmann::json& list);

enum class UnreadReason : std::uint8_t {
    no_reader,
    not_yet_extracted,
    waiting_for_ocr,
    ocr_found_nothing,
    nothing_to_read,
    extraction_failed,
};

std::string_view to_string(UnreadReason reason);
base::Result<UnreadReason> unread_reason_from_string(std::string_view word);
// null for an absent reason.
nlohmann::json unread_json(std::optional<UnreadReason> reason);
// [["no_reader",12],["waiting_for_ocr",3]], in the order given.
nlohmann::json unread_counts_json(const std::vector<std::pair<UnreadReason, std::uint64_t>>& counts);

struct Provenance {
    std::string extraction_type{};  // "ocr", "pdf_native", ...
    std::optional<std::string> ocr_engine{};
    std::optional<double> ocr_confidence{};

    bool operator==(const Provenance&) const = default;
};

// The three keys in order, absent values (and a confidence that is not
// finite) as null; an absent provenance is null.
nlohmann::ordered_json provenance_json(const std::optional<Provenance>& provenance);

struct SearchHit {
    std::string file_id{};
    double score = 0;
    std::vector<Why> why{};  // arms whose contribution was above 0, in first-contribution order
    std::optional<double> name_evidence{};
    std::optional<double> words_evidence{};
    std::optional<double> meaning_evidence{};
    std::optional<double> picture_evidence{};
    std::optional<double> kind_evidence{};
    std::optional<double> label_evidence{};
    bool maybe = false;
    std::vector<std::string> copies{};  // paths (or addresses) of files of the same content folded in
    std::optional<std::string> name{};
    std::optional<std::string> path{};  // the address when the file has no path
    std::optional<std::int64_t> size_bytes{};
    std::optional<std::int64_t> modified_at{};
    std::optional<std::int64_t> created_at{};
    std::optional<std::string> origin_device{};  // absent for this machine's files
    std::optional<std::string> snippet{};
    std::optional<Provenance> provenance{};
    std::optional<UnreadReason> unread{};
};

// Whether hits get snippets. Making one reads the hit's text, so a caller
// that shows only names and paths asks for none.
enum class Snippets { made, left_out };

// All absent: no narrowing. Bounds are inclusive and refuse an unknown value.
struct SearchFilters {
    std::optional<std::int64_t> min_size{};
    std::optional<std::int64_t> max_size{};
    std::optional<std::int64_t> min_modified{};
    std::optional<std::int64_t> max_modified{};
    std::optional<std::int64_t> min_created{};
    std::optional<std::int64_t> max_created{};
    std::optional<std::vector<std::string>> extensions{};  // without the dot; present and empty passes nothing
    std::optional<std::string> path_contains{};

    bool any() const;
};

}  // namespace korvex::search
