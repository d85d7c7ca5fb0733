#pragma once
// The release manifest an update server answers at ".../velk/terminal/latest.json":
//   {"version": "1.0.9", "notes": "…", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 of the .minisig file>"}}}
// Read strictly: a key given twice, a version that is not semantic, a missing
// or mistyped field, or no entry for this platform refuses the whole manifest.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk_terminal::updater::manifest {

inline constexpr std::string_view this_platform = "linux-x86_64";
// Every endpoint ends so; the origin before it is the server's.
inline constexpr std::string_view manifest_path = "/velk/terminal/latest.json";
inline constexpr std::size_t max_manifest_bytes = 64 << 10;

// A semantic version (2.0.0); build metadata is read and ignored in comparisons.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;  // "" for a release, which is newer than any of its pre-releases

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

base::Result<Version> read_version(std::string_view text);

struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;        // of this platform's package
    std::string signature;  // the .minisig file's text
};

base::Result<Release> read_manifest(std::string_view json);

}  // namespace velk_terminal::updater::manifest
