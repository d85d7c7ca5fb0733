/*
 * Checks how a file path is turned into a reader call and how the reader's text or error comes
 * back. The extension tests cover the plain lookups; the fixture tests hand paths in a private
 * directory to extract_file_content with a Readers value whose read function can be swapped. That
 * function is the in-process reader table, a lambda that records requests, or a pool with one
 * worker process. Old Word files take another path, through a converter program, which shell
 * scripts play here.
 */
#include "korvex/extractor/dispatch.hpp"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "korvex/ocr/speech.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace extractor = korvex::extractor;
namespace pool = korvex::extractor::reader_pool;
using velk_testing::ok;

// Only read is set. word_converter keeps its default, so a test that dispatches a .doc file has to
// fill it in itself.
extractor::Readers in_process() {
    return {.read = [](const pool::ReadRequest& request) { return pool::read_here(pool::reader_table(), request); }};
}

struct ExtractorDispatchTest : ::testing::Test {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());

    std::filesystem::path file(const std::string& name, std::string_view bytes) const {
        const auto path = temp.path() / name;
        ok(base::write_file_atomic(path, bytes));
        return path;
    }

    // A stand-in converter: a shell script run by absolute path like catdoc.
    std::filesystem::path converter(const std::string& body) const {
        // The name is fixed, so a second call in the same test replaces the earlier script. The
        // chmod below is needed because the script is run by its path, not handed to sh as an
        // argument.
        const auto path = file("converter.sh", "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0700);
        return path;
    }
};

TEST(ExtractorExtensionTest, LastExtensionLowerCasedAndNoneForDotFiles) {
    // Only what follows the last dot of the file name counts: archive.tar.gz gives gz, and the dot
    // in the folder a.d gives nothing. A leading dot, a trailing dot or an extension that is not
    // valid UTF-8 gives the empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/Report.DOCX", "docx"}, {"/a/archive.tar.gz", "gz"}, {"/a/Makefile", ""},
        {"/a/.gitignore", ""},      {"/a/build.gradle", "gradle"}, {"/a/trailing.", ""},
        {"/a/bad.\xff", ""},        {"/a.d/noext", ""},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(extractor::extension_of(path), extension) << path;
}

TEST(ExtractorExtensionTest, EachExtensionGoesToItsReaderAndEveryReaderIsRegistered) {
    // nullopt means that the extension alone picks no reader from the table. That holds for pdf
    // although a reader of that name is registered, and for doc, which goes to the converter
    // instead.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"txt", "plain_text"}, {"gradle", "plain_text"}, {"docx", "docx"}, {"xls", "xlsx"},  {"xlsx", "xlsx"},
        {"pptx", "pptx"},      {"epub", "epub"},         {"azw3", "mobi"}, {"one", "onenote"}, {"emlx", "mail"},
        {"wma", "audio"},      {"3gp", "video"},         {"mpeg", "video"}, {"doc", std::nullopt},
        {"ppt", std::nullopt}, {"key", std::nullopt},    {"pdf", std::nullopt}, {"zip", std::nullopt},
        {"jpg", std::nullopt}, {"xyz", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& [extension, reader] : cases) EXPECT_EQ(extractor::reader_for(extension), reader) << extension;

    std::set<std::string_view> names;
    // insert gives false in second for a name already present, so two readers sharing a name fail
    // here.
    for (const auto& entry : pool::reader_table()) EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    for (const std::string_view needed :
         {"plain_text", "docx", "xlsx", "pptx", "epub", "mobi", "onenote", "mail", "audio", "video", "pdf", "archive",
          "exif", "mail_head", "pdf_hidden_scans", "recognise_picture", "recognise_pages"}) {
        EXPECT_TRUE(names.contains(needed)) << needed;
    }
}

