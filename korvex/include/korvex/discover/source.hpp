#pragma once
// One place where a person's work lives, as discovery and the team file name
// it: what sort of place it is, how ready it is, and whether it belongs to
// the person's organisation, which the mail domain of their address decides.
// Plain values and pure functions.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvex::discover {

// Declaration order is ranking order.
enum class Kind { share, cloud_drive, mail, calendar, chat, directory, server, code, network, wiki, tickets, database };
enum class How { ready, needs_sign_in, needs_admin, not_reachable };

inline constexpr std::array<std::string_view, 12> kind_words = {
    "share", "cloud_drive", "mail", "calendar", "chat", "directory", "server", "code", "network", "wiki", "tickets",
    "database"};
inline constexpr std::array<std::string_view, 4> how_words = {"ready", "needs_sign_in", "needs_admin",
                                                              "not_reachable"};

std::string_view word_of(Kind kind);
std::string_view word_of(How how);

// The word as a JSON string, or an object whose only key is the word and
// whose value is null; another word is "unknown variant `x`, expected one of
// ..." listing the words in order.
std::expected<Kind, std::string> kind_from_json(const nlohmann::json& value);
std::expected<How, std::string> how_from_json(const nlohmann::json& value);

struct Source {
    std::string name;  // a service or folder, often " · " and an account, host or domain
    std::string at;    // an absolute path or an address
    std::string seen;  // how it was found, one sentence
    bool team = false;
    How how = How::ready;
    Kind kind = Kind::share;
    bool operator==(const Source&) const = default;
};

// Keys "kind", "name", "at", "how", "team", "seen".
nlohmann::ordered_json to_json(const Source& source);

// The mail domain of an address: after the last "@", trailing dots dropped,
// lower-cased; none without a local part, or when the domain holds no dot or
// begins with one.
std::optional<std::string> domain_of(std::string_view email);

// The host (trailing dots dropped, lower-cased) is the domain or lies below
// it by whole labels. The domain is compared as given: callers pass lower case.
bool is_teams(std::string_view host, std::optional<std::string_view> domain);

// Team places first, then by how ready, by kind, by name's bytes (stable);
// of several places at one address (letter case aside) the best stays.
std::vector<Source> ranked(std::vector<Source> places);

}  // namespace korvex::discover
