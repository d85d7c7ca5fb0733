#include "velk_terminal/browser_bridge/manifests.hpp"

#include <array>
#include <system_error>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/user_dirs.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/core/relaunch.hpp"

namespace velk_terminal::browser_bridge::manifests {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "velk_terminal::browser_bridge::manifests";
// Browsers read the manifest as the person; nothing in it is private.
constexpr mode_t manifest_mode = 0644;
// A manifest is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t manifest_read_cap = 64 * 1024;

constexpr std::array<Browser, 4> macos_browsers{{
    {"Chrome", "Library/Application Support/Google/Chrome",
     "Library/Application Support/Google/Chrome/NativeMessagingHosts", false},
    {"Chromium", "Library/Application Support/Chromium", "Library/Application Support/Chromium/NativeMessagingHosts",
     false},
    {"Edge", "Library/Application Support/Microsoft Edge",
     "Library/Application Support/Microsoft Edge/NativeMessagingHosts", false},
    {"Firefox", "Library/Application Support/Firefox", "Library/Application Support/Mozilla/NativeMessagingHosts",
     true},
}};

// Chromium and its family keep their folders where the XDG base directory
// rules put configuration; Firefox keeps ~/.mozilla whatever they say.
constexpr std::array<Browser, 4> linux_browsers{{
    {"Chrome", "google-chrome", "google-chrome/NativeMessagingHosts", false, Root::config},
    {"Chromium", "chromium", "chromium/NativeMessagingHosts", false, Root::config},
    {"Edge", "microsoft-edge", "microsoft-edge/NativeMessagingHosts", false, Root::config},
    {"Firefox", ".mozilla", ".mozilla/native-messaging-hosts", true, Root::home},
}};

fs::path manifest_file(const fs::path& home, const Browser& browser) {
    return root_of(browser, home) / browser.hosts_dir / fmt::format("{}.json", host_name);
}

// A link at the manifest's place never counts as holding our text: the
// browser would follow it to a file outside the folder that someone else may
// change. The rename that replaces it replaces the link itself.
bool holds_exactly(const fs::path& file, std::string_view text) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return false;
    const auto held = base::read_file(file, text.size());
    return held && *held == text;
}

// True when the manifest names an existing program: a live installation,
// ours or another's, that removing the manifest would break.
bool names_live_program(const fs::path& file) {
    const auto text = base::read_file(file, manifest_read_cap);
    if (!text) return false;
    const auto parsed = base::parse_json(*text);
    if (!parsed || !parsed->is_object() || !parsed->contains("path") || !(*parsed)["path"].is_string()) return false;
    const fs::path program = (*parsed)["path"].get<std::string>();
    std::error_code error;
    return program.is_absolute() && fs::is_regular_file(program, error);
}

void log_outcome(const BrowserOutcome& result) {
    if (result.outcome == Outcome::failed) {
        base::log::error(log_target, "browser bridge: {}: {}", result.browser, result.error);
    } else {
        base::log::info(log_target, "browser bridge: {}: {}", result.browser, outcome_name(result.outcome));
    }
}

void remove_stale(const fs::path& home) {
    const auto removed = manifests::remove(home);
    if (!removed) {
        base::log::error(log_target, "browser bridge: removing stale manifests: {}", removed.error().message);
    } else if (!removed->empty()) {
        base::log::info(log_target, "browser bridge: stale manifests removed from {}", fmt::join(*removed, ", "));
    }
}

}  // namespace

fs::path root_of(const Browser& browser, const fs::path& home) {
    return browser.root == Root::config ? platform::user_dirs::config_home(home) : home;
}

std::span<const Browser> table(std::string_view system) {
    if (system == "macos") return macos_browsers;
    if (system == "linux") return linux_browsers;
    return {};
}

base::Result<fs::path> host_path() {
    const auto executable = relaunch::current_executable();
    if (!executable) return std::unexpected(executable.error());
    if (!executable->has_parent_path()) return base::fail(base::ErrorKind::not_found, "current_exe has no parent");
    return executable->parent_path() / host_program;
}

nlohmann::ordered_json manifest(bool firefox_form, const fs::path& host) {
    nlohmann::ordered_json out;
    out["name"] = host_name;
    out["description"] = description;
    out["path"] = host.native();
    out["type"] = "stdio";
    if (firefox_form) {
        out["allowed_extensions"] = nlohmann::ordered_json::array({firefox_extension_id});
    } else {
        out["allowed_origins"] = nlohmann::ordered_json::array({fmt::format("chrome-extension://{}/", extension_id)});
    }
    return out;
}

std::string manifest_text(const nlohmann::ordered_json& manifest) {
    return manifest.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::not_installed: return "NotInstalled";
        case Outcome::unchanged: return "Unchanged";
        case Outcome::written: return "Written";
        case Outcome::failed: return "Failed";
    }
    return "Failed";
}

base::Result<Outcome> install_one(const fs::path& home, const fs::path& host, const Browser& browser) {
    std::error_code error;
    const fs::path root = root_of(browser, home);
    if (!fs::is_directory(root / browser.profile_dir, error)) return Outcome::not_installed;
    const fs::path dir = root / browser.hosts_dir;
    fs::create_directories(dir, error);
    if (error) return base::fail(base::ErrorKind::io, fmt::format("create {}: {}", dir.native(), error.message()));

    const fs::path file = manifest_file(home, browser);
    const std::string text = manifest_text(manifest(browser.firefox_form, host));
    if (holds_exactly(file, text)) return Outcome::unchanged;
    // A temporary beside the file, renamed over it: an existing manifest is
    // replaced whole or left as it was. The error names the step and the path.
    if (auto written = base::write_file_atomic(file, text, manifest_mode); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return Outcome::written;
}

base::Result<std::vector<std::string>> remove(const fs::path& home) {
    std::vector<std::string> removed;
    for (const Browser& browser : table(this_system)) {
        const fs::path file = manifest_file(home, browser);
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(file, error)) || names_live_program(file)) continue;
        if (!fs::remove(file, error) && error) {
            return base::fail(base::ErrorKind::io,
                              fmt::format("{}: remove {}: {}", browser.name, file.native(), error.message()));
        }
        removed.emplace_back(browser.name);
    }
    return removed;
}

std::vector<BrowserOutcome> install_at_start_in(const fs::path& home, const fs::path& host) {
    std::error_code error;
    if (!fs::is_regular_file(host, error)) {
        base::log::info(log_target,
                        "browser bridge: manifests not installed — the host binary is not at {} (a development "
                        "build has it only once the {} target is built beside the application)",
                        host.native(), host_program);
        remove_stale(home);
        return {};
    }
    std::vector<BrowserOutcome> results;
    for (const Browser& browser : table(this_system)) {
        auto installed = install_one(home, host, browser);
        results.push_back(installed ? BrowserOutcome{browser.name, *installed, {}}
                                    : BrowserOutcome{browser.name, Outcome::failed, installed.error().message});
    }
    for (const auto& result : results) log_outcome(result);
    return results;
}

void install_at_start() {
    const auto home = paths::home();
    if (!home) {
        base::log::warn(log_target, "browser bridge: no home directory; manifests not installed");
        return;
    }
    const auto host = host_path();
    if (!host) {
        base::log::warn(log_target, "browser bridge: {}; manifests not installed", host.error().message);
        return;
    }
    install_at_start_in(*home, *host);
}

}  // namespace velk_terminal::browser_bridge::manifests
