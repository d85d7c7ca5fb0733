#pragma once
// The team file: an organisation's one JSON document about itself (its name
// and mail domains, its administrators, the work places it names, the places
// never read, and which outside models may be asked and which kinds of file
// never go to them). Administrators write it by hand, so the readers accept
// keys in any order, skip keys they do not know and say exactly what is
// wrong; a record may also be an array of its values in key order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/discover/source.hpp"

namespace korvex::discover::team {

// One work place the team names.
struct Named {
    Kind kind = Kind::share;
    std::string name;
    std::string at;
    std::optional<How> how;
    std::vector<std::string> who;  // mail addresses or "*"; empty is everybody
    bool operator==(const Named&) const = default;
};

struct Models {
    std::vector<std::string> allowed;       // outside models that may be asked
    std::vector<std::string> never_leaves;  // kind names, any case
    bool operator==(const Models&) const = default;
};

struct TeamFile {
    std::uint32_t velk_team = 1;  // the format version; 1 is the one known
    std::string name;
    std::vector<std::string> domains;
    std::vector<std::string> admins;
    std::vector<Named> sources;
    // Absolute paths, share addresses ("smb://srv/share"), and entries inside
    // the team-drive copies ("drive:", "m365:", "feishu:" and a path).
    std::vector<std::string> never_read;
    Models models;
    bool operator==(const TeamFile&) const = default;
};

inline constexpr std::uint32_t known_version = 1;

// One complete JSON text; only JSON white space may follow. Errors are the
// reader's texts: "missing field `domains`", "duplicate field `name`",
// "unknown variant `blog`, expected one of `share`, ...", "invalid length 8,
// expected fewer elements in array", "trailing characters at line 1 column 9".
// Neither reader checks the version or the domains; `parse` does.
std::expected<TeamFile, std::string> read(std::string_view text);
// The same rules over a parsed value (the kept copy).
std::expected<TeamFile, std::string> from_json(const nlohmann::json& value);

// Every key in order; a Named writes "how" only when set and "who" only when
// not empty.
nlohmann::ordered_json to_json(const TeamFile& file);
// Indented by two spaces, as administrators are handed it.
std::string pretty(const TeamFile& file);

// Each domain trimmed, trailing dots dropped, lower-cased; those still
// holding a dot are kept, in order, repeats and all.
std::vector<std::string> cleaned_domains(const std::vector<std::string>& domains);

// A text checked as a team file: "not a team file: <reader's error>", "team
// file version N is newer than this Velk knows", or "a team file names its
// domains" when cleaning leaves none; else the file with cleaned domains.
std::expected<TeamFile, std::string> parse(std::string_view text);

// The never-leave kinds, as written and in order, that the kind catalogue
// does not know.
std::vector<std::string> unknown_never_leaves(const TeamFile& file);

}  // namespace korvex::discover::team