TEST_F(ExtractorDispatchTest, ReadsByExtensionAndGivesNothingWhereNoReaderServes) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string text;
    };
    // Having no reader is not an error: the result still unwraps with ok and its text is empty.
    // data.xyz has content, so its empty text comes from the extension and not from an empty file.
    const std::vector<Case> cases = {
        {"build.gradle", "apply plugin", "apply plugin"},
        {"Makefile", "all: build", ""},
        {".gitignore", "*.o", ""},
        {"data.xyz", "never read", ""},
        {"NOTES.TXT", "upper case notes", "upper case notes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(extractor::extract_file_content(in_process(), file(c.name, c.bytes))), c.text) << c.name;
    }
}

TEST_F(ExtractorDispatchTest, ReaderErrorsComeBackAsTheyAre) {
    const auto mail = file("broken.eml", "");
    const auto missing = temp.path() / "missing.txt";
    const auto mail_error = extractor::extract_file_content(in_process(), mail);
    ASSERT_FALSE(mail_error);
    EXPECT_EQ(mail_error.error().message, "not a message: " + mail.string());
    EXPECT_FALSE(extractor::extract_file_content(in_process(), missing));
}

TEST_F(ExtractorDispatchTest, TheSpeechSwitchTravelsWithTheRequest) {
    std::vector<bool> seen;
    const extractor::Readers recording{.read = [&](const pool::ReadRequest& request) -> base::Result<pool::Reading> {
        seen.push_back(request.hearing);
        return pool::Reading{"heard", "{}"};
    }};
    // song.mp3 is never created. The recording lambda does not touch the disk, so the test sees
    // only what the dispatch puts into the request.
    const auto song = temp.path() / "song.mp3";
    ok(extractor::extract_file_content(recording, song));
    {
        // Hearing is on until the closing brace, so the second extraction must stay inside this
        // block. The first ran before it and recorded false.
        const korvex::speech::HearingScope hearing(true);
        ok(extractor::extract_file_content(recording, song));
    }
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(ExtractorDispatchTest, WordConverterOutputFailureAndOverrun) {
    const auto doc = file("old.doc", "not really a doc");
    struct Case {
        std::string name;
        std::string script;
        std::optional<std::string> text;
        std::string error;
    };
    // The cases share a limit of 300 ms, which the error prints as 0.3 s. Standard output is kept
    // byte for byte, leading space and newline included, while standard error is trimmed before it
    // follows the document's path.
    const std::vector<Case> cases = {
        {"output kept as printed", "printf ' body text \\n'", " body text \n", ""},
        {"failure with its message trimmed", "echo '  cannot parse  ' >&2; exit 1", std::nullopt,
         "converter.sh could not read " + doc.string() + ": cannot parse"},
        {"overrun killed", "sleep 30", std::nullopt, "converter.sh took longer than 0.3 s: " + doc.string()},
    };
    for (const auto& c : cases) {
        const auto program = converter(c.script);
        const auto text = extractor::extract_doc(program, doc, std::chrono::milliseconds(300));
        if (c.text) {
            EXPECT_EQ(ok(text), *c.text) << c.name;
        } else {
            ASSERT_FALSE(text) << c.name;
            EXPECT_EQ(text.error().message, c.error) << c.name;
        }
    }
}

TEST_F(ExtractorDispatchTest, LegacyWordGoesThroughTheConfiguredConverter) {
    const auto doc = file("memo.doc", "");
    auto readers = in_process();
    // The script prints its second argument, so the test passes only if the document's path
    // arrives in that position. The newline from echo stays in the text.
    readers.word_converter = converter("echo \"converted $2\"");
    EXPECT_EQ(ok(extractor::extract_file_content(readers, doc)), "converted " + doc.string() + "\n");
}

TEST_F(ExtractorDispatchTest, TheReaderProcessGivesWhatTheInProcessReaderGives) {
    const auto notes = file("notes.md", "# Title\n\nsome words");
    auto started = ok(pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 1}));
    // The lambda holds started by reference, so the pool has to outlive through_pool.
    const extractor::Readers through_pool{.read = [&](const pool::ReadRequest& r) { return started->read(r); }};
    EXPECT_EQ(ok(extractor::extract_file_content(through_pool, notes)),
              ok(extractor::extract_file_content(in_process(), notes)));
}

}  // namespace
