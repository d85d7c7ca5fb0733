#pragma once
// Asks forwarded to a local model server in the Ollama REST forms: the model
// is the first one GET /api/tags lists whose name does not say "embed", and
// the answer streams from POST /api/generate, one NDJSON line at a time. Each
// ask runs on a worker thread of its own, which only talks to the model
// server: what it learns is handed to `Post`, which must run it on the
// owner's one thread, so the owner's state is only ever touched there.
// Not thread-safe otherwise: start and stop are called on that thread too.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace morva::standin {

// One line of the answer; `done` ends it, with `error` set when it ended unanswered.
struct ModelLine {
    std::string text;
    bool done = false;
    std::string error;
};

// Called on the owner's thread, in this order: `chosen` once (none: nothing
// can answer, and nothing follows), then `line` for each line; the last says done.
struct ModelAskHandlers {
    std::function<void(const std::optional<std::string>& model)> chosen;
    std::function<void(const ModelLine& line)> line;
};

// The first model `base_url` lists that answers questions (an embedding model
// does not), or none when it lists none or cannot be read within `limit`.
std::optional<std::string> answering_model(const std::string& base_url, std::chrono::milliseconds limit,
                                           std::stop_token stop = {});

class ModelAsks {
public:
    using Post = std::function<void(std::function<void()>)>;
    using Key = std::pair<std::string, std::string>;  // the account, the ask id

    ModelAsks(std::string base_url, Post post);
    ~ModelAsks();  // stops every stream and joins its thread
    ModelAsks(const ModelAsks&) = delete;
    ModelAsks& operator=(const ModelAsks&) = delete;

    // False, and nothing starts, when an ask of this key still runs.
    bool start(const Key& key, std::string prompt, ModelAskHandlers handlers);
    // No handler of the ask is called once this returns; the stream ends
    // within moments. False when no such ask runs.
    bool stop(const Key& key);
    bool running(const Key& key) const;

private:
    struct Running {
        ModelAskHandlers handlers;
        bool stopped = false;
        std::jthread worker;
    };
    // What a worker learnt, on the owner's thread; `last` once it has finished.
    void deliver(const Key& key, const std::function<void(const ModelAskHandlers&)>& call, bool last);
    void stream(std::stop_token stop, const Key& key, const std::string& prompt);

    std::string base_url_;
    Post post_;
    std::map<Key, Running> running_;
    std::shared_ptr<int> alive_;  // what workers' posts check before they touch this
};

}  // namespace morva::standin
