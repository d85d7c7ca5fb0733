/*
 * Turns the search records' enums into words and JSON, and reads some of them back. Each enum
 * value is an index into a table of words, so the tables must follow the order of the enumerators.
 * Writing looks the word up by index, and reading searches the same table, which keeps the two
 * directions in step. Absent optional values are written as JSON null.
 */
#include "korvex/search/records.hpp"

#include <cmath>

#include <fmt/format.h>

#include "velk_text/chars.hpp"

namespace korvex::search {

namespace {

// A kind added without an entry here would get an empty name, as the array's size comes from
// signal_kind_count.
constexpr std::array<std::string_view, signal_kind_count> signal_kind_names{
    "FilenamePath", "KindIntent", "ContentFts", "ContentSemantic", "ClipImage", "Label", "Place", "When"};

// Indexed by SignalKind, whose order differs from that of Why: KindIntent is 1 here, while 1 in
// `why_words` is "words". An entry left out would become value 0, which prints as "name".
constexpr std::array<Why, signal_kind_count> why_of_kind{Why::name,    Why::kind,  Why::words, Why::meaning,
                                                         Why::picture, Why::label, Why::place, Why::when};

// Changing a word also changes what why_from_string accepts, so lists written with the old word
// would be refused.
constexpr std::array<std::string_view, 8> why_words{"name", "words", "meaning", "picture",
                                                    "kind", "label", "place",   "when"};

constexpr std::array<std::string_view, 6> unread_words{"no_reader",         "not_yet_extracted", "waiting_for_ocr",
                                                       "ocr_found_nothing", "nothing_to_read",   "extraction_failed"};

// The match is exact, case included, and the index found becomes the enum value: "picture" in
// `why_words` gives 3. `what` serves only the error text.
template <class E, std::size_t N>
base::Result<E> from_word(const std::array<std::string_view, N>& words, std::string_view word, std::string_view what) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) return static_cast<E>(i);
    }
    return base::fail(base::ErrorKind::invalid_input, fmt::format("unknown {} value \"{}\"", what, word));
}

}  // namespace

// `at` throws std::out_of_range for a value past the table, where plain indexing would read beyond
// it.
std::string_view to_string(SignalKind kind) { return signal_kind_names.at(static_cast<std::size_t>(kind)); }

Why why_of(SignalKind kind) { return why_of_kind.at(static_cast<std::size_t>(kind)); }

std::string_view to_string(Why why) { return why_words.at(static_cast<std::size_t>(why)); }

base::Result<Why> why_from_string(std::string_view word) { return from_word<Why>(why_words, word, "why"); }

nlohmann::json why_json(Why why) { return std::string(to_string(why)); }

nlohmann::json why_list_json(const std::vector<Why>& whys) {
    auto list = nlohmann::json::array();
    for (const Why why : whys) list.push_back(why_json(why));
    return list;
}

// One bad item fails the whole list; an empty array gives an empty list.
base::Result<std::vector<Why>> why_list_from_json(const nlohmann::json& list) {
    if (!list.is_array()) return base::fail(base::ErrorKind::invalid_input, "a why list is a JSON array");
    std::vector<Why> whys;
    for (const auto& item : list) {
        if (!item.is_string()) return base::fail(base::ErrorKind::invalid_input, "a why value is a JSON string");
        auto why = why_from_string(item.get_ref<const std::string&>());
        if (!why) return base::failed(why);
        whys.push_back(*why);
    }
    return whys;
}

std::string_view to_string(UnreadReason reason) { return unread_words.at(static_cast<std::size_t>(reason)); }

base::Result<UnreadReason> unread_reason_from_string(std::string_view word) {
    return from_word<UnreadReason>(unread_words, word, "unread reason");
}

nlohmann::json unread_json(std::optional<UnreadReason> reason) {
    if (!reason) return nullptr;
    return std::string(to_string(*reason));
}

// Each entry is a two-element array, not an object, so a count of 3 gives ["ocr_found_nothing",
// 3]. The order given is kept.
nlohmann::json unread_counts_json(const std::vector<std::pair<UnreadReason, std::uint64_t>>& counts) {
    auto list = nlohmann::json::array();
    for (const auto& [reason, count] : counts) list.push_back({std::string(to_string(reason)), count});
    return list;
}

// The ordered type writes the keys in the order set here. Both OCR keys are present even without a
// value.
nlohmann::ordered_json provenance_json(const std::optional<Provenance>& provenance) {
    if (!provenance) return nullptr;
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["extraction_type"] = provenance->extraction_type;
    object["ocr_engine"] = provenance->ocr_engine ? nlohmann::ordered_json(*provenance->ocr_engine) : nullptr;
    const auto& confidence = provenance->ocr_confidence;
    // JSON has no NaN or infinity, so such a confidence becomes null, like a missing one.
    object["ocr_confidence"] = confidence && std::isfinite(*confidence) ? nlohmann::ordered_json(*confidence) : nullptr;
    return object;
}

// A filter added to the struct must be added here too, or a search with that filter alone would
// count as unfiltered.
bool SearchFilters::any() const {
    return min_size || max_size || min_modified || max_modified || min_created || max_created || extensions ||
           path_contains;
}

}  // namespace korvex::search
