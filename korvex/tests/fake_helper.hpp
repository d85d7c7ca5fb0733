/*
 * Constructing the helper writes an executable script into a private temporary directory, and
 * locate() gives a translator the way to find it. The script reports back only through two log
 * files there, which requests() and starts() read again on each call.
 */
#pragma once
// A stand-in translation helper written as a shell script: it notes each
// start, logs every request line it reads, then behaves as `body` says.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "korvex/search/translate.hpp"
#include "velk_testing/support.hpp"

namespace korvex_testing {

class FakeHelper {
public:
    explicit FakeHelper(const std::string& body) {
        std::ofstream script(path());
        script << "#!/bin/sh\n"
               << "echo started >> '" << starts_log().string() << "'\n"
               << "while IFS= read -r line; do\n"
               << "  printf '%s\\n' \"$line\" >> '" << log().string() << "'\n"
               << body << "\n"
               << "done\n";
        // Closing flushes the text to disk before anything can run it; mode 0700 then adds the
        // execute bit.
        script.close();
        ::chmod(path().c_str(), 0700);
    }
    std::filesystem::path path() const { return dir_.path() / "helper.sh"; }
    std::filesystem::path log() const { return dir_.path() / "requests.log"; }
    std::size_t requests() const { return lines(log()); }
    std::size_t starts() const { return lines(starts_log()); }
    korvex::search::translate::Translator::Locate locate() const {
        return [path = path()] { return std::optional(path); };
    }

private:
    std::filesystem::path starts_log() const { return dir_.path() / "starts.log"; }
    static std::size_t lines(const std::filesystem::path& file) {
        // A log not written yet fails to open, so getline stops at once and the count is 0.
        std::ifstream in(file);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }

    base::PrivateTempDir dir_ = velk_testing::ok(base::PrivateTempDir::create());
};

}  // namespace korvex_testing
