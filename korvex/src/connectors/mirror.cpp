#include "korvex/connectors/mirror.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "velk_text/chars.hpp"

namespace korvex::connectors {

namespace fs = std::filesystem;

const Provider& provider_of(std::string_view id) {
    for (const auto& provider : providers)
        if (provider.id == id) return provider;
    return providers[0];
}

fs::path mirror_root(const fs::path& base, std::string_view team_folder, std::string_view provider_id) {
    return base / team_folder / provider_of(provider_id).folder;
}

std::vector<fs::path> never_read_in_mirrors(const std::vector<std::string>& never_read,
                                            const std::vector<std::string>& domains, const fs::path& base) {
    std::vector<fs::path> places;
    for (const auto& domain : domains) {
        for (const auto& provider : providers) {
            const fs::path root = mirror_root(base, domain, provider.id);
            for (const auto& place : NeverRead::from_team_as(never_read, provider.prefix).places)
                places.push_back(root / place);
        }
    }
    return places;
}

namespace {

constexpr std::string_view drive_pages = "drive.google.com/";
constexpr std::size_t ancestor_steps = 64;

bool becomes_underscore(char32_t c) {
    return c == U'/' || c == U':' || c == U'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The text after the first `mark`, up to a second one if there is one.
std::optional<std::string_view> after_first(std::string_view text, std::string_view mark) {
    const auto at = text.find(mark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + mark.size());
    return rest.substr(0, rest.find(mark));
}

// At or below `place`, whole components.
bool lies_in(const fs::path& relative, const fs::path& place) {
    auto at = relative.begin();
    for (const auto& component : place) {
        if (at == relative.end() || *at != component) return false;
        ++at;
    }
    return true;
}

std::string system_text(const std::error_code& error) { return error.message(); }

}  // namespace

std::string safe_name(std::string_view name) {
    std::u32string chars = velk_text::to_chars(name);
    for (char32_t& c : chars)
        if (becomes_underscore(c)) c = U'_';
    std::u32string_view kept = velk_text::trim_space(chars);
    while (!kept.empty() && kept.front() == U'.') kept.remove_prefix(1);
    return kept.empty() ? "untitled" : velk_text::to_utf8(kept);
}

std::string percent_decoded(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && base::hex_value(text[at + 1]) >= 0 &&
            base::hex_value(text[at + 2]) >= 0) {
            bytes.push_back(static_cast<char>(base::hex_value(text[at + 1]) * 16 + base::hex_value(text[at + 2])));
            at += 2;
        } else {
            bytes.push_back(text[at]);
        }
    }
    return velk_text::to_utf8(velk_text::to_chars(bytes));
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                           byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain)
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

fs::path safe_relative_path(std::string_view cloud_path, Segments segments) {
    fs::path relative;
    std::size_t start = 0;
    while (start <= cloud_path.size()) {
        const auto slash = cloud_path.find('/', start);
        const auto segment = cloud_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!segment.empty())
            relative /= safe_name(segments == Segments::percent_encoded ? percent_decoded(segment) : std::string(segment));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return relative;
}

std::string path_text(const fs::path& relative) { return relative.generic_string(); }

NeverRead NeverRead::from_team_as(const std::vector<std::string>& never_read, std::string_view prefix) {
    NeverRead filter;
    for (const auto& entry : never_read) {
        const std::string trimmed = velk_text::trim_space(entry);
        const std::string_view text = trimmed;
        if (text.starts_with(prefix)) {
            if (auto place = safe_relative_path(text.substr(prefix.size())); !place.empty())
                filter.places.push_back(std::move(place));
            continue;
        }
        const auto page = after_first(text, drive_pages);
        if (!page) continue;
        const auto folder = after_first(*page, "folders/");
        if (!folder) continue;
        const std::string_view id = folder->substr(0, folder->find_first_of("#/?"));
        if (!id.empty()) filter.folders.emplace_back(id);
    }
    return filter;
}

NeverRead NeverRead::from_team(const std::vector<std::string>& never_read) {
    return from_team_as(never_read, providers[0].prefix);
}

bool NeverRead::holds(std::string_view id, const fs::path& relative,
                      const std::map<std::string, std::string>& parent_of) const {
    if (std::ranges::any_of(places, [&](const fs::path& place) { return lies_in(relative, place); })) return true;
    if (folders.empty()) return false;
    const auto is_folder = [&](std::string_view candidate) { return std::ranges::find(folders, candidate) != folders.end(); };
    if (parent_of.empty()) return is_folder(id);
    std::string at(id);
    for (std::size_t step = 0; step <= ancestor_steps; ++step) {
        if (is_folder(at)) return true;
        const auto parent = parent_of.find(at);
        if (parent == parent_of.end()) return false;
        at = parent->second;
    }
    return false;
}

fs::path held_root(const fs::path& root) {
    const fs::path parent = root.has_parent_path() ? root.parent_path() : root;
    return parent / ".held" / root.filename();
}

