/*
 * Decides which files and folders a scan leaves out. DefaultFileFilter joins fixed path tests with
 * two rule sets, and HomeRestFilter wraps another filter to leave out covered folders and code
 * repositories as well. Both judge the path they are given, which suits a walk going down.
 * RulesSkip judges a lone path by also climbing through its parents, and remembers each folder's
 * answer so that neighbours share the climb.
 */
#include "korvex/scanner/file_filter.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "korvex/scanner/never_read.hpp"
#include "korvex/scanner/util.hpp"

namespace korvex::scanner::filter {
namespace {

// "/a/b/" and "/a/b" name one folder.
std::filesystem::path trimmed(const std::filesystem::path& path) {
    // Normalising keeps a trailing slash as an empty filename, so "/a/b/" needs parent_path to
    // become "/a/b". "/" has no filename either and is kept whole.
    const std::filesystem::path normal = path.lexically_normal();
    return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

// The folder holding `path`, as std::filesystem::path::parent_path gives it:
// the text before the last separator, less the separators it ends in, the
// root kept; a name without a separator has none.
std::string_view parent_of(std::string_view path) {
    const auto last = path.rfind('/');
    if (last == std::string_view::npos) return {};
    // "/a//b" gives "/a"; "/a" gives "/", and so does "/" itself, which is why folder_skips
    // compares a folder with its parent.
    const auto end = path.find_last_not_of('/', last);
    return end == std::string_view::npos ? path.substr(0, 1) : path.substr(0, end + 1);
}

}  // namespace

DefaultFileFilter::DefaultFileFilter()
    : DefaultFileFilter(util::build_allowed_file_type_matcher(), util::build_root_matcher()) {}

DefaultFileFilter::DefaultFileFilter(ignore_rules::RuleSet allowed, ignore_rules::RuleSet root)
    : allowed_(std::move(allowed)), root_(std::move(root)) {}

bool DefaultFileFilter::should_skip_directory(const std::filesystem::path& path) const {
    return util::is_system_path(path) || never_read::holds(path) || root_.ignores(path, true) ||
           util::is_bundle_extension(base::extension_of(path.native())) || util::holds_organiser_marker(path);
}

bool DefaultFileFilter::should_skip_file(const std::filesystem::path& path) const {
    return never_read::holds(path) || util::should_skip_file(path, allowed_, root_);
}

HomeRestFilter::HomeRestFilter(std::vector<std::filesystem::path> covered, std::shared_ptr<const FileFilter> inner)
    : covered_(std::move(covered)), inner_(std::move(inner)) {
    // Trimmed once here, so the lookup compares paths in the same form.
    for (auto& root : covered_) root = trimmed(root);
}

bool HomeRestFilter::should_skip_directory(const std::filesystem::path& path) const {
    if (inner_->should_skip_directory(path)) return true;
    // The repository test comes last because it has to ask the disk.
    return std::ranges::find(covered_, trimmed(path)) != covered_.end() || is_code_repository(path);
}

bool HomeRestFilter::should_skip_file(const std::filesystem::path& path) const {
    return inner_->should_skip_file(path);
}

bool is_code_repository(const std::filesystem::path& folder) {
    std::error_code error;
    // The link is not followed, so `.git` counts as a folder, a file or even a link that leads
    // nowhere.
    return std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", error));
}

RulesSkip::RulesSkip(const FileFilter& filter, bool on_disk_only) : filter_(filter), on_disk_only_(on_disk_only) {}

bool RulesSkip::operator()(std::string_view path) {
    // A document package's verdict depends on what the path is on disk.
    const bool own_verdict = !on_disk_only_ || util::is_document_package_extension(base::extension_of(path));
    if (own_verdict && filter_.should_skip_file(std::filesystem::path(path))) return true;
    const std::string_view folder = parent_of(path);
    return !folder.empty() && folder_skips(folder);
}

bool RulesSkip::folder_skips(std::string_view folder) {
    if (const auto known = folders_.find(folder); known != folders_.end()) return known->second;
    const std::string_view parent = parent_of(folder);
    // The climb ends at the first folder that skips, at the root, or at a relative path's first
    // part.
    const bool skips = util::is_bundle_extension(base::extension_of(folder)) ||
                       util::holds_organiser_marker(std::filesystem::path(folder)) ||
                       (folder != parent && !parent.empty() && folder_skips(parent));
    // Kept as long as this object lives, so a marker added to the folder later goes unseen.
    folders_.emplace(folder, skips);
    return skips;
}

// Starts with an empty memory on each call; for many paths, keep one RulesSkip.
bool rules_skip(const FileFilter& filter, const std::filesystem::path& path) {
    return RulesSkip(filter)(path.native());
}

}  // namespace korvex::scanner::filter
