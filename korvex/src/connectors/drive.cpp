#include "korvex/connectors/drive.hpp"

#include <optional>

#include "velk_text/chars.hpp"

namespace korvex::connectors {

namespace fs = std::filesystem;

fs::path mirror_root(const fs::path& base, std::string_view team_folder, std::string_view provider_id) {
    std::string_view folder = providers[0].folder;
    for (const auto& provider : providers)
        if (provider.id == provider_id) folder = provider.folder;
    return base / team_folder / folder;
}

std::vector<fs::path> never_read_in_mirrors(const std::vector<std::string>& never_read,
                                            const std::vector<std::string>& domains, const fs::path& base) {
    std::vector<fs::path> places;
    for (const auto& domain : domains) {
        for (const auto& provider : providers) {
            const fs::path root = mirror_root(base, domain, provider.id);
            for (const auto& place : drive::NeverRead::from_team_as(never_read, provider.prefix).places)
                places.push_back(root / place);
        }
    }
    return places;
}

namespace drive {
namespace {

constexpr std::string_view drive_pages = "drive.google.com/";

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

}  // namespace

std::string safe_name(std::string_view name) {
    std::u32string chars = velk_text::to_chars(name);
    for (char32_t& c : chars)
        if (becomes_underscore(c)) c = U'_';
    std::u32string_view kept = velk_text::trim_space(chars);
    while (!kept.empty() && kept.front() == U'.') kept.remove_prefix(1);
    return kept.empty() ? "untitled" : velk_text::to_utf8(kept);
}

fs::path safe_relative_path(std::string_view cloud_path) {
    fs::path relative;
    std::size_t start = 0;
    while (start <= cloud_path.size()) {
        const auto slash = cloud_path.find('/', start);
        const auto piece = cloud_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) relative /= safe_name(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return relative;
}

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

}  // namespace drive
}  // namespace korvex::connectors
