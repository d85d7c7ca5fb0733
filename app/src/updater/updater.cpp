/*
 * Looks for a newer release at a list of endpoints and, on request, downloads its package, checks
 * its signature and puts it in place of the install directory. Service runs both jobs as tasks on
 * its worker: check stores what it found in offered_, and install takes its offer from there, so
 * an install needs an earlier check that found an update. The mutex guards only that stored offer,
 * not the network or disk work. In the free install function every signature test comes before
 * anything is unpacked, and the install directory is touched last.
 */
#include "velk_terminal/updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "velk_terminal/core/relaunch.hpp"
#include "velk_terminal/updater/signature.hpp"

#ifndef VELK_UPDATE_PUBLIC_KEY
#define VELK_UPDATE_PUBLIC_KEY ""
#endif

namespace velk_terminal::updater {
namespace {

namespace fs = std::filesystem;
constexpr const char* log_target = "velk_terminal::updater";
constexpr std::string_view origin_variable = "VELK_UPDATE_ORIGIN";

// Returns a bare Error rather than an unexpected, so that check can also keep it as its last
// failure.
base::Error failed(std::string what) { return base::Error{base::ErrorKind::network, std::move(what)}; }

// Sets what the manifest and package requests share. The size limit differs between the two, so
// each caller must set max_body_bytes itself.
base::http::Request request_for(const Settings& settings, std::string url) {
    base::http::Request request{.url = std::move(url)};
    request.stall_limit = settings.stall_limit;
    request.follow_redirects = true;
    request.connect_to = settings.connect_to;
    request.trusted_roots = settings.trusted_roots;
    return request;
}

// Collects the manifest in memory, which is why both its size and its total time are bounded. The
// package request sets no total time here, since a large download over a slow line may rightly
// take long, and relies on the stall limit instead.
base::Result<manifest::Release> ask(const Settings& settings, const std::string& endpoint) {
    auto request = request_for(settings, endpoint);
    request.max_body_bytes = manifest::max_manifest_bytes;
    request.time_limit = settings.manifest_time_limit;
    std::string body;
    auto answered = base::http::fetch(request, [&body](std::string_view bytes) -> base::Result<void> {
        body += bytes;
        return {};
    });
    if (!answered) return std::unexpected(std::move(answered.error()));
    // The fetch succeeds for any HTTP answer, so the status needs its own test; otherwise an error
    // page would be read as a manifest.
    if (answered->status != 200)
        return std::unexpected(failed(fmt::format("{} answered {}", base::http::host_of(endpoint), answered->status)));
    return manifest::read_manifest(body);
}

base::Result<signature::PublicKey> build_key(const Settings& settings) {
    if (settings.public_key.empty()) return base::fail(base::ErrorKind::unavailable, "This build has no update key, so it installs no update.");
    // The setting holds a whole key file in base64. Decoding gives bytes, which are viewed as text
    // because read_public_key parses the file's contents.
    auto file = base::from_base64(settings.public_key);
    if (!file) return base::fail(base::ErrorKind::unavailable, "This build's update key is not readable, so it installs no update.");
    return signature::read_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

base::Result<void> download(const Settings& settings, const std::string& url, const fs::path& into) {
    // O_EXCL makes the open fail if the path already exists, so the package is never written into
    // another file or through a link. Mode 0600 keeps it to the owner.
    const base::UniqueFd fd(::open(into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(base::errno_error("create", into.string(), errno));
    auto request = request_for(settings, url);
    request.max_body_bytes = settings.max_package_bytes;
    auto answered = base::http::fetch_to_fd(request, fd.get());
    if (!answered) return std::unexpected(std::move(answered.error()));
    // By now the body of a refusal has been written to the file as well. The caller's Removed
    // deletes it.
    if (answered->status != 200)
        return std::unexpected(failed(fmt::format("{} answered {} for the package", base::http::host_of(url), answered->status)));
    // Some write errors only show up at sync, so a full or failing disk is reported here and not
    // later as a bad signature.
    if (::fsync(fd.get()) != 0) return std::unexpected(base::errno_error("sync", into.string(), errno));
    return {};
}

// The version the signature vouches for, held to the offer and the running one.
base::Result<void> check_signed_version(std::string_view trusted_comment, const Offer& offer,
                                        const std::string& running_version) {
    // A comment without the prefix becomes an error with an empty message, so the one test below
    // covers both a missing and an unreadable version.
    const auto named = trusted_comment.starts_with(signed_version_prefix)
                           ? manifest::read_version(trusted_comment.substr(signed_version_prefix.size()))
                           : base::Result<manifest::Version>(base::fail(base::ErrorKind::invalid_input, ""));
    if (!named) return base::fail(base::ErrorKind::invalid_input, "the package's signature names no version");
    const auto offered = manifest::read_version(offer.version);
    // Versions are compared as parsed values, not as text. The manifest is only a claim, so a
    // package signed as 1.4.0 cannot be installed under an offer of 1.5.0.
    if (!offered || !(*named == *offered))
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("the package is signed as version {}, not as the offered {}",
                                      trusted_comment.substr(signed_version_prefix.size()), offer.version));
    auto running = manifest::read_version(running_version);
    if (!running) return base::failed(running);
    // Stops a downgrade through an old but correctly signed package: with 1.4.0 running, one
    // signed and offered as 1.3.0 passes the test above and is refused here. Equal versions are
    // refused too.
    if (*named <= *running)
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("the package is signed as version {}, which is not newer than this one ({})",
                                      offer.version, running_version));
    return {};
}

// Removes the downloaded package whatever happens after it was made.
struct Removed {
    fs::path path;
    ~Removed() {
        // The error_code overload does not throw, which a destructor must not do, and a file that
        // was never created is no problem.
        std::error_code error;
        fs::remove(path, error);
    }
};

}  // namespace

// Weak, so the update test program's own key takes its place at link time.
[[gnu::weak]] std::string_view build_public_key() { return VELK_UPDATE_PUBLIC_KEY; }

// Gathers the key, the running version, the endpoints and the install directory, which is the one
// holding the running executable. The environment variable can add only a loopback origin.
base::Result<Settings> settings_for_this_build() {
    Settings settings;
    settings.public_key = build_public_key();
    settings.running_version = VELK_TERMINAL_VERSION;
    if (const char* origin = std::getenv(origin_variable.data()); origin != nullptr && *origin != '\0') {
        auto url = base::Url::parse(origin);
        // Path and query must be empty because manifest_path is appended to the bare origin; a
        // given path would be dropped silently otherwise.
        if (!url || !url->has_loopback_host() || (url->scheme() != "http" && url->scheme() != "https") ||
            url->pathname() != "/" || !url->search().empty())
            return base::fail(base::ErrorKind::invalid_input,
                              fmt::format("{} must name an origin on this machine, such as http://127.0.0.1:8080", origin_variable));
        settings.endpoints.push_back(url->origin() + std::string(manifest::manifest_path));
    }
    auto program = relaunch::current_executable();
    if (!program) return std::unexpected(std::move(program.error()));
    settings.install = program->parent_path();
    return settings;
}

// Asks the endpoints in order, and the first one that gives a readable manifest decides. An empty
// optional means there is no update; an error means no endpoint could answer.
base::Result<std::optional<Offer>> check(const Settings& settings) {
    if (settings.endpoints.empty()) return base::fail(base::ErrorKind::unavailable, std::string(no_server_text));
    auto running = manifest::read_version(settings.running_version);
    if (!running) return std::unexpected(std::move(running.error()));
    std::optional<base::Error> last;
    for (const auto& endpoint : settings.endpoints) {
        // A malformed address is skipped like a failed one, so it does not keep the later
        // endpoints from being asked.
        if (!endpoint.ends_with(manifest::manifest_path) || !base::http::check_address(endpoint)) {
            last = failed(fmt::format("{} is not a release address", base::http::host_of(endpoint)));
            continue;
        }
        auto release = ask(settings, endpoint);
        if (!release) {
            base::log::info(log_target, "no release from {}: {}", base::http::host_of(endpoint), release.error().message);
            last = std::move(release.error());
            continue;
        }
        const auto offered = manifest::read_version(release->version);
        // This returns instead of trying the next endpoint: if 1.4.0 runs and the first answer is
        // 1.4.0, the rest are not asked. An unreadable version also counts as no update.
        if (!offered || *offered <= *running) return std::optional<Offer>();
        // The members are initialized in order, so version and notes are copied before release is
        // moved from.
        return std::optional<Offer>(Offer{.version = release->version, .notes = release->notes, .release = std::move(*release)});
    }
    // last is set here: the list was not empty, and each pass either returned or stored an error.
    return std::unexpected(std::move(*last));
}

base::Result<void> install(const Settings& settings, const Offer& offer) {
    auto key = build_key(settings);
    if (!key) return std::unexpected(std::move(key.error()));
    auto signed_by = signature::read_signature(offer.release.signature);
    if (!signed_by) return std::unexpected(std::move(signed_by.error()));
    // The comment's own signature must hold before the version inside it means anything, so this
    // comes before check_signed_version. Both run before the download, so a bad offer costs no
    // traffic.
    if (auto vouched = signature::verify_comment(*signed_by, *key); !vouched) return vouched;
    if (auto bound = check_signed_version(signed_by->trusted_comment, offer, settings.running_version); !bound)
        return bound;
    // Made before the download starts, so a partial file is removed on every return below.
    const Removed package{package::beside(settings.install, ".tar")};
    if (auto fetched = download(settings, offer.release.url, package.path); !fetched) return fetched;
    // Checks the bytes as they lie on disk, the same file that is unpacked next.
    auto trusted = signature::verify_file(package.path, *signed_by, *key);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    base::log::info(log_target, "installing {} ({})", offer.version, *trusted);
    auto staged = package::unpack_beside(package.path, settings.install, settings.unpacked);
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (auto swapped = package::swap_in(*staged, settings.install); !swapped) {
        // A failed swap leaves the unpacked tree behind, so it is deleted here. An error in doing
        // so is ignored, and the caller gets the swap's error.
        std::error_code error;
        fs::remove_all(*staged, error);
        return swapped;
    }
    return {};
}

// Failed settings are kept rather than thrown; each later check or install reports that error
// through its callback. Leftovers are cleared here, before any task of this object can be
// unpacking.
Service::Service(base::Result<Settings> settings) : settings_(std::move(settings)) {
    if (settings_) package::clear_leftovers(settings_->install);
}

void Service::check(std::function<void(base::Result<std::optional<Offer>>)> done) {
    // The task captures this, so the Service must outlive it. done is called from within the task,
    // not from the caller's stack.
    worker_.spawn([this, done = std::move(done)] {
        if (!settings_) return done(std::unexpected(settings_.error()));
        auto found = updater::check(*settings_);
        {
            const std::scoped_lock held(mutex_);
            // A failed check or one without an update also clears an earlier offer. The offer is
            // copied because found is handed on to done below.
            offered_ = found ? *found : std::nullopt;
        }
        done(std::move(found));
    });
}

void Service::install(std::function<void(base::Result<void>)> done) {
    worker_.spawn([this, done = std::move(done)] {
        if (!settings_) return done(std::unexpected(settings_.error()));
        std::optional<Offer> offer;
        {
            const std::scoped_lock held(mutex_);
            // Works on a copy, so the lock is not held during a long download and a new check may
            // replace offered_ meanwhile.
            offer = offered_;
        }
        if (!offer) return done(base::fail(base::ErrorKind::invalid_input, "No update was offered to install."));
        done(updater::install(*settings_, *offer));
    });
}

}  // namespace velk_terminal::updater
