#pragma once
// The embedding model service. Three models, each owned by one named worker
// thread that answers requests from its own bounded queue in batches:
//
//   "text"       vector-text        the meaning model (config.text_files)
//   "clip-text"  vector-clip-text   the picture-query text model (config.clip_text_files)
//   "image"      vector-image       the image model (config.image_files)
//
// start() returns at once; the three models load at the same time on their
// workers, and requests made meanwhile wait in the queue. A batch is the
// request a worker wakes for plus those already waiting, up to 32, run as
// one model call; each caller gets its own vector or the error. A text model
// that fails to load stays failed: every request is answered with why. Each
// model is let go after an idle time (the text models 300 s, the image model
// 60 s), so a quiet application holds none, and read again by the next
// batch; the image model's pictures are decoded in reader processes of its own.
//
// Handles are cheap copies sharing the queues and states. A worker ends when
// the last handle goes, after answering what is still queued.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "korvex/image.hpp"
#include "korvex/vector/config.hpp"
#include "korvex/vector/models.hpp"
#include "korvex/vector/ort_image.hpp"
#include "korvex/vector/text_model.hpp"

namespace korvex::vector::service {

inline constexpr std::size_t max_batch = 32;
inline constexpr std::chrono::seconds default_image_idle{60};
inline constexpr std::chrono::seconds default_text_idle{300};

// The order states, sources and reports list the models in.
enum class ModelId : std::uint8_t { text, clip_text, image };
inline constexpr std::size_t model_count = 3;
inline constexpr std::array<ModelId, model_count> all_models{ModelId::text, ModelId::clip_text, ModelId::image};

// "text", "clip-text", "image": how requests and reports name a model.
std::string_view request_name(ModelId model);
// "vector-text", "vector-clip-text", "vector-image".
std::string_view thread_name(ModelId model);

enum class ModelState : std::uint8_t { loading = 0, ready = 1, failed = 2 };

// One byte per model, written by its worker and read by any thread. Each
// moves once, from loading to ready or failed, and never back.
class ModelStates {
public:
    ModelState get(ModelId model) const;
    // False (and nothing changes) unless the model was still loading.
    bool settle(ModelId model, ModelState state);

private:
    std::array<std::atomic<std::uint8_t>, model_count> states_{};
};

using Answer = base::Result<std::vector<float>>;

using LoadText = std::function<base::Result<TextModel>(const TextFiles&, const Source&)>;
using LoadImage = std::function<base::Result<ort_image::OrtImage>(const ImageFiles&, const Source&)>;
using ReadPicture = std::function<base::Result<image::Rgb8>(extractor::reader_pool::ReaderPool&,
                                                            const std::filesystem::path&, std::uint32_t side)>;

// What the service does to the outside world, replaceable by tests.
struct Hooks {
    LoadText load_text = load_text_files;
    LoadImage load_image = load_image_files;
    ReadPicture read_picture = extractor::reader_pool::read_picture;
    base::Clock::duration image_idle = default_image_idle;
    // Both text models'; Clock::duration::max() holds them for the whole run.
    base::Clock::duration text_idle = default_text_idle;
    const base::Clock* clock = &base::system_clock();  // paces the idle times; must outlive the workers
    // Told on the worker's thread just before each model run, with the run's input count.
    std::function<void(ModelId, std::size_t inputs)> before_run;
};

struct ServiceOptions {
    std::filesystem::path reader_program{};  // korvex-reader by absolute path, for the image worker's pictures
    Hooks hooks{};
};

class VectorService {
public:
    // A request in its model's queue; waiting for its answer needs no handle.
    class Pending {
    public:
        // Blocks until the worker answers; there is no time limit.
        Answer wait() &&;

    private:
        friend class VectorService;
        Pending(ModelId model, base::Result<base::OneshotReceiver<Answer>> reply)
            : model_(model), reply_(std::move(reply)) {}

        ModelId model_;
        base::Result<base::OneshotReceiver<Answer>> reply_;
    };

    // Refuses a queue capacity of 0, and fails when a worker thread cannot be
    // made: "failed to spawn vector-text worker: <the system's reason>".
    static base::Result<VectorService> start(VectorConfig config, ServiceOptions options = {});

    // Each queues the request, waiting while the queue is full, then waits
    // for the answer. A worker's error comes back as "<thread> embedding
    // failed: <why>" (the image model's failed reload as "vector-image model
    // unavailable: <why>"). A moved-from handle reaches no worker: its
    // requests answer "VectorService <name> worker is gone" and its models
    // read as failed.
    Answer embed_text(std::string text) const { return submit_text(std::move(text)).wait(); }
    Answer embed_clip_text(std::string text) const { return submit_clip_text(std::move(text)).wait(); }
    Answer embed_image(std::filesystem::path path) const { return submit_image(std::move(path)).wait(); }

    // The same, returning once the request is queued.
    Pending submit_text(std::string text) const;
    Pending submit_clip_text(std::string text) const;
    Pending submit_image(std::filesystem::path path) const;

    ModelState state(ModelId model) const;
    // Both text models are ready; the image model does not count, since a
    // question needs only those two.
    bool query_ready() const;
    // Polls until no model is loading: success, or "models failed to load:
    // text, image" naming the failed ones in model order.
    base::Result<void> wait_loaded() const;

private:
    struct Shared;
    explicit VectorService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
};

}  // namespace korvex::vector::service
