// The embedding model service with real fixture models behind its hooks and
// real pictures decoded by a real reader process. The hooks let a test hold a
// load or a run at a gate, fail chosen load attempts and count the runs; the
// image model's idle time runs on a manual clock.

#include "korvex/vector/service.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ort_text = korvex::vector::ort_text;
namespace pool = korvex::extractor::reader_pool;
using namespace korvex::vector::service;
using namespace std::chrono_literals;
using korvex::vector::ort_image::OrtImage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk_testing::eventually;
using velk_testing::ok;
using velk_testing::patience;
using velk_testing::onnx_models;

// How far each component of a vector may lie from the expected one; expect_vector applies it as an
// absolute difference, not a relative one.
constexpr float same = 1e-5f;

// ---- fixture models ----

// The clip-text files are the ones with a dense projection.
ModelId which_text(const TextFiles& files) { return files.dense_file ? ModelId::clip_text : ModelId::text; }

// Takes just two things from the configuration: whether a dense file is named, which picks the
// model, and the pooling. The file names themselves are not opened, so a test may pass a
// configuration whose cache folder does not exist. A missing or unreadable projection comes back
// as an error rather than a throw, since this runs inside a load hook on a worker's thread.
base::Result<TextModel> fixture_text(const TextFiles& files) {
    const auto& models = onnx_models();
    if (which_text(files) == ModelId::text) {
        return TextModel::build({.model = models / "text/model.onnx",
                                 .tokenizer = ort_text::TokenizerFiles::in(models / "text"),
                                 .mean_pool = files.mean_pool,
                                 .projection = std::nullopt});
    }
    auto dense = base::read_file(models / "clip_text/2_Dense/model.safetensors", 1 << 20);
    if (!dense) return base::failed(dense);
    auto projection = ort_text::read_projection(*dense);
    if (!projection) return base::failed(projection);
    return TextModel::build({.model = models / "clip_text/model.onnx",
                             .tokenizer = ort_text::TokenizerFiles::in(models / "clip_text"),
                             .mean_pool = files.mean_pool,
                             .projection = std::move(*projection)});
}

base::Result<OrtImage> fixture_image() {
    return OrtImage::load(onnx_models() / "image/model.onnx", onnx_models() / "image/preprocessor_config.json");
}

// The service's configuration for tests. The fixture text graph gives each
// token a row of its own, so first-token pooling would give every text the
// same vector: mean pooling lets a test tell whose vector a caller got.
VectorConfig fixture_config(const fs::path& cache) {
    // Only the meaning model's pooling is changed; the clip-text files keep the pooling the
    // service gives them by default, and direct_texts uses the same values.
    VectorConfig config;
    config.cache_dir = cache;
    config.text_files.mean_pool = true;
    return config;
}

// ---- what the hooks do ----

// A door a worker waits at until the test opens it.
class Gate {
public:
    // The arrival is counted before the wait, so wait_for_arrival sees a worker that is still
    // held. One condition variable serves both the workers and the test, hence notify_all:
    // notify_one could wake a worker whose predicate is still false and leave the test asleep.
    // There is no way to close the gate again, so after open() later callers pass straight
    // through.
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The count does not go down, so this answers true at once when a worker has already come and
    // gone. False means that nobody came within patience, which a test must check before it relies
    // on a run being held.
    bool wait_for_arrival() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [this] { return arrived_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t arrived_ = 0;
    bool open_ = false;
};

// The fixture models behind the hooks: which load attempts fail, the gates
// loads and runs wait at, and what ran. Shared with the hooks, so that a
// worker outliving a failed test never meets a freed rig.
class Rig {
public:
    // Attempt i of the model's loads fails with "no <name> model here" when
    // attempts[i] is false; attempts beyond the list load.
    void script(ModelId model, std::vector<bool> attempts) {
        // Must come before the service starts if attempt 0 is to follow the script. {true, false}
        // lets the first load succeed, fails the second, and lets the third and later ones
        // succeed, because they lie beyond the list. Setting a script does not reset the count of
        // loads.
        const std::lock_guard lock(state_->mutex);
        state_->of(model).attempts = std::move(attempts);
    }
    // Hands out the gate without making anything wait at it; loads stop there once
    // hold_all_loads() has set the flag, and runs once hold_runs_from_now() has. Assigning a new
    // Rig replaces the gates, so a reference should not be kept from one case to the next.
    Gate& hold_loads(ModelId model) { return *state_->of(model).load_gate; }
    Gate& hold_runs(ModelId model) { return *state_->of(model).run_gate; }
    // Leaves both hold flags as they are: workers still go through the gates, but an opened gate
    // no longer stops them.
    void open_all() {
        for (const ModelId model : all_models) {
            hold_loads(model).open();
            hold_runs(model).open();
        }
    }
    // The flag is read at the start of each load attempt, so it has to be set before start() to
    // hold the first loads.
    void hold_all_loads() { state_->hold_loads = true; }

    // Counts attempts, the refused ones included. A load still held at its gate is not counted
    // yet, because attempt() goes through the gate first.
    std::size_t loads(ModelId model) const {
        const std::lock_guard lock(state_->mutex);
        return state_->of(model).loads;
    }
    // Returns a copy made under the lock, since a worker may append to the list while the test
    // compares it. Each entry is the number of inputs in one run, in the order the runs began.
    std::vector<std::size_t> runs(ModelId model) const {
        const std::lock_guard lock(state_->mutex);
        return state_->of(model).runs;
    }

    // The text models are held for the run unless a test gives their idle time.
    Hooks hooks(const base::Clock* clock, base::Clock::duration idle,
                base::Clock::duration text_idle = base::Clock::duration::max()) const {
        // Each lambda holds its own share of the state and none holds the Rig, so assigning a
        // fresh Rig between cases does not disturb hooks already handed out. The clock is passed
        // as a bare pointer, so the fixture must keep it alive until the workers have ended.
        Hooks hooks;
        hooks.load_text = [state = state_](const TextFiles& files, const Source&) -> base::Result<TextModel> {
            // The script is asked first, so a refused attempt reads no fixture file.
            if (auto refused = state->attempt(which_text(files)); !refused) return base::failed(refused);
            return fixture_text(files);
        };
        hooks.load_image = [state = state_](const ImageFiles&, const Source&) -> base::Result<OrtImage> {
            if (auto refused = state->attempt(ModelId::image); !refused) return base::failed(refused);
            return fixture_image();
        };
        hooks.before_run = [state = state_](ModelId model, std::size_t inputs) {
            {
                // The lock is confined to this block and released before the gate. Waiting with it
                // held would block runs(), loads() and the hooks of the other two workers.
                // Recording before the wait also means that a run held at the gate already shows
                // in runs().
                const std::lock_guard lock(state->mutex);
                state->of(model).runs.push_back(inputs);
            }
            if (state->hold_runs) state->of(model).run_gate->pass();
        };
        hooks.clock = clock;
        hooks.image_idle = idle;
        hooks.text_idle = text_idle;
        return hooks;
    }

    // A run that has already read the flag is not held, so a test calls this before it submits the
    // request it means to stop.
    void hold_runs_from_now() { state_->hold_runs = true; }
    // How a scripted load fails: a missing model, by default.
    void refuse_with(base::ErrorKind kind) { state_->refusal = kind; }

private:
    struct Model {
        std::vector<bool> attempts;
        std::size_t loads = 0;
        std::vector<std::size_t> runs;
        std::shared_ptr<Gate> load_gate = std::make_shared<Gate>();
        std::shared_ptr<Gate> run_gate = std::make_shared<Gate>();
    };
    // The mutex guards the scripts, the load counts and the lists of runs. The two flags and the
    // refusal kind are atomics because the hooks read them without it, and the gates lock
    // themselves.
    struct State {
        std::mutex mutex;
        std::array<Model, model_count> models;
        std::atomic<bool> hold_loads = false;
        std::atomic<bool> hold_runs = false;
        std::atomic<base::ErrorKind> refusal = base::ErrorKind::not_found;

        // Indexes by the enumerator's value, so the ModelId values must run from 0 to model_count
        // - 1. It takes no lock itself; a caller that touches the guarded fields must hold the
        // mutex.
        Model& of(ModelId model) { return models[static_cast<std::size_t>(model)]; }

        base::Result<void> attempt(ModelId model) {
            // The gate comes before the mutex: a worker waiting here with the lock held would stop
            // the other workers' attempts and the test's own counts.
            if (hold_loads) of(model).load_gate->pass();
            const std::lock_guard lock(mutex);
            Model& m = of(model);
            // The count before the increment is this attempt's index. With the script {false},
            // attempt 0 is refused; attempt 1 finds the list too short and loads.
            const std::size_t attempt = m.loads++;
            if (attempt < m.attempts.size() && !m.attempts[attempt]) {
                return base::fail(refusal, fmt::format("no {} model here", request_name(model)));
            }
            return {};
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The service's log records, kept whole. Held by the logger too, so a late
// record from a worker never meets freed lines.
class LogLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Counts the lines that contain the text, not how often it occurs. It takes the mutex that
    // base_sink holds while it writes a record, so a worker may log while the test counts.
    std::size_t count(std::string_view needle) {
        const std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        }));
    }
    bool has(std::string_view needle) { return count(needle) > 0; }

protected:
    // spdlog's base_sink calls this with mutex_ already locked, so locking it here would deadlock.
    // The text is copied because the message's payload is a view that does not outlive the call.
    // The payload is the message before any sink pattern, so the level and module name that tests
    // search for are part of the message itself.
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.emplace_back(message.payload.data(), message.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// The end of the line each worker logs as it finishes; stop() counts these lines to know that all
// the workers are gone.
constexpr const char* stopped = "worker stopped (all handles dropped)";

class VectorServiceTest : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // The members are built before this body runs, so log already exists. The level has to let
    // INFO through, because tests wait for lines such as "let go" and "model ready".
    VectorServiceTest() { base::log::init("info", log); }

    void TearDown() override { stop(); }
    ~VectorServiceTest() override { base::log::init_from_env(); }

    // The reference points into the optional and dies with stop() or the next start. Tests that
    // start a service for each case call stop() in between, so that each service has its own log
    // and the count of ended workers stays exact.
    VectorService& start(VectorConfig config, base::Clock::duration idle = default_image_idle,
                         base::Clock::duration text_idle = base::Clock::duration::max()) {
        service.emplace(
            ok(VectorService::start(std::move(config), {.reader_program = KORVEX_READER_PATH,
                                                        .hooks = rig.hooks(clock.get(), idle, text_idle)})));
        return *service;
    }
    VectorService& start() { return start(fixture_config(temp.path() / "cache")); }

    // Drops the test's handle and waits for the three workers to end, opening
    // every gate first so that a test that failed half way cannot hang here.
    // The next start begins with an empty log.
    void stop() {
        // Comes before the check for a service, because a test may have dropped the service itself
        // and still have workers at a gate. A second call, as when TearDown follows a stop() in
        // the test, finds the optional empty and returns.
        rig.open_all();
        if (!service) return;
        service.reset();
        // Dropping the handle does not by itself show that the threads have ended, so their last
        // lines are awaited. The count can be compared exactly because the log holds the lines of
        // one service.
        if (!eventually([&] { return log->count(stopped) == model_count; })) {
            ADD_FAILURE() << "the workers did not stop";
            // A worker still running may use the clock.
            static std::vector<std::shared_ptr<base::ManualClock>> stranded;
            // The rig's state and the log are shared with the workers, but the clock reaches them
            // as a bare pointer. The static list keeps it until the program ends.
            stranded.push_back(clock);
        }
        log = std::make_shared<LogLines>();
        base::log::init("info", log);
    }

    // Uses ImageMagick's built-in pictures, so no image files are needed: "rose" becomes the input
    // "rose:", and the extension of the name chooses the output format. A program that cannot be
    // run fails in ok(), while one that runs and exits with an error throws here with its stderr.
    fs::path picture(const std::string& name, const std::string& builtin) const {
        const auto path = temp.path() / name;
        const auto made =
            ok(base::process::run({.program = "/usr/bin/convert", .args = {builtin + ":", path.string()}}));
        if (!made.success()) throw std::runtime_error("convert: " + made.stderr_data);
        return path;
    }

    // Members are destroyed from the last to the first, so the service's handle goes before the
    // rig, the clock and the log it uses.
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
    Rig rig;
    std::optional<VectorService> service;
};

// ---- what a caller should get: the same models run directly ----

std::vector<std::vector<float>> direct_texts(ModelId model, const std::vector<std::string>& texts) {
    // The folder is never opened, because fixture_text reads only the dense file's presence and
    // the pooling. Each text is embedded alone, so comparing these vectors with the service's also
    // checks that sharing a batch does not change a result beyond the tolerance.
    const VectorConfig config = fixture_config("/unused");
    const TextModel direct = ok(fixture_text(model == ModelId::text ? config.text_files : config.clip_text_files));
    std::vector<std::vector<float>> vectors;
    for (const auto& text : texts) vectors.push_back(ok(direct.embed({text}))[0]);
    return vectors;
}

std::vector<std::vector<float>> direct_pictures(const std::vector<fs::path>& paths) {
    // Decodes through one reader process of its own, built from the same reader program and given
    // the model's own resize setting, so the pixels are prepared in the way the model asks for.
    const OrtImage direct = ok(fixture_image());
    auto readers = ok(pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 1}));
    std::vector<std::vector<float>> vectors;
    for (const auto& path : paths) {
        vectors.push_back(ok(direct.embed({ok(pool::read_picture(*readers, path, direct.prepare().resize))}))[0]);
    }
    return vectors;
}

// An ASSERT leaves this helper but not the test that called it, so the remaining answers are still
// checked. The sizes are compared first because the loop indexes both vectors.
void expect_vector(const Answer& answer, const std::vector<float>& expected, const std::string& what) {
    ASSERT_TRUE(answer.has_value()) << what << ": " << answer.error().message;
    ASSERT_EQ(answer->size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR((*answer)[i], expected[i], same) << what << " [" << i << "]";
}

// A success becomes the words "a vector", so a test that expects an error fails with a readable
// difference instead of reading an error that is not there.
std::string error_of(const Answer& answer) { return answer ? std::string("a vector") : answer.error().message; }

VectorService::Pending submit(const VectorService& service, ModelId model, const std::string& input) {
    switch (model) {
        case ModelId::text: return service.submit_text(input);
        case ModelId::clip_text: return service.submit_clip_text(input);
        case ModelId::image: return service.submit_image(input);
    }
    throw std::logic_error("no such model");
}

// Distinct texts whose words the fixture vocabulary knows.
std::vector<std::string> texts(std::size_t count) {
    // Texts stay distinct up to 29 * 4 = 116; after that they repeat. Index 0 gives "w0 cat", 28
    // gives "w28 cat", 29 gives "w0 dog" and 40 gives "w11 dog".
    const char* tails[] = {"cat", "dog", "park", "photo"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(fmt::format("w{} {}", i % 29, tails[i / 29 % 4]));
    return out;
}

// ---- states ----

TEST(ModelStatesTest, AStateMovesOnceOutOfLoadingAndNeverBack) {
    // Two settle calls made in turn on fresh states, with what each should return and the state
    // left at the end. The last case shows that settling to loading is refused and uses nothing
    // up, so the failed that follows is still taken.
    struct Case {
        ModelState first, second;
        bool first_taken, second_taken;
        ModelState after;
    };
    const std::vector<Case> cases{
        {ModelState::ready, ModelState::failed, true, false, ModelState::ready},
        {ModelState::failed, ModelState::ready, true, false, ModelState::failed},
        {ModelState::ready, ModelState::loading, true, false, ModelState::ready},
        {ModelState::loading, ModelState::failed, false, true, ModelState::failed},
    };
    for (const auto& c : cases) {
        ModelStates states;
        EXPECT_EQ(states.settle(ModelId::clip_text, c.first), c.first_taken);
        EXPECT_EQ(states.settle(ModelId::clip_text, c.second), c.second_taken);
        EXPECT_EQ(states.get(ModelId::clip_text), c.after);
        // Settling one model must leave the others alone.
        EXPECT_EQ(states.get(ModelId::text), ModelState::loading);
    }
}

// ---- starting ----

TEST_F(VectorServiceTest, QueueCapacityZeroIsRefusedAndOneServesManyCallers) {
    auto config = fixture_config(temp.path() / "cache");
    config.queue_capacity = 0;
    const auto refused = VectorService::start(config, {.reader_program = KORVEX_READER_PATH});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("at least one request"));

    // One slot: callers wait for room in turn, each on its own copy of the handle.
    config.queue_capacity = 1;
    // The capacity holds for each start, so this one service has a single slot while six threads
    // call it.
    const VectorService& shared = start(config);
    const auto inputs = texts(24);
    const auto expected = direct_texts(ModelId::text, inputs);
    // Filled to its full size beforehand, so the threads write to existing elements and the vector
    // never reallocates under them.
    std::vector<Answer> answers(inputs.size(), base::fail(base::ErrorKind::internal, "not asked"));
    {
        // The enclosing block ends before the answers are read: the jthreads join there, which
        // makes their writes visible and destroys their copies of the handle.
        std::vector<std::jthread> callers;
        for (std::size_t t = 0; t < 6; ++t) {
            // Thread t takes every sixth input from t on, so thread 0 writes 0, 6, 12 and 18. No
            // two threads write the same element, and no lock is needed.
            callers.emplace_back([&, t, copy = shared] {
                for (std::size_t i = t; i < inputs.size(); i += 6) answers[i] = copy.embed_text(inputs[i]);
            });
        }
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) expect_vector(answers[i], expected[i], inputs[i]);
}

TEST_F(VectorServiceTest, WorkersRunOnThreadsNamedForTheirModels) {
    start();
    // Once every load has settled, every worker has run, so its thread is there to be listed.
    ASSERT_TRUE(service->wait_loaded());
    std::set<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // The kernel ends the name with a newline, which getline drops. "vector-clip-text" has 16
        // bytes and so loses its last letter.
        std::getline(comm, name);
        names.insert(name);
    }
    // Linux keeps 15 bytes of a thread's name.
    for (const char* name : {"vector-text", "vector-clip-tex", "vector-image"})
        EXPECT_TRUE(names.contains(name)) << name;
}

// ---- loading ----

struct LoadCase {
    // Names the models whose first load is refused and what the service should then say. The image
    // model may fail without changing query_ready, while either text model failing makes it false.
    const char* name;
    std::vector<ModelId> failing;
    bool query_ready;
    std::string loaded;  // wait_loaded's error, or empty for success
};

TEST_F(VectorServiceTest, ReadinessFollowsTheLoadsAndRequestsMadeMeanwhileWaitForThem) {
    const std::vector<LoadCase> cases{
        {"all load", {}, true, ""},
        {"the image model does not count", {ModelId::image}, true, "models failed to load: image"},
        {"meaning model failed", {ModelId::text}, false, "models failed to load: text"},
        {"picture-query model failed", {ModelId::clip_text}, false, "models failed to load: clip-text"},
        {"all failed",
         {ModelId::text, ModelId::clip_text, ModelId::image},
         false,
         "models failed to load: text, clip-text, image"},
    };
    const auto input = texts(1);
    const std::map<ModelId, std::vector<float>> expected{
        {ModelId::text, direct_texts(ModelId::text, input)[0]},
        {ModelId::clip_text, direct_texts(ModelId::clip_text, input)[0]}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An opened gate stays open and the load counts go on rising, so each case needs new ones.
        // The script and the hold are then set before start(), as the workers begin to load at
        // once.
        rig = Rig();
        for (const ModelId model : c.failing) rig.script(model, {false});
        rig.hold_all_loads();
        const VectorService& handle = start();

        // The workers are held at their load gates, so the checks of the loading state cannot race
        // with a quick load.
        EXPECT_FALSE(handle.query_ready());
        for (const ModelId model : all_models) EXPECT_EQ(handle.state(model), ModelState::loading);
        // Queued while every model is still loading.
        auto meaning = handle.submit_text(input[0]);
        auto query = handle.submit_clip_text(input[0]);
        for (const ModelId model : all_models) rig.hold_loads(model).open();

        // Returns after all three loads have settled, so the states and log lines below are read
        // without waiting. Its message lists the failed models in the order of the enumeration,
        // joined by commas.
        const auto loaded = handle.wait_loaded();
        EXPECT_EQ(loaded ? std::string() : loaded.error().message, c.loaded);
        EXPECT_EQ(handle.query_ready(), c.query_ready);
        // wait() is called on an rvalue and uses the pending request up, so the answers are
        // collected once and looked up by model below.
        const std::map<ModelId, Answer> answers{{ModelId::text, std::move(meaning).wait()},
                                                {ModelId::clip_text, std::move(query).wait()}};
        for (const ModelId model : all_models) {
            const std::string thread(thread_name(model));
            const bool fails = std::find(c.failing.begin(), c.failing.end(), model) != c.failing.end();
            EXPECT_EQ(handle.state(model), fails ? ModelState::failed : ModelState::ready) << thread;
            // The log carries this text as it is, while the caller of a text model gets it behind
            // a prefix: "vector-text embedding failed: vector-text model unavailable: no text
            // model here".
            const std::string unavailable =
                fmt::format("{} model unavailable: no {} model here", thread, request_name(model));
            if (fails) {
                EXPECT_TRUE(log->has("ERROR korvex::vector::service: [VectorService] " + unavailable)) << thread;
            } else {
                EXPECT_TRUE(log->has("INFO korvex::vector::service: [VectorService] " + thread + ": model ready"))
                    << thread;
            }
            if (model == ModelId::image) continue;
            if (fails) {
                EXPECT_EQ(error_of(answers.at(model)), thread + " embedding failed: " + unavailable);
            } else {
                expect_vector(answers.at(model), expected.at(model), thread);
            }
        }
        // Has to come after the log checks, because it replaces the log with an empty one.
        stop();
    }
}

TEST_F(VectorServiceTest, ModelsOnlyAbsentAreToldOfOnceAndPlainly) {
    // All three models fail alike in each case. Absent files give one plain line for the whole
    // service and no ERROR; a model that does not load gives one ERROR per model and no plain
    // line.
    const struct {
        const char* name;
        base::ErrorKind kind;
        std::size_t plain;  // the plain line
        std::size_t errors;
    } cases[] = {
        {"files that could not be fetched", base::ErrorKind::network, 1, 0},
        {"no source to load from", base::ErrorKind::unavailable, 1, 0},
        {"a model that does not load", base::ErrorKind::not_found, 0, model_count},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig = Rig();
        rig.refuse_with(c.kind);
        for (const ModelId model : all_models) rig.script(model, {false});
        const VectorService& handle = start();
        // The counts below are read once, without waiting, so the lines must have been logged by
        // the time this returns.
        EXPECT_FALSE(handle.wait_loaded());
        EXPECT_EQ(log->count("INFO korvex::vector::service: meaning search waits for its model files; see the README"),
                  c.plain);
        EXPECT_EQ(log->count("ERROR korvex::vector::service:"), c.errors);
        stop();
    }
}

TEST_F(VectorServiceTest, FailedTextModelAnswersAtOnceAndIsNeverTriedAgain) {
    rig.script(ModelId::text, {false});
    const VectorService& handle = start();
    ASSERT_FALSE(handle.wait_loaded());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(error_of(handle.embed_text("the cat")),
                  "vector-text embedding failed: vector-text model unavailable: no text model here");
    }
    // Still one load after three requests: the first failure is kept and given to each caller, and
    // no run is begun for them.
    EXPECT_EQ(rig.loads(ModelId::text), 1u);
    EXPECT_TRUE(rig.runs(ModelId::text).empty());
    EXPECT_FALSE(handle.query_ready());
    // The other text model is its own worker.
    expect_vector(handle.embed_clip_text("the cat"), direct_texts(ModelId::clip_text, {"the cat"})[0], "clip-text");
}

// ---- batches ----

struct BatchCase {
    // The sizes in runs add up to behind + 1: the first request alone, then those behind it in
    // lots of at most 32. With 40 behind, that is 1, 32 and 8.
    ModelId model;
    std::size_t behind;  // requests queued while the first one runs
    std::vector<std::size_t> runs;
};

TEST_F(VectorServiceTest, BatchesAreWhatIsWaitingUpToThirtyTwoEachCallerGettingItsOwnVector) {
    const std::vector<BatchCase> cases{
        {ModelId::text, 0, {1}},  // an idle worker runs a lone request at once
        {ModelId::text, 40, {1, 32, 8}},
        {ModelId::clip_text, 32, {1, 32}},
        {ModelId::image, 33, {1, 32, 1}},
    };
    const std::vector<fs::path> pictures{picture("rose.jpg", "rose"), picture("granite.png", "granite")};
    const auto picture_vectors = direct_pictures(pictures);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {} behind", request_name(c.model), c.behind));
        rig = Rig();
        const VectorService& handle = start();
        ASSERT_TRUE(handle.wait_loaded());
        // Set before the first submit, so that the lone request is sure to stop at the gate.
        rig.hold_runs_from_now();

        std::vector<std::string> inputs;
        std::vector<std::vector<float>> expected;
        if (c.model == ModelId::image) {
            for (std::size_t i = 0; i <= c.behind; ++i) {
                // The two pictures alternate, so a vector handed to the neighbouring request would
                // show as a mismatch.
                inputs.push_back(pictures[i % 2].string());
                expected.push_back(picture_vectors[i % 2]);
            }
        } else {
            inputs = texts(c.behind + 1);
            expected = direct_texts(c.model, inputs);
        }
        std::vector<VectorService::Pending> pending;
        pending.push_back(submit(handle, c.model, inputs[0]));
        // The first request must be in its run before the others are queued. Otherwise the worker
        // could take some of them along with it, and the sizes of the runs would depend on timing.
        ASSERT_TRUE(rig.hold_runs(c.model).wait_for_arrival());
        for (std::size_t i = 1; i < inputs.size(); ++i) pending.push_back(submit(handle, c.model, inputs[i]));
        rig.hold_runs(c.model).open();

        for (std::size_t i = 0; i < pending.size(); ++i)
            expect_vector(std::move(pending[i]).wait(), expected[i], inputs[i]);
        EXPECT_THAT(rig.runs(c.model), ElementsAreArray(c.runs));
        stop();
    }
}

TEST_F(VectorServiceTest, APictureThatCannotBeDecodedFailsOnlyItsOwnRequest) {
    const auto rose = picture("rose.jpg", "rose");
    const auto granite = picture("granite.png", "granite");
    const auto notes = write("notes.jpg", "a shopping list, not a picture\n");
    const auto missing = temp.path() / "missing.png";
    const auto expected = direct_pictures({rose, granite});

    // Queued while the model loads, so that the four arrive as one batch.
    rig.hold_all_loads();
    const VectorService& handle = start();
    std::vector<VectorService::Pending> pending;
    // The two bad inputs stand between the good ones. Granite is fourth in the queue but second in
    // the run, so an answer matched by its place in the run would go to the wrong caller.
    for (const auto& path : {rose, notes, missing, granite}) pending.push_back(handle.submit_image(path));
    // Opened after all four are queued; the worker cannot take a batch before its load is over.
    // The call below lets the text models finish loading too.
    rig.hold_loads(ModelId::image).open();
    rig.open_all();

    expect_vector(std::move(pending[0]).wait(), expected[0], "rose");
    EXPECT_THAT(error_of(std::move(pending[1]).wait()),
                StartsWith("vector-image embedding failed: decode image " + notes.string() + ": "));
    EXPECT_THAT(error_of(std::move(pending[2]).wait()),
                StartsWith("vector-image embedding failed: decode image " + missing.string() + ": "));
    expect_vector(std::move(pending[3]).wait(), expected[1], "granite");
    // The two pictures went to the model in one run.
    EXPECT_THAT(rig.runs(ModelId::image), ElementsAre(2u));
}

// ---- the image model's idle time ----

// Moves the manual clock past the idle time once the worker waits on it,
// and waits for the worker to say it let the model go.
void pass_idle_time(base::ManualClock& clock, LogLines& log, base::Clock::duration idle, const std::string& line) {
    // The clock may move only after the worker is waiting on it; a worker that began to wait later
    // would count its idle time from the new time and never reach the end. Both callers leave the
    // text models' idle time at its maximum, so the image model is the one whose time runs out.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
    clock.advance(idle);
    ASSERT_TRUE(eventually([&] { return log.has(line); })) << line;
}

TEST_F(VectorServiceTest, IdleImageModelIsLetGoAndReadAgainByTheNextBatch) {
    const auto rose = picture("rose.jpg", "rose");
    const auto expected = direct_pictures({rose})[0];
    const VectorService& handle = start(fixture_config(temp.path() / "cache"), 5s);
    ASSERT_TRUE(handle.wait_loaded());
    expect_vector(handle.embed_image(rose), expected, "before");
    // The manual clock stands still unless the test moves it, so a slow machine cannot bring the
    // idle time to its end early.
    EXPECT_FALSE(log->has("let go"));

    pass_idle_time(*clock, *log, 5s,
                   "INFO korvex::vector::service: [VectorService] vector-image: let go after 5s idle");
    // Letting the model go loads nothing by itself; the next request makes the count 2.
    EXPECT_EQ(rig.loads(ModelId::image), 1u);
    expect_vector(handle.embed_image(rose), expected, "after");
    EXPECT_EQ(rig.loads(ModelId::image), 2u);
    EXPECT_EQ(log->count("INFO korvex::vector::service: [VectorService] vector-image: read again"), 1u);
    EXPECT_EQ(handle.state(ModelId::image), ModelState::ready);
}

TEST_F(VectorServiceTest, FailedReloadAnswersItsBatchAndTheNextBatchTriesAgain) {
    const auto rose = picture("rose.jpg", "rose");
    // The load at the start succeeds, the first reload fails, and the attempt after that lies
    // beyond the list and succeeds, which makes the 3 loads counted at the end.
    rig.script(ModelId::image, {true, false});
    const VectorService& handle = start(fixture_config(temp.path() / "cache"), 250ms);
    ASSERT_TRUE(handle.wait_loaded());

    pass_idle_time(*clock, *log, 250ms, "[VectorService] vector-image: let go after 250ms idle");
    // Not an embedding failure: the batch never reached a model.
    EXPECT_EQ(error_of(handle.embed_image(rose)), "vector-image model unavailable: no image model here");
    expect_vector(handle.embed_image(rose), direct_pictures({rose})[0], "next batch");
    EXPECT_EQ(rig.loads(ModelId::image), 3u);
    // The failed reload leaves no mark: the state and wait_loaded() still tell of the load at the
    // start.
    EXPECT_EQ(handle.state(ModelId::image), ModelState::ready);
    EXPECT_TRUE(handle.wait_loaded());
}

TEST_F(VectorServiceTest, ImageModelThatFailedFirstIsStillLoadedByALaterBatch) {
    const auto rose = picture("rose.jpg", "rose");
    // Only attempt 0 is refused, so the load made for the later batch succeeds. A text model
    // scripted in the same way stays failed for good.
    rig.script(ModelId::image, {false});
    const VectorService& handle = start();
    const auto loaded = handle.wait_loaded();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "models failed to load: image");
    EXPECT_TRUE(handle.query_ready());
    EXPECT_TRUE(
        log->has("ERROR korvex::vector::service: [VectorService] vector-image model unavailable: no image model here"));

    expect_vector(handle.embed_image(rose), direct_pictures({rose})[0], "later batch");
    // The same line as after an idle time, though here the model had never been loaded before.
    EXPECT_TRUE(log->has("[VectorService] vector-image: read again"));
    // The state tells of the first attempt only.
    EXPECT_EQ(handle.state(ModelId::image), ModelState::failed);
}

// ---- the text models' idle time ----

TEST_F(VectorServiceTest, IdleTextModelsAreLetGoAndLoadedAgainOnDemand) {
    const auto expected = direct_texts(ModelId::text, {"a quiet hour"})[0];
    const VectorService& handle = start(fixture_config(temp.path() / "cache"), default_image_idle, 5s);
    ASSERT_TRUE(handle.wait_loaded());
    expect_vector(handle.embed_text("a quiet hour"), expected, "before");
    // Both helpers count over the whole log of this service, so the figures in the steps are
    // running totals.
    const auto let_go = [&](ModelId model) {
        return log->count(fmt::format("[VectorService] {}: let go after 5s idle", thread_name(model)));
    };
    const auto read_again = [&](ModelId model) {
        return log->count(fmt::format("[VectorService] {}: read again", thread_name(model)));
    };

    // Expected values for one idle period and the request after it. First step: three workers
    // wait, both text models go, and the request brings the text loads to 2. Second step: the text
    // and image workers wait, the text model goes a second time, clip-text stays at 1, and the
    // loads reach 3.
    struct Step {
        const char* name;
        std::size_t parked;  // workers waiting on the clock before it moves: each holding a model
        std::size_t text_loads, text_let_go, clip_let_go;
    };
    // Both text models and the image model wait on the clock; after 5 s the
    // text models go, the image model (60 s) stays. A text asked for then
    // loads the meaning model again, which alone goes after the next 5 s.
    const Step steps[] = {
        {"first idle time", 3, 2, 1, 1},
        {"second idle time", 2, 3, 2, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Waits for the exact number and not just for one: a worker that was not yet waiting when
        // the clock moved would start its 5 s afterwards, and its line would not come.
        ASSERT_TRUE(eventually([&] { return clock->sleepers() == step.parked; }));
        clock->advance(5s);
        // Each worker lets its model go on its own thread: both are waited for.
        ASSERT_TRUE(eventually([&] {
            return let_go(ModelId::text) == step.text_let_go && let_go(ModelId::clip_text) == step.clip_let_go;
        }));
        // The clock has moved 5 s after the first step and 10 s after the second, both short of
        // the image model's idle time.
        EXPECT_EQ(log->count("vector-image: let go"), 0u);
        expect_vector(handle.embed_text("a quiet hour"), expected, "after");
        EXPECT_EQ(rig.loads(ModelId::text), step.text_loads);
        // One less than the loads, because the load at the start is not logged as reading again.
        EXPECT_EQ(read_again(ModelId::text), step.text_loads - 1);
    }
    // The picture-query model was never asked again, so it was never read again.
    EXPECT_EQ(rig.loads(ModelId::clip_text), 1u);
    EXPECT_EQ(read_again(ModelId::clip_text), 0u);
    EXPECT_EQ(handle.state(ModelId::text), ModelState::ready);
    EXPECT_TRUE(handle.query_ready());
}

TEST_F(VectorServiceTest, TextModelThatFailsToLoadAgainAnswersItsBatchAndTheNextTriesAgain) {
    rig.script(ModelId::text, {true, false});
    const VectorService& handle = start(fixture_config(temp.path() / "cache"), default_image_idle, 5s);
    ASSERT_TRUE(handle.wait_loaded());
    // All three must be waiting before the clock moves, or the text model might not be let go.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 3; }));
    clock->advance(5s);
    ASSERT_TRUE(eventually([&] { return log->has("vector-text: let go after 5s idle"); }));
    // Without the "embedding failed" prefix, unlike the answer of a text model whose first load
    // failed: here the reload failed for this batch alone, and the next one tries again.
    EXPECT_EQ(error_of(handle.embed_text("a quiet hour")), "vector-text model unavailable: no text model here");
    expect_vector(handle.embed_text("a quiet hour"), direct_texts(ModelId::text, {"a quiet hour"})[0], "next batch");
    EXPECT_EQ(rig.loads(ModelId::text), 3u);
    EXPECT_EQ(handle.state(ModelId::text), ModelState::ready);
}

TEST_F(VectorServiceTest, TextModelThatFailedFirstIsNeverReadAgain) {
    rig.script(ModelId::text, {false});
    const VectorService& handle = start(fixture_config(temp.path() / "cache"), default_image_idle, 5s);
    ASSERT_FALSE(handle.wait_loaded());
    // Only the two models that loaded wait on the clock; the failed one waits for requests.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
    clock->advance(5s);
    // Shows that the move of the clock took effect, so the answers below come after an idle period
    // and still cause no second load.
    ASSERT_TRUE(eventually([&] { return log->has("vector-clip-text: let go after 5s idle"); }));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(error_of(handle.embed_text("a quiet hour")),
                  "vector-text embedding failed: vector-text model unavailable: no text model here");
    }
    EXPECT_EQ(rig.loads(ModelId::text), 1u);
    EXPECT_EQ(handle.state(ModelId::text), ModelState::failed);
}

// ---- the end ----

TEST_F(VectorServiceTest, DroppingEveryHandleEndsTheWorkersAfterWhatIsQueued) {
    // A copy, so the fixture and the test each hold a handle until the fixture's is dropped below.
    VectorService first = start();
    ASSERT_TRUE(first.wait_loaded());
    rig.hold_runs_from_now();
    const auto inputs = texts(11);
    const auto expected = direct_texts(ModelId::text, inputs);

    std::vector<VectorService::Pending> pending;
    pending.push_back(first.submit_text(inputs[0]));
    ASSERT_TRUE(rig.hold_runs(ModelId::text).wait_for_arrival());
    {
        // Copies share the queue: their requests join one batch.
        const VectorService second = first;
        // Odd indices go through second and even ones through first. The ten of them wait behind
        // the held run, and second is dropped while its requests are still queued.
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            pending.push_back((i % 2 == 0 ? first : second).submit_text(inputs[i]));
        }
    }
    // With the optional empty, stop() will later open the gates and return without waiting, so
    // this test waits for the workers' last lines itself.
    service.reset();
    // The moved-from handle has no workers behind it; it must answer with an error and report that
    // it is not ready. It also no longer keeps the workers running.
    VectorService last = std::move(first);
    const std::string moved_from = error_of(first.embed_text("the cat"));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved_from, "VectorService text worker is gone");
    EXPECT_EQ(error_of(first.embed_image("/p/photo.jpg")), "VectorService image worker is gone");
    EXPECT_FALSE(first.query_ready());
    { [[maybe_unused]] const VectorService gone = std::move(last); }

    // No handle is left, but the text worker is held in its run and cannot have ended. The other
    // two have nothing queued and may have stopped already, so they are not checked here.
    EXPECT_FALSE(log->has("vector-text " + std::string(stopped)));
    rig.hold_runs(ModelId::text).open();
    // The pending requests outlive every handle: the worker empties its queue before it stops, as
    // the run of 10 also shows.
    for (std::size_t i = 0; i < pending.size(); ++i)
        expect_vector(std::move(pending[i]).wait(), expected[i], inputs[i]);
    EXPECT_THAT(rig.runs(ModelId::text), ElementsAre(1u, 10u));
    for (const ModelId model : all_models) {
        EXPECT_TRUE(eventually([&] {
            return log->has(
                fmt::format("INFO korvex::vector::service: [VectorService] {} {}", thread_name(model), stopped));
        })) << thread_name(model);
    }
}

TEST_F(VectorServiceTest, RealLoadersWithoutAModelFolderFailEveryModel) {
    // Keeps a folder named in the tester's own environment from supplying models for the length of
    // this test.
    const velk_testing::ScopedEnv no_cache(cache_variable, std::nullopt);
    VectorConfig config;  // no folder anywhere
    // Started directly and not through start(), which would put the rig's hooks in place of the
    // real loaders. Keeping it in the fixture's optional still lets TearDown stop it.
    service.emplace(ok(VectorService::start(config, {.reader_program = KORVEX_READER_PATH})));
    const auto loaded = service->wait_loaded();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "models failed to load: text, clip-text, image");
    const auto meaning = error_of(service->embed_text("the cat"));
    EXPECT_THAT(meaning, StartsWith("vector-text embedding failed: vector-text model unavailable: "));
    EXPECT_THAT(meaning, HasSubstr("no model folder"));
    // The image worker tries to load for this batch and fails there, before any picture is read,
    // so the path need not exist and the message lacks the "embedding failed" prefix.
    EXPECT_THAT(error_of(service->embed_image("/p/photo.jpg")), StartsWith("vector-image model unavailable: "));
}

}  // namespace
