#pragma once
// The filters that decide what a walk reads. `DefaultFileFilter` applies the
// built-in rules to configured roots and volumes; `HomeRestFilter` reads the
// rest of the home folder, leaving out the configured roots and code clones.
// Filters are shared read-only between the walk, the watcher and the
// cataloguer; their only changing input, the never-read places, guards itself.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvex/scanner/ignore_rules.hpp"

namespace korvex::scanner::filter {

class FileFilter {
public:
    virtual ~FileFilter() = default;
    // True keeps the walk out of the folder.
    virtual bool should_skip_directory(const std::filesystem::path& path) const = 0;
    // True drops the path.
    virtual bool should_skip_file(const std::filesystem::path& path) const = 0;
};

class DefaultFileFilter final : public FileFilter {
public:
    // The built-in rule sets.
    DefaultFileFilter();
    DefaultFileFilter(ignore_rules::RuleSet allowed, ignore_rules::RuleSet root);

    bool should_skip_directory(const std::filesystem::path& path) const override;
    bool should_skip_file(const std::filesystem::path& path) const override;

private:
    ignore_rules::RuleSet allowed_;
    ignore_rules::RuleSet root_;
};

class HomeRestFilter final : public FileFilter {
public:
    HomeRestFilter(std::vector<std::filesystem::path> covered, std::shared_ptr<const FileFilter> inner);

    // Also skips a covered root (equal, not a prefix: it is pruned whole) and
    // any code clone.
    bool should_skip_directory(const std::filesystem::path& path) const override;
    bool should_skip_file(const std::filesystem::path& path) const override;

private:
    std::vector<std::filesystem::path> covered_;
    std::shared_ptr<const FileFilter> inner_;
};

// The folder holds an entry named ".git", file or folder.
bool is_code_repository(const std::filesystem::path& folder);

// Whether a catalogued path now falls under the rules: the filter drops it,
// or an ancestor is a bundle or the photo organiser's output.
bool rules_skip(const FileFilter& filter, const std::filesystem::path& path);

// rules_skip over many paths, given as text: each folder is looked at on
// disk once, however many of the paths lie below it, and a path is made a
// std::filesystem::path only where a rule needs one.
class RulesSkip {
public:
    // `on_disk_only`: the paths were all kept by a filter giving the same
    // verdicts on paths alone (util::path_rules_text unchanged, no never-read
    // place held), so only what lies on disk is looked at again: bundles,
    // the organiser's marker and document packages.
    explicit RulesSkip(const FileFilter& filter, bool on_disk_only = false);
    bool operator()(std::string_view path);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    bool folder_skips(std::string_view folder);

    const FileFilter& filter_;
    const bool on_disk_only_;
    std::unordered_map<std::string, bool, TextHash, std::equal_to<>> folders_;  // by the folder's path
};

}  // namespace korvex::scanner::filter
