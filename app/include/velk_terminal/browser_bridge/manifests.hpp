#pragma once
// Native-messaging manifests: a browser starts `velk-drusk-host` for the
// extension only when a manifest in its own manifest folder names the host,
// the program's path and the extensions allowed to reach it. Written at every
// start for each browser that is set up, replaced whole by a rename, and
// rewritten only when the text would change.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velk_terminal::browser_bridge::manifests {

inline constexpr std::string_view host_name = "io.quillmarsh.velk.terminal.drusk_host";
inline constexpr std::string_view host_program = "velk-drusk-host";
inline constexpr std::string_view description = "Velk Terminal — fills and saves logins from your drusk vault";
// The Chromium-family extension id, also shown by the extension set-up view:
// fixed by the public key in our extension's manifest.json ("key"), so an
// unpacked copy loads under the same id wherever it is.
inline constexpr std::string_view extension_id = "gofillmggfcbnmaopplhgkaoammdabmp";
// Must equal the gecko id in the extension's own manifest.json.
inline constexpr std::string_view firefox_extension_id = "drusk-host@velk.quillmarsh.io";
// The rows of the browser table this build uses.
inline constexpr std::string_view this_system = "linux";

// Where a browser's folders are: the home folder, or the configuration folder
// ($XDG_CONFIG_HOME when it is absolute, else ~/.config), which the
// Chromium family reads on Linux.
enum class Root { home, config };

struct Browser {
    std::string_view name;
    std::string_view profile_dir;  // relative to the root; present when the browser is set up
    std::string_view hosts_dir;    // relative to the root; where it looks for manifests
    bool firefox_form = false;     // allowed extensions by id instead of allowed origins
    Root root = Root::home;
};

// The folder a browser's profile and hosts folders are relative to, for a home.
std::filesystem::path root_of(const Browser& browser, const std::filesystem::path& home);

// The browsers of "macos" or "linux", always Chrome, Chromium, Edge, Firefox;
// empty for any other system.
std::span<const Browser> table(std::string_view system);

// `velk-drusk-host` beside the running executable.
base::Result<std::filesystem::path> host_path();

// The manifest's members in their fixed order.
nlohmann::ordered_json manifest(bool firefox_form, const std::filesystem::path& host);
// Two-space pretty JSON without a final newline; bytes of the path that are
// not UTF-8 become U+FFFD.
std::string manifest_text(const nlohmann::ordered_json& manifest);

enum class Outcome { not_installed, unchanged, written, failed };
// "NotInstalled", "Unchanged", "Written", "Failed": the logged form.
std::string_view outcome_name(Outcome outcome);

// Writes one browser's manifest; an error is that browser's failure.
base::Result<Outcome> install_one(const std::filesystem::path& home, const std::filesystem::path& host,
                                  const Browser& browser);

// Deletes our manifests that name no existing program (a stale install), in
// every browser of the table whether set up or not; a manifest naming another
// installation's live host is left alone. Answers the browsers cleaned.
base::Result<std::vector<std::string>> remove(const std::filesystem::path& home);

struct BrowserOutcome {
    std::string_view browser;
    Outcome outcome;
    std::string error;  // for failed
};

// The start-up step for a home folder and host path, logging each browser;
// without the host program, stale manifests are removed and nothing written.
std::vector<BrowserOutcome> install_at_start_in(const std::filesystem::path& home, const std::filesystem::path& host);
// The same for this person and this installation; never fails, only logs.
void install_at_start();

}  // namespace velk_terminal::browser_bridge::manifests
