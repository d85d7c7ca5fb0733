/*
 * Runs prompts against a model server over HTTP and hands the streamed answers back piece by
 * piece. start() enters the key in running_ and launches a worker thread in stream(), which picks
 * a model, posts the prompt and cuts the reply into lines with LineReader. The worker never
 * touches running_: what it has to say goes through post_ into deliver(), which finds the entry,
 * calls the handlers and drops the entry on the last call. No lock guards running_ here, so
 * start(), stop(), running(), the destructor and the posted calls must share one thread. A key
 * stays taken until its last call is delivered, even after stop().
 */
#include "morva/standin/model_asks.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace morva::standin {

namespace {

constexpr const char* log_target = "morva::standin";
// Bounds the model list alone; the request that generates the answer sets no time limit of its
// own.
constexpr auto model_list_limit = std::chrono::milliseconds(2000);
constexpr std::uint64_t model_list_bytes = std::uint64_t{1} << 20;
// Measured against the unfinished rest kept between chunks, after complete lines have been taken
// out.
constexpr std::size_t longest_line = std::size_t{1} << 20;
// A refusal's body is kept only up to this size, since it serves a single error message.
constexpr std::size_t kept_refusal_bytes = 4096;

std::string joined(const std::string& base_url, std::string_view path) {
    // The path brings its own leading slash, so a base ending in "//" joined to "/api/tags" still
    // has one slash between them.
    std::string url = base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url.append(path);
}

// The model server's own words for a refusal ({"error": "..."}), else its status.
std::string refusal_text(long status, const std::string& body) {
    // The body may have been cut off at kept_refusal_bytes and then no longer parse; the status is
    // what remains to tell.
    auto parsed = base::parse_json(body);
    if (parsed && parsed->is_object()) {
        auto said = base::get_string(*parsed, "error");
        if (said && !said->empty()) return "the model server refused: " + *said;
    }
    return "the model server answered HTTP " + std::to_string(status);
}

// Splits the streamed body into NDJSON lines and reads each as a ModelLine.
class LineReader {
public:
    explicit LineReader(std::function<void(const ModelLine&)> emit) : emit_(std::move(emit)) {}

