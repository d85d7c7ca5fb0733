// Web tabs on a virtual display (run under xvfb-run): a page of 200 requests
// from a loopback https server loaded under the built-in rules, one process a
// load, beside WebKitGTK's own MiniBrowser given the same page, proxy and
// rules (hyperfine means and their ratio); then a new tab to its first frame,
// with the rules loaded by id or compiled afresh, beside 0 or 19 open tabs.
//   bench_web_tabs                     both parts
//   bench_web_tabs --load-once P C S U one load: proxy, certificate file, rule store, address

#include <glib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/fs.hpp"
#include "platform/interface_assets.hpp"
#include "platform/shell_gtk.hpp"
#include "velk_terminal/web_tab/blocking.hpp"
#include "velk_testing/connect_proxy.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/hyperfine.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace blocking = velk_terminal::web_tab::blocking;
using namespace std::chrono_literals;
using platform::shell::GtkShell;

const fs::path minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
// Order matters: index 0 serves the page, index 1 the images, and busy_page() picks its trackers
// from index 2 onward. The same list names the hosts on the issued certificate and those the web
// tabs are told to trust, so a host added here is covered by both.
const std::vector<std::string> hosts = {"news.test", "cdn.test", "ad.doubleclick.net", "stats.g.doubleclick.net",
                                        "www.google-analytics.com"};
constexpr int images = 150;
constexpr int trackers = 49;  // with the page itself, 200 requests asked

const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                      "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                      43);

// Trackers rotate over hosts[2] to hosts[4]: i = 0, 1, 2 take one each and i = 3 is back at
// hosts[2]. Each path carries its own number, so no two images share an address and none can stand
// in for another from a cache.
std::string busy_page() {
    std::string html = "<!doctype html><title>Busy</title><ins class=adsbygoogle>ad</ins>";
    for (int i = 0; i < images; ++i) html += "<img src=\"https://cdn.test/img/" + std::to_string(i) + ".gif\">";
    for (int i = 0; i < trackers; ++i)
        html += "<img src=\"https://" + hosts[2 + i % 3] + "/t/" + std::to_string(i) + ".gif\">";
    return html;
}

// Replies depend on the path alone, whichever host was asked. The .gif test comes first, and every
// path that is neither an image nor /busy gets the tiny page, which is how /tiny is served.
velk_testing::HttpsReply answer(const velk_testing::HttpsRequest& request) {
    if (request.target.ends_with(".gif")) return {.status = 200, .headers = {{"Content-Type", "image/gif"}}, .body = gif};
    if (request.target == "/busy") return {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = busy_page()};
    return {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<title>Tiny</title><p>tiny</p>"};
}

// Runs the default GLib context on the calling thread until done() holds, since the tab callbacks
// that set the flags are delivered there. done() is tested before the deadline, so a condition
// that already holds returns true at once; false means patience ran out.
template <class Done>
bool pump_until(Done done, std::chrono::seconds patience = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block, so the deadline is still checked when no event arrives.
        // The sleep happens only when nothing was dispatched; it avoids a busy loop and can add
        // about a millisecond to a measured wait.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The callbacks keep references to finished and failed, so both flags must outlive the tab. Both
// only ever turn true here: a caller that reuses finished for another load has to clear it first.
platform::shell::WebTabOptions tab(std::string label, std::string url, const fs::path& data, const fs::path& store,
                                   bool& finished, bool& failed) {
    // Needed twice below, as the text of the rules and as the source of their id, so the id always
    // belongs to the rules passed with it.
    const auto rules = blocking::content_rules();
    return {.label = std::move(label),
            .url = std::move(url),
            .bounds = {0, 0, 1024, 700},
            .visible = true,
            .user_agent = {},
            .data_folder = data,
            .scripts = {},
            .handlers = {},
            .filter = platform::shell::ContentFilter{store, blocking::rule_list_id(rules), rules},
            .events = {.decide = {},
                       .title_changed = {},
                       .load_changed = [&finished](bool done, const std::string&) { finished = finished || done; },
                       .filter_failed = [&failed](const std::string&) { failed = true; }}};
}

// The child of the comparison: one tab, one load, then out.
int load_once(const std::string& proxy, const fs::path& certificate, const fs::path& store, const std::string& url) {
    auto shell = GtkShell::start(platform::interface_assets());
    const auto pem = base::read_file(certificate, 1 << 16);
    if (!shell || !pem) return 2;
    (*shell)->trust_for_web_tabs({.proxy = proxy, .certificate = *pem, .hosts = hosts});
    auto window = (*shell)->create_window({.label = "main", .title = "bench", .width = 1024, .height = 700});
    if (!window) return 2;
    bool finished = false, failed = false;
    // The browsing data starts empty in each process, while the rule store comes from the caller
    // and can be kept from one load to the next.
    const auto data = velk_testing::ok(base::PrivateTempDir::create());
    auto view = (*shell)->create_web_tab(**window, tab("web-1", url, data.path(), store, finished, failed));
    // A load that ended without its rules is reported as a failure too, since it would have asked
    // for a different set of requests. Exit code 3 means the load went wrong, 2 that the setup
    // did.
    if (!view || !pump_until([&] { return finished; }) || failed) return 3;
    // The tab goes first, while its window, its data folder and the flags its callbacks write to
    // still exist.
    view->reset();
    return 0;
}

// Members are built in the order declared, and each needs the one before: the authority issues the
// identity, the server presents it, and the proxy is given the server's port. Reordering them
// would use a member before it is built.
struct Servers {
    velk_testing::CertificateAuthority authority;
    velk_testing::PemIdentity identity = authority.issue(hosts);
    velk_testing::HttpsServer server{identity, answer};
    velk_testing::ConnectProxy proxy{server.port()};
    base::PrivateTempDir dir = velk_testing::ok(base::PrivateTempDir::create());
};

// Built on the first call and kept until the program exits. The --load-once child never calls
// this, so it starts no servers of its own and uses the parent's through the proxy address.
Servers& servers() {
    static Servers made;
    return made;
}

void compare_with_minibrowser(const char* self) {
    if (!fs::exists(minibrowser)) {
        std::fprintf(stderr, "MiniBrowser is not installed (libwebkit2gtk-4.1-0)\n");
        return;
    }
    const fs::path dir = servers().dir.path();
    const fs::path certificate = dir / "leaf.pem";
    const fs::path rules = dir / "rules.json";
    // The child is a separate process and cannot see this identity, so load_once reads it back
    // from this file.
    velk_testing::ok(base::write_file_atomic(certificate, servers().identity.certificate, 0600));
    velk_testing::ok(base::write_file_atomic(rules, blocking::content_rules(), 0600));
    const std::string url = "https://news.test/busy";
    const std::string proxy = servers().proxy.url();
    const std::string home = "env HOME=" + (dir / "home").string() + " XDG_DATA_HOME=" + (dir / "home").string() +
                             " XDG_CACHE_HOME=" + (dir / "home").string() + " ";
    // MiniBrowser must stay second: the ratio below divides by means[1].
    const std::vector<std::pair<std::string, std::string>> peers = {
        {"velk web tab (rules by id)", home + self + " --load-once " + proxy + " " + certificate.string() + " " +
                                           (dir / "store").string() + " " + url},
        {"MiniBrowser --content-filter", home + minibrowser.string() + " --proxy=" + proxy +
                                             " --ignore-tls-errors --exit-after-load --content-filter=" +
                                             rules.string() + " " + url},
    };
    // The two warm-up runs are not timed, so filling the empty rule store falls outside the means.
    std::vector<std::string> args{"--warmup", "2", "--min-runs", "10"};
    for (const auto& [name, command] : peers) args.insert(args.end(), {"--command-name", name, command});
    const auto means = velk_testing::hyperfine_means(std::move(args), dir / "hyperfine.json");
    if (means.size() != peers.size() || means[1] <= 0) {
        std::fprintf(stderr, "hyperfine gave no usable results\n");
        return;
    }
    std::printf("\nA page of 200 requests under the content rules, one process a load (hyperfine means)\n");
    std::printf("%-34s %10s %8s\n", "program", "mean ms", "ratio");
    // Means are in seconds. With 0.45 and 0.60 the first row prints 450.0 ms and 0.75, and the
    // MiniBrowser row is 1.00 by construction.
    for (std::size_t i = 0; i < peers.size(); ++i)
        std::printf("%-34s %10.1f %8.2f\n", peers[i].first.c_str(), means[i] * 1000, means[i] / means[1]);
}

// Empty until main fills it; main also empties it before returning, so the shell does not linger
// into static destruction.
std::unique_ptr<GtkShell>& shell() {
    static std::unique_ptr<GtkShell> made;
    return made;
}

// A new tab beside range(0) - 1 open ones, to its load's end and the frame
// after it; range(1): 0 rules loaded by id, 1 compiled into a fresh store.
void new_tab_to_first_frame(benchmark::State& state) {
    const int open = static_cast<int>(state.range(0)) - 1;
    const bool compile = state.range(1) == 1;
    const fs::path dir = servers().dir.path();
    auto window = velk_testing::ok(shell()->create_window({.label = "main", .title = "bench", .width = 1024, .height = 700}));
    std::vector<std::shared_ptr<platform::shell::WebTab>> others;
    bool finished = false, failed = false;
    for (int i = 0; i < open; ++i) {
        finished = false;
        others.push_back(velk_testing::ok(shell()->create_web_tab(
            *window, tab("web-" + std::to_string(i), "https://news.test/tiny", dir / "data", dir / "kept", finished, failed))));
        pump_until([&] { return finished; });
        // As the manager keeps them: only the active tab shows.
        velk_testing::ok(others.back()->hide());
    }
    int run = 0;
    for (auto _ : state) {
        const fs::path store = compile ? dir / ("fresh-" + std::to_string(run++)) : dir / "kept";
        finished = false;
        bool painted = false;
        auto view = velk_testing::ok(shell()->create_web_tab(
            *window, tab("web-new", "https://news.test/tiny", dir / "data", store, finished, failed)));
        pump_until([&] { return finished; });
        // The promise resolves inside the page's next animation frame callback, so the timed part
        // runs on past the load's end to that frame.
        view->call_async("await new Promise((r) => requestAnimationFrame(() => r())); return true;", {}, "",
                         [&painted](base::Result<platform::shell::Json>) { painted = true; });
        pump_until([&] { return painted; });
        state.PauseTiming();
        view.reset();
        // Draining the events left by closing the tab keeps them from being charged to the next
        // iteration.
        pump_until([] { return !g_main_context_pending(nullptr); });
        state.ResumeTiming();
    }
    if (failed) state.SkipWithError("the rules did not load");
    // Tabs are released before their window closes and before the flags they refer to leave scope.
    others.clear();
    velk_testing::ok(window->close());
    pump_until([] { return !g_main_context_pending(nullptr); });
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments; six counts the program name, the
    // switch and its four values.
    if (argc == 6 && std::string_view(argv[1]) == "--load-once") return load_once(argv[2], argv[3], argv[4], argv[5]);
    benchmark::Initialize(&argc, argv);
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "needs a display: run under xvfb-run\n");
        return 1;
    }
    // Runs before this process starts its own shell, so no web tab of the parent competes with the
    // timed programs. If it gives up early, the second part still runs.
    compare_with_minibrowser(argv[0]);
    auto started = GtkShell::start(platform::interface_assets());
    if (!started) return 1;
    shell() = std::move(*started);
    shell()->trust_for_web_tabs({.proxy = servers().proxy.url(), .certificate = servers().identity.certificate, .hosts = hosts});
    // Four cases: 1 or 20 tabs, each with rules by id or compiled. Wall-clock time is used because
    // much of the work happens in WebKit's other processes, which this thread's CPU time would
    // miss.
    benchmark::RegisterBenchmark("new tab to its first frame", new_tab_to_first_frame)
        ->ArgNames({"tabs", "compiled"})
        ->ArgsProduct({{1, 20}, {0, 1}})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shell().reset();
    return 0;
}
