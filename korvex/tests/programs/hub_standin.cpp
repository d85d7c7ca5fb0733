// velk-hub-standin: a local stand-in for the model hub, speaking the hub's
// download wire format over HTTP on 127.0.0.1, for the download tests, the
// download benchmark and the application's end-to-end run.
//
// Usage: velk-hub-standin [--port N] [--large BYTES] [--stall-after BYTES] [--truncate]
//                         [--commit STRING] [--redirect-to URL] <root>
//
// <root>/<owner>/<name>/<path> is file <path> of repository <owner>/<name>.
// The first line on stdout is the address ("http://127.0.0.1:PORT").
//
//   HEAD|GET /<owner>/<name>/resolve/main/<path>
//     200 with the body, X-Repo-Commit, ETag "<sha256 of the body>"; a file of
//     --large bytes or more (1 MiB unless set) answers as the hub answers for
//     large files: 302 to /blobs/<sha256> with X-Linked-Etag and X-Linked-Size.
//     404 with X-Error-Code: EntryNotFound (RepoNotFound) when it is missing.
//   GET /blobs/<sha256>   the body of a large file served before
//   GET /_requests        how many requests came before this one, as text
//
// The commit id is <root>/<owner>/<name>/.commit when present, else the
// sha1 of the repository's sorted file names and sizes. Faults for tests:
// --stall-after sends that many body bytes and then nothing; --truncate
// announces the whole length and closes after half; --commit answers that
// commit id for every repository; --redirect-to answers every resolve with
// a 302 there.

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr const char* usage =
    "usage: velk-hub-standin [--port N] [--large BYTES] [--stall-after BYTES] [--truncate] [--commit STRING] "
    "[--redirect-to URL] <root>\n";
constexpr std::size_t chunk_bytes = 1 << 20;

struct Options {
    fs::path root;
    unsigned short port = 0;
    std::uint64_t large = 1 << 20;
    std::optional<std::uint64_t> stall_after;
    bool truncate = false;
    std::optional<std::string> commit;
    std::optional<std::string> redirect_to;
};

std::string hex(const unsigned char* bytes, unsigned size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string digest(const EVP_MD* type, std::istream& in) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, type, nullptr);
    std::vector<char> buffer(chunk_bytes);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(context, out, &size);
    EVP_MD_CTX_free(context);
    return hex(out, size);
}

class Hub {
public:
    explicit Hub(Options options) : options_(std::move(options)) {}

    const Options& options() const { return options_; }
    std::uint64_t count() { return requests_++; }

    // Hashing a large file takes a while, so each is hashed once per size and time.
    std::string sha256_of(const fs::path& file) {
        const auto key = std::make_tuple(file.string(), fs::file_size(file), fs::last_write_time(file));
        const std::lock_guard lock(mutex_);
        if (auto known = hashes_.find(key); known != hashes_.end()) return known->second;
        std::ifstream in(file, std::ios::binary);
        std::string sha = digest(EVP_sha256(), in);
        hashes_.emplace(key, sha);
        blobs_[sha] = file;
        return sha;
    }

    std::optional<fs::path> blob(const std::string& sha) {
        const std::lock_guard lock(mutex_);
        if (auto found = blobs_.find(sha); found != blobs_.end()) return found->second;
        return std::nullopt;
    }

    std::string commit_of(const fs::path& repo) const {
        if (options_.commit) return *options_.commit;
        std::ifstream pinned(repo / ".commit");
        std::string commit;
        if (pinned >> commit) return commit;
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(repo)) {
            if (entry.is_regular_file()) {
                names.push_back(entry.path().lexically_relative(repo).string() + ":" +
                                std::to_string(entry.file_size()));
            }
        }
        std::sort(names.begin(), names.end());
        std::string listing;
        for (const auto& name : names) listing += name + "\n";
        std::istringstream in(listing);
        return digest(EVP_sha1(), in);
    }

private:
    Options options_;
    std::atomic<std::uint64_t> requests_ = 0;
    std::mutex mutex_;
    std::map<std::tuple<std::string, std::uintmax_t, fs::file_time_type>, std::string> hashes_;
    std::map<std::string, fs::path> blobs_;
};

using Request = http::request<http::empty_body>;
using Head = http::response<http::empty_body>;

void send_head(tcp::socket& socket, Head& head) {
    http::response_serializer<http::empty_body> serializer(head);
    http::write_header(socket, serializer);
}

void send_text(tcp::socket& socket, const Request& request, http::status status, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::response<http::string_body> response(status, request.version());
    for (const auto& [name, value] : headers) response.set(name, value);
    response.set(http::field::content_type, "text/plain");
    response.body() = request.method() == http::verb::head ? std::string() : body;
    response.prepare_payload();
    if (request.method() == http::verb::head) response.content_length(body.size());
    response.keep_alive(request.keep_alive());
    http::write(socket, response);
}

// Sends the file's bytes after the head, with the faults the options ask for.
// False when the connection is to end.
bool send_body(Hub& hub, tcp::socket& socket, const fs::path& file, std::uint64_t size) {
    std::uint64_t limit = size;
    if (hub.options().truncate) limit = size / 2;
    if (hub.options().stall_after) limit = std::min(limit, *hub.options().stall_after);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(chunk_bytes);
    for (std::uint64_t sent = 0; sent < limit;) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), limit - sent));
        if (!in.read(buffer.data(), want)) return false;
        asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(want)));
        sent += static_cast<std::uint64_t>(want);
    }
    if (hub.options().stall_after) {
        // The connection stays open and silent until the client gives up.
        beast::error_code error;
        char byte = 0;
        while (!error) socket.read_some(asio::buffer(&byte, 1), error);
        return false;
    }
    return !hub.options().truncate;
}

