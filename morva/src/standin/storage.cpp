/*
 * Runs a small HTTP server on loopback that takes in announced files and hands them back through
 * signed, expiring addresses, and that can be armed to misbehave on chosen requests. Callers
 * announce a file with start_upload, which records its size and digest in SQLite and returns a PUT
 * address; the server checks the body against that record before the object gets its final name.
 * Downloads rely on the signature and on the object file being there, not on the database. The
 * server's coroutines run on one thread of their own, so the database and the queue of armed
 * misbehaviours, which callers also touch, each have a mutex.
 */
#include "morva/standin/storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/listener_guard.hpp"
#include "base/log.hpp"
#include "base/loopback_listener.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"

namespace morva::standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace v0 = proto::v0;
using tcp = net::ip::tcp;
using base::Result;

namespace {

constexpr const char* log_target = "morva::standin::storage";
constexpr std::size_t chunk_bytes = 256 * 1024;
constexpr std::size_t key_bytes = 32;
// Covers only the wait for a request's head; serve lifts it before the body moves.
constexpr auto head_deadline = std::chrono::seconds(30);

// The UNIQUE pair lets start_upload find an earlier request by the same account and client
// message. The bytes and sha256 columns hold what the client announced, not what has arrived, so a
// row can exist with no object beside it.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS uploads (
    media_id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    client_msg_id TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    mime TEXT NOT NULL,
    sha256 BLOB NOT NULL,
    UNIQUE (account_id, client_msg_id)
);
)";

// A conflict is a normal answer within the variant, not a failed Result, so callers can tell it
// from a database error.
v0::Status refused(std::string message) {
    return v0::Status{.code = v0::Status::Code::CODE_CONFLICT, .message = std::move(message)};
}

