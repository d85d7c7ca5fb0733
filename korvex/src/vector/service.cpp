#include "korvex/vector/service.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace korvex::vector::service {
namespace {

using base::ErrorKind;
using extractor::reader_pool::ReaderPool;
using namespace std::chrono_literals;

constexpr auto loaded_poll = 100ms;
// Pictures are decoded one after another, so one reader process is enough;
// the pool starts it again after a crash.
constexpr std::size_t image_readers = 1;

struct TextRequest {
    std::string text;
    base::OneshotSender<Answer> reply;
};

struct ImageRequest {
    std::filesystem::path path;
    base::OneshotSender<Answer> reply;
};

// A caller that went away needs no answer.
void answer(base::OneshotSender<Answer>& reply, Answer value) { (void)std::move(reply).send(std::move(value)); }

std::unexpected<base::Error> embedding_failed(const base::Error& error, std::string_view thread) {
    return std::unexpected(error.context(fmt::format("{} embedding failed", thread)));
}

// The request the worker woke for, plus those already waiting: a batch never
// waits for more, so a lone request runs at once.
template <class Request>
std::vector<Request> gather(base::Receiver<Request>& queue, Request first) {
    std::vector<Request> batch;
    batch.push_back(std::move(first));
    while (batch.size() < max_batch) {
        auto next = queue.try_recv();
        if (!next) break;
        batch.push_back(std::move(*next));
    }
    return batch;
}

// One run's outcome handed to the requests it was run for, in order.
void spread(base::Result<ort_text::Vectors> outcome, std::span<base::OneshotSender<Answer>* const> replies,
            std::string_view thread) {
    if (outcome && outcome->size() != replies.size()) {
        outcome = base::fail(ErrorKind::internal, fmt::format("model returned {} embeddings for {} inputs",
                                                              outcome->size(), replies.size()));
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        answer(*replies[i], outcome ? Answer(std::move((*outcome)[i])) : embedding_failed(outcome.error(), thread));
    }
}

// "60s", "250ms", "1.5s": the idle time as the log shows it.
std::string shown(base::Clock::duration duration) {
    if (duration % 1s == 0ns) return fmt::format("{}s", duration / 1s);
    if (duration < 1s && duration % 1ms == 0ns) return fmt::format("{}ms", duration / 1ms);
    return fmt::format("{:g}s", std::chrono::duration<double>(duration).count());
}

base::Clock::time_point deadline_after(const base::Clock& clock, base::Clock::duration wait) {
    const auto now = clock.now();
    // An idle time too long to add means never.
    if (wait >= base::Clock::time_point::max() - now) return base::Clock::time_point::max();
    return now + wait;
}

// A model whose files are not here and could not be fetched is only absent,
// as on a first run offline: said once for the three models, plainly, with
// the details at debug. Any other failure is a fault.
void tell_unavailable(std::atomic<bool>& told_absent, const base::Error& error, std::string_view message) {
    if (error.kind != ErrorKind::network && error.kind != ErrorKind::unavailable) {
        base::log::error(log_target, "[VectorService] {}", message);
        return;
    }
    if (!told_absent.exchange(true))
        base::log::info(log_target, "meaning search waits for its model files; see the README");
    base::log::debug(log_target, "[VectorService] {}", message);
}

// ---- the text workers ----

struct TextWorker {
    ModelId model;
    TextFiles files;
    std::vector<Source> sources;
    base::Receiver<TextRequest> queue;
    std::shared_ptr<ModelStates> states;
    std::shared_ptr<std::atomic<bool>> told_absent;  // shared by the service's three workers
    LoadText load;
    std::function<void(ModelId, std::size_t)> before_run;
    const base::Clock* clock;
    base::Clock::duration idle;
};

void run_batch(const TextWorker& worker, const TextModel& model, std::vector<TextRequest>& batch) {
    std::vector<std::string> texts;
    std::vector<base::OneshotSender<Answer>*> replies;
    for (auto& request : batch) {
        texts.push_back(std::move(request.text));
        replies.push_back(&request.reply);
    }
    if (worker.before_run) worker.before_run(worker.model, texts.size());
    spread(model.embed(std::move(texts)), replies, thread_name(worker.model));
}

// The next request; while a model is held, a timeout once it has been idle
// for worker.idle. An idle time of never waits off the clock.
std::expected<TextRequest, base::RecvFailure> next_text(TextWorker& worker, bool holding) {
    if (!holding || worker.idle == base::Clock::duration::max()) return worker.queue.recv(std::stop_token{});
    return worker.queue.recv_until(*worker.clock, deadline_after(*worker.clock, worker.idle));
}

// Holds the model only while texts keep coming, as the image worker does; a
// model that failed its first load stays failed, since nothing about it will
// change while the application runs.
void serve_text(TextWorker worker) {
    const std::string_view thread = thread_name(worker.model);
    const auto load = [&] {
        return load_first(thread, worker.sources,
                          [&](const Source& source) { return worker.load(worker.files, source); });
    };
    std::optional<TextModel> model;
    std::optional<base::Error> unavailable;
    if (auto loaded = load()) {
        model.emplace(std::move(*loaded));
        worker.states->settle(worker.model, ModelState::ready);
        base::log::info(log_target, "[VectorService] {}: model ready", thread);
    } else {
        unavailable = loaded.error().context(fmt::format("{} model unavailable", thread));
        // Told before settled, so whoever waits for the load finds it in the log.
        tell_unavailable(*worker.told_absent, *unavailable, unavailable->message);
        worker.states->settle(worker.model, ModelState::failed);
    }
    for (;;) {
        auto first = next_text(worker, model.has_value());
        if (!first && first.error() == base::RecvFailure::timeout) {
            model.reset();
            base::log::info(log_target, "[VectorService] {}: let go after {} idle", thread, shown(worker.idle));
            continue;
        }
        if (!first) break;
        auto batch = gather(worker.queue, std::move(*first));
        if (unavailable) {
            for (auto& request : batch) answer(request.reply, embedding_failed(*unavailable, thread));
            continue;
        }
        if (!model) {
            auto loaded = load();
            if (!loaded) {
                // The batch never reached a model; the next batch tries again.
                const auto error = loaded.error().context(fmt::format("{} model unavailable", thread));
                for (auto& request : batch) answer(request.reply, std::unexpected(error));
                continue;
            }
            model.emplace(std::move(*loaded));
            base::log::info(log_target, "[VectorService] {}: read again", thread);
        }
        run_batch(worker, *model, batch);
    }
    base::log::info(log_target, "[VectorService] {} worker stopped (all handles dropped)", thread);
}

// ---- the image worker ----

// Holds the model only while pictures keep coming: after the idle time it is
// let go (with the reader process) and the next batch reads it again.
class ImageWorker {
public:
    ImageWorker(ImageFiles files, std::vector<Source> sources, base::Receiver<ImageRequest> queue,
                std::shared_ptr<ModelStates> states, std::shared_ptr<std::atomic<bool>> told_absent,
                std::filesystem::path reader_program, Hooks hooks)
        : files_(std::move(files)),
          sources_(std::move(sources)),
          queue_(std::move(queue)),
          states_(std::move(states)),
          told_absent_(std::move(told_absent)),
          reader_program_(std::move(reader_program)),
          hooks_(std::move(hooks)) {}

