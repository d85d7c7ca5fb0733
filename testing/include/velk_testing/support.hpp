#pragma once
// Small helpers the test programs share.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"

namespace velk_testing {

// The text of an error value: base::Error's message, a plain text, or text()
// of a library's own error type.
inline const std::string& error_text(const base::Error& error) { return error.message; }
inline const std::string& error_text(const std::string& error) { return error; }
template <class E>
    requires requires(const E& e) { e.text(); }
std::string error_text(const E& error) {
    return std::string(error.text());
}

// The value of a result that must have succeeded; otherwise the test fails
// with the error's own text.
template <class T, class E>
T ok(std::expected<T, E> result) {
    if (!result) throw std::runtime_error(error_text(result.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}
template <class T, class E>
T ok(base::Decoded<T, E> decoded) {
    if (!decoded) throw std::runtime_error(error_text(decoded.error()));
    return std::move(decoded).value();
}

// Every wait of a test is bounded, and generous: the machine may be running
// every other test at the same time.
inline constexpr std::chrono::seconds patience{120};

// Polls until `ready()` holds or `wait` runs out; answers the last look.
template <class Ready>
bool eventually(Ready ready, std::chrono::seconds wait = patience) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sets (or, with nullopt, clears) an environment variable for one scope and
// puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// A private folder for one test's files, removed with the test; mix it into a
// fixture beside ::testing::Test.
struct TempFiles {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());

    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        const auto path = temp.path() / name;
        ok(base::write_file_atomic(path, bytes));
        return path;
    }
};

// A stand-in program written as a shell script, in a private folder that
// goes with it.
class ShellScript {
public:
    explicit ShellScript(const std::string& body) {
        ok(base::write_file_atomic(program(), "#!/bin/sh\n" + body + "\n"));
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }
    std::filesystem::path program() const { return dir_.path() / "program.sh"; }
    std::filesystem::path dir() const { return dir_.path(); }

private:
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());
};

// Runs an outside tool (ImageMagick, heif-enc, hyperfine, ...) to its end; a
// failure's text is the tool's standard error.
inline base::Result<void> run_tool(const std::filesystem::path& program, std::vector<std::string> args) {
    auto ran = base::process::run({.program = program, .args = std::move(args)});
    if (!ran) return base::failed(ran);
    if (!ran->success()) {
        return base::fail(base::ErrorKind::internal, program.string() + " failed: " + ran->stderr_data);
    }
    return {};
}

// The Noto Sans CJK font file the tests draw Chinese text with (the first
// Chinese font fontconfig lists when that one is missing); empty when none is.
inline std::string cjk_font_file() {
    auto listed = base::process::run({.program = "/usr/bin/fc-list", .args = {":lang=zh", "file"}});
    if (!listed) return {};
    std::string first;
    std::size_t start = 0;
    const std::string& text = listed->stdout_data;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string file = text.substr(start, end - start);
        start = end + 1;
        if (const auto colon = file.find(':'); colon != std::string::npos) file.resize(colon);
        if (file.find("SansCJK-Regular") != std::string::npos) return file;
        if (first.empty()) first = file;
    }
    return first;
}

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// True under the test command, which has run the set-up script: every
// program that script installs is then expected to be there.
inline bool setup_has_run() {
    const char* flag = std::getenv("VELK_SETUP_HAS_RUN");
    return flag != nullptr && std::string_view(flag) == "1";
}

}  // namespace velk_testing

// For a test that needs a program the set-up script installs: it skips when
// run by hand on a machine without it, but fails under the test command, so a
// half-set-up machine cannot report such a test as passed without running it.
// Takes what GTEST_SKIP() << would: SKIP_WITHOUT_SETUP("no " << program).
#define SKIP_WITHOUT_SETUP(...)                                                 \
    do {                                                                         \
        if (::velk_testing::setup_has_run()) {                                   \
            FAIL() << __VA_ARGS__ << " (the set-up script installs it)";         \
        } else {                                                                 \
            GTEST_SKIP() << __VA_ARGS__;                                         \
        }                                                                        \
    } while (false)
