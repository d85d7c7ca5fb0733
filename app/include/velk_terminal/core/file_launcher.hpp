#pragma once
// Hands a found file to the desktop: opened with the person's default
// application, or shown selected in their file manager. Behind one small
// interface so commands can be tested without launching anything.

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/process.hpp"

namespace velk_terminal::file_launcher {

class Launcher {
public:
    virtual ~Launcher() = default;
    // Opens a file:// URI; an error when the opener could not be started.
    virtual base::Result<base::process::ExitStatus> open(const std::string& uri) = 0;
    // Shows an absolute path selected in the file manager.
    virtual base::Result<base::process::ExitStatus> reveal(const std::filesystem::path& item) = 0;
};

// xdg-open for opening; the file manager's org.freedesktop.FileManager1
// ShowItems on the session bus for revealing, else the item's folder opened.
std::shared_ptr<Launcher> desktop_launcher();

// "file://" and the absolute path, every byte outside the unreserved set and
// "/" percent-encoded, so a name cannot read as an option or a second URI.
std::string file_uri(const std::filesystem::path& absolute);

// "exit status: 3", or "signal: 9", for error texts.
std::string describe(const base::process::ExitStatus& status);

}  // namespace velk_terminal::file_launcher
