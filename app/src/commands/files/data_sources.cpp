/*
 * Keeps the list of folders the scanner reads, and opens or reveals files on the desktop. The list
 * lives in the scanner's config file: adding and removing save there first and then tell the
 * running scanner, so a scanner that is not up yet is no error. Commands holds the one Services
 * that the bound handlers share, and its methods are const. Opening a path tries a mail message
 * first, then gets a file to open, and reveals that file instead when opening would run it.
 */
#include "velk_terminal/commands/files/data_sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/device_words.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/extractor/archive_member_files.hpp"
#include "korvex/scanner/service.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/mail/messages.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::commands::files {
namespace {

namespace fs = std::filesystem;
using korvex::scanner::config::DirectorySource;
using korvex::scanner::config::ScanDirectory;
using korvex::scanner::config::ScannerConfig;
using nlohmann::ordered_json;
using router::Answer;
using router::Args;

constexpr std::string_view log_target = "velk_terminal::commands::files";

// Splits a path for comparison without touching the disk. "/a/./b/" and "/a/b" both give "/", "a",
// "b", since a trailing slash yields an empty part. A leading "." is kept, and ".." is not
// resolved.
std::vector<std::string> folder_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || (text == "." && !parts.empty())) continue;
        parts.push_back(text);
    }
    return parts;
}

bool listed(const ScannerConfig& config, const fs::path& path) {
    return std::ranges::any_of(config.scan_directories,
                               [&](const ScanDirectory& root) { return same_folder(root.path, path); });
}

Answer error_text(std::string text) { return std::unexpected(std::move(text)); }

// A relative path or an address (photos-library://...) names no entry here.
bool entry_exists(const fs::path& path) {
    // With an error code, exists returns false on a failure such as a denied folder, where the
    // other overload would throw.
    std::error_code error;
    return path.is_absolute() && fs::exists(path, error);
}

// Executables and desktop launchers would run rather than open.
bool would_launch(const fs::path& file) {
    // stat follows links, so a link is judged by the mode of its target. If the call fails the
    // file counts as one that would not launch.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return false;
    // Folders usually carry execute bits too, so only regular files are tested for them.
    const bool executable = S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return executable || file.extension() == ".desktop";
}

// Falls back to the path as given when it cannot be resolved, so callers always have a path to
// work with.
fs::path canonical_or_self(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

class Commands {
public:
    explicit Commands(data_sources::Services services) : s_(std::move(services)) {}

    Answer get_data_sources(const Args&) const {
        auto config = ScannerConfig::load(s_.config_path);
        if (!config) return router::answer_error(config.error());
        ordered_json sources = ordered_json::array();
        for (const auto& root : config->scan_directories) sources.push_back(DataSourceDto::from(root).to_json());
        return sources;
    }

    Answer add_data_source(const Args& args) const {
        router::ArgReader read(args);
        auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        base::log::info(log_target, "add_data_source called with path: {}", path);
        // A relative path is refused here as well, because entry_exists asks for an absolute one.
        if (!entry_exists(path)) return error_text("Directory does not exist");
        if (auto added = add_root(*s_.app, s_.config_path, path); !added) return router::answer_error(added.error());
        return nullptr;
    }

    // The running scanner is told too, so the folder stops being watched now
    // rather than at the next start.
    Answer remove_data_source(const Args& args) const {
        router::ArgReader read(args);
        auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        base::log::info(log_target, "remove_data_source called with path: {}", path);
        // Nothing asks whether the folder still exists, so one that was deleted or unplugged can
        // be removed. Each entry that same_folder matches goes, and a path that was not listed
        // still succeeds.
        auto saved = ScannerConfig::update(s_.config_path, [&](ScannerConfig& config) {
            std::erase_if(config.scan_directories,
                          [&](const ScanDirectory& root) { return same_folder(root.path, path); });
        });
        if (!saved) return error_text(fmt::format("Failed to save config: {}", saved.error().message));
        if (const auto scanner = s_.app->scanner.get()) {
            // The folder is already out of the saved list, so a scanner that cannot be told gives
            // a warning and not an error. add_root treats the same case as a failure.
            if (auto told = scanner->remove_directory(path); !told)
                base::log::warn(log_target, "remove_data_source: file service unavailable: {}", told.error().message);
        }
        base::log::info(log_target, "Successfully removed data source: \"{}\"", path);
        return nullptr;
    }

    Answer open_file_path(const Args& args) const {
        router::ArgReader read(args);
        auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        base::log::info(log_target, "open_file_path called with path: {}", path);
        // Must come before the file steps: a path that belongs to a mail message is answered by an
        // event, and no program is launched.
        if (auto address = velk_terminal::mail::messages::whose(s_.mail_dir, path)) return open_mail(*address, path);
        auto file = korvex::extractor::archive_member_files::to_open(path, s_.opened_dir);
        if (!file) return router::answer_error(file.error());
        if (!entry_exists(*file)) return error_text(std::string(file_does_not_exist));
        // Links are resolved before the launch test, which goes by extension as well as mode. A
        // link "notes.txt" that points to "tool.desktop" is then judged as a launcher.
        const fs::path target = canonical_or_self(*file);
        if (would_launch(target)) return reveal(target);
        auto status = s_.launcher->open(file_launcher::file_uri(target));
        if (!status) return error_text(fmt::format("Failed to open file: {}", status.error().message));
        // Two failures are kept apart: above, the launcher gave no status at all; here it ran and
        // ended with a status other than success.
        if (!status->success())
            return error_text(fmt::format("open exited with status {}", file_launcher::describe(*status)));
        return nullptr;
    }

    Answer show_in_finder(const Args& args) const {
        router::ArgReader read(args);
        auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        base::log::info(log_target, "show_in_finder called with path: {}", path);
        const fs::path item = korvex::db::archive_members::revealed(path);
        // The check is made on what revealed returned, not on the path that was asked for.
        if (!entry_exists(item)) return error_text(std::string(file_does_not_exist));
        return reveal(canonical_or_self(item));
    }

private:
    // Only sends the event with the mail address and the path. If it cannot be sent, the caller
    // gets the error.
    Answer open_mail(const std::string& address, const std::string& path) const {
        if (auto sent = s_.emit("mail_message_opened", ordered_json{{"address", address}, {"path", path}}); !sent)
            return router::answer_error(sent.error());
        return nullptr;
    }

    // Used by show_in_finder and, for files that would launch, by open_file_path, so both word
    // their errors alike.
    Answer reveal(const fs::path& item) const {
        auto status = s_.launcher->reveal(item);
        if (!status)
            return error_text(
                fmt::format("Failed to reveal in {}: {}", base::device_words::file_manager, status.error().message));
        if (!status->success())
            return error_text(fmt::format("{} exited with status {}", base::device_words::file_manager,
                                          file_launcher::describe(*status)));
        return nullptr;
    }

    data_sources::Services s_;
};

}  // namespace

