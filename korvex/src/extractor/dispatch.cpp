#include "korvex/extractor/dispatch.hpp"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/extractor/spotlight.hpp"
#include "korvex/extractor/types.hpp"
#include "korvex/ocr/speech.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> document_readers{{
    {"docx", "docx"},
    {"xls", "xlsx"},
    {"xlsx", "xlsx"},
    {"xlsb", "xlsx"},
    {"ods", "xlsx"},
    {"pptx", "pptx"},
    {"epub", "epub"},
    {"mobi", "mobi"},
    {"azw", "mobi"},
    {"azw3", "mobi"},
    {"one", "onenote"},
    {"eml", "mail"},
    {"emlx", "mail"},
}};
constexpr std::array<std::string_view, 4> spotlight_extensions{"key", "ppt", "pages", "numbers"};

// Far past any real document's text; a converter looping on a hostile file stops here.
constexpr std::size_t max_converter_output = 256u << 20;

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view extension) {
    return std::ranges::find(list, extension) != list.end();
}

}  // namespace

bool is_audio_extension(std::string_view extension) { return among(audio_exts, extension); }
bool is_video_extension(std::string_view extension) { return among(video_exts, extension); }
bool is_document_extension(std::string_view extension) { return among(document_exts, extension); }
bool is_archive_extension(std::string_view extension) { return among(db::archive_members::archive_exts, extension); }

std::optional<std::string_view> reader_for(std::string_view extension) {
    if (is_plain_text_extension(extension)) return "plain_text";
    if (is_audio_extension(extension)) return "audio";
    if (is_video_extension(extension)) return "video";
    const auto found =
        std::ranges::find(document_readers, extension, &std::pair<std::string_view, std::string_view>::first);
    if (found == document_readers.end()) return std::nullopt;
    return found->second;
}

base::Result<std::string> extract_doc(const std::filesystem::path& converter, const std::filesystem::path& path,
                                      std::chrono::milliseconds time_limit) {
    const std::string shown = path.string();
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (error) return std::unexpected(base::errno_error("resolve", shown, error.value()));
    auto output = base::process::run({.program = converter,
                                      .args = {"-w", absolute.string()},
                                      .time_limit = time_limit,
                                      .max_output_bytes = max_converter_output});
    if (!output) return base::failed(output);
    const std::string name = converter.filename().string();
    if (output->timed_out) {
        const auto seconds = std::chrono::duration<double>(time_limit).count();
        return base::fail(base::ErrorKind::timeout,
                          fmt::format("{} took longer than {:g} s: {}", name, seconds, shown));
    }
    if (!output->success()) {
        const std::string message = velk_text::trim_space(base::to_valid_utf8(output->stderr_data));
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("{} could not read {}: {}", name, shown, message));
    }
    return base::to_valid_utf8(output->stdout_data);
}

base::Result<std::string> extract_file_content(const Readers& readers, const std::filesystem::path& path,
                                               std::optional<bool>* heard_final) {
    const std::string extension = extension_of(path);
    if (extension == "doc") return extract_doc(readers.word_converter, path, readers.converter_time_limit);
    if (among(spotlight_extensions, extension)) return spotlight::extract_by_spotlight(path);
    const auto reader = reader_for(extension);
    if (!reader) return std::string{};
    auto reading = readers.read({.reader = std::string(*reader), .path = path, .hearing = speech::hearing()});
    if (!reading) return base::failed(reading);
    if (heard_final) {
        const auto facts = base::parse_json(reading->facts).value_or(nullptr);
        const auto final = facts.is_object() ? facts.find(reader_pool::speech_final_fact) : facts.end();
        if (final != facts.end() && final->is_boolean()) *heard_final = final->get<bool>();
    }
    return std::move(reading->text);
}

}  // namespace korvex::extractor
