/*
 * Stands in where there is no Photos library: the library calls report nothing available, and an
 * address bearing the library's prefix is refused as not found. Any other text is taken as a plain
 * file path and read from disk. Addresses can still be built and taken apart, so ones already
 * stored keep their meaning.
 */
#include "korvex/scanner/photos_library.hpp"

#include "base/fs.hpp"
#include "velk_text/chars.hpp"

namespace korvex::scanner::photos_library {
namespace {

// A photo read whole; past this the file is refused rather than held in memory.
constexpr std::size_t largest_photo = std::size_t{2} << 30;

constexpr std::string_view unavailable = "unavailable";

bool is_address(std::string_view text) { return text.starts_with(address_prefix); }

// The limit works out at 2 GiB, as 2 is shifted left by 30 bits.
base::Result<std::string> whole_file(std::string_view path) {
    return base::read_file(std::filesystem::path(path), largest_photo);
}

}  // namespace

std::string address_of(std::string_view asset_id, std::string_view file_name) {
    std::string name = velk_text::trim_space(file_name);
    // A blank name gets a default, so the address does not end in a bare slash.
    if (name.empty()) name = "photo.jpg";
    return std::string(address_prefix) + std::string(asset_id) + "/" + name;
}

// Splits at the last slash, so an id may hold slashes itself: "A1/L0/001/cat.jpg" after the prefix
// gives "A1/L0/001". The result points into the address and must not outlive it.
std::optional<std::string_view> asset_of(std::string_view address) {
    if (!is_address(address)) return std::nullopt;
    const std::string_view rest = address.substr(address_prefix.size());
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return rest.substr(0, slash);
}

std::string access() { return std::string(unavailable); }
std::string ask() { return std::string(unavailable); }
std::uint64_t count() { return 0; }

// An empty scan counts as success, so callers see zero counts rather than an error.
base::Result<ScanCounts> scan(const std::filesystem::path&) { return ScanCounts{}; }

base::Result<std::string> read(std::string_view path_or_address) {
    if (is_address(path_or_address)) {
        return base::fail(base::ErrorKind::not_found, "not in the Photos library now: " + std::string(path_or_address));
    }
    return whole_file(path_or_address);
}

std::optional<std::string> image(std::string_view, double) { return std::nullopt; }

base::Result<OnDisk> on_disk(std::string_view path_or_address) {
    // An address needs the library's rendition, which read never has here.
    if (is_address(path_or_address)) return base::failed(read(path_or_address));
    // The path is passed on without a look at the disk; a missing file shows up when it is opened.
    return OnDisk{std::filesystem::path(path_or_address), false};
}

base::Result<std::string> bytes_of(std::string_view path_or_address) {
    if (is_address(path_or_address)) {
        return base::fail(base::ErrorKind::not_found,
                          "the Photos library gave no original for " + std::string(path_or_address));
    }
    return whole_file(path_or_address);
}

}  // namespace korvex::scanner::photos_library