std::expected<Manifest, std::string> Manifest::from_json(std::string_view text) {
    auto parsed = base::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    const auto files = parsed->is_object() ? parsed->find("files") : parsed->end();
    if (!parsed->is_object() || files == parsed->end() || !files->is_object())
        return std::unexpected("not a manifest: struct Manifest needs an object \"files\"");
    Manifest manifest;
    for (const auto& [key, value] : files->items()) {
        if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string())
            return std::unexpected("not a manifest: the entry " + key + " is not two texts");
        manifest.files[key] = Entry{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    return manifest;
}

std::string Manifest::to_json() const {
    nlohmann::ordered_json listed = nlohmann::ordered_json::object();
    for (const auto& [key, entry] : files) listed[key] = nlohmann::ordered_json::array({entry.version, entry.path});
    nlohmann::ordered_json whole = nlohmann::ordered_json::object();
    whole["files"] = std::move(listed);
    return whole.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string too_big_text(std::uint64_t cap) { return "larger than " + base::http::size_text(cap) + "; not copied"; }

std::optional<std::string> PageGuard::stop_before(const std::string& next_token) {
    ++pages_;
    if (pages_ >= max_pages) return fmt::format("{}: stopped after {} pages", what_, max_pages);
    if (!seen_.insert(next_token).second) return what_ + ": the same page came again; stopped there";
    return std::nullopt;
}

Pass::Pass(fs::path root) : root_(std::move(root)) {
    if (auto text = base::read_file(root_ / manifest_name, page_cap)) {
        if (auto read = Manifest::from_json(*text)) manifest_ = std::move(*read);
    }
}

std::optional<fs::path> Pass::under(const fs::path& top, const fs::path& relative) const {
    if (relative.empty() || relative.is_absolute()) return std::nullopt;
    for (const auto& component : relative)
        if (component == ".." || component == "." || component.empty()) return std::nullopt;
    const fs::path joined = (top / relative).lexically_normal();
    if (!lies_in(joined, top.lexically_normal())) return std::nullopt;
    return joined;
}

void Pass::hold(const std::string& key, const fs::path& relative) {
    ++mirrored_.held;
    const bool was_copied = manifest_.files.erase(key) > 0;
    const auto target = under(root_, relative);
    const auto aside = under(held_root(root_), relative);
    if (!was_copied || !target || !aside) return;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(*target, error))) return;
    fs::create_directories(aside->parent_path(), error);
    fs::rename(*target, *aside, error);
    if (error) fail(path_text(relative) + ": not moved aside: " + system_text(error));
}

void Pass::make_folder(const fs::path& relative) {
    const auto target = under(root_, relative);
    if (!target) return;
    std::error_code ignored;
    fs::create_directories(*target, ignored);
}

bool Pass::current(const std::string& key, std::string_view version, const fs::path& relative) const {
    const auto entry = manifest_.files.find(key);
    if (entry == manifest_.files.end() || entry->second.version != version ||
        fs::path(entry->second.path) != relative)
        return false;
    const auto target = under(root_, relative);
    std::error_code error;
    return target && fs::exists(fs::symlink_status(*target, error));
}

void Pass::write(const std::string& key, std::string_view version, const fs::path& relative, const Fill& fill) {
    const std::string shown = path_text(relative);
    const auto target = under(root_, relative);
    if (!target) return fail(shown + ": leaves the copy's folder; not copied");
    std::error_code error;
    fs::create_directories(target->parent_path(), error);
    const fs::path part = target->string() + ".part";
    auto filled = fill(part);
    if (!filled) {
        fs::remove(part, error);
        return fail(shown + ": " + filled.error());
    }
    fs::rename(part, *target, error);
    if (error) {
        fs::remove(part, error);
        return fail(shown + ": " + system_text(error));
    }
    manifest_.files[key] = Manifest::Entry{std::string(version), shown};
    ++mirrored_.written;
}

void Pass::copy(const std::string& key, std::string_view version, const fs::path& relative, const Fill& fill) {
    if (current(key, version, relative)) {
        ++mirrored_.unchanged;
        return;
    }
    write(key, version, relative, fill);
}

void Pass::fail(std::string line) { mirrored_.failed.push_back(std::move(line)); }

std::expected<Mirrored, std::string> Pass::finish() {
    std::error_code error;
    fs::create_directories(root_, error);
    if (error) return std::unexpected(system_text(error));
    // One flush of the whole copy, before the manifest says it is there: a
    // crash never leaves a manifest naming a file whose bytes were lost.
    if (mirrored_.written > 0) {
        const base::UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder || ::syncfs(folder.get()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    }
    if (auto written = base::write_file_atomic(root_ / manifest_name, manifest_.to_json()); !written)
        return std::unexpected(written.error().message);
    return mirrored_;
}

Pass::Fill download_of(Fetch& fetch, std::string url, std::uint64_t cap) {
    return [&fetch, url = std::move(url), cap](const fs::path& part) { return fetch.download(url, part, cap); };
}

Pass::Fill bytes_of(std::string bytes) {
    return [bytes = std::move(bytes)](const fs::path& part) -> std::expected<void, std::string> {
        if (auto written = base::write_file_atomic(part, bytes); !written)
            return std::unexpected(written.error().message);
        return {};
    };
}

}  // namespace korvex::connectors
