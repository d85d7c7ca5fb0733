/*
 * Keeps one ONNX Runtime environment behind a mutex and creates it on first demand. There are two
 * ways to create it: commit_global_thread_pools builds it with shared pools of the given sizes,
 * and get builds a plain one when none is there yet. Whichever succeeds first decides the kind for
 * good, because env is not replaced once set, so a caller that wants global pools has to commit
 * them before anything calls get. Runtime statuses leave here as base::Result errors.
 */
#include "korvex/ort_env.hpp"

#include <memory>
#include <mutex>
#include <string>

#include <onnxruntime_c_api.h>

namespace korvex::ort_env {

namespace {

constexpr const char* log_id = "korvex";

struct Environment {
    std::mutex mutex;
    OrtEnv* env = nullptr;  // never released, see the header
    bool global_pools = false;
};

Environment& environment() {
    static Environment instance;
    return instance;
}

const OrtApi& api() { return *OrtGetApiBase()->GetApi(ORT_API_VERSION); }

// Turns a runtime status into our error, releasing it.
base::Result<void> check(OrtStatus* status, const std::string& what) {
    if (status == nullptr) return {};
    // The message is copied into a string before the release, because its text belongs to the
    // status.
    std::string message = what + ": " + api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    return base::fail(base::ErrorKind::internal, std::move(message));
}

struct ThreadingOptionsDeleter {
    void operator()(OrtThreadingOptions* options) const { api().ReleaseThreadingOptions(options); }
};
using ThreadingOptions = std::unique_ptr<OrtThreadingOptions, ThreadingOptionsDeleter>;

base::Result<ThreadingOptions> threading_options(int intra, int inter) {
    OrtThreadingOptions* raw = nullptr;
    if (auto made = check(api().CreateThreadingOptions(&raw), "threading options"); !made) return base::failed(made);
    // Ownership is taken before the setters run, so an early return from a failing one still
    // releases the options.
    ThreadingOptions options(raw);
    if (auto set = check(api().SetGlobalIntraOpNumThreads(options.get(), intra), "valid intra thread count"); !set) {
        return base::failed(set);
    }
    if (auto set = check(api().SetGlobalInterOpNumThreads(options.get(), inter), "valid inter thread count"); !set) {
        return base::failed(set);
    }
    // Idle pool threads would spin for work on a core each after every run.
    if (auto set = check(api().SetGlobalSpinControl(options.get(), 0), "spin control"); !set) return base::failed(set);
    return options;
}

}  // namespace

base::Result<Commit> commit_global_thread_pools(int intra, int inter) {
    Environment& state = environment();
    const std::lock_guard lock(state.mutex);
    // A plain environment made by get gives this answer too; has_global_thread_pools tells the two
    // kinds apart.
    if (state.env != nullptr) return Commit::already_existed;
    auto options = threading_options(intra, inter);
    if (!options) return base::failed(options);
    OrtEnv* env = nullptr;
    if (auto made = check(api().CreateEnvWithGlobalThreadPools(ORT_LOGGING_LEVEL_ERROR, log_id, options->get(), &env),
                          "create environment");
        !made) {
        return base::failed(made);
    }
    // Stored only after creation succeeded, so a failed attempt leaves the state untouched and a
    // later call can try again.
    state.env = env;
    state.global_pools = true;
    return Commit::committed;
}

base::Result<OrtEnv*> get() {
    Environment& state = environment();
    const std::lock_guard lock(state.mutex);
    if (state.env == nullptr) {
        if (auto made = check(api().CreateEnv(ORT_LOGGING_LEVEL_ERROR, log_id, &state.env), "create environment");
            !made) {
            return base::failed(made);
        }
    }
    return state.env;
}

bool has_global_thread_pools() {
    Environment& state = environment();
    const std::lock_guard lock(state.mutex);
    return state.global_pools;
}

}  // namespace korvex::ort_env
