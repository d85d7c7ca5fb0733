/*
 * Serves the third-party notices as one text, read from disk at each call, from a folder the
 * caller supplies.
 */
#include "velk_terminal/commands/notices.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace velk_terminal::commands::notices {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view file_name = "THIRD_PARTY_NOTICES.txt";

}  // namespace

base::Result<std::string> third_party_notices(const fs::path& program_folder) {
    fs::path file = program_folder / "resources" / file_name;
    std::error_code error;
    // The error-code form of exists does not throw; a failed check counts as missing. For a
    // program folder /opt/velk/bin the second place is /opt/velk/bin/../share/velk. If that is
    // missing too, the read below reports it.
    if (!fs::exists(file, error)) file = program_folder / ".." / "share" / "velk" / file_name;
    auto text = base::read_file(file, max_notices_bytes);
    if (!text) return base::failed(text);
    if (!base::is_valid_utf8(*text))
        return base::fail(base::ErrorKind::invalid_input, file.native() + ": stream did not contain valid UTF-8");
    return text;
}

base::Result<void> register_notices_commands(router::Router& router,
                                             std::function<std::optional<fs::path>()> program_folder) {
    return router.handle("third_party_notices", [program_folder = std::move(program_folder)](const router::Args&) -> router::Answer {
        // The folder is asked for at each call, so it need not be known when the command is
        // registered.
        const auto folder = program_folder();
        if (!folder) return std::unexpected(std::string("the program's folder is not known"));
        auto text = third_party_notices(*folder);
        if (!text) return router::answer_error(text.error());
        return std::move(*text);
    });
}

}  // namespace velk_terminal::commands::notices