    void run() {
        load_first_time();
        for (;;) {
            auto next = model_ ? queue_.recv_until(*hooks_.clock, deadline_after(*hooks_.clock, hooks_.image_idle))
                               : queue_.recv(std::stop_token{});
            if (!next && next.error() == base::RecvFailure::timeout) {
                let_go();
                continue;
            }
            if (!next) break;
            serve(gather(queue_, std::move(*next)));
        }
        base::log::info(log_target, "[VectorService] {} worker stopped (all handles dropped)", thread());
    }

private:
    static std::string_view thread() { return thread_name(ModelId::image); }

    base::Result<ort_image::OrtImage> load() {
        return load_first(thread(), sources_, [&](const Source& source) { return hooks_.load_image(files_, source); });
    }

    // The state tells of this attempt only; later reloads are the batches' business.
    void load_first_time() {
        auto loaded = load();
        if (!loaded) {
            tell_unavailable(*told_absent_, loaded.error(),
                             fmt::format("{} model unavailable: {}", thread(), loaded.error().message));
            states_->settle(ModelId::image, ModelState::failed);
            return;
        }
        model_.emplace(std::move(*loaded));
        states_->settle(ModelId::image, ModelState::ready);
        base::log::info(log_target, "[VectorService] {}: model ready", thread());
    }

