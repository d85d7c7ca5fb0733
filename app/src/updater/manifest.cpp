#include "velk_terminal/updater/manifest.hpp"

#include <charconv>
#include <set>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"

namespace velk_terminal::updater::manifest {
namespace {

using nlohmann::json;

base::Error refused(std::string what) { return base::Error{base::ErrorKind::invalid_input, std::move(what)}; }

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits, no leading zero but for "0" itself.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros.
bool identifiers(std::string_view text, bool numeric_rule) {
    if (text.empty()) return false;
    for (std::size_t start = 0;;) {
        const auto end = std::min(text.find('.', start), text.size());
        const auto part = text.substr(start, end - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        if (numeric_rule && is_digits(part) && part.size() > 1 && part.front() == '0') return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto end = std::min(text.find(at, start), text.size());
        parts.push_back(text.substr(start, end - start));
        if (end == text.size()) return parts;
        start = end + 1;
    }
}

// Pre-release precedence: identifier by identifier, numbers below words, fewer below more.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
    if (a == b) return std::strong_ordering::equal;
    if (a.empty()) return std::strong_ordering::greater;
    if (b.empty()) return std::strong_ordering::less;
    const auto left = split(a, '.');
    const auto right = split(b, '.');
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        const bool left_number = is_digits(left[i]);
        const bool right_number = is_digits(right[i]);
        if (left_number && right_number) {
            if (left[i].size() != right[i].size()) return left[i].size() <=> right[i].size();
            if (auto order = left[i].compare(right[i]) <=> 0; order != 0) return order;
        } else if (left_number != right_number) {
            return left_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto order = left[i].compare(right[i]) <=> 0; order != 0) {
            return order;
        }
    }
    return left.size() <=> right.size();
}

// nlohmann keeps the last of two equal keys; the parser's callback sees each one.
base::Result<json> parse_without_duplicates(std::string_view text) {
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open.emplace_back();
        if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
        if (event == json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
            duplicate = duplicate.value_or(parsed.get<std::string>());
        return true;
    };
    json parsed = json::parse(text.begin(), text.end(), watch, false);
    if (parsed.is_discarded()) return std::unexpected(refused("the release manifest is not JSON"));
    if (duplicate)
        return std::unexpected(refused(fmt::format("the release manifest gives \"{}\" twice", *duplicate)));
    return parsed;
}

base::Result<std::string> text_field(const json& object, std::string_view key, bool required = true) {
    const auto found = object.find(key);
    if (found == object.end()) {
        if (!required) return std::string();
        return std::unexpected(refused(fmt::format("the release manifest has no \"{}\"", key)));
    }
    if (!found->is_string()) return std::unexpected(refused(fmt::format("the release manifest's \"{}\" is not a text", key)));
    return found->get<std::string>();
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto order = major <=> other.major; order != 0) return order;
    if (auto order = minor <=> other.minor; order != 0) return order;
    if (auto order = patch <=> other.patch; order != 0) return order;
    return compare_pre(pre, other.pre);
}

base::Result<Version> read_version(std::string_view text) {
    const auto bad = [&] { return std::unexpected(refused(fmt::format("\"{}\" is not a semantic version", text))); };
    auto core = text;
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!identifiers(core.substr(plus + 1), false)) return bad();
        core = core.substr(0, plus);
    }
    std::string_view pre;
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        if (!identifiers(pre, true)) return bad();
        core = core.substr(0, dash);
    }
    const auto parts = split(core, '.');
    if (parts.size() != 3) return bad();
    const auto major = number(parts[0]);
    const auto minor = number(parts[1]);
    const auto patch = number(parts[2]);
    if (!major || !minor || !patch) return bad();
    return Version{*major, *minor, *patch, std::string(pre)};
}

base::Result<Release> read_manifest(std::string_view text) {
    if (text.size() > max_manifest_bytes) return std::unexpected(refused("the release manifest is too large"));
    auto parsed = parse_without_duplicates(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!parsed->is_object()) return std::unexpected(refused("the release manifest is not a JSON object"));
    Release release;
    for (auto [key, into, required] : {std::tuple{"version", &release.version, true},
                                       std::tuple{"notes", &release.notes, false},
                                       std::tuple{"pub_date", &release.pub_date, false}}) {
        auto value = text_field(*parsed, key, required);
        if (!value) return std::unexpected(std::move(value.error()));
        *into = std::move(*value);
    }
    if (auto version = read_version(release.version); !version) return std::unexpected(std::move(version.error()));
    const auto platforms = parsed->find("platforms");
    if (platforms == parsed->end() || !platforms->is_object())
        return std::unexpected(refused("the release manifest has no \"platforms\" object"));
    const auto entry = platforms->find(this_platform);
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(refused(fmt::format("the release has no package for {}", this_platform)));
    auto url = text_field(*entry, "url");
    if (!url) return std::unexpected(std::move(url.error()));
    auto signature = text_field(*entry, "signature");
    if (!signature) return std::unexpected(std::move(signature.error()));
    auto file = base::from_base64(*signature);
    if (!file) return std::unexpected(refused("the release's signature is not base64"));
    release.url = std::move(*url);
    release.signature.assign(file->begin(), file->end());
    return release;
}

}  // namespace velk_terminal::updater::manifest
