// velk-account-standin: the local stand-in for the messaging and account
// service, on 127.0.0.1.
// Usage: velk-account-standin [--test-code CODE] [--model-server URL] [--work-access-token TOKEN]
//                             [--off-team yes] [--team-admin yes|ADDRESS]... [--hello-deadline-ms MS]
//                             [--personal-domain DOMAIN]... [--provider-domain DOMAIN]...
//                             [--work-provider ORIGIN [--work-client-id ID] [--work-provider-roots PEM]
//                              [--work-provider-connect-to HOST:PORT:ADDRESS:PORT]]
//                             <database file> [port]
// Sign-in codes are written to the log beside the masked number; with
// --test-code every code is CODE and none is logged. Asks are forwarded to the
// local model server (Ollama REST) at URL: by default $VELK_LOCAL_MODEL_SERVER
// when set, else http://127.0.0.1:11434; it has no model of its own. With
// --work-access-token a Feishu work access is renewed to TOKEN; with
// --off-team yes the team list and work addresses are refused. A team is the
// accounts whose work addresses share a mail domain; each --team-admin ADDRESS
// is an admin of its team, and with --team-admin yes every account is one (the
// team's maps, receipts and taken-off addresses are refused to others). Work codes are logged
// like sign-in codes; a --personal-domain gets none, a --provider-domain's
// addresses are proved at their identity provider only. A connection that has
// not upgraded within --hello-deadline-ms (10,000 by default), or not sent
// its Hello within as long again, is closed. Once listening, the service's
// address is written to stdout, then on a second line the address of its
// object storage (a second listener on a free port of 127.0.0.1).
// Its daily board is a plain composition of its own, not the real service's:
// one story per text in the account's own chat, titled by the text's first
// line, with the message's seq as its one source and its id.
// ID tokens and Feishu codes are checked at the provider stand-in at
// --work-provider (for the client id "velk-dev" unless --work-client-id says
// otherwise; an https origin may be routed and trusted as a test says);
// without it they are refused.

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/log.hpp"
#include "morva/standin/server.hpp"

namespace {

constexpr const char* usage =
    "usage: velk-account-standin [--test-code CODE] [--model-server URL] [--work-access-token TOKEN] "
    "[--off-team yes] [--team-admin yes|ADDRESS]... [--hello-deadline-ms MS] [--personal-domain DOMAIN]... "
    "[--provider-domain DOMAIN]... [--work-provider ORIGIN [--work-client-id ID] [--work-provider-roots PEM] "
    "[--work-provider-connect-to HOST:PORT:ADDRESS:PORT]] <database file> [port]\n"
    "Its daily board is its own plain composition: one story per text in the account's own chat.\n";

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return number;
}

std::optional<morva::standin::ServerOptions> parse_options(int argc, char** argv) {
    morva::standin::ServerOptions options{.database = {}, .port = 8081, .service = {}};
    if (const char* configured = std::getenv("VELK_LOCAL_MODEL_SERVER"); configured && *configured)
        options.service.model_server = configured;
    const auto provider = [&]() -> morva::standin::ProviderOptions& {
        auto& named = options.service.work.provider;
        if (!named) named.emplace();
        return *named;
    };
    int next = 1;
    for (; next < argc && std::string_view(argv[next]).starts_with("--"); next += 2) {
        const std::string_view flag = argv[next];
        if (next + 1 >= argc) return std::nullopt;
        if (flag == "--test-code")
            options.service.fixed_code = argv[next + 1];
        else if (flag == "--model-server")
            options.service.model_server = argv[next + 1];
        else if (flag == "--work-access-token")
            options.service.work_access_token = argv[next + 1];
        else if (flag == "--off-team")
            options.service.off_team = std::string_view(argv[next + 1]) == "yes";
        else if (flag == "--team-admin") {
            const std::string_view admin = argv[next + 1];
            if (admin == "yes")
                options.service.team_admin = true;
            else if (admin.find('@') != std::string_view::npos)
                options.service.team_admins.emplace_back(admin);
        } else if (flag == "--personal-domain")
            options.service.work.personal_domains.emplace_back(argv[next + 1]);
        else if (flag == "--provider-domain")
            options.service.work.provider_domains.emplace_back(argv[next + 1]);
        else if (flag == "--work-provider")
            provider().origin = argv[next + 1];
        else if (flag == "--work-client-id")
            provider().client_id = argv[next + 1];
        else if (flag == "--work-provider-roots")
            provider().trusted_roots = argv[next + 1];
        else if (flag == "--work-provider-connect-to")
            provider().connect_to.emplace_back(argv[next + 1]);
        else if (flag == "--hello-deadline-ms") {
            const auto milliseconds = parse_number<std::uint32_t>(argv[next + 1]);
            if (!milliseconds || *milliseconds == 0) return std::nullopt;
            options.hello_deadline = std::chrono::milliseconds(*milliseconds);
        } else
            return std::nullopt;
    }
    if (options.service.work.provider && options.service.work.provider->origin.empty()) return std::nullopt;
    const int left = argc - next;
    if (left < 1 || left > 2) return std::nullopt;
    options.database = argv[next];
    if (left == 2) {
        const auto port = parse_number<std::uint16_t>(argv[next + 1]);
        if (!port) return std::nullopt;
        options.port = *port;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    base::log::init_from_env();
    // Refused now rather than at the first ask: plain http reaches this machine only.
    if (auto reachable = base::http::check_address(options->service.model_server); !reachable) {
        std::fprintf(stderr, "velk-account-standin: the model server cannot be used: %s\n",
                     reachable.error().message.c_str());
        return 2;
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the network thread starts

    auto server = morva::standin::Server::start(std::move(*options));
    if (!server) {
        std::fprintf(stderr, "velk-account-standin: %s\n", server.error().message.c_str());
        return 1;
    }
    // Port 0 picks a free port: whoever started us learns it here.
    // Both lines in one write: a reader may stop listening after them.
    std::printf("ws://127.0.0.1:%u/v0/ws\n%s\n", static_cast<unsigned>((*server)->port()),
                (*server)->storage().address().c_str());
    std::fflush(stdout);
    base::log::info("morva::standin", "listening on 127.0.0.1:{}", (*server)->port());
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
