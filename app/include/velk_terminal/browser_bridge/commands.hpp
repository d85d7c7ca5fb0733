#pragma once
// The commands that help the person load the installed extension into a
// browser: where it is and which browsers are here, a browser opened on its
// extensions page, and the folder shown in the file manager.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::browser_bridge::extension {

struct BrowserDto {
    std::string name;
    std::string extensions_page;
};

struct SetupDto {
    std::string folder;
    bool ready = false;
    std::vector<BrowserDto> browsers;  // the Chromium-family browsers installed here, in table order
    std::vector<BrowserDto> pages;     // always Chrome and Edge

    nlohmann::ordered_json to_json() const;
};

// Starts programs for the commands; tests put a recorder in its place.
class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts an absolute program with arguments and does not wait: a browser
    // started here may run for hours.
    virtual base::Result<void> start(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
    virtual base::Result<void> reveal(const std::filesystem::path& folder) = 0;
};

// Browsers started detached (and reaped when they end); folders revealed
// through the file manager, else their parent opened.
std::shared_ptr<Launcher> desktop_launcher();

// The folders where browsers' programs are looked for, in order; the
// person's own ~/.local/bin only when the home folder is known.
std::vector<std::filesystem::path> app_dirs(const std::optional<std::filesystem::path>& home);
// The browser's program in the first folder that has one; none for a name
// without a program (Firefox among them) or a browser not installed.
std::optional<std::filesystem::path> program_of(std::span<const std::filesystem::path> app_dirs,
                                                std::string_view browser);
bool installed(std::span<const std::filesystem::path> app_dirs, std::string_view browser);
// "edge://extensions" for Edge, "chrome://extensions" for every other name.
std::string_view extensions_page(std::string_view browser);

SetupDto setup_in(std::span<const std::filesystem::path> app_dirs, const std::filesystem::path& folder);
base::Result<void> open_extensions_page(std::string_view browser, std::span<const std::filesystem::path> app_dirs,
                                        Launcher& launcher);
base::Result<void> reveal_folder(const std::filesystem::path& folder, Launcher& launcher);

struct Services {
    std::function<std::optional<std::filesystem::path>()> home;
    std::function<std::vector<std::filesystem::path>(const std::optional<std::filesystem::path>&)> app_dirs =
        extension::app_dirs;
    // The installed copy: the data folder's "browser-extension".
    std::function<std::filesystem::path()> folder;
    std::shared_ptr<Launcher> launcher;
};

// The person's home, the data folder and the desktop launcher.
Services desktop_services();

// Installs extension_setup, extension_open_browser and extension_reveal_folder.
base::Result<void> register_extension_commands(router::Router& router, Services services);

}  // namespace velk_terminal::browser_bridge::extension
