#include "velk_terminal/recording/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/core.h>

#include "base/library.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/recording/m4a.hpp"

namespace velk_terminal::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "velk_terminal::recording";

base::Error system_error(int err) { return base::Error{base::ErrorKind::io, std::strerror(err), err}; }

void put_u32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t capped(std::uint64_t data_bytes) {
    return static_cast<std::uint32_t>(std::min(data_bytes, max_data_bytes));
}

// Both size fields for `data_bytes`, at their offsets.
base::Result<void> write_sizes(int fd, std::uint64_t data_bytes) {
    std::string riff(4, '\0');
    std::string data(4, '\0');
    put_u32(riff, 0, capped(data_bytes) + 36);
    put_u32(data, 0, capped(data_bytes));
    if (::pwrite(fd, riff.data(), 4, 4) != 4 || ::pwrite(fd, data.data(), 4, 40) != 4) return std::unexpected(system_error(errno));
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

base::Result<fs::path> keep_as_wav(const fs::path& wav, const fs::path& kept_dir, std::string_view name) {
    const fs::path destination = free_path(kept_dir, name, "wav");
    std::error_code error;
    fs::rename(wav, destination, error);
    if (!error) return destination;
    fs::copy_file(wav, destination, fs::copy_options::none, error);
    if (error) {
        remove_quietly(destination);
        return base::fail(base::ErrorKind::io, fmt::format("{}: {}", destination.native(), error.message()));
    }
    remove_quietly(wav);
    return destination;
}

bool beyond_header(const fs::path& wav) {
    std::error_code error;
    const auto size = fs::file_size(wav, error);
    return !error && size > header_bytes + max_data_bytes;
}

}  // namespace

Writer plain_writer() {
    return [](int fd, std::string_view bytes) { return base::write_all(fd, bytes); };
}

std::string wav_header(std::uint32_t rate, std::uint64_t data_bytes) {
    std::string header = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " + std::string(4, '\0') +
                         std::string(2, '\0') + std::string(2, '\0') + std::string(4, '\0') + std::string(4, '\0') +
                         std::string(2, '\0') + std::string(2, '\0') + "data" + std::string(4, '\0');
    put_u32(header, 4, capped(data_bytes) + 36);
    put_u32(header, 16, 16);
    header[20] = 1;  // integer PCM
    header[22] = 1;  // mono
    put_u32(header, 24, rate);
    put_u32(header, 28, rate * 2);
    header[32] = 2;
    header[34] = 16;
    put_u32(header, 40, capped(data_bytes));
    return header;
}

base::Result<Wav> Wav::create(const fs::path& path, std::uint32_t rate, Writer write) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(system_error(errno));
    if (!write(fd.get(), wav_header(rate, 0))) return std::unexpected(system_error(errno));
    return Wav(std::move(fd), std::move(write));
}

base::Result<void> Wav::append(std::span<const std::int16_t> samples) {
    std::string bytes(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<char>(value & 0xff);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
    }
    if (!write_(fd_.get(), bytes)) return std::unexpected(system_error(errno));
    samples_ += samples.size();
    return {};
}

base::Result<void> Wav::keep_header_true() {
    if (auto sized = write_sizes(fd_.get(), samples_ * 2); !sized) return sized;
    if (::fdatasync(fd_.get()) != 0) return std::unexpected(system_error(errno));
    return {};
}

base::Result<std::uint64_t> Wav::finish() {
    auto kept = keep_header_true();
    base::UniqueFd closing = std::move(fd_);
    if (!kept) return base::failed(kept);
    if (::close(closing.release()) != 0) return std::unexpected(system_error(errno));
    return samples_;
}

base::Result<void> repair(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(system_error(errno));
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0) return std::unexpected(system_error(errno));
    const auto length = static_cast<std::uint64_t>(facts.st_size);
    const std::uint64_t data = length < header_bytes + 2 ? 0 : (length - header_bytes) & ~std::uint64_t{1};
    if (length != data + header_bytes && ::ftruncate(fd.get(), static_cast<off_t>(data + header_bytes)) != 0)
        return std::unexpected(system_error(errno));
    return write_sizes(fd.get(), data);
}

base::Result<void> to_m4a(const fs::path& wav, const fs::path& m4a) {
    static const auto entry = base::entry_beside_program(m4a_library, m4a_entry);
    if (!entry) return base::fail(base::ErrorKind::unavailable, "the m4a conversion: " + entry.error().message);
    M4aJob job{.wav = wav, .m4a = m4a, .done = {}};
    reinterpret_cast<decltype(&velk_wav_to_m4a)> (*entry)(&job);
    if (!job.done) return job.done;
    std::error_code error;
    if (fs::file_size(m4a, error) == 0 || error) return base::fail(base::ErrorKind::io, "the m4a file came out empty");
    return {};
}

std::string name_at(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    std::array<char, 64> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "Recording %Y-%m-%d %H.%M", &local);
    return std::string(text.data(), length);
}

fs::path free_path(const fs::path& folder, std::string_view stem, std::string_view ext) {
    const auto taken = [](const fs::path& candidate) {
        struct stat facts {};
        return ::lstat(candidate.c_str(), &facts) == 0;
    };
    fs::path candidate = folder / fmt::format("{}.{}", stem, ext);
    for (std::uint64_t number = 2; taken(candidate); ++number)
        candidate = folder / fmt::format("{} ({}).{}", stem, number, ext);
    return candidate;
}

fs::path in_progress_dir() { return paths::data_root() / "recording"; }

base::Result<fs::path> keep(const fs::path& wav, const fs::path& kept_dir, std::string_view name,
                            const Encoder& encode) {
    std::error_code error;
    fs::create_directories(kept_dir, error);
    if (error) return base::fail(base::ErrorKind::io, fmt::format("{}: {}", kept_dir.native(), error.message()));
    if (beyond_header(wav)) {
        base::log::warn(log_target, "[recording] kept as WAV, not encoded: longer than a WAV header can name");
        return keep_as_wav(wav, kept_dir, name);
    }
    const fs::path m4a = free_path(kept_dir, name, "m4a");
    auto encoded = encode(wav, m4a);
    if (encoded) {
        remove_quietly(wav);
        return m4a;
    }
    base::log::warn(log_target, "[recording] kept as WAV, not encoded: {}", encoded.error().message);
    remove_quietly(m4a);
    return keep_as_wav(wav, kept_dir, name);
}

std::vector<fs::path> keep_unfinished(const fs::path& in_progress, const fs::path& kept_dir, const Encoder& encode,
                                      const std::optional<fs::path>& skip) {
    std::vector<fs::path> kept;
    std::error_code error;
    fs::directory_iterator entries(in_progress, error);
    if (error) return kept;
    for (const fs::directory_entry& entry : entries) {
        const fs::path& path = entry.path();
        if (path.extension() != ".wav" || (skip && path == *skip)) continue;
        const std::string stem = path.stem().empty() ? "Recording" : base::to_valid_utf8(path.stem().native());
        if (!repair(path)) continue;
        const auto size = fs::file_size(path, error);
        if (!error && size <= header_bytes) {
            remove_quietly(path);
            continue;
        }
        auto moved = keep(path, kept_dir, stem + " (unfinished)", encode);
        if (!moved) {
            base::log::warn(log_target, "[recording] an unfinished recording was not kept: {}", moved.error().message);
            continue;
        }
        kept.push_back(std::move(*moved));
    }
    return kept;
}

}  // namespace velk_terminal::recording