    void let_go() {
        model_.reset();
        readers_.reset();
        base::log::info(log_target, "[VectorService] {}: let go after {} idle", thread(), shown(hooks_.image_idle));
    }

    void serve(std::vector<ImageRequest> batch) {
        if (!model_) {
            auto loaded = load();
            if (!loaded) {
                // Not an embedding failure: the batch never reached a model. The next batch tries again.
                const auto error = loaded.error().context(fmt::format("{} model unavailable", thread()));
                for (auto& request : batch) answer(request.reply, std::unexpected(error));
                return;
            }
            model_.emplace(std::move(*loaded));
            base::log::info(log_target, "[VectorService] {}: read again", thread());
        }
        std::vector<image::Rgb8> pictures;
        std::vector<base::OneshotSender<Answer>*> replies;
        for (auto& request : batch) {
            auto picture = decode(request.path);
            if (!picture) {
                answer(request.reply, embedding_failed(picture.error(), thread()));
                continue;
            }
            pictures.push_back(std::move(*picture));
            replies.push_back(&request.reply);
        }
        if (pictures.empty()) return;
        if (hooks_.before_run) hooks_.before_run(ModelId::image, pictures.size());
        spread(model_->embed(std::move(pictures)), replies, thread());
    }

    // The reader reads, sniffs and decodes in one step and its answer does
    // not say which failed, so every failure is a decode failure.
    base::Result<image::Rgb8> decode(const std::filesystem::path& path) {
        const std::string context = "decode image " + path.string();
        if (!readers_) {
            auto started = ReaderPool::start({.program = reader_program_, .workers = image_readers});
            if (!started) return std::unexpected(std::move(started.error()).context(context));
            readers_ = std::move(*started);
        }
        return base::with_context(hooks_.read_picture(*readers_, path, model_->prepare().resize), context);
    }

    ImageFiles files_;
    std::vector<Source> sources_;
    base::Receiver<ImageRequest> queue_;
    std::shared_ptr<ModelStates> states_;
    std::shared_ptr<std::atomic<bool>> told_absent_;
    std::filesystem::path reader_program_;
    Hooks hooks_;
    std::optional<ort_image::OrtImage> model_;
    std::unique_ptr<ReaderPool> readers_;
};

// ---- threads ----

template <class Work>
base::Result<void> spawn(std::string_view name, Work work) {
    try {
        std::thread([name, work = std::move(work)]() mutable {
            base::name_this_thread(name);
            work();
        }).detach();
    } catch (const std::system_error& error) {
        return base::fail(ErrorKind::unavailable,
                          fmt::format("failed to spawn {} worker: {}", name, error.code().message()));
    }
    return {};
}

// The reply's receiver once the request is queued.
template <class Request, class Input>
base::Result<base::OneshotReceiver<Answer>> submit_to(base::Sender<Request>* queue, ModelId model, Input input) {
    const auto gone = [model] {
        return base::fail(ErrorKind::closed, fmt::format("VectorService {} worker is gone", request_name(model)));
    };
    if (queue == nullptr) return gone();
    auto [reply, answer] = base::oneshot<Answer>();
    if (!queue->send(Request{std::move(input), std::move(reply)})) return gone();
    return std::move(answer);
}

}  // namespace

std::string_view request_name(ModelId model) {
    switch (model) {
        case ModelId::text: return "text";
        case ModelId::clip_text: return "clip-text";
        case ModelId::image: return "image";
    }
    return "unknown";
}

std::string_view thread_name(ModelId model) {
    switch (model) {
        case ModelId::text: return "vector-text";
        case ModelId::clip_text: return "vector-clip-text";
        case ModelId::image: return "vector-image";
    }
    return "vector-unknown";
}

ModelState ModelStates::get(ModelId model) const {
    return static_cast<ModelState>(states_[static_cast<std::size_t>(model)].load(std::memory_order_acquire));
}

bool ModelStates::settle(ModelId model, ModelState state) {
    if (state == ModelState::loading) return false;
    auto expected = static_cast<std::uint8_t>(ModelState::loading);
    return states_[static_cast<std::size_t>(model)].compare_exchange_strong(
        expected, static_cast<std::uint8_t>(state), std::memory_order_release, std::memory_order_relaxed);
}

struct VectorService::Shared {
    base::Sender<TextRequest> text;
    base::Sender<TextRequest> clip_text;
    base::Sender<ImageRequest> image;
    std::shared_ptr<ModelStates> states;
};

namespace {

// Whether this run has not fetched the repository into the cache again yet.
bool first_fetch_again(const std::filesystem::path& cache, const std::string& repo) {
    static std::mutex mutex;
    static std::set<std::string> fetched;
    const std::lock_guard lock(mutex);
    return fetched.insert(cache.string() + '\n' + repo).second;
}

// A copy in the cache that holds every file yet cannot be built is damaged:
// its files are fetched once more per run, into a new snapshot swapped in
// whole, and the build is tried again. When the fetch fails the old copy
// stays and the first error stands. Shipped folders are only read, so only
// the cache is mended.
template <class Files, class Model>
std::function<base::Result<Model>(const Files&, const Source&)> fetched_again_once(
    std::filesystem::path cache, std::function<base::Result<Model>(const Files&, const Source&)> load) {
    return [cache = std::move(cache), load = std::move(load)](const Files& files, const Source& source) {
        auto loaded = load(files, source);
        if (loaded || source != cache || !missing_files(cache, files.spec()).empty()) return loaded;
        if (!first_fetch_again(cache, files.repo)) return loaded;
        base::log::warn(log_target, "[VectorService] {}: the copy in {} does not load ({}); fetching it again",
                        files.repo, cache.string(), loaded.error().message);
        auto repo = hub_repo(files.repo, source);
        auto fetched = repo ? repo->fetch_again(files.spec().files) : base::failed(repo);
        if (!fetched) {
            base::log::warn(log_target, "[VectorService] {}: fetching again failed: {}", files.repo,
                            fetched.error().message);
            return loaded;
        }
        return load(files, source);
    };
}

}  // namespace

base::Result<VectorService> VectorService::start(VectorConfig config, ServiceOptions options) {
    if (config.queue_capacity == 0) {
        return base::fail(ErrorKind::invalid_input, "VectorService: a queue must hold at least one request");
    }
    const auto cache = cache_dir_for(config);
    if (cache) {
        options.hooks.load_text = fetched_again_once(*cache, std::move(options.hooks.load_text));
        options.hooks.load_image = fetched_again_once(*cache, std::move(options.hooks.load_image));
    }
    auto states = std::make_shared<ModelStates>();
    auto told_absent = std::make_shared<std::atomic<bool>>(false);
    auto [text, text_queue] = base::bounded_channel<TextRequest>(config.queue_capacity);
    auto [clip_text, clip_text_queue] = base::bounded_channel<TextRequest>(config.queue_capacity);
    auto [image, image_queue] = base::bounded_channel<ImageRequest>(config.queue_capacity);
    auto text_sources = model_sources(config.text_files.spec(), config.model_dirs, cache);
    auto clip_text_sources = model_sources(config.clip_text_files.spec(), config.model_dirs, cache);
    auto image_sources = model_sources(config.image_files.spec(), config.model_dirs, cache);

    const auto text_worker = [&](ModelId model, TextFiles files, std::vector<Source> sources,
                                 base::Receiver<TextRequest> queue) {
        return [worker = TextWorker{model, std::move(files), std::move(sources), std::move(queue), states, told_absent,
                                    options.hooks.load_text, options.hooks.before_run, options.hooks.clock,
                                    options.hooks.text_idle}]() mutable { serve_text(std::move(worker)); };
    };
    // A worker already started ends by itself when a later one fails: the
    // senders go with this frame.
    if (auto started = spawn(thread_name(ModelId::text), text_worker(ModelId::text, std::move(config.text_files),
                                                                     std::move(text_sources), std::move(text_queue)));
        !started) {
        return base::failed(started);
    }
    if (auto started = spawn(thread_name(ModelId::clip_text),
                             text_worker(ModelId::clip_text, std::move(config.clip_text_files),
                                         std::move(clip_text_sources), std::move(clip_text_queue)));
        !started) {
        return base::failed(started);
    }
    ImageWorker image_worker(std::move(config.image_files), std::move(image_sources), std::move(image_queue), states,
                             told_absent, std::move(options.reader_program), std::move(options.hooks));
    if (auto started =
            spawn(thread_name(ModelId::image), [worker = std::move(image_worker)]() mutable { worker.run(); });
        !started) {
        return base::failed(started);
    }
    return VectorService(
        std::make_shared<Shared>(Shared{std::move(text), std::move(clip_text), std::move(image), std::move(states)}));
}

VectorService::Pending VectorService::submit_text(std::string text) const {
    return Pending(ModelId::text, submit_to(shared_ ? &shared_->text : nullptr, ModelId::text, std::move(text)));
}

VectorService::Pending VectorService::submit_clip_text(std::string text) const {
    return Pending(ModelId::clip_text,
                   submit_to(shared_ ? &shared_->clip_text : nullptr, ModelId::clip_text, std::move(text)));
}

VectorService::Pending VectorService::submit_image(std::filesystem::path path) const {
    return Pending(ModelId::image, submit_to(shared_ ? &shared_->image : nullptr, ModelId::image, std::move(path)));
}

Answer VectorService::Pending::wait() && {
    if (!reply_) return base::failed(reply_);
    auto answered = reply_->wait();
    if (!answered) {
        return base::fail(ErrorKind::closed, fmt::format("VectorService dropped the {} request", request_name(model_)));
    }
    return std::move(*answered);
}

// A moved-from handle has no states: every model reads as failed.
ModelState VectorService::state(ModelId model) const {
    return shared_ ? shared_->states->get(model) : ModelState::failed;
}

bool VectorService::query_ready() const {
    return state(ModelId::text) == ModelState::ready && state(ModelId::clip_text) == ModelState::ready;
}

base::Result<void> VectorService::wait_loaded() const {
    const auto loading = [this] {
        for (const ModelId model : all_models) {
            if (state(model) == ModelState::loading) return true;
        }
        return false;
    };
    while (loading()) std::this_thread::sleep_for(loaded_poll);
    std::string failed;
    for (const ModelId model : all_models) {
        if (state(model) != ModelState::failed) continue;
        if (!failed.empty()) failed += ", ";
        failed += request_name(model);
    }
    if (failed.empty()) return {};
    return base::fail(ErrorKind::unavailable, "models failed to load: " + failed);
}

}  // namespace korvex::vector::service
