#pragma once
// The native-messaging host: what `velk-drusk-host` does between a browser
// extension and the running application. Frames on standard input and output
// are a 4-byte little-endian length and that many bytes of JSON, at most
// 1 MiB each way; each vault request is relayed as one HTTP/1.1 POST over the
// application's same-user vault socket. One request at a time, nothing kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velk_terminal::browser_bridge::host {

inline constexpr std::size_t frame_cap = 1'048'576;
inline constexpr std::string_view host_version = "0.1.0";
inline constexpr std::string_view not_running = "Velk Terminal is not running (its vault socket is not there)";
// How long one relayed request may take from connect to the last byte; an
// application that accepts and never answers must not hold the browser.
inline constexpr std::chrono::milliseconds vault_answer_timeout = std::chrono::seconds(10);
inline constexpr std::string_view no_answer = "Velk Terminal did not answer in time (its vault socket is silent)";

struct IoError {
    enum class Kind { unexpected_eof, invalid_data, other };
    Kind kind = Kind::other;
    std::string message;
};

class Reader {
public:
    virtual ~Reader() = default;
    // Some bytes, or 0 at end of input.
    virtual std::expected<std::size_t, IoError> read_some(std::span<char> into) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    virtual std::expected<void, IoError> write_all(std::string_view bytes) = 0;
    virtual std::expected<void, IoError> flush() = 0;
};

// Standard input and output of the program (or any descriptor).
class FdReader final : public Reader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    std::expected<std::size_t, IoError> read_some(std::span<char> into) override;

private:
    int fd_;
};

class FdWriter final : public Writer {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    std::expected<void, IoError> write_all(std::string_view bytes) override;
    std::expected<void, IoError> flush() override { return {}; }

private:
    int fd_;
};

// VELK_VAULT_SOCKET when set (even empty), else the data folder's vault.sock.
std::filesystem::path socket_path();

// "truncated {what}" for an unexpected end of input; other errors unchanged.
IoError truncated(IoError error, std::string_view what);

// One frame: nothing at end of input, the JSON value, or an error. A frame
// over the cap is skipped through a small buffer, keeping the stream aligned.
std::expected<std::optional<nlohmann::json>, IoError> read_message(Reader& reader);
std::expected<void, IoError> write_message(Writer& writer, const nlohmann::json& value);

struct Posted {
    std::uint16_t status = 0;
    std::string text;
};
// One POST over a fresh connection to the socket; failures are the texts the
// extension is shown. Past the deadline the answer is no_answer.
std::expected<Posted, std::string> post(const std::filesystem::path& socket, std::string_view target,
                                        const nlohmann::json& body,
                                        std::chrono::milliseconds deadline = vault_answer_timeout);

// The answer to one request; never fails.
nlohmann::json handle(const nlohmann::json& request, const std::filesystem::path& socket);

// The request loop until end of input.
std::expected<void, IoError> serve(Reader& reader, Writer& writer, const std::filesystem::path& socket);

}  // namespace velk_terminal::browser_bridge::host