DataSourceDto DataSourceDto::from(const ScanDirectory& directory) {
    // The path is made valid UTF-8 for JSON, so for a folder name with other bytes this text can
    // differ from the name on disk.
    return DataSourceDto{.path = base::to_valid_utf8(directory.path.native()),
                         .source = std::string(korvex::scanner::config::label_of(directory.source)),
                         .enabled = directory.enabled};
}

ordered_json DataSourceDto::to_json() const {
    return ordered_json{{"path", path}, {"source", source}, {"enabled", enabled}};
}

// Compares the written paths only: a link and the folder it points to count as two folders.
bool same_folder(const fs::path& a, const fs::path& b) { return folder_components(a) == folder_components(b); }

fs::path scanner_config_path() { return korvex::scanner::config::config_path_for(db::korvex_db_path()); }

// Saves the folder to the config, then asks the scanner to take it. A folder already listed skips
// the save but is still sent, so adding it again asks for a new scan.
base::Result<void> add_root(const AppState& app, const fs::path& config_path, const fs::path& path) {
    // A file that cannot be read fails here, before anything is written.
    auto current = ScannerConfig::load(config_path);
    if (!current) return std::unexpected(current.error());
    if (listed(*current, path)) {
        base::log::info(log_target, "add_data_source: {} already in config, re-scanning only", path.string());
    } else {
        auto saved = ScannerConfig::update(config_path, [&](ScannerConfig& config) {
            // Checked again on the config that update hands in, which may have changed since the
            // load above, so that the folder is not listed twice.
            if (!listed(config, path))
                config.scan_directories.push_back(
                    ScanDirectory{.path = path, .enabled = true, .source = DirectorySource::user_added});
        });
        if (!saved)
            return base::fail(saved.error().kind, fmt::format("Failed to save config: {}", saved.error().message));
        base::log::info(log_target, "add_data_source: saved {} to config", path.string());
    }
    const auto scanner = app.scanner.get();
    // Counts as success, because the saved config is what the next start reads.
    if (!scanner) {
        base::log::warn(log_target, "add_data_source: file service not yet ready; {} will be picked up on next start",
                        path.string());
        return {};
    }
    // The config is already saved when this fails, so a second try takes the branch for a listed
    // folder and only sends the command again.
    if (auto sent = scanner->add_directory(path); !sent)
        return base::fail(base::ErrorKind::closed, fmt::format("file service unavailable: {}", sent.error().message));
    base::log::info(log_target, "add_data_source: AddDirectory command sent for {}", path.string());
    return {};
}

// emit is not set here, and register_data_source_commands refuses services without it, so the
// caller has to add it in between.
data_sources::Services data_sources::Services::of_this_process(std::shared_ptr<AppState> app) {
    return Services{.app = std::move(app),
                    .config_path = scanner_config_path(),
                    .mail_dir = paths::mail_dir(),
                    .opened_dir = paths::opened_dir(),
                    .launcher = file_launcher::desktop_launcher()};
}

base::Result<void> data_sources::register_data_source_commands(router::Router& router, Services services) {
    if (!services.app || !services.launcher || !services.emit)
        return base::fail(base::ErrorKind::invalid_input,
                          "data-source commands need the app state, a launcher and the event sender");
    using Body = Answer (Commands::*)(const Args&) const;
    // A command is reachable only through this table, so a new method of Commands needs a row
    // here.
    static constexpr std::pair<std::string_view, Body> bindings[] = {
        {"get_data_sources", &Commands::get_data_sources},     {"add_data_source", &Commands::add_data_source},
        {"remove_data_source", &Commands::remove_data_source}, {"open_file_path", &Commands::open_file_path},
        {"show_in_finder", &Commands::show_in_finder},
    };
    // The commands object is shared and const, as the table's method type requires, and is passed
    // to the router together with the table.
    const auto commands = std::make_shared<const Commands>(std::move(services));
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::files
