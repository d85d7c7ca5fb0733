/*
 * Suggests where an archive of the chats could go and writes one to the path it is given. The two
 * commands share no state: the suggested path goes to the caller, who passes a path of its choice
 * to the writing command. While the archive is written, each progress step is emitted as an event,
 * and the answer at the end gives the totals.
 */
#include "velk_terminal/commands/velk_chat/export.hpp"

#include <memory>

#include "morva/export_/placement.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace placement = morva::export_::placement;
namespace run = morva::export_::run;
using router::Answer;
using router::ArgReader;
using router::Args;
using Json = nlohmann::ordered_json;

class Commands {
public:
    explicit Commands(ExportServices services) : services_(std::move(services)) {}

    Answer place(const Args&) {
        // Without a downloads folder there is no place to suggest, and the command fails instead
        // of choosing another folder.
        const auto downloads = services_.downloads();
        if (!downloads) return std::unexpected(no_downloads_folder_text);
        const auto offset = placement::offset_minutes();
        // Only a path is worked out from the folder, the offset and the current time; the
        // exporting itself is left to the other command.
        return placement::place(*downloads, offset, placement::now_ms()).string();
    }

    Answer write(const Args& args) {
        ArgReader read(args);
        const auto to = read.required<std::string>("to");
        if (read.failed()) return read.error();
        auto link = services_.held();
        if (!link) return std::unexpected(std::move(link.error()));
        // Taken once, so every day and time of the archive agrees.
        const auto offset = placement::offset_minutes();
        // The target is what zip_named makes of `to`, so the path in the answer is the one to rely
        // on.
        auto done = run::export_chats(*(*link)->client, {.target = placement::zip_named(to),
                                                         .chosen = std::nullopt,
                                                         .offset_minutes = offset,
                                                         .progress = [this](const run::Progress& progress) {
                                                             // Captures `this`, which holds because the command
                                                             // stays inside export_chats until the run is over.
                                                             services_.emit(export_event, step_json(progress));
                                                         }});
        if (!done) return std::unexpected(std::move(done.error().message));
        return done_json(*done);
    }

private:
    ExportServices services_;
};

}  // namespace

// Shapes one progress event; a step with 3 of 10 done gives "done": 3 and "of": 10. The stage is
// copied into a string owned by the JSON.
Json step_json(const run::Progress& progress) {
    return {{"stage", std::string(progress.stage)}, {"done", progress.done}, {"of", progress.of}};
}

// Missing media is counted in a finished export's answer, so a caller should look at
// "media_missing" before taking the archive as complete.
Json done_json(const run::Done& done) {
    return {{"path", done.path.string()}, {"bytes", done.bytes}, {"chats", done.chats},
            {"messages", done.messages},  {"media", done.media}, {"media_missing", done.media_missing}};
}

base::Result<void> register_export_commands(router::Router& router, ExportServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    static constexpr router::Binding<Commands> bindings[] = {
        {"velk_chat_export_place", &Commands::place},
        {"velk_chat_export", &Commands::write},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat
