/*
 * Downloads and uploads attachments over HTTP, checking a download against the size and SHA-256
 * its message gives. In fetch_checked the transfer's thread counts the bytes and fills buffers,
 * while a worker thread in Beside hashes them and passes them to the caller's sink. The worker
 * must be joined before the digest is finished or the outcome is judged. Errors from the transfer
 * go through store, which takes the URL out of their text.
 */
#include "morva/client/media.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/url.hpp"

namespace morva::client::media {

namespace v0 = proto::v0;
namespace web = base::http;

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Null when the context cannot be made or initialised; callers test for that instead of catching
// an error.
DigestContext sha256_context() {
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
    return context;
}

// Finishes the context, so it can be called once per hash. The buffer is sized for the largest
// digest and then cut to the real length; an empty result means failure.
std::vector<std::uint8_t> digest_of(EVP_MD_CTX* context) {
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &size) != 1) return {};
    digest.resize(size);
    return digest;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Why a download was cut short by our own checks, rather than by the transfer.
enum class Stop { none, status, larger };

// Hashing and the sink, worked on a thread of their own beside the transfer,
// so that the transfer's thread only receives: pieces are gathered into a
// few buffers handed over whole, and a transfer waits while all are taken.
class Beside {
public:
    // Sink and digest are borrowed and must live until close() has joined the worker. The thread
    // starts last, once the members it uses are ready.
    Beside(const Sink& sink, EVP_MD_CTX* digest) : sink_(sink), digest_(digest) {
        filling_.reserve(buffer_bytes);
        worker_ = std::thread([this] { work(); });
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() { (void)close(); }

    // False once the sink or the digest failed: the transfer stops.
    bool add(std::string_view piece) {
        while (!piece.empty()) {
            // Takes only what still fits, so a piece may be split: with 10 bytes of room, a piece
            // of 25 fills the buffer, is handed over, and leaves 15 for the next one.
            const std::size_t taken = std::min(piece.size(), buffer_bytes - filling_.size());
            filling_.append(piece.substr(0, taken));
            piece.remove_prefix(taken);
            if (filling_.size() == buffer_bytes && !hand_over()) return false;
        }
        return true;
    }

    // Hands over what is left and waits until all is worked: the sink's or
    // the digest's failure, if any.
    std::optional<base::Error> close() {
        // After the first call the thread is no longer joinable, so the destructor's second call
        // only returns the stored result. Once joined, failed_ can be read without the lock.
        if (worker_.joinable()) {
            if (!filling_.empty()) (void)hand_over();
            {
                const std::lock_guard held(lock_);
                closed_ = true;
            }
            changed_.notify_all();
            worker_.join();
        }
        return failed_;
    }

private:
    static constexpr std::size_t buffer_bytes = std::size_t{1} << 20;
    static constexpr std::size_t most_waiting = 4;

    bool hand_over() {
        std::unique_lock held(lock_);
        // Four buffers waiting, one with the worker and one being filled make at most six of 1
        // MiB, whatever the file's size. A failure also ends the wait, since the worker is then
        // gone and would never make room.
        changed_.wait(held, [&] { return failed_ || waiting_.size() < most_waiting; });
        if (failed_) return false;
        waiting_.push_back(std::move(filling_));
        if (spare_.empty()) {
            filling_ = std::string();
            filling_.reserve(buffer_bytes);
        } else {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        }
        held.unlock();
        changed_.notify_all();
        return true;
    }

    void work() {
        std::unique_lock held(lock_);
        for (;;) {
            changed_.wait(held, [&] { return closed_ || !waiting_.empty(); });
            // Closing alone does not end the loop: buffers still waiting are worked first, so the
            // tail handed over by close() is hashed and written.
            if (waiting_.empty()) return;
            std::string buffer = std::move(waiting_.front());
            waiting_.pop_front();
            // Hashing and the sink run unlocked, so the transfer can go on handing over buffers
            // meanwhile.
            held.unlock();
            std::optional<base::Error> failed;
            if (EVP_DigestUpdate(digest_, buffer.data(), buffer.size()) != 1)
                failed = base::Error{base::ErrorKind::internal, "SHA-256 failed"};
            else if (auto taken = sink_(buffer); !taken)
                failed = std::move(taken.error());
            buffer.clear();
            held.lock();
            spare_.push_back(std::move(buffer));
            if (failed) {
                failed_ = std::move(failed);
                // Later buffers must not reach the sink after a gap, so they are dropped and the
                // worker ends.
                waiting_.clear();
            }
            changed_.notify_all();
            if (failed_) return;
        }
    }

    const Sink& sink_;
    EVP_MD_CTX* digest_;
    std::string filling_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> waiting_;
    std::vector<std::string> spare_;
    bool closed_ = false;
    std::optional<base::Error> failed_;
    std::thread worker_;
};

void erase_all(std::string& text, std::string_view needle) {
    // An empty needle is found at every position and erases nothing, so the loop below would never
    // end.
    if (needle.empty()) return;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
        text.erase(at, needle.size());
}

}  // namespace

