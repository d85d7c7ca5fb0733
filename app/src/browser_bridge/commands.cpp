#include "velk_terminal/browser_bridge/commands.hpp"

#include <array>
#include <system_error>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_terminal/browser_bridge/extension.hpp"
#include "velk_terminal/browser_bridge/manifests.hpp"
#include "velk_terminal/core/file_launcher.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::browser_bridge::extension {
namespace {

namespace fs = std::filesystem;

// A browser of the table that can load the extension, its application name
// for texts, and the program names its packages install.
struct Program {
    std::string_view browser;
    std::string_view application;
    std::array<std::string_view, 2> executables;
};

constexpr std::array<Program, 3> programs{{
    {"Chrome", "Google Chrome", {"google-chrome", "google-chrome-stable"}},
    {"Chromium", "Chromium", {"chromium", "chromium-browser"}},
    {"Edge", "Microsoft Edge", {"microsoft-edge", "microsoft-edge-stable"}},
}};

const Program* program_entry(std::string_view browser) {
    for (const Program& program : programs) {
        if (program.browser == browser) return &program;
    }
    return nullptr;
}

bool is_executable_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

BrowserDto dto_for(std::string_view browser) {
    return BrowserDto{std::string(browser), std::string(extensions_page(browser))};
}

nlohmann::ordered_json browsers_json(const std::vector<BrowserDto>& browsers) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& browser : browsers) {
        out.push_back({{"name", browser.name}, {"extensions_page", browser.extensions_page}});
    }
    return out;
}

class DesktopLauncher final : public Launcher {
public:
    base::Result<void> start(const fs::path& program, const std::vector<std::string>& args) override {
        // Reaped when it ends, so a browser started here is never left a zombie.
        auto pid = base::process::spawn_reaped(program, args);
        if (!pid) return std::unexpected(std::move(pid.error()));
        return {};
    }

    base::Result<void> reveal(const fs::path& folder) override {
        // As with the desktop's own reveal, how the file manager ended is not examined.
        auto shown = files_->reveal(folder);
        if (!shown) return std::unexpected(std::move(shown.error()));
        return {};
    }

private:
    std::shared_ptr<file_launcher::Launcher> files_ = file_launcher::desktop_launcher();
};

}  // namespace

nlohmann::ordered_json SetupDto::to_json() const {
    return {{"folder", folder},
            {"ready", ready},
            {"extension_id", manifests::extension_id},
            {"browsers", browsers_json(browsers)},
            {"pages", browsers_json(pages)}};
}

std::shared_ptr<Launcher> desktop_launcher() { return std::make_shared<DesktopLauncher>(); }

std::vector<fs::path> app_dirs(const std::optional<fs::path>& home) {
    std::vector<fs::path> dirs{"/usr/bin", "/usr/local/bin", "/snap/bin"};
    if (home) dirs.push_back(*home / ".local/bin");
    return dirs;
}

std::optional<fs::path> program_of(std::span<const fs::path> app_dirs, std::string_view browser) {
    const Program* program = program_entry(browser);
    if (program == nullptr) return std::nullopt;
    for (const fs::path& dir : app_dirs) {
        for (const std::string_view name : program->executables) {
            if (is_executable_file(dir / name)) return dir / name;
        }
    }
    return std::nullopt;
}

bool installed(std::span<const fs::path> app_dirs, std::string_view browser) {
    return program_of(app_dirs, browser).has_value();
}

std::string_view extensions_page(std::string_view browser) {
    return browser == "Edge" ? "edge://extensions" : "chrome://extensions";
}

SetupDto setup_in(std::span<const fs::path> app_dirs, const fs::path& folder) {
    SetupDto setup{.folder = folder.native(), .ready = is_complete(folder), .browsers = {}, .pages = {}};
    for (const auto& browser : manifests::table(manifests::this_system)) {
        if (!browser.firefox_form && installed(app_dirs, browser.name)) setup.browsers.push_back(dto_for(browser.name));
    }
    setup.pages = {dto_for("Chrome"), dto_for("Edge")};
    return setup;
}

base::Result<void> open_extensions_page(std::string_view browser, std::span<const fs::path> app_dirs,
                                        Launcher& launcher) {
    const Program* program = program_entry(browser);
    if (program == nullptr) {
        return base::fail(base::ErrorKind::invalid_input, fmt::format("unknown browser: {}", browser));
    }
    const auto executable = program_of(app_dirs, browser);
    if (!executable) {
        return base::fail(base::ErrorKind::not_found, fmt::format("could not open {}", program->application));
    }
    if (auto started = launcher.start(*executable, {std::string(extensions_page(browser))}); !started) {
        return base::fail(started.error().kind, fmt::format("open: {}", started.error().message));
    }
    return {};
}

base::Result<void> reveal_folder(const fs::path& folder, Launcher& launcher) {
    if (auto shown = launcher.reveal(folder); !shown) {
        return base::fail(shown.error().kind, fmt::format("open: {}", shown.error().message));
    }
    return {};
}

Services desktop_services() {
    return Services{.home = paths::home,
                    .app_dirs = extension::app_dirs,
                    .folder = [] { return paths::data_root() / folder_name; },
                    .launcher = desktop_launcher()};
}

base::Result<void> register_extension_commands(router::Router& router, Services services) {
    if (!services.home || !services.app_dirs || !services.folder || !services.launcher) {
        return base::fail(base::ErrorKind::invalid_input, "the extension commands need every service");
    }
    const auto shared = std::make_shared<const Services>(std::move(services));

    auto setup = router.handle("extension_setup", [shared](const router::Args&) -> router::Answer {
        const auto home = shared->home();
        if (!home) return std::unexpected(std::string("no home directory"));
        return setup_in(shared->app_dirs(home), shared->folder()).to_json();
    });
    if (!setup) return setup;

    auto open = router.handle("extension_open_browser", [shared](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        auto browser = read.required<std::string>("browser");
        if (read.failed()) return read.error();
        auto opened = open_extensions_page(browser, shared->app_dirs(shared->home()), *shared->launcher);
        if (!opened) return router::answer_error(opened.error());
        return nullptr;
    });
    if (!open) return open;

    return router.handle("extension_reveal_folder", [shared](const router::Args&) -> router::Answer {
        auto revealed = reveal_folder(shared->folder(), *shared->launcher);
        if (!revealed) return router::answer_error(revealed.error());
        return nullptr;
    });
}

}  // namespace velk_terminal::browser_bridge::extension
