#pragma once
// The shell's updater: asks the release endpoints, in order, for the manifest
// of a newer Velk Terminal, and installs an offered one after its package
// checked out against this build's minisign key. Downloads go through base's
// client (https; plain http only to loopback), each bounded.
//
// This build ships no endpoints and no key: no update server exists for it, so
// a check fails with one plain sentence. VELK_UPDATE_ORIGIN may name a
// loopback origin to ask instead (for a local server); any other origin is
// refused.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "velk_terminal/updater/manifest.hpp"
#include "velk_terminal/updater/package.hpp"

namespace velk_terminal::updater {

struct Settings {
    std::vector<std::string> endpoints;  // whole manifest addresses, tried in order
    std::string public_key;              // the minisign public-key file, base64; empty: nothing installs
    std::string running_version;
    std::filesystem::path install;  // the folder that holds this program
    // For tests: routes and roots, as base::http takes them.
    std::vector<std::string> connect_to{};
    std::optional<std::filesystem::path> trusted_roots{};
    std::chrono::seconds stall_limit{30};
    std::chrono::milliseconds manifest_time_limit{std::chrono::seconds(30)};
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
    package::Limits unpacked{};
};

// What a check found: a newer release of this platform.
struct Offer {
    std::string version;
    std::string notes;
    manifest::Release release;
};

inline constexpr std::string_view no_server_text = "No update server is set for this build.";

// The minisign public-key file update packages must be signed with, base64;
// the build setting VELK_UPDATE_PUBLIC_KEY, empty as this build ships. The
// update test program links a key of its own in its place.
std::string_view build_public_key();

// The endpoints and key compiled into this build, the origin variable, this
// version and the folder of this program.
base::Result<Settings> settings_for_this_build();

// The first endpoint that answers decides; one that fails lets the next be
// asked. None when its release is not newer than the running version.
base::Result<std::optional<Offer>> check(const Settings& settings);

// The manifest is not signed, so the version a package is installed as comes
// from its signature's trusted comment, "velk 1.0.9" (minisign -t): it must be
// the version offered and newer than the running one, or whoever answers for
// the release address could offer an old signed package as a new one.
inline constexpr std::string_view signed_version_prefix = "velk ";

// Checks the offer's signature against the key and the version it vouches
// for, then downloads the package beside the install, checks it and swaps it
// in; the old install stays as package::previous_of until the new one starts.
// Nothing changes in the install on any failure.
base::Result<void> install(const Settings& settings, const Offer& offer);

// What the shell's updater commands reach: checks and installs run on a
// thread of their own, one at a time, and an install takes the offer of the
// last check; a check that fails leaves nothing to install.
class Service {
public:
    // Settings that could not be made fail every call with their error.
    explicit Service(base::Result<Settings> settings);

    // `done` runs on the service's thread.
    void check(std::function<void(base::Result<std::optional<Offer>>)> done);
    void install(std::function<void(base::Result<void>)> done);

private:
    base::Result<Settings> settings_;
    std::mutex mutex_;
    std::optional<Offer> offered_;
    base::Runtime worker_{1};
};

}  // namespace velk_terminal::updater