bool serve_file(Hub& hub, tcp::socket& socket, const Request& request, const fs::path& file,
                const std::vector<std::pair<std::string, std::string>>& headers) {
    const std::uint64_t size = fs::file_size(file);
    Head head(http::status::ok, request.version());
    for (const auto& [name, value] : headers) head.set(name, value);
    head.set(http::field::content_type, "application/octet-stream");
    head.content_length(size);
    head.keep_alive(request.keep_alive() && !hub.options().truncate);
    send_head(socket, head);
    if (request.method() == http::verb::head) return request.keep_alive();
    return send_body(hub, socket, file, size) && request.keep_alive();
}

// A repository path of plain steps only: the stand-in serves nothing outside its root.
bool plain_steps(const std::string& path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find('/', start);
        const std::string step = path.substr(start, end - start);
        if (step.empty() || step == "." || step == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool resolve(Hub& hub, tcp::socket& socket, const Request& request, const std::string& target) {
    // /<owner>/<name>/resolve/main/<path>
    const auto marker = target.find("/resolve/main/");
    const std::string repo_id = target.substr(1, marker - 1);
    const std::string path = target.substr(marker + std::string("/resolve/main/").size());
    if (!plain_steps(repo_id) || !plain_steps(path)) {
        send_text(socket, request, http::status::bad_request, "bad path");
        return false;
    }
    const fs::path repo = hub.options().root / repo_id;
    if (!fs::is_directory(repo)) {
        send_text(socket, request, http::status::not_found, "Repository not found",
                  {{"X-Error-Code", "RepoNotFound"}});
        return request.keep_alive();
    }
    const fs::path file = repo / path;
    if (!fs::is_regular_file(file)) {
        send_text(socket, request, http::status::not_found, "Entry not found", {{"X-Error-Code", "EntryNotFound"}});
        return request.keep_alive();
    }
    const std::string sha = hub.sha256_of(file);
    const std::string commit = hub.commit_of(repo);
    const std::string size = std::to_string(fs::file_size(file));
    const std::string etag = "\"" + sha + "\"";
    if (hub.options().redirect_to) {
        send_text(socket, request, http::status::found, "",
                  {{"X-Repo-Commit", commit}, {"ETag", etag}, {"Location", *hub.options().redirect_to}});
        return request.keep_alive();
    }
    if (fs::file_size(file) >= hub.options().large) {
        send_text(socket, request, http::status::found, "",
                  {{"X-Repo-Commit", commit},
                   {"X-Linked-Etag", etag},
                   {"X-Linked-Size", size},
                   {"Location", "/blobs/" + sha}});
        return request.keep_alive();
    }
    return serve_file(hub, socket, request, file, {{"X-Repo-Commit", commit}, {"ETag", etag}});
}

bool answer(Hub& hub, tcp::socket& socket, const Request& request) {
    const std::string target(request.target());
    const bool head_or_get = request.method() == http::verb::get || request.method() == http::verb::head;
    if (target == "/_requests" && request.method() == http::verb::get) {
        send_text(socket, request, http::status::ok, std::to_string(hub.count()));
        return request.keep_alive();
    }
    hub.count();
    if (head_or_get && target.find("/resolve/main/") != std::string::npos && target.size() > 1) {
        return resolve(hub, socket, request, target);
    }
    if (head_or_get && target.starts_with("/blobs/")) {
        const auto file = hub.blob(target.substr(7));
        if (!file) {
            send_text(socket, request, http::status::not_found, "no such blob");
            return request.keep_alive();
        }
        return serve_file(hub, socket, request, *file, {{"ETag", "\"" + target.substr(7) + "\""}});
    }
    send_text(socket, request, http::status::not_found, "not found");
    return request.keep_alive();
}

void serve(Hub& hub, tcp::socket socket) {
    try {
        beast::flat_buffer buffer;
        for (;;) {
            Request request;
            http::read(socket, buffer, request);
            if (!answer(hub, socket, request)) break;
        }
    } catch (const std::exception&) {
        // The client left or sent what is not HTTP: this connection ends, the stand-in goes on.
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> rest;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string flag = argv[i];
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(flag);
                return argv[++i];
            };
            if (flag == "--port") {
                options.port = static_cast<unsigned short>(std::stoul(value()));
            } else if (flag == "--large") {
                options.large = std::stoull(value());
            } else if (flag == "--stall-after") {
                options.stall_after = std::stoull(value());
            } else if (flag == "--truncate") {
                options.truncate = true;
            } else if (flag == "--commit") {
                options.commit = value();
            } else if (flag == "--redirect-to") {
                options.redirect_to = value();
            } else {
                rest.push_back(flag);
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (rest.size() != 1) return std::nullopt;
    options.root = rest.front();
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options->port));
        Hub hub(std::move(*options));
        std::printf("http://127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        for (;;) {
            tcp::socket socket(io);
            acceptor.accept(socket);
            std::thread([&hub, s = std::move(socket)]() mutable { serve(hub, std::move(s)); }).detach();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velk-hub-standin: %s\n", error.what());
        return 1;
    }
}
