#pragma once
// A minisign key made for one test or benchmark by Debian's minisign, in a
// private folder that goes with it, and signatures made with it.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

inline constexpr const char* minisign_program = "/usr/bin/minisign";

class MinisignKey {
public:
    MinisignKey() {
        const auto made = ok(base::process::run({.program = minisign_program,
                                                 .args = {"-G", "-W", "-p", pub().string(), "-s", secret().string()}}));
        if (!made.success()) throw std::runtime_error("minisign -G: " + made.stderr_data);
    }

    std::filesystem::path pub() const { return dir_.path() / "update.pub"; }
    std::string public_file() const { return ok(base::read_file(pub(), 4096)); }
    // As the build's setting holds it.
    std::string setting() const { return base::to_base64(public_file()); }

    // The .minisig text of `file`; the legacy form signs the bytes themselves.
    std::string sign(const std::filesystem::path& file, const std::string& comment = "file:package",
                     bool legacy = false) const {
        const auto into = dir_.path() / "package.minisig";
        std::vector<std::string> args{"-S", "-s", secret().string(), "-m", file.string(), "-x", into.string(), "-t", comment};
        if (legacy) args.push_back("-l");
        const auto signed_it = ok(base::process::run({.program = minisign_program, .args = args}));
        if (!signed_it.success()) throw std::runtime_error("minisign -S: " + signed_it.stderr_data);
        return ok(base::read_file(into, 4096));
    }

private:
    std::filesystem::path secret() const { return dir_.path() / "update.key"; }
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());
};

}  // namespace velk_testing
