#include "korvex/discover/servers.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/device_words.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace korvex::discover::servers {

namespace {

namespace fs = std::filesystem;

// Config files are small; a larger one is no config of ours to read.
constexpr std::size_t most_config_bytes = 4 * 1024 * 1024;

// Lines split at "\n", a trailing "\r" dropped, trimmed, empty ones skipped.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (std::string trimmed = velk_text::trim_space(line); !trimmed.empty()) lines.push_back(std::move(trimmed));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char32_t c : velk_text::to_chars(text)) {
        if (velk_text::is_space(c)) {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            velk_text::append_char(word, c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool is_pattern(std::string_view word) { return word.find_first_of("*?!") != std::string_view::npos; }

bool is_public_code_host(std::string_view host) {
    return std::ranges::find(public_code_hosts, host) != std::end(public_code_hosts);
}

std::optional<std::string> readable_text(const fs::path& file) {
    auto text = base::read_file(file, most_config_bytes);
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::vector<HostPair> ssh_hosts(std::string_view config) {
    std::vector<HostPair> pairs;
    std::vector<std::string> patterns;
    std::optional<std::string> host_name;
    const auto flush = [&] {
        for (auto& pattern : patterns) {
            if (std::ranges::any_of(pairs, [&](const HostPair& pair) { return pair.alias == pattern; })) continue;
            std::string host = host_name.value_or(pattern);
            pairs.push_back(HostPair{.alias = std::move(pattern), .host = std::move(host)});
        }
        patterns.clear();
        host_name.reset();
    };
    for (const std::string& line : lines_of(config)) {
        if (line.starts_with('#')) continue;
        std::size_t end = 0;
        for (std::size_t at = 0; at < line.size();) {
            std::size_t next = at;
            const char32_t c = velk_text::next_char(line, next);
            if (c == '=' || velk_text::is_space(c)) break;
            at = next;
            end = at;
        }
        const std::string keyword = velk_text::lower_text(std::string_view(line).substr(0, end));
        std::string value;
        if (end < line.size()) {
            std::size_t after = end;
            velk_text::next_char(line, after);
            value = velk_text::trim_space(std::string_view(line).substr(after));
            const auto first = value.find_first_not_of('=');
            value = velk_text::trim_space(first == std::string::npos ? std::string_view{} : std::string_view(value).substr(first));
        }
        if (keyword == "host" || keyword == "match") {
            flush();
            if (keyword == "host") {
                for (auto& word : words_of(value)) {
                    if (!is_pattern(word)) patterns.push_back(std::move(word));
                }
            }
        } else if (keyword == "hostname" && value.find('%') == std::string::npos) {
            host_name = velk_text::lower_text(value);
        }
    }
    flush();
    return pairs;
}

std::vector<std::string> git_configs(const fs::path& root, std::size_t max_depth, std::size_t most) {
    std::vector<std::string> configs;
    std::vector<std::pair<fs::path, std::size_t>> stack{{root, 0}};
    while (!stack.empty() && configs.size() < most) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        // Most folders hold no repository: a cheap look before a read that
        // would build an error for each of them.
        const fs::path config_file = folder / ".git" / "config";
        if (::access(config_file.c_str(), R_OK) == 0) {
            if (auto config = readable_text(config_file)) {
                configs.push_back(std::move(*config));
                continue;
            }
        }
        if (depth >= max_depth) continue;
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error) continue;
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with('.') || name == "node_modules" || name == "Library") continue;
            std::error_code kind_error;
            if (!entry.is_directory(kind_error) || entry.is_symlink(kind_error)) continue;
            stack.emplace_back(entry.path(), depth + 1);
        }
    }
    return configs;
}

std::vector<std::string> remote_urls(std::string_view config) {
    std::vector<std::string> urls;
    bool in_remote = false;
    for (const std::string& line : lines_of(config)) {
        if (line.starts_with('[')) {
            in_remote = line.starts_with("[remote ");
            continue;
        }
        if (!in_remote || !line.starts_with("url")) continue;
        const std::string_view rest = base::trim_ascii(std::string_view(line).substr(3));
        if (!rest.starts_with('=')) continue;
        urls.push_back(velk_text::trim_space(rest.substr(1)));
    }
    return urls;
}

