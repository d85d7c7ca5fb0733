/*
 * Starts, stops and lists voice recordings and admits kept ones to the asset scope. A recording is
 * written in the in-progress folder and moved to the Recordings folder under Documents when it
 * stops. Files left unfinished are rescued into that folder before a new start and before each
 * listing. The recorder is shared by the commands, and its exclusive section keeps a rescue and a
 * stop from working on the same file.
 */
#include "velk_terminal/commands/recording.hpp"

#include <algorithm>
#include <chrono>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "korvex/db/file_queries.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::recording {
namespace {

namespace fs = std::filesystem;
namespace capture = velk_terminal::recording::capture;

// Runs of White_Space become one blank, none at either end; at most `count` characters.
std::string collapsed(std::string_view text, std::size_t count) {
    std::string out;
    bool pending_blank = false;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < text.size() && taken < count;) {
        // Decoding moves the position forward, which is why the loop header has no step.
        const char32_t c = velk_text::next_char(text, at);
        if (velk_text::is_space(c)) {
            // A blank is only noted here and written once another character follows, so leading
            // and trailing blanks never reach the output.
            pending_blank = !out.empty();
            continue;
        }
        // The blank counts as a character. If it would fill the last place, the text ends before
        // it: "a b" with a count of 2 gives "a", with 3 it gives "a b".
        if (pending_blank && ++taken == count) break;
        if (pending_blank) out += ' ';
        pending_blank = false;
        velk_text::append_char(out, c);
        ++taken;
    }
    return out;
}

// The rescue runs with starts and stops held off, and never on the running file.
void rescue(const Services& s, const fs::path& kept) {
    s.recorder->exclusive([&](const std::optional<fs::path>& running) {
        // While a recording runs, its file is in the in-progress folder as well, so the whole
        // rescue waits for a later call.
        if (running) return;
        (void)velk_terminal::recording::keep_unfinished(s.in_progress(), kept, s.encode);
    });
}

class Commands {
public:
    explicit Commands(Services services) : s_(std::move(services)) {}

    router::Answer start(const router::Args&) {
        auto kept = kept_dir(s_.documents());
        if (!kept) return router::answer_error(kept.error());
        rescue(s_, *kept);
        // Read once, so that the name and the start time in milliseconds describe the same second.
        const std::time_t now = s_.now();
        auto started = s_.recorder->start(s_.in_progress(), velk_terminal::recording::name_at(now),
                                          static_cast<std::int64_t>(now) * 1000);
        if (!started) return router::answer_error(started.error());
        return started->to_json();
    }

    // The stop and its keep are one step, so a rescue cannot take the file between them.
    router::Answer stop(const router::Args&) {
        auto kept = kept_dir(s_.documents());
        if (!kept) return router::answer_error(kept.error());
        router::Answer answer;
        // The recorder's stop is called from inside its own exclusive section, so exclusive has to
        // permit that. The answer is set through the capture, and both failures, of the stop and
        // of the keep, end up in it.
        s_.recorder->exclusive([&](const std::optional<fs::path>&) {
            auto stopped = s_.recorder->stop();
            if (!stopped) {
                answer = router::answer_error(stopped.error());
                return;
            }
            auto moved = velk_terminal::recording::keep(stopped->wav, *kept, stopped->name, s_.encode);
            answer = moved ? router::Answer(base::to_valid_utf8(moved->native())) : router::answer_error(moved.error());
        });
        return answer;
    }

    router::Answer state(const router::Args&) { return s_.recorder->state().to_json(); }

    router::Answer list(const router::Args&) {
        auto kept = kept_dir(s_.documents());
        if (!kept) return router::answer_error(kept.error());
        rescue(s_, *kept);
        auto engine = s_.open_korvex_db_ro();
        // Without the engine's database the recordings are still listed, only with no heard text.
        auto found = listed(*kept, engine ? &*engine : nullptr);
        auto list = nlohmann::ordered_json::array();
        for (const Recording& recording : found) list.push_back(recording.to_json());
        return list;
    }

