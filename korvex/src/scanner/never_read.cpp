/*
 * Keeps the process-wide policy of folders and share addresses that must not be read, and answers
 * whether a path falls under it. The setters prepare new lists first and swap them in under a
 * lock, so a new list replaces the old one whole. A query tries the path as given and as resolved
 * against the folders; only then does it map the path to its volume, the volume to the address it
 * is mounted from, and compare that with the held addresses. What a volume is mounted from is
 * cached until the addresses are next set.
 */
#include "korvex/scanner/never_read.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include "base/utf8.hpp"
#include "korvex/scanner/shares.hpp"
#include "velk_text/chars.hpp"

namespace korvex::scanner::never_read {
namespace {

namespace fs = std::filesystem;

struct Place {
    fs::path given;
    std::optional<fs::path> real;  // when it exists and differs
};

// The process-wide policy; the three locks are never taken in another order
// than places, then addresses, then cache.
struct State {
    std::shared_mutex places_lock;
    std::vector<Place> places;
    std::shared_mutex addresses_lock;
    std::vector<std::string> addresses;
    std::mutex cache_lock;
    // An empty value is an answer too: the volume was looked up and gave no share address, so it
    // is not looked up again.
    std::map<fs::path, std::optional<std::string>> share_of_volume;
};

State& state() {
    static State shared;
    return shared;
}

// Empty both when the path cannot be resolved and when it is already canonical, so callers fall
// back on the path they have.
std::optional<fs::path> real_form(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error || real == path) return std::nullopt;
    return real;
}

// The path as asked and, when it differs, as it really is.
std::vector<fs::path> forms_of(const fs::path& path) {
    std::vector<fs::path> forms{path};
    if (auto real = real_form(path)) forms.push_back(std::move(*real));
    return forms;
}

// Takes the places lock itself. If a place was given as /home/link and really is /data/x, a path
// under either name matches.
bool under_a_place(std::span<const fs::path> forms) {
    auto& s = state();
    std::shared_lock lock(s.places_lock);
    return std::ranges::any_of(forms, [&](const fs::path& path) {
        return std::ranges::any_of(s.places, [&](const Place& place) {
            return places::within(path, place.given) || (place.real && places::within(path, *place.real));
        });
    });
}

// The share a volume is mounted from, looked up once until the held
// addresses are next set. Called with the addresses lock held.
std::optional<std::string> share_address(const fs::path& volume, const places::Volumes& volumes) {
    auto& s = state();
    std::lock_guard lock(s.cache_lock);
    if (auto known = s.share_of_volume.find(volume); known != s.share_of_volume.end()) return known->second;
    std::optional<std::string> address;
    const auto mount = volumes.mount_info(volume);
    const auto real_volume = real_form(volume).value_or(volume);
    // The mount entry counts only when it sits exactly at the volume, so an entry for some other
    // directory never lends the volume its address.
    if (mount && fs::path(mount->mounted_on) == real_volume && places::is_network_fs(mount->fs_type)) {
        address = shares::address_of_mount(*mount);
    }
    s.share_of_volume.emplace(volume, address);
    return address;
}

bool on_a_held_share(const fs::path& path, const places::Volumes& volumes, std::span<const std::string> held) {
    const auto volume = volumes.volume_of(path);
    if (!volume) return false;
    const auto address = share_address(*volume, volumes);
    if (!address) return false;
    if (address_held(*address, held)) return true;
    const std::string inside = base::to_valid_utf8(path.lexically_relative(*volume).generic_string());
    // The relative path is "." for the volume itself and empty when none can be formed; neither
    // names anything inside the share.
    return !inside.empty() && inside != "." && address_held(*address + "/" + inside, held);
}

}  // namespace

std::vector<fs::path> places() {
    auto& s = state();
    std::shared_lock lock(s.places_lock);
    std::vector<fs::path> given;
    for (const auto& place : s.places) given.push_back(place.given);
    return given;
}

// Links are resolved here, before the lock, so queries do not wait on the disk. A place that does
// not exist yet keeps just its given form until the next call.
void set(std::vector<fs::path> given) {
    std::vector<Place> resolved;
    for (auto& path : given) {
        auto real = real_form(path);
        resolved.push_back({std::move(path), std::move(real)});
    }
    auto& s = state();
    std::unique_lock lock(s.places_lock);
    s.places = std::move(resolved);
}

std::string normalised_address(std::string_view address) {
    const std::u32string chars = velk_text::to_chars(address);
    auto trimmed = velk_text::trim_space(chars);
    while (!trimmed.empty() && trimmed.back() == U'/') trimmed.remove_suffix(1);
    std::u32string lower;
    for (char32_t c : trimmed) lower += velk_text::lower(c);
    return velk_text::to_utf8(lower);
}

void set_addresses(std::span<const std::string> addresses) {
    std::vector<std::string> kept;
    for (const auto& address : addresses) {
        std::string normal = normalised_address(address);
        if (normal.find("://") != std::string::npos) kept.push_back(std::move(normal));
    }
    auto& s = state();
    {
        std::unique_lock lock(s.addresses_lock);
        s.addresses = std::move(kept);
    }
    std::lock_guard lock(s.cache_lock);
    s.share_of_volume.clear();
}

void apply_entries(std::span<const std::string> entries) {
    std::vector<fs::path> paths;
    std::vector<std::string> addresses;
    for (const auto& entry : entries) {
        // The slash is tested first, so an absolute path that contains "://" is still a path.
        // Entries that are neither are ignored.
        if (entry.starts_with('/')) {
            paths.emplace_back(entry);
        } else if (entry.find("://") != std::string::npos) {
            addresses.push_back(entry);
        }
    }
    set(std::move(paths));
    set_addresses(addresses);
}

bool within(const fs::path& path, std::span<const fs::path> places) {
    // The parameter does not hide the namespace of the same name: a name before :: is looked up
    // without regard to variables.
    return std::ranges::any_of(places, [&](const fs::path& place) { return places::within(path, place); });
}

bool address_held(std::string_view address, std::span<const std::string> held) {
    const std::string normal = normalised_address(address);
    return std::ranges::any_of(held, [&](const std::string& h) {
        return normal == h || (normal.size() > h.size() && normal.starts_with(h) && normal[h.size()] == '/');
    });
}

bool nothing_held() {
    auto& s = state();
    std::shared_lock places_lock(s.places_lock);
    std::shared_lock addresses_lock(s.addresses_lock);
    return s.places.empty() && s.addresses.empty();
}

// The volumes' default places are worked out only under a policy: the walk
// asks this of every file.
bool holds(const fs::path& path) { return !nothing_held() && holds(path, places::Volumes{}); }

bool holds(const fs::path& path, const places::Volumes& volumes) {
    // Resolving links costs a walk of the path: only pay it under a policy.
    if (nothing_held()) return false;
    const auto forms = forms_of(path);
    if (under_a_place(forms)) return true;
    auto& s = state();
    // Kept for the whole search, because the list is passed on as a span and share_address expects
    // the lock held.
    std::shared_lock lock(s.addresses_lock);
    if (s.addresses.empty()) return false;
    return std::ranges::any_of(forms,
                               [&](const fs::path& form) { return on_a_held_share(form, volumes, s.addresses); });
}

}  // namespace korvex::scanner::never_read