// Ids are UUID text: anything else never names a path.
bool is_media_id(std::string_view id) {
    // Neither a slash nor a dot is in the alphabet, so an id that passes stays inside the folder
    // and can't name uploads.db or signing.key. Uppercase hex is refused too.
    return id.size() == 36 &&
           std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

// `extra` must be whole header lines, each with its own CRLF, because the last CRLF here is the
// blank line that ends the head.
std::string head(int status, std::string_view extra) {
    return fmt::format("HTTP/1.1 {}\r\nConnection: close\r\n{}\r\n", base::http::status_text(status), extra);
}

// The query's value of `name`, as written.
std::string_view query_value(std::string_view query, std::string_view name) {
    // With "exp=12&sig=ab" and the name "sig", the first pair doesn't match, seven characters are
    // dropped, and "sig=ab" yields "ab". The first match wins and nothing is percent-decoded. A
    // missing name and an empty value both come back empty, and the view points into the caller's
    // text.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The size test comes first so that indexing at name.size() stays within the pair; the '='
        // test keeps "sig" from matching "sigs=1".
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

struct Expected {
    std::uint64_t bytes = 0;
    std::vector<std::uint8_t> sha256;
};

// A temporary file in the objects' folder, removed unless kept.
class PartFile {
public:
    // O_EXCL makes the open fail if the name is already taken instead of writing into that file.
    // The descriptor opens from path_, so path_ has to be declared before fd_.
    explicit PartFile(std::filesystem::path path)
        : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {}
    ~PartFile() {
        if (!kept_) std::filesystem::remove(path_, ignored_);
    }
    bool is_open() const { return fd_.get() >= 0; }
    bool write(std::string_view bytes) { return base::write_all(fd_.get(), bytes); }
    // The contents are synced before the rename so the final name doesn't appear ahead of its
    // data. Both names lie in one folder, where a rename replaces an existing target in one step.
    // On failure kept_ stays false and the destructor removes the part.
    bool keep_as(const std::filesystem::path& target) {
        if (::fsync(fd_.get()) != 0) return false;
        std::filesystem::rename(path_, target, ignored_);
        kept_ = !ignored_;
        return kept_;
    }

private:
    std::filesystem::path path_;
    base::UniqueFd fd_;
    bool kept_ = false;
    std::error_code ignored_;
};

}  // namespace

struct Storage::State {
    State(StorageOptions options_in, std::filesystem::path folder_in, base::sqlite::Connection db_in,
          std::vector<std::uint8_t> key_in)
        : options(std::move(options_in)), folder(std::move(folder_in)), db(std::move(db_in)), key(std::move(key_in)) {}

    StorageOptions options;
    std::filesystem::path folder;
    // Guards db, which the server thread reads in put while callers use it through Storage. It
    // isn't recursive, so code holding it must not call expected().
    mutable std::mutex db_mutex;
    mutable base::sqlite::Connection db;
    // Const after construction, so both the server thread and callers can sign without a lock.
    const std::vector<std::uint8_t> key;
    std::mutex armed_mutex;
    // First in, first out, guarded by armed_mutex; one request takes at most one entry.
    std::deque<Misbehave> armed;
    net::io_context io;
    // Empty until Storage::start fills it, and address() dereferences it without a check. It is
    // declared after io, so it is destroyed before the context it depends on.
    std::optional<tcp::acceptor> acceptor;
    base::PendingConnections unproven{base::pending_connection_cap()};
    std::thread thread;

    // The method is part of the signed text, so a GET address doesn't pass as a PUT one. The
    // newlines keep the three fields apart, and the 32-byte SHA-256 result becomes 64 hex digits.
    std::string signature(std::string_view method, std::string_view media_id, std::int64_t expires_at_ms) const {
        const std::string signed_text = fmt::format("{}\n{}\n{}", method, media_id, expires_at_ms);
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
        unsigned int size = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac.data(), &size);
        return base::to_hex(std::span(mac.data(), size));
    }

    // The port is read back from the listening socket, not from the options.
    std::string address() const { return fmt::format("http://127.0.0.1:{}", acceptor->local_endpoint().port()); }

    // The expiry travels in the clear and is also signed, so changing `exp` in the address breaks
    // `sig`.
    std::string signed_address(std::string_view method, const std::string& media_id, std::int64_t expires_at_ms) const {
        return fmt::format("{}/o/{}?exp={}&sig={}", address(), media_id, expires_at_ms,
                           signature(method, media_id, expires_at_ms));
    }

    std::int64_t expiry() const {
        return base::unix_millis() + std::chrono::duration_cast<std::chrono::milliseconds>(options.lifetime).count();
    }

    // Called once for each request whose head was read, before the method is looked at, so a
    // request answered with 405 uses up an entry as well.
    std::optional<Misbehave> take_armed() {
        const std::lock_guard lock(armed_mutex);
        if (armed.empty()) return std::nullopt;
        auto next = std::move(armed.front());
        armed.pop_front();
        return next;
    }

    // Has three outcomes: a failed Result for a database error, an empty optional for an unknown
    // id, and the announced size and digest. put turns the first two into 500 and 404.
    Result<std::optional<Expected>> expected(const std::string& media_id) const {
        const std::lock_guard lock(db_mutex);
        auto row = db.query_row<std::int64_t, std::vector<std::uint8_t>>(
            "SELECT bytes, sha256 FROM uploads WHERE media_id = ?1", media_id);
        if (!row) return base::failed(row);
        if (!*row) return std::optional<Expected>{};
        auto& [bytes, sha256] = **row;
        return std::optional<Expected>(Expected{static_cast<std::uint64_t>(bytes), std::move(sha256)});
    }

    // The media id of a well-signed, unexpired address for `method`; none otherwise.
    std::optional<std::string> verified(std::string_view method, std::string_view target) const {
        if (!target.starts_with("/o/")) return std::nullopt;
        target.remove_prefix(3);
        const auto question = target.find('?');
        if (question == std::string_view::npos) return std::nullopt;
        const std::string media_id(target.substr(0, question));
        const std::string_view query = target.substr(question + 1);
        const std::string_view expiry_text = query_value(query, "exp");
        std::int64_t expires_at_ms = 0;
        const auto [end, error] =
            std::from_chars(expiry_text.data(), expiry_text.data() + expiry_text.size(), expires_at_ms);
        // The whole value must be a number: "12x" stops early and is refused, and a missing `exp`
        // gives from_chars nothing to parse.
        if (error != std::errc{} || end != expiry_text.data() + expiry_text.size()) return std::nullopt;
        if (!base::constant_time_equal(query_value(query, "sig"), signature(method, media_id, expires_at_ms)))
            return std::nullopt;
        // An address expires at its exact millisecond, not after it. The id check matters to
        // callers, who build a file path from the returned id.
        if (expires_at_ms <= base::unix_millis() || !is_media_id(media_id)) return std::nullopt;
        return media_id;
    }

    // One request per connection, answered and closed; `slot` is held until its head is read.
    net::awaitable<void> serve(beast::tcp_stream stream, base::PendingConnections::Slot slot) {
        // The buffer may already hold body bytes that arrived with the head, so put must go on
        // with this same buffer and parser.
        beast::flat_buffer buffer;
        beast::http::request_parser<beast::http::buffer_body> parser;
        parser.body_limit(boost::none);  // a PUT's size is checked against its upload below
        stream.expires_after(head_deadline);
        auto [error, ignored] =
            co_await beast::http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
        if (error) co_return;
        // From here a slow body isn't cut off, and a stalled answer can wait as long as the client
        // does.
        stream.expires_never();
        { const auto proven = std::move(slot); }  // the head came: its place goes back
        const auto method = parser.get().method();
        const std::string target(parser.get().target());
        auto misbehave = take_armed();
        if (method == beast::http::verb::put) {
            co_await put(stream, buffer, parser, target, std::move(misbehave));
        } else if (method == beast::http::verb::get) {
            co_await get(stream, target, std::move(misbehave));
        } else {
            co_await send(stream, head(405, "Content-Length: 0\r\n"));
        }
        beast::error_code closed;
        // Ends the sending side after the answer, as "Connection: close" promised. An error is
        // ignored because the client may already be gone.
        stream.socket().shutdown(tcp::socket::shutdown_send, closed);
    }

    static net::awaitable<bool> send(beast::tcp_stream& stream, std::string_view bytes) {
        auto [error, written] = co_await net::async_write(stream, net::buffer(bytes.data(), bytes.size()),
                                                          net::as_tuple(net::use_awaitable));
        co_return !error;
    }

    // The body's next piece into `chunk`; empty at its end, none on a failed read.
    static net::awaitable<std::optional<std::string_view>> next_piece(
        beast::tcp_stream& stream, beast::flat_buffer& buffer,
        beast::http::request_parser<beast::http::buffer_body>& parser, std::vector<char>& chunk) {
        // A body of 300,000 bytes comes as up to 262,144, then the remaining 37,856, then an empty
        // piece from this line. The last bytes can arrive in the same call that finishes the
        // parser, so callers stop only when the piece is empty and the parser is done.
        if (parser.is_done()) co_return std::string_view{};
        auto& body = parser.get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        auto [error, ignored] =
            co_await beast::http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
        // need_buffer only says that `chunk` is full while more body follows, so it counts as
        // success.
        if (error && error != beast::http::error::need_buffer) co_return std::nullopt;
        // The parser lowers body.size to the space left over, so the difference is what was
        // written. The view holds until the next call reuses `chunk`.
        co_return std::string_view(chunk.data(), chunk.size() - body.size);
    }

    // Reads what is left of the body, then answers `status`: closing with
    // bytes unread would reset the connection before the client reads the answer.
    static net::awaitable<void> refuse_put(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           beast::http::request_parser<beast::http::buffer_body>& parser,
                                           std::vector<char>& chunk, int status) {
        // Can start at any point of the body; if it is already finished, the first piece is empty
        // and the answer goes out at once. A failed read ends without an answer.
        for (;;) {
            auto piece = co_await next_piece(stream, buffer, parser, chunk);
            if (!piece) co_return;
            if (piece->empty() && parser.is_done()) break;
        }
        co_await send(stream, head(status, "Content-Length: 0\r\n"));
    }

    net::awaitable<void> put(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                             beast::http::request_parser<beast::http::buffer_body>& parser, const std::string& target,
                             std::optional<Misbehave> misbehave) {
        std::vector<char> chunk(chunk_bytes);
        // Comes before the signature check, so an armed status answers even a badly signed PUT.
        // The other kinds change nothing here, though the entry has been used up.
        if (misbehave && misbehave->kind == Misbehave::Kind::status) {
            co_await refuse_put(stream, buffer, parser, chunk, misbehave->status);
            co_return;
        }
        const auto media_id = verified("PUT", target);
        if (!media_id) {
            co_await refuse_put(stream, buffer, parser, chunk, 403);
            co_return;
        }
        auto want = expected(*media_id);
        if (!want || !*want) {
            co_await refuse_put(stream, buffer, parser, chunk, want ? 404 : 500);
            co_return;
        }
        // Refuses an oversized body before a file is created. A chunked request announces no
        // length, so the running count below has to catch it.
        const auto announced = parser.content_length();
        if (announced && *announced > (*want)->bytes) {
            co_await refuse_put(stream, buffer, parser, chunk, 413);
            co_return;
        }
        // Random bytes in the name let two PUTs for one id, interleaved on the server thread,
        // write separate parts.
        std::array<std::uint8_t, 16> noise{};
        base::random_bytes(noise);
        PartFile part(folder / (*media_id + ".part-" + base::to_hex(noise)));
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!part.is_open() || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
            co_await refuse_put(stream, buffer, parser, chunk, 500);
            co_return;
        }
        std::uint64_t received = 0;
        for (;;) {
            auto piece = co_await next_piece(stream, buffer, parser, chunk);
            // Returning here, as on the other early exits below, destroys `part` and with it the
            // unfinished file.
            if (!piece) co_return;
            if (piece->empty() && parser.is_done()) break;
            received += piece->size();
            // Checked before the write, so the part never grows past the announced size.
            if (received > (*want)->bytes) {
                co_await refuse_put(stream, buffer, parser, chunk, 413);
                co_return;
            }
            if (!part.write(*piece) || EVP_DigestUpdate(digest.get(), piece->data(), piece->size()) != 1) {
                co_await refuse_put(stream, buffer, parser, chunk, 500);
                co_return;
            }
        }
        std::vector<std::uint8_t> sha256(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        EVP_DigestFinal_ex(digest.get(), sha256.data(), &size);
        sha256.resize(size);
        // The count catches a body that ended early; the digest catches one of the right length
        // with other contents.
        if (received != (*want)->bytes || sha256 != (*want)->sha256) {
            co_await refuse_put(stream, buffer, parser, chunk, 400);
            co_return;
        }
        // Only now does the object get its final name, so a file under that name has passed the
        // size and digest checks. get and stored_bytes rely on this.
        if (!part.keep_as(object_path(*media_id))) {
            co_await refuse_put(stream, buffer, parser, chunk, 500);
            co_return;
        }
        base::log::info(log_target, "kept an upload of {} bytes", received);
        co_await send(stream, head(200, "Content-Length: 0\r\n"));
    }

    net::awaitable<void> get(beast::tcp_stream& stream, const std::string& target, std::optional<Misbehave> misbehave) {
        using Kind = Misbehave::Kind;
        if (misbehave && misbehave->kind == Kind::status) {
            co_await send(stream, head(misbehave->status, "Content-Length: 0\r\n"));
            co_return;
        }
        if (misbehave && misbehave->kind == Kind::redirect) {
            co_await send(stream, head(302, fmt::format("Location: {}\r\nContent-Length: 0\r\n", misbehave->location)));
            co_return;
        }
        const auto media_id = verified("GET", target);
        if (!media_id) {
            co_await send(stream, head(403, "Content-Length: 0\r\n"));
            co_return;
        }
        // Read piece by piece, so serving a large object never holds it whole.
        const base::UniqueFd object(::open(object_path(*media_id).c_str(), O_RDONLY | O_CLOEXEC));
        std::error_code missing;
        const std::uint64_t size = std::filesystem::file_size(object_path(*media_id), missing);
        if (object.get() < 0 || missing) {
            co_await send(stream, head(404, "Content-Length: 0\r\n"));
            co_return;
        }
        // An armed status was answered above, so Kind::status here is just a filler for "nothing
        // armed"; `is` tests misbehave as well.
        const Kind kind = misbehave ? misbehave->kind : Kind::status;
        const auto is = [&](Kind wanted) { return misbehave && kind == wanted; };
        // For an object of 1,000 bytes, short_body announces and sends 999, so the answer agrees
        // with itself but not with the upload. Stall and drop announce 1,000 and send 500.
        const std::uint64_t length = is(Kind::short_body) && size > 0 ? size - 1 : size;
        const std::uint64_t sent = is(Kind::stall) || is(Kind::drop) ? length / 2 : length;
        // Chunked framing states no total, so one byte too many doesn't contradict the head.
        const bool chunked = is(Kind::extra_byte);
        // The offset of the byte to alter, 500 of 1,000. `size` stands for none, since the loop
        // below never reaches that offset; an empty object is therefore left as it is.
        const std::uint64_t flipped = is(Kind::changed_byte) && size > 0 ? size / 2 : size;
        // Named, not temporaries: GCC 12 destroys a temporary of a ?: inside co_await twice.
        const std::string answer_head = head(200, chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                                          : fmt::format("Content-Length: {}\r\n", length));
        if (!co_await send(stream, answer_head)) co_return;
        std::vector<char> piece(chunk_bytes);
        for (std::uint64_t at = 0; at < sent;) {
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, sent - at));
            const ssize_t read = ::pread(object.get(), piece.data(), wanted, static_cast<off_t>(at));
            // The head is already out, so a read error or an early end can only be shown by
            // closing short of the announced length.
            if (read <= 0) co_return;
            const auto got = static_cast<std::size_t>(read);
            // With 600,000 bytes the altered offset is 300,000. If the first piece is a full
            // 262,144, it falls in the second, at index 37,856.
            if (flipped >= at && flipped < at + got) piece[flipped - at] ^= 0x01;
            const std::string_view bytes(piece.data(), got);
            // A chunk is its length in hex, then the data: a full piece starts with "40000". The
            // string is named so that it outlives the send that views it.
            const std::string framed = chunked ? fmt::format("{:x}\r\n{}\r\n", got, bytes) : std::string();
            if (!co_await send(stream, chunked ? std::string_view(framed) : bytes)) co_return;
            at += got;
        }
        if (chunked) {
            // One extra byte "x" as a chunk of its own, then the zero chunk that ends the body.
            co_await send(stream, "1\r\nx\r\n0\r\n\r\n");
            co_return;
        }
        // A drop skips this and returns, so serve closes the connection halfway through the body.
        // A stall keeps it open and reads until the client's side ends.
        if (misbehave && kind == Kind::stall) {
            // Until the client gives up and closes.
            std::array<char, 64> drain{};
            for (;;) {
                auto [error, read] =
                    co_await stream.async_read_some(net::buffer(drain), net::as_tuple(net::use_awaitable));
                if (error) co_return;
            }
        }
    }

    // Joins without checking the id; verified and stored_bytes do that first.
    std::filesystem::path object_path(const std::string& media_id) const { return folder / media_id; }
};

