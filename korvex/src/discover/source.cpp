/*
 * Holds the shared rules for Source entries: their JSON words, the test whether a host belongs to
 * the team, and the final order. domain_of turns an email address into the normalised domain that
 * is_teams expects as its second argument, so the two are meant to be used together.
 */
#include "korvex/discover/source.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/record.hpp"
#include "velk_text/chars.hpp"

namespace korvex::discover {
namespace {

// A word of `words`, as a string or as an object {word: null}.
template <class Enum, std::size_t N>
std::expected<Enum, std::string> word_from_json(const nlohmann::json& value, const std::array<std::string_view, N>& words,
                                                std::string_view what) {
    const std::string* text = nullptr;
    if (value.is_string())
        text = &value.get_ref<const std::string&>();
    else if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        text = &value.begin().key();
    if (text == nullptr) return std::unexpected(base::record::invalid_type(value, what));
    // The position in the list becomes the enum value, and word_of uses the value as an index the
    // other way. The word lists must therefore keep the order of the enumerators.
    for (std::size_t at = 0; at < N; ++at)
        if (words[at] == *text) return static_cast<Enum>(at);
    return std::unexpected(base::record::unknown_variant(*text, words));
}

std::string without_trailing_dots(std::string text) {
    while (text.ends_with('.')) text.pop_back();
    return text;
}

}  // namespace

std::string_view word_of(Kind kind) { return kind_words[static_cast<std::size_t>(kind)]; }
std::string_view word_of(How how) { return how_words[static_cast<std::size_t>(how)]; }

std::expected<Kind, std::string> kind_from_json(const nlohmann::json& value) {
    return word_from_json<Kind>(value, kind_words, "enum Kind");
}

std::expected<How, std::string> how_from_json(const nlohmann::json& value) {
    return word_from_json<How>(value, how_words, "enum How");
}

nlohmann::ordered_json to_json(const Source& source) {
    return nlohmann::ordered_json{{"kind", word_of(source.kind)}, {"name", source.name}, {"at", source.at},
                                  {"how", word_of(source.how)},   {"team", source.team}, {"seen", source.seen}};
}

std::optional<std::string> domain_of(std::string_view email) {
    const std::string trimmed = velk_text::trim_space(email);
    // The last "@" splits the address, and one at position 0 means there is no local part.
    const auto at = trimmed.rfind('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    std::string domain = velk_text::lower_text(without_trailing_dots(trimmed.substr(at + 1)));
    if (domain.find('.') == std::string::npos || domain.starts_with('.')) return std::nullopt;
    return domain;
}

bool is_teams(std::string_view host, std::optional<std::string_view> domain) {
    if (!domain) return false;
    // Only the host is normalised. The domain must already be lower case and without a trailing
    // dot, or nothing matches.
    const std::string name = velk_text::lower_text(without_trailing_dots(std::string(host)));
    // The dot keeps lookalikes out: for "acme.test", "nas.acme.test" passes, but "notacme.test"
    // has a "t" at index 12 - 9 - 1 = 2 and fails.
    return name == *domain || (name.size() > domain->size() && name.ends_with(*domain) &&
                               name[name.size() - domain->size() - 1] == '.');
}

std::vector<Source> ranked(std::vector<Source> places) {
    std::ranges::stable_sort(places, [](const Source& a, const Source& b) {
        // false sorts before true, so team places lead. Then the declaration order of How and Kind
        // decides, and last the name.
        return std::tuple(!a.team, a.how, a.kind, std::string_view(a.name)) <
               std::tuple(!b.team, b.how, b.kind, std::string_view(b.name));
    });
    std::set<std::string> seen;
    // Must follow the sort: of several entries whose addresses differ only in case, the
    // best-ranked one stays.
    std::erase_if(places, [&](const Source& place) { return !seen.insert(velk_text::lower_text(place.at)).second; });
    return places;
}

}  // namespace korvex::discover