    router::Answer allow(const router::Args& args) {
        router::ArgReader read(args);
        const auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        auto kept = kept_dir(s_.documents());
        if (!kept) return router::answer_error(kept.error());
        if (!is_kept_recording(*kept, path)) return std::unexpected(std::string(not_kept_text));
        // Gives the same text as the check above, so the page cannot tell which of the two
        // refused.
        if (!s_.admit(path)) return std::unexpected(std::string(not_kept_text));
        return nullptr;
    }

private:
    Services s_;
};

constexpr std::pair<std::string_view, router::Answer (Commands::*)(const router::Args&)> bindings[] = {
    {"recording_start", &Commands::start}, {"recording_stop", &Commands::stop},
    {"recording_state", &Commands::state}, {"recordings", &Commands::list},
    {"recording_allow", &Commands::allow}};

}  // namespace

nlohmann::ordered_json Recording::to_json() const {
    return {{"path", path}, {"name", name}, {"modified_ms", modified_ms}, {"bytes", bytes}, {"heard", heard}};
}

// Only works out the path; it neither creates the folder nor checks that it exists.
base::Result<fs::path> kept_dir(const std::optional<fs::path>& documents) {
    if (!documents) return base::fail(base::ErrorKind::unavailable, std::string(no_documents_text));
    return *documents / "Recordings";
}

// Accepts a regular .m4a or .wav file that lies directly in the kept folder and is named by its
// canonical path. The extension is compared with its case, so .WAV is refused.
bool is_kept_recording(const fs::path& kept, const fs::path& path) {
    if (!path.is_absolute() || !path.has_parent_path()) return false;
    if (path.extension() != ".m4a" && path.extension() != ".wav") return false;
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    // Canonical resolves links and dots and fails for a missing file. A path that differs from the
    // result, such as /d/Recordings/../x.wav, is refused.
    if (error || real != path) return false;
    const fs::path real_kept = fs::canonical(kept, error);
    // The parent must be the folder itself, so a file in a subfolder does not count.
    if (error || real.parent_path() != real_kept) return false;
    return fs::symlink_status(real, error).type() == fs::file_type::regular;
}

std::vector<Recording> listed(const fs::path& kept, base::sqlite::Connection* engine) {
    std::vector<Recording> found;
    std::error_code error;
    fs::directory_iterator entries(kept, error);
    // A folder that does not exist yet gives an empty list, not an error.
    if (error) return found;
    for (const fs::directory_entry& entry : entries) {
        const fs::path& path = entry.path();
        if (!is_kept_recording(kept, path) || path.stem().empty()) continue;
        const auto modified = fs::last_write_time(path, error);
        // A file whose time or size cannot be read, perhaps because it has just been removed, is
        // skipped and the rest still listed.
        if (error) continue;
        const auto bytes = fs::file_size(path, error);
        if (error) continue;
        // The file clock may count from another epoch than Unix time, so the time is converted
        // before it is counted in milliseconds.
        const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
        Recording recording{.path = base::to_valid_utf8(path.native()),
                            .name = base::to_valid_utf8(path.stem().native()),
                            .modified_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count(),
                            .bytes = bytes,
                            .heard = {}};
        if (engine != nullptr) recording.heard = heard_in(*engine, recording.path).value_or("");
        found.push_back(std::move(recording));
    }
    // Newest first; recordings with equal times keep the order in which the folder gave them.
    std::ranges::stable_sort(found, std::greater{}, &Recording::modified_ms);
    return found;
}

// Gives the start of the engine's stored text for a recording, with blanks collapsed. A failed
// query, no stored text and text of blanks alone all give nullopt.
std::optional<std::string> heard_in(base::sqlite::Connection& engine, std::string_view path) {
    auto stored = korvex::db::file_queries::preview_here(engine, path);
    if (!stored || !*stored) return std::nullopt;
    std::string text = collapsed(**stored, heard_chars);
    if (text.empty()) return std::nullopt;
    return text;
}

base::Result<void> register_recording_commands(router::Router& router, Services services) {
    if (services.recorder == nullptr || !services.documents || !services.in_progress || !services.encode ||
        !services.open_korvex_db_ro || !services.admit)
        return base::fail(base::ErrorKind::invalid_input, "the recording commands need a recorder, the folders, an "
                                                          "encoder, the engine database and the asset scope");
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::commands::recording