web::Request Http::request(web::Method method, std::string url) const {
    return {.method = method,
            .url = std::move(url),
            .max_body_bytes = std::numeric_limits<std::uint64_t>::max(),  // the caller's sink holds the size
            .stall_limit = limits_.read,
            .connect_limit = limits_.connect,
            .follow_redirects = true,
            .trusted_roots_pem = roots_pem_};
}

Result<Http> http(const tls::Trust& trust, Limits limits) {
    tls::ready();
    return Http(std::string(trust.pem()), limits);
}

Error store(base::Error failure, std::string_view url) {
    std::string text = std::move(failure.message);
    // The whole URL goes first: were scheme and host erased before it, the path and query would no
    // longer match and would stay in the message.
    erase_all(text, url);
    if (const auto parsed = base::Url::parse(url)) erase_all(text, parsed->scheme() + "://" + parsed->host());
    // What is left of "<host>: reason" or "<host> stalled ...".
    const auto start = text.find_first_not_of(": ");
    // A remainder such as ": timed out" becomes "timed out"; if only colons and spaces are left, a
    // general text stands in.
    return Error::store(start == std::string::npos ? std::string("the transfer failed") : text.substr(start));
}

std::optional<Attachment> Attachment::of(const v0::Body::Kind& kind) {
    if (const auto* media = kind.media())
        return Attachment{.media_id = media->media_id,
                          .mime = media->mime,
                          .sha256 = media->sha256,
                          .name = std::nullopt,
                          .bytes = media->bytes};
    if (const auto* file = kind.file())
        return Attachment{.media_id = file->media_id,
                          .mime = file->mime,
                          .sha256 = file->sha256,
                          .name = file->name,
                          .bytes = file->bytes};
    return std::nullopt;
}

std::optional<Attachment> Attachment::of(const v0::Entry& entry) {
    if (!entry.body) return std::nullopt;
    return of(entry.body->kind);
}

v0::Body Uploaded::as_file(std::string name) const {
    v0::Body body;
    body.kind.set_file(
        v0::File{.media_id = media_id, .name = std::move(name), .mime = mime, .bytes = bytes, .sha256 = sha256});
    return body;
}

std::vector<std::uint8_t> sha256_of(std::string_view bytes) {
    // The result of update can be ignored here, because a failed hash gives an empty digest.
    Sha256 hash;
    hash.update(bytes);
    return hash.digest();
}

Sha256::Sha256() : context_(sha256_context().release(), EVP_MD_CTX_free) {}

bool Sha256::update(std::string_view bytes) {
    // A failure drops the context for good, so later updates return false and digest() is empty
    // rather than the hash of part of the data.
    if (context_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) context_.reset();
    return context_ != nullptr;
}