Result<std::unique_ptr<Storage>> Storage::start(StorageOptions options) {
    std::filesystem::path folder = options.database;
    // Appends to the name rather than adding a child: "a.db" gives the sibling folder
    // "a.db.media". It must exist before the database and the key are opened inside it.
    folder += ".media";
    if (auto made = base::ensure_private_dir(folder); !made) return base::failed(made);
    auto db = base::sqlite::Connection::open(folder / "uploads.db", {.busy_timeout = std::chrono::milliseconds(5000)});
    if (!db) return base::failed(db);
    if (auto made = db->execute_batch(schema); !made) return base::failed(made);
    // One key for as long as the folder lives, so addresses signed before a restart still hold.
    const auto key_file = folder / "signing.key";
    std::vector<std::uint8_t> key;
    // Asking for one byte more than a key keeps a longer file from passing as a valid one. A
    // missing file or one of another size leads to a new key, under which older addresses no
    // longer verify.
    if (auto kept = base::read_file(key_file, key_bytes + 1); kept && kept->size() == key_bytes) {
        key.assign(kept->begin(), kept->end());
    } else {
        key.resize(key_bytes);
        base::random_bytes(key);
        if (auto written = base::write_file_atomic(key_file, std::span<const std::uint8_t>(key)); !written)
            return base::failed(written);
    }
    auto state = std::make_unique<State>(std::move(options), std::move(folder), std::move(*db), std::move(key));
    auto& acceptor = state->acceptor.emplace(state->io);
    // Listening starts before the thread does, so address() works as soon as start returns.
    if (auto listening = base::listen_on_loopback(acceptor, state->options.port); !listening)
        return base::fail(listening.error().kind, "the storage " + listening.error().message, listening.error().code);
    // Spawned before the thread runs, because io.run() returns at once when it has no work. The
    // raw pointer stays good when the unique_ptr moves into Storage, as the State itself doesn't
    // move.
    net::co_spawn(state->io,
                  base::accept_guarded(acceptor, state->unproven, log_target,
                                       [raw = state.get()](tcp::socket socket, base::PendingConnections::Slot slot) {
                                           return raw->serve(beast::tcp_stream(std::move(socket)), std::move(slot));
                                       }),
                  net::detached);
    state->thread = std::thread([io = &state->io] { io->run(); });
    return std::unique_ptr<Storage>(new Storage(std::move(state)));
}

