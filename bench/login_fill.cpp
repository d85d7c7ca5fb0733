// Filling a login into a real tab (run under xvfb-run): `web_fill` from the
// command to filled fields, beside the vault socket's fill route alone asked
// by curl on the same vault, and curl's /health on that socket, which is what
// a curl process and the socket cost without the vault. The difference is the
// cost of the page step: finding the tab, the script and its answer.
//   bench_login_fill [runs]

#include <cstdio>
#include <future>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "drusk/manager.hpp"
#include "platform/interface_assets.hpp"
#include "platform/shell_gtk.hpp"
#include "velk_terminal/service_bus/socket.hpp"
#include "velk_terminal/service_bus/vault.hpp"
#include "velk_terminal/core/shared_vault.hpp"
#include "velk_terminal/web_tab/manager.hpp"
#include "velk_testing/connect_proxy.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/hyperfine.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace manager = velk_terminal::web_tab::manager;
namespace service_bus = velk_terminal::service_bus;

// The page brings no script, style sheet or image of its own, and its two fields carry nothing but
// an id and a type.
constexpr std::string_view form = R"(<!doctype html><title>Sign in</title><form>
<input id="user" type="text"><input id="pw" type="password"><button>Sign in</button></form>)";

// The request is ignored, so /form, which the tab opens, and whatever else the browser asks of
// this host get the same 200 and the same form.
velk_testing::HttpsReply answer(const velk_testing::HttpsRequest&) {
    return {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = std::string(form)};
}

// A view, not a copy: the text must outlive the result, which the string literals passed below do.
drusk::crypto::ByteView bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Vault {
    std::shared_ptr<velk_terminal::SharedVault> shared;
    std::string login_id;
};

// Unlocked, so freshly proven, on a clock that does not move.
Vault vault_with_one_login() {
    // The key derivation is set to 8 KiB, one pass and one lane, so it costs next to nothing. It
    // is also paid once, before anything is timed, and so enters no figure.
    auto opened = velk_testing::ok(drusk::manager::VaultManager::open_in_memory(
        {.clock = [] { return std::int64_t{1'800'000'000}; }, .kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
    velk_testing::ok(opened.init(bytes("bench master password")));
    velk_testing::ok(opened.unlock(bytes("bench master password")));
    drusk::entries::Login login;
    login.name = "Login test";
    login.username = "ada";
    login.password = "pa55-w0rd";
    // The host here is the one the tab loads and the one named in curl's request body, so both
    // ways of filling ask for this entry.
    login.urls = {"https://login.test"};
    const auto id = velk_testing::ok(opened.add_login(login));
    // The manager moves behind a shared pointer, so the socket's routes and the tab manager work
    // on one unlocked vault. The id was taken before the move.
    return {std::make_shared<velk_terminal::SharedVault>(std::move(opened)), id};
}

// Takes its own copy to sort, so the caller's order stays. With an even count it gives the upper
// of the two middle values: for 50 times, index 25, the 26th smallest. The list must not be empty,
// and main returns before this call if it is.
double median_ms(std::vector<double> ms) {
    std::ranges::sort(ms);
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "needs a display: run under xvfb-run\n");
        return 1;
    }
    // At least five runs: "3" gives 5, and so does a word, since atoi reads it as 0. With no
    // argument it is 50.
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
    const std::vector<std::string> hosts{"login.test"};
    velk_testing::CertificateAuthority authority;
    const auto identity = authority.issue(hosts);
    velk_testing::HttpsServer server{identity, answer};
    // The proxy is given the server's port and the shell is later given the proxy's url. That is
    // how a name under .test, a domain reserved for testing, can lead to a server on this machine.
    velk_testing::ConnectProxy proxy{server.port()};
    const auto folder = velk_testing::ok(base::PrivateTempDir::create());
    const auto vault = vault_with_one_login();

    // The socket's side first, on the same vault.
    const service_bus::BusState state{.app = nullptr, .vault = vault.shared,
                                      .nudges = std::make_shared<service_bus::NudgeSlot>()};
    const auto socket_path = folder.path() / "vault.sock";
    auto socket = velk_testing::ok(service_bus::socket::VaultSocket::serve(service_bus::vault::routes(state), socket_path));
    // With -f curl exits with an error on an HTTP error status, so a refused fill counts as a
    // failed command and not as a quick one.
    const std::string curl = "/usr/bin/curl -sf --unix-socket " + socket_path.string();
    // Doubled braces are fmt's escape for single ones. The id goes in unescaped and the body is
    // later put between single quotes for a shell, so it must hold neither kind of quote.
    const std::string fill_body = fmt::format(R"({{"id":"{}","url":"https://login.test/"}})", vault.login_id);
    // The means come back in seconds and are read by position below: 0 is the fill route, 1 is
    // /health. The run count is only a minimum here, so hyperfine may do more.
    const auto means = velk_testing::hyperfine_means(
        {"--warmup", "3", "--min-runs", std::to_string(runs), "--command-name", "curl /v1/vault/fill",
         curl + " -X POST -H 'Content-Type: application/json' -d '" + fill_body + "' http://localhost/v1/vault/fill",
         "--command-name", "curl /health", curl + " http://localhost/health"},
        folder.path() / "hyperfine.json");
    if (means.size() != 2) return 1;

    // Started only once hyperfine is done, so the browser does not compete with the curl runs for
    // the processor.
    auto shell = velk_testing::ok(platform::shell::GtkShell::start(platform::interface_assets()));
    shell->trust_for_web_tabs({.proxy = proxy.url(), .certificate = identity.certificate, .hosts = hosts});
    base::Runtime runtime{2};
    std::shared_ptr<platform::shell::Window> window;
    std::vector<double> fills;
    std::string failure;
    // Declared after the shell, runtime, window and results it uses, so it is destroyed first, and
    // a jthread joins when destroyed.
    std::jthread worker;
    shell->run([&](platform::shell::RunEvent event) {
        if (event != platform::shell::RunEvent::ready) return;
        window = velk_testing::ok(shell->create_window({.label = "main", .title = "bench", .width = 800, .height = 600}));
        // The commands get a thread of their own because they wait on the page, and the page can
        // only load while the shell's loop keeps turning.
        worker = std::jthread([&] {
            auto tabs = std::make_shared<manager::Manager>(manager::Services{
                .shell = *shell,
                .main_window = [&] { return window; },
                .data_folder = folder.path(),
                .user_agent = {},
                .open_in_system = [](const std::string&) {},
                .spawn = [&runtime](std::function<void()> work) { runtime.spawn(std::move(work)); },
                .vault = vault.shared});
            const nlohmann::json at{{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}, {"url", "https://login.test/form"}};
            const nlohmann::json none = nlohmann::json::object();
            const nlohmann::json which{{"id", vault.login_id}};
            const auto opened = tabs->new_tab_command(velk_terminal::router::Args("web_new_tab", at));
            // Asks every 50 ms whether the first tab has stopped loading, for at most 600 rounds
            // or about 30 seconds, so the load is not counted in the first fill.
            for (int wait = 0; opened && wait < 600; ++wait) {
                const auto list = tabs->list(velk_terminal::router::Args("web_tabs", none));
                if (list && !(*list)["tabs"].empty() && !(*list)["tabs"][0]["loading"].template get<bool>()) break;
                std::this_thread::sleep_for(50ms);
            }
            // The first three fills are a warm-up, as in the hyperfine runs: with 50 runs, 53
            // fills are made and 50 kept. The first failure ends the loop.
            for (int i = 0; i < runs + 3 && failure.empty(); ++i) {
                const auto start = std::chrono::steady_clock::now();
                const auto filled = tabs->fill(velk_terminal::router::Args("web_fill", which));
                const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
                // An error gives its own message, while a reply in any state but "filled" is kept
                // whole as JSON, so the message printed at the end shows what came back.
                if (!filled || (*filled)["state"] != "filled") failure = filled ? filled->dump() : filled.error();
                else if (i >= 3) fills.push_back(took.count());
            }
            // The manager holds a reference to the shell and is let go before the loop is told to
            // quit.
            tabs.reset();
            shell->quit(0);
        });
    });
    if (!failure.empty() || fills.empty()) {
        std::fprintf(stderr, "web_fill did not fill: %s\n", failure.c_str());
        return 1;
    }
    // A mean, because hyperfine's figures beside it are means too. The median is printed
    // separately.
    const double fill_mean = std::accumulate(fills.begin(), fills.end(), 0.0) / static_cast<double>(fills.size());
    std::printf("\nA login filled into a loaded https page, %d runs\n", runs);
    std::printf("%-44s %10s %8s\n", "how", "mean ms", "ratio");
    // The fill route is the 1.00 of the ratio column. Fills are in milliseconds and hyperfine's
    // means in seconds, hence the 1000: 12 ms against 0.006 s gives 2.00.
    std::printf("%-44s %10.2f %8.2f\n", "web_fill, command to filled fields", fill_mean, fill_mean / (means[0] * 1000));
    std::printf("%-44s %10.2f %8.2f\n", "curl /v1/vault/fill on the vault socket", means[0] * 1000, 1.0);
    std::printf("%-44s %10.2f %8.2f\n", "curl /health on the vault socket", means[1] * 1000, means[1] / means[0]);
    std::printf("web_fill median %.2f ms\n", median_ms(fills));
    return 0;
}