std::vector<std::uint8_t> Sha256::digest() {
    if (!context_) return {};
    auto digest = digest_of(context_.get());
    context_.reset();
    return digest;
}

std::string normal_mime(std::string_view mime) { return base::ascii_lower(base::trim_ascii(mime)); }

std::optional<Error> too_large(const Attachment& attachment) {
    if (attachment.bytes <= max_bytes) return std::nullopt;
    return Error::store("the file could not be read (larger than 100 MB)");
}

// The sink receives bytes before the hash is known, so the caller must treat what it wrote as
// provisional until this returns success.
Result<void> fetch_checked(const Http& client, const std::string& get_url, const Attachment& attachment,
                           const Sink& sink) {
    auto digest = sha256_context();
    if (!digest) return std::unexpected(Error::store("SHA-256 is not available"));
    std::uint64_t received = 0;
    Stop stop = Stop::none;
    long status = 0;
    // Declared after digest, so on an early exit it is destroyed first and joins the worker while
    // the context still exists.
    std::optional<Beside> beside;
    try {
        beside.emplace(sink, digest.get());
    } catch (const std::system_error& error) {
        return std::unexpected(Error::store(std::string("no thread for the download: ") + error.what()));
    }
    auto request = client.request(web::Method::get, get_url);
    request.on_head = [&](const web::Response& head) -> base::Result<void> {
        status = head.status;
        if (is_success(status)) return {};
        stop = Stop::status;
        return base::fail(base::ErrorKind::network, "refused");
    };
    auto fetched = web::fetch(request, [&](std::string_view chunk) -> base::Result<void> {
        // received never exceeds attachment.bytes, so the subtraction cannot wrap. With 10 bytes
        // promised and 8 received, a chunk of 3 is refused before any of it reaches the sink.
        if (chunk.size() > attachment.bytes - received) {
            stop = Stop::larger;
            return base::fail(base::ErrorKind::invalid_input, "larger");
        }
        received += chunk.size();
        if (!beside->add(chunk)) return base::fail(base::ErrorKind::io, "the sink failed");
        return {};
    });
    // Joining comes before every check: only then is the digest complete and a late sink failure
    // known.
    const auto sink_failed = beside->close();
    // The order of the checks picks the real cause. A stop made here, or a failed sink, also makes
    // the fetch fail, but only with a placeholder message.
    switch (stop) {
        case Stop::status:
            return std::unexpected(
                Error::store(fmt::format("the file could not be read ({})", web::status_text(status))));
        case Stop::larger: return std::unexpected(Error::store("the file is larger than its message says"));
        case Stop::none: break;
    }
    if (sink_failed) return std::unexpected(Error::store(sink_failed->message));
    if (!fetched) return std::unexpected(store(std::move(fetched.error()), get_url));
    // A transfer that ended early fails on the count. The length test matters because digest_of
    // returns an empty vector on failure, which would equal an empty expected hash.
    const bool whole =
        received == attachment.bytes && attachment.sha256.size() == 32 && digest_of(digest.get()) == attachment.sha256;
    if (!whole) return std::unexpected(Error::store("the file is not the one its message names"));
    return {};
}

Result<void> put(const Http& client, const std::string& put_url, std::string_view mime, std::string bytes) {
    auto request = client.request(web::Method::put, put_url);
    // A redirected upload would carry the file somewhere the service never named.
    request.follow_redirects = false;
    request.body = std::move(bytes);
    request.headers = {{"Content-Type", std::string(mime)}};
    // The body of the answer is discarded; only the status decides whether the upload succeeded.
    auto answered = web::fetch(request, [](std::string_view) -> base::Result<void> { return {}; });
    if (!answered) return std::unexpected(store(std::move(answered.error()), put_url));
    if (!is_success(answered->status))
        return std::unexpected(
            Error::store(fmt::format("the upload was refused ({})", web::status_text(answered->status))));
    return {};
}

}  // namespace morva::client::media