Storage::Storage(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The thread must have ended before state_ is destroyed, since its coroutines use the State.
// stop() makes run() return without waiting for open connections, so a stalled one doesn't hold up
// the join.
Storage::~Storage() {
    state_->io.stop();
    state_->thread.join();
}

std::string Storage::address() const { return state_->address(); }

Result<std::variant<v0::Upload, v0::Status>> Storage::start_upload(const std::string& account_id,
                                                                   const v0::StartUpload& ask) {
    // Held from the lookup through the insert, so two equal requests at once can't both find
    // nothing and both insert.
    const std::lock_guard lock(state_->db_mutex);
    auto& db = state_->db;
    auto earlier = db.query_row<std::string, std::int64_t, std::string, std::vector<std::uint8_t>>(
        "SELECT media_id, bytes, mime, sha256 FROM uploads WHERE account_id = ?1 AND client_msg_id = ?2", account_id,
        ask.client_msg_id);
    if (!earlier) return base::failed(earlier);
    std::string media_id;
    // Asking again with the same size, type and digest returns the same media id with a fresh
    // expiry, so a client can retry. Any difference is a conflict, and the stored row stays as it
    // was.
    if (*earlier) {
        auto& [id, bytes, mime, sha256] = **earlier;
        if (static_cast<std::uint64_t>(bytes) != ask.bytes || mime != ask.mime || sha256 != ask.sha256)
            return refused("this upload was asked for as a different file");
        media_id = id;
    } else {
        media_id = base::uuid_text(proto::ids::new_id());
        auto added = db.execute(
            "INSERT INTO uploads (media_id, account_id, client_msg_id, bytes, mime, sha256) VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6)",
            media_id, account_id, ask.client_msg_id, static_cast<std::int64_t>(ask.bytes), ask.mime, ask.sha256);
        if (!added) return base::failed(added);
    }
    const std::int64_t expires_at_ms = state_->expiry();
    return v0::Upload{.media_id = media_id,
                      .put_url = state_->signed_address("PUT", media_id, expires_at_ms),
                      .expires_at_ms = expires_at_ms};
}

// Signs without checking that the object exists; following the address before the upload is kept
// gives 404.
v0::MediaUrl Storage::media_url(const std::string& media_id) {
    const std::int64_t expires_at_ms = state_->expiry();
    return v0::MediaUrl{.get_url = state_->signed_address("GET", media_id, expires_at_ms),
                        .expires_at_ms = expires_at_ms};
}

// Gives a size only once a PUT has been kept; an upload that is merely announced or still arriving
// gives none.
std::optional<std::uint64_t> Storage::stored_bytes(const std::string& media_id) const {
    if (!is_media_id(media_id)) return std::nullopt;
    std::error_code missing;
    const auto size = std::filesystem::file_size(object_path(media_id), missing);
    if (missing) return std::nullopt;
    return size;
}

// A database error and an unknown id both give none. The digest is known from start_upload on,
// before any bytes arrive.
std::optional<std::vector<std::uint8_t>> Storage::announced_sha256(const std::string& media_id) const {
    auto expected = state_->expected(media_id);
    if (!expected || !*expected) return std::nullopt;
    return std::move((*expected)->sha256);
}

// Applies to whichever request next has its head read, not to a particular object or client.
void Storage::arm(Misbehave misbehave) {
    const std::lock_guard lock(state_->armed_mutex);
    state_->armed.push_back(std::move(misbehave));
}

// Lets the caller choose the expiry, so a past time yields a well-signed address that is answered
// with 403. The method must be "PUT" or "GET" exactly as the server signs it.
std::string Storage::signed_address(std::string_view method, const std::string& media_id,
                                    std::int64_t expires_at_ms) const {
    return state_->signed_address(method, media_id, expires_at_ms);
}

std::filesystem::path Storage::object_path(const std::string& media_id) const { return state_->object_path(media_id); }

}  // namespace morva::standin