    // Chunks may break anywhere, even inside a line, so the part after the last line feed waits in
    // pending_ for the next call. After an error the lines already read are still in pending_, so
    // the reader must not be fed again.
    base::Result<void> take(std::string_view bytes) {
        if (done_) return {};  // whatever follows the closing line is of no use
        pending_.append(bytes);
        std::size_t start = 0;
        // done_ is tested before each search, so lines behind the closing one are never read, even
        // within the same chunk.
        for (std::size_t end; !done_ && (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
            if (auto read = line(std::string_view(pending_).substr(start, end - start)); !read) return read;
        pending_.erase(0, start);
        if (pending_.size() > longest_line)
            return base::fail(base::ErrorKind::invalid_input, "the model server sent a line over 1 MiB");
        return {};
    }
    // The stream is over: a last line without its line feed still counts.
    base::Result<void> finish() {
        if (done_ || base::trim_ascii(pending_).empty()) return {};
        // Moved out first, as line() works on a view that must not point into pending_.
        const std::string last = std::exchange(pending_, {});
        return line(last);
    }
    bool done() const { return done_; }

private:
    base::Result<void> line(std::string_view text) {
        if (base::trim_ascii(text).empty()) return {};
        auto parsed = base::parse_json(text);
        if (!parsed || !parsed->is_object())
            return base::fail(base::ErrorKind::invalid_input, "the model server sent a line that is not a JSON object");
        const auto& object = *parsed;
        // Tested before the text is read, so a line carrying an error string is never emitted.
        if (auto said = object.find("error"); said != object.end() && said->is_string())
            return base::fail(base::ErrorKind::network, "the model server stopped: " + said->get<std::string>());
        const auto response = object.find("response");
        const auto done = object.find("done");
        // Missing or wrongly typed fields are not errors: {"response": "Hi"} reads as text "Hi"
        // with done false, and {} as an empty line that is not the last.
        ModelLine read;
        if (response != object.end() && response->is_string()) read.text = response->get<std::string>();
        read.done = done != object.end() && done->is_boolean() && done->get<bool>();
        done_ = read.done;
        emit_(read);
        return {};
    }

    std::function<void(const ModelLine&)> emit_;
    std::string pending_;
    bool done_ = false;
};

}  // namespace

// Returns the first listed model whose name does not contain "embed" in either case: of
// "Big-Embed" and "chat-small" it picks the second. No answer, a malformed list and a list without
// such a model all give nullopt.
std::optional<std::string> answering_model(const std::string& base_url, std::chrono::milliseconds limit,
                                           std::stop_token stop) {
    // The stall limit is kept above the time limit so that the latter decides: 2000 ms gives 3 s,
    // and 500 ms, which truncates to 0 s, still gives 1 s.
    const base::http::Request request{.method = base::http::Method::get,
                                      .url = joined(base_url, "/api/tags"),
                                      .max_body_bytes = model_list_bytes,
                                      .stall_limit = std::chrono::duration_cast<std::chrono::seconds>(limit) +
                                                     std::chrono::seconds(1),
                                      .time_limit = limit,
                                      .stop = std::move(stop)};
    std::string body;
    auto fetched = base::http::fetch(request, [&body](std::string_view bytes) -> base::Result<void> {
        body.append(bytes);
        return {};
    });
    // A failed fetch has no status to read, so it is tested first, here and in the log message.
    if (!fetched || fetched->status != 200) {
        base::log::warn(log_target, "no model list from {}: {}", base::http::host_of(request.url),
                        fetched ? "HTTP " + std::to_string(fetched->status) : fetched.error().message);
        return std::nullopt;
    }
    auto parsed = base::parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto models = parsed->find("models");
    if (models == parsed->end() || !models->is_array()) return std::nullopt;
    for (const auto& model : *models) {
        if (!model.is_object()) continue;
        auto name = base::get_string(model, "name");
        if (name && !name->empty() && base::ascii_lower(*name).find("embed") == std::string::npos) return *name;
    }
    return std::nullopt;
}

// alive_ is a mark of life whose number means nothing: posted calls hold it weakly and do nothing
// once it is gone.
ModelAsks::ModelAsks(std::string base_url, Post post)
    : base_url_(std::move(base_url)), post_(std::move(post)), alive_(std::make_shared<int>(0)) {}

ModelAsks::~ModelAsks() {
    // Every worker is asked to stop before the first join, so they wind down side by side instead
    // of one after the other.
    for (auto& [key, ask] : running_) ask.worker.request_stop();
    running_.clear();  // each jthread joins as it goes
}

// Returns false, and drops the new handlers, while the key is taken; that includes a stopped ask
// whose worker has not yet handed over its last call.
bool ModelAsks::start(const Key& key, std::string prompt, ModelAskHandlers handlers) {
    if (running_.contains(key)) return false;
    auto& ask = running_[key];
    ask.handlers = std::move(handlers);
    // Key and prompt are captured by value because the worker runs on after this call has
    // returned.
    ask.worker = std::jthread([this, key, prompt = std::move(prompt)](std::stop_token stop) {
        stream(std::move(stop), key, prompt);
    });
    return true;
}

// Does not wait for the worker. The entry stays, marked as stopped, until the worker's last call
// removes it; false means there was nothing to stop or it was stopped before.
bool ModelAsks::stop(const Key& key) {
    auto ask = running_.find(key);
    if (ask == running_.end() || ask->second.stopped) return false;
    // This flag silences the handlers at once, including for calls that were posted before the
    // stop and have yet to run.
    ask->second.stopped = true;
    ask->second.worker.request_stop();
    return true;
}

bool ModelAsks::running(const Key& key) const { return running_.contains(key); }

// Must not run on the worker itself, because the last call joins that thread. So post_ has to
// carry its work to another thread.
void ModelAsks::deliver(const Key& key, const std::function<void(const ModelAskHandlers&)>& call, bool last) {
    auto ask = running_.find(key);
    if (ask == running_.end()) return;
    // Copied: a handler may start or stop asks, which moves the map's nodes about.
    const ModelAskHandlers handlers = ask->second.handlers;
    // Read before the erase, which ends the entry. The erase in turn comes before the call, so a
    // handler given its last line can start the same key again.
    const bool stopped = ask->second.stopped;
    if (last) running_.erase(ask);  // joins the worker, which has nothing left to do but return
    if (!stopped) call(handlers);
}

// Each way out hands over exactly one call with last set: no model, stopped, answered or failed.
// Without it the entry would stay in running_ and the key would remain taken.
void ModelAsks::stream(std::stop_token stop, const Key& key, const std::string& prompt) {
    // Workers outlive nothing: each post checks the owner is still there when it runs.
    const std::weak_ptr<int> owner = alive_;
    const auto hand = [this, owner, key](std::function<void(const ModelAskHandlers&)> call, bool last) {
        post_([this, owner, key, call = std::move(call), last] {
            if (owner.lock()) deliver(key, call, last);
        });
    };
    const auto model = answering_model(base_url_, model_list_limit, stop);
    // Without a model this is also the last call, so the ask ends with chosen(nullopt) and no line
    // follows.
    hand([model](const ModelAskHandlers& h) { h.chosen(model); }, !model);
    if (!model) return;

    const auto give = [&hand](ModelLine line, bool last) {
        hand([line = std::move(line)](const ModelAskHandlers& h) { h.line(line); }, last);
    };
    // The closing line is handed on only once the stream has ended, so that
    // the worker is finished when its last line arrives.
    std::optional<ModelLine> closing;
    LineReader reader([&](const ModelLine& line) {
        if (line.done)
            closing = line;
        else
            give(line, false);
    });
    long status = 0;
    std::string refused;
    const base::http::Request request{
        .method = base::http::Method::post,
        .url = joined(base_url_, "/api/generate"),
        .headers = {{"Content-Type", "application/json"}},
        .body = nlohmann::json{{"model", *model}, {"prompt", prompt}, {"stream", true}}.dump(),
        .on_head = [&status](const base::http::Response& head) -> base::Result<void> {
            // Noted as the head arrives, because the body callback below needs it to tell an
            // answer from a refusal.
            status = head.status;
            return {};
        },
        .stop = stop};
    auto fetched = base::http::fetch(request, [&](std::string_view bytes) -> base::Result<void> {
        if (status != 200) {
            // Takes what still fits: with 4000 bytes kept and 1000 arriving, 96 are added; once
            // 4096 are kept, none are.
            refused.append(bytes.substr(0, kept_refusal_bytes - std::min(refused.size(), kept_refusal_bytes)));
            return {};
        }
        if (auto read = reader.take(bytes); !read) return read;
        // Done is done: a server that keeps the connection open is not waited for.
        if (reader.done()) return base::fail(base::ErrorKind::cancelled, "the answer is whole");
        return {};
    });
    // A failure in the last line is put into fetched, so it is reported below like a broken
    // stream.
    if (fetched && status == 200)
        if (auto last = reader.finish(); !last) fetched = base::failed(last);

    // Comes before the other outcomes, so a stop is not logged as a failure. The empty call is
    // there to have the entry removed.
    if (stop.stop_requested()) {
        hand([](const ModelAskHandlers&) {}, true);
        return;
    }
    // Tested before fetched, because ending the fetch early on a whole answer leaves an error
    // there that is no failure.
    if (closing) {
        give(std::move(*closing), true);
        return;
    }
    // A failure reaches the handlers as a closing line with its error set, so they see one kind of
    // ending.
    ModelLine failed{.text = {}, .done = true, .error = {}};
    if (!fetched)
        failed.error = "the answer broke off: " + fetched.error().message;
    else if (status != 200)
        failed.error = refusal_text(status, refused);
    else
        failed.error = "the answer ended before it was done";
    base::log::warn(log_target, "an ask to {} failed: {}", base::http::host_of(request.url), failed.error);
    give(std::move(failed), true);
}

}  // namespace morva::standin
