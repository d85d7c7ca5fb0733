#pragma once
// Servers the person reaches by SSH (the hosts their SSH client
// configuration names) and the code hosts and organisations their Git
// repositories come from (the remotes of repositories found in the home
// folder, at most three levels down and 500 repositories). Reads files only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/discover/source.hpp"

namespace korvex::discover::servers {

// Never listed as servers; remotes there still count as code places.
inline constexpr std::string_view public_code_hosts[] = {"github.com", "gitlab.com", "gitee.com", "codeberg.org",
                                                         "bitbucket.org"};

inline constexpr std::size_t walk_depth = 3;
inline constexpr std::size_t walk_most = 500;

struct HostPair {
    std::string alias;
    std::string host;  // lower case; the alias when no HostName names one
    bool operator==(const HostPair&) const = default;
};

struct Origin {
    std::string host;  // lower case
    std::string organisation;
    auto operator<=>(const Origin&) const = default;
};

// Host lines' plain patterns (no "*", "?", "!") with their block's HostName
// (one holding a "%" token is ignored); Match blocks name nothing; the
// first pair of an alias wins.
std::vector<HostPair> ssh_hosts(std::string_view config);

// The ".git/config" texts of repositories under root, depth first, not
// inside a repository, hidden folders, "node_modules" or "Library", links
// not followed. A config that is not UTF-8 text is walked past like a folder.
std::vector<std::string> git_configs(const std::filesystem::path& root, std::size_t max_depth, std::size_t most);

// The url values of the config's [remote ...] sections.
std::vector<std::string> remote_urls(std::string_view config);

// ssh://, git://, http(s):// and user@host:path forms; the first path
// segment is the organisation, and a repository segment must follow.
std::optional<Origin> remote_org(std::string_view url);
std::optional<Origin> org_of(std::string_view host, std::string_view path);

std::vector<Source> servers_from(const std::vector<HostPair>& pairs, std::optional<std::string_view> domain);
std::vector<Source> code_from(const std::vector<std::string>& configs, const std::vector<HostPair>& pairs,
                              std::optional<std::string_view> domain);

// Servers of ~/.ssh/config, then code places of the repositories.
std::vector<Source> on_this_mac(const std::filesystem::path& home, std::optional<std::string_view> domain);

}  // namespace korvex::discover::servers