std::optional<Origin> remote_org(std::string_view url) {
    const std::string trimmed = velk_text::trim_space(url);
    std::string_view text = trimmed;
    if (const auto mark = text.find("://"); mark != std::string_view::npos) {
        const std::string_view scheme = text.substr(0, mark);
        if (scheme != "ssh" && scheme != "git" && scheme != "http" && scheme != "https") return std::nullopt;
        std::string_view rest = text.substr(mark + 3);
        if (const auto at = rest.rfind('@'); at != std::string_view::npos && rest.substr(0, at).find('/') == std::string_view::npos) {
            rest = rest.substr(at + 1);
        }
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host_part = rest.substr(0, slash);
        return org_of(host_part.substr(0, host_part.find(':')), rest.substr(slash + 1));
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    return org_of(host, text.substr(colon + 1));
}

std::optional<Origin> org_of(std::string_view host, std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view organisation = path.substr(0, slash);
    const std::string_view second = path.substr(slash + 1, path.find('/', slash + 1) - slash - 1);
    std::string lowered = velk_text::lower_text(host);
    if (organisation.empty() || second.empty() || lowered.empty()) return std::nullopt;
    return Origin{.host = std::move(lowered), .organisation = std::string(organisation)};
}

std::vector<Source> servers_from(const std::vector<HostPair>& pairs, std::optional<std::string_view> domain) {
    std::vector<Source> places;
    for (const HostPair& pair : pairs) {
        if (is_public_code_host(pair.host)) continue;
        places.push_back(Source{.name = pair.alias == pair.host ? pair.host : fmt::format("{} · {}", pair.alias, pair.host),
                                .at = "ssh://" + pair.host,
                                .seen = "named in ~/.ssh/config as " + pair.alias,
                                .team = is_teams(pair.host, domain),
                                .how = How::ready,
                                .kind = Kind::server});
    }
    return places;
}

std::vector<Source> code_from(const std::vector<std::string>& configs, const std::vector<HostPair>& pairs,
                              std::optional<std::string_view> domain) {
    std::map<Origin, std::size_t> counts;
    for (const std::string& config : configs) {
        std::set<Origin> counted;
        for (const std::string& url : remote_urls(config)) {
            auto origin = remote_org(url);
            if (!origin) continue;
            const auto pair = std::ranges::find_if(pairs, [&](const HostPair& p) {
                return base::ascii_lower(p.alias) == base::ascii_lower(origin->host);
            });
            if (pair != pairs.end()) origin->host = pair->host;
            if (counted.insert(*origin).second) ++counts[*origin];
        }
    }
    std::optional<std::string_view> label;
    if (domain) {
        const std::string_view first = domain->substr(0, domain->find('.'));
        if (first.size() >= 3) label = first;
    }
    std::vector<Source> places;
    for (const auto& [origin, count] : counts) {
        const std::string organisation = velk_text::lower_text(origin.organisation);
        const bool by_name = label && (organisation == *label || organisation.starts_with(fmt::format("{}-", *label)));
        places.push_back(
            Source{.name = fmt::format("{}/{}", origin.host, origin.organisation),
                   .at = fmt::format("https://{}/{}", origin.host, origin.organisation),
                   .seen = fmt::format("{} {} on {} {} from it", count, count == 1 ? "repository" : "repositories",
                                       base::device_words::this_device, count == 1 ? "comes" : "come"),
                   .team = is_teams(origin.host, domain) || by_name,
                   .how = How::needs_sign_in,
                   .kind = Kind::code});
    }
    return places;
}

std::vector<Source> on_this_mac(const fs::path& home, std::optional<std::string_view> domain) {
    if (home.empty()) return {};
    const auto pairs = ssh_hosts(readable_text(home / ".ssh" / "config").value_or(""));
    auto places = servers_from(pairs, domain);
    auto code = code_from(git_configs(home, walk_depth, walk_most), pairs, domain);
    places.insert(places.end(), std::make_move_iterator(code.begin()), std::make_move_iterator(code.end()));
    return places;
}

}  // namespace korvex::discover::servers
