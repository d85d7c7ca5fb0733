/*
 * Finding a team file takes three stages, tested here from the smallest up. TXT records are turned
 * into candidate addresses behind the fixed one, a download takes one address and applies the
 * rules for hosts, size, time and content, and the full fetch tries the candidates in order until
 * one is accepted. Name servers and https servers are real ones on this computer, with
 * certificates from a root made for the test. Server request logs are compared as well as results,
 * because who is asked matters as much as what is returned.
 */
#include "korvex/discover/team_fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"
#include "name_server.hpp"

namespace {

namespace team = korvex::discover::team;
using korvex_testing::Dnsmasq;
using korvex_testing::dnsmasq_program;
using ::testing::HasSubstr;
using velk_testing::HttpsReply;
using velk_testing::HttpsRequest;
using velk_testing::ok;

// Routes and expected requests share this path, while the address tests spell it out, so a change
// of the fixed address shows up there.
constexpr const char* fixed_path = "/.well-known/velk-team.json";

// The domains argument is pasted in as raw JSON, so callers pass the quotes themselves and may
// list several. The defaults give {"velk_team": 1, "name": "Acme", "domains": ["acme.test"]}.
std::string team_json(std::string_view name, std::string_view domains = R"("acme.test")", int version = 1) {
    return fmt::format(R"({{"velk_team": {}, "name": "{}", "domains": [{}]}})", version, name, domains);
}

// Tests that need a real name server; skipped where dnsmasq is missing.
class TeamFetchDns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(dnsmasq_program)) SKIP_WITHOUT_SETUP("dnsmasq is not installed (dnsmasq-base)");
    }
};

// ---- addresses from TXT records ----

TEST(TeamFetchAddresses, UrlInTxtTakesOnlyAnHttpsAddressInsideTheDomain) {
    struct Case {
        const char* line;
        const char* domain;
        std::optional<std::string> address;
    };
    // An accepted address is returned exactly as written, port and upper-case letters included,
    // although its host is compared without regard to case. Blanks around fields and surrounding
    // quotes are dropped. A refused first url= ends the search and the next field is not tried, so
    // a good address after a bad one gives nothing.
    const Case cases[] = {
        {R"("v=velk1; url=https://t.acme.test/team.json")", "acme.test", "https://t.acme.test/team.json"},
        {"  v=velk1 ;  url=  https://acme.test/x  ; note=hi ", "acme.test", "https://acme.test/x"},
        {R"(""v=velk1;url=https://T.ACME.test:8443/a?b"")", "acme.test", "https://T.ACME.test:8443/a?b"},
        {"v=velk1; note=x; url=https://t.acme.test/b", "acme.test", "https://t.acme.test/b"},
        {"v=velk1; url; url=https://t.acme.test/b", "acme.test", "https://t.acme.test/b"},  // "url" is no url= field
        // The first field decides whether the record is ours at all.
        {"V=velk1; url=https://t.acme.test/a", "acme.test", std::nullopt},
        {"v=velk2; url=https://t.acme.test/a", "acme.test", std::nullopt},
        {"note=x; v=velk1; url=https://t.acme.test/a", "acme.test", std::nullopt},
        {"v=velk1", "acme.test", std::nullopt},
        {"", "acme.test", std::nullopt},
        // The first url= field decides, even when refused.
        {"v=velk1; url=http://t.acme.test/a; url=https://t.acme.test/b", "acme.test", std::nullopt},
        {"v=velk1; url=https://t.acme.test/a; url=https://t.acme.test/b", "acme.test", "https://t.acme.test/a"},
        {"v=velk1; url= ; url=https://t.acme.test/b", "acme.test", std::nullopt},
        // Where the address points, as the URL parser reads it.
        {"v=velk1; url=http://t.acme.test/a", "acme.test", std::nullopt},
        {"v=velk1; url=HTTPS://t.acme.test/a", "acme.test", std::nullopt},
        {"v=velk1; url=https://evil.test/a", "acme.test", std::nullopt},
        {"v=velk1; url=https://acme.test.evil.test/a", "acme.test", std::nullopt},
        {"v=velk1; url=https://notacme.test/a", "acme.test", std::nullopt},
        {"v=velk1; url=https://acme.test@evil.test/", "acme.test", std::nullopt},
        {"v=velk1; url=https://evil.test#.acme.test/", "acme.test", std::nullopt},
        {"v=velk1; url=https://evil.test?.acme.test/", "acme.test", std::nullopt},
        {R"(v=velk1; url=https://evil.test\.acme.test/)", "acme.test", std::nullopt},
        {"v=velk1; url=https://t.acme.test/a#top", "acme.test", std::nullopt},
        {"v=velk1; url=https://[::1]/a", "acme.test", std::nullopt},
        // Domains that may not be looked up give nothing.
        {"v=velk1; url=https://t.my_co.test/a", "my_co.test", std::nullopt},
        {"v=velk1; url=https://t.t\xC3\xABm.test/a", "t\xC3\xABm.test", std::nullopt},
        {"v=velk1; url=https://t.-acme.test/a", "-acme.test", std::nullopt},
    };
    for (const auto& [line, domain, address] : cases) {
        SCOPED_TRACE(fmt::format("{} in {}", line, domain));
        EXPECT_EQ(team::url_in_txt(line, domain), address);
    }
}

TEST(TeamFetchAddresses, TheFixedAddressComesFirstAndRepeatsInARowGo) {
    const std::string fixed = "https://acme.test/.well-known/velk-team.json";
    struct Case {
        const char* name;
        const char* domain;
        std::vector<std::string> lines;
        std::vector<std::string> candidates;
    };
    // A candidate is compared just with the one before it. The spf record and the evil.test
    // address give no candidate, so they do not separate repeats: the second /a goes, while the
    // last one stays because /b lies between. A domain that is not plain has no candidates at all,
    // not even the fixed address.
    const Case cases[] = {
        {"no record", "acme.test", {}, {fixed}},
        {"a record for a sub-domain",
         "acme.test",
         {R"("v=velk1; url=https://t.acme.test/a")"},
         {fixed, "https://t.acme.test/a"}},
        {"a record naming the fixed address", "acme.test", {"v=velk1; url=" + fixed}, {fixed}},
        {"only repeats in a row go",
         "acme.test",
         {"v=velk1; url=https://t.acme.test/a", "v=spf1 -all", "v=velk1; url=https://t.acme.test/a",
          "v=velk1; url=https://t.acme.test/b", "v=velk1; url=https://evil.test/",
          "v=velk1; url=https://t.acme.test/a"},
         {fixed, "https://t.acme.test/a", "https://t.acme.test/b", "https://t.acme.test/a"}},
        {"an underscore", "my_co.test", {}, {}},
        {"a letter outside ASCII", "t\xC3\xABm.test", {}, {}},
        {"a leading dash", "-acme.test", {}, {}},
        {"a space", "acme.test x", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(team::addresses(c.domain, c.lines), c.candidates);
    }
}

// ---- the TXT lookup ----

TEST_F(TeamFetchDns, EachTxtRecordIsOneLineAsDigShowsIt) {
    // The records cover one string, two strings in one record, characters that need escaping, two
    // records under one name, and a name that has an address but no text.
    const Dnsmasq server({
        R"(txt-record=_velk.acme.test,"v=velk1; url=https://t.acme.test/team.json")",
        R"(txt-record=split.test,"v=velk1; url=https://t.acme.test/a","; more")",
        "txt-record=escaped.test,\"say \\\"hi\\\" \\\\ caf\xC3\xA9\"",
        "txt-record=two.test,first",
        "txt-record=two.test,second",
        "host-record=address-only.test,127.0.0.2",
    });
    ASSERT_TRUE(server.running()) << "dnsmasq did not start";
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // in any order: DNS keeps none among records
    };
    // Strings of one record stay on one line, each in its quotes. Quotes and backslashes get a
    // backslash, and bytes outside ASCII become three decimal digits, so C3 A9 reads \195\169. A
    // name without text and a name that does not exist both give an empty list, which is an answer
    // and not an error.
    const Case cases[] = {
        {"_velk.acme.test", {R"("v=velk1; url=https://t.acme.test/team.json")"}},
        {"split.test", {R"("v=velk1; url=https://t.acme.test/a" "; more")"}},
        {"escaped.test", {R"("say \"hi\" \\ caf\195\169")"}},
        {"two.test", {R"("first")", R"("second")"}},
        {"address-only.test", {}},
        {"missing.test", {}},
    };
    for (const auto& [name, lines] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THAT(ok(team::txt_lines(name, server.resolver())), ::testing::UnorderedElementsAreArray(lines));
    }
}

TEST_F(TeamFetchDns, ANameServerThatRefusesOrStaysSilentIsAnError) {
    // Started without records, the server has nothing to answer from for an outside name, and the
    // lookup must report that as an error. An empty list would claim that the name has no text.
    const Dnsmasq refusing({});
    ASSERT_TRUE(refusing.running()) << "dnsmasq did not start";
    const auto refused = team::txt_lines("outside.example", refusing.resolver());  // not its zone
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the name server gave no answer for outside.example");

    // A bound socket that never answers.
    const base::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The port is left at zero so that the system picks a free one, and getsockname below reads
    // back which. The socket has to stay open during the lookup, since a closed port could be
    // reported as refused, which is a different case from silence.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The wait of one second bounds how long this test lasts. The message is the same as for a
    // refusal, so callers see one kind of failure.
    const auto unanswered = team::txt_lines(
        "_velk.acme.test",
        {.name_server = team::NameServer{"127.0.0.1", ntohs(address.sin_port)}, .wait = std::chrono::seconds(1)});
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().message, "the name server gave no answer for _velk.acme.test");
}

// ---- downloads ----

// Answers by host and path; anything else is a 404.
using Routes = std::map<std::string, HttpsReply>;

// The handler owns its routes, so callers can pass a temporary map. The key is host and target
// joined with nothing between, such as "t.acme.test/team.json", because the target already starts
// with a slash.
velk_testing::HttpsServer::Handler answering(Routes routes) {
    return [routes = std::move(routes)](const HttpsRequest& request) {
        const auto found = routes.find(request.host + request.target);
        return found != routes.end() ? found->second : HttpsReply{.status = 404};
    };
}

class TeamFetchDownload : public ::testing::Test {
protected:
    // Every name the tests use, so a refused hop is refused by the rules, not
    // for want of a certificate or a route.
    const std::vector<std::string> hosts = {"acme.test", "t.acme.test", "evil.test"};

    // Two roots sign certificates but just this one is written to root.pem, so a certificate from
    // stranger must fail the check.
    velk_testing::CertificateAuthority authority;
    velk_testing::CertificateAuthority stranger{"a root nobody trusts"};
    velk_testing::TempFiles temp;
    // Its initialiser uses both temp and authority and must therefore stay below them.
    std::filesystem::path root = temp.write("root.pem", authority.certificate());

    // Each name gets its own entry leading to the test server, so the URLs keep their real host
    // names while the connections stay on this computer. Trust is limited to root.pem.
    team::FetchOptions options_for(const velk_testing::HttpsServer& server) const {
        team::FetchOptions options{.trusted_roots = root};
        for (const auto& host : hosts) options.connect_to.push_back(server.connect_to(host));
        return options;
    }
};

TEST_F(TeamFetchDownload, OnlyAVersionOneFileNamingTheDomainOverHttpsInsideItIsTaken) {
    const std::string good = team_json("Acme");
    // Trailing spaces are valid JSON whitespace, so padding changes the size and not the meaning.
    // One body is 1,000,001 bytes and the other 1,000,000, which puts the limit between them and
    // shows that the cap itself is allowed.
    std::string over_cap = good;
    over_cap.resize(1'000'001, ' ');  // still a good file, were it read to the end
    std::string at_cap = good;
    at_cap.resize(1'000'000, ' ');
    const std::string fixed = std::string("acme.test") + fixed_path;
    struct Case {
        const char* name;
        HttpsReply reply;        // of the fixed address
        const char* taken;       // the name of the file taken; null when refused
        const char* error = "";  // part of the refusal
        bool untrusted = false;  // served with a certificate of another root
    };
    // The 404 carries a good body, so the status alone refuses it. The file for another domain
    // lists t.acme.test, which shows that naming a sub-domain does not cover acme.test. Both large
    // bodies are sent in chunks, so the limit has to act on the bytes received and not on a length
    // announced beforehand.
    const Case cases[] = {
        {"a good file", {.body = good}, "Acme"},
        {"a good file at the cap, in chunks", {.body = at_cap, .chunked = true}, "Acme"},
        {"a redirect inside the domain",
         {.status = 302, .headers = {{"Location", "https://t.acme.test/moved"}}},
         "Acme moved"},
        {"an error status", {.status = 404, .body = good}, nullptr, "https://acme.test answered 404"},
        {"a redirect to plain http on loopback",
         {.status = 302, .headers = {{"Location", "http://127.0.0.1/moved"}}},
         nullptr,
         "http://127.0.0.1 is refused: a team file comes over https only"},
        {"a redirect to plain http",
         {.status = 301, .headers = {{"Location", "http://acme.test/moved"}}},
         nullptr,
         "a redirect to http://acme.test is refused"},
        {"a redirect off the domain",
         {.status = 302, .headers = {{"Location", "https://evil.test/moved"}}},
         nullptr,
         "https://evil.test is refused: it lies outside acme.test"},
        {"one byte over the cap, in chunks",
         {.body = over_cap, .chunked = true},
         nullptr,
         "the answer is over the 1000000 bytes cap"},
        {"a stall past the time limit",
         {.body = good, .pause_midway = std::chrono::seconds(3)},
         nullptr,
         "https://acme.test took longer than 400 ms"},
        {"version 2",
         {.body = team_json("Acme", R"("acme.test")", 2)},
         nullptr,
         "team file version 2 is newer than this Velk knows"},
        {"not a team file", {.body = "<html>hello</html>"}, nullptr, "https://acme.test: not a team file: "},
        {"a file for another domain",
         {.body = team_json("Other", R"("other.test", "t.acme.test")")},
         nullptr,
         "https://acme.test: the team file does not name acme.test"},
        {"an untrusted certificate", {.body = good}, nullptr, "peer certificate", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Routes routes = {{fixed, c.reply},
                               {"t.acme.test/moved", {.body = team_json("Acme moved")}},
                               {"evil.test/moved", {.body = team_json("Evil")}},
                               {"acme.test/moved", {.body = team_json("Plain")}}};
        // A fresh server for each case keeps the request list separate. The stranger's certificate
        // covers the same names, so the unknown root is the one thing wrong with it.
        velk_testing::HttpsServer server(c.untrusted ? stranger.issue(hosts) : authority.issue(hosts),
                                         answering(routes));
        team::FetchOptions options = options_for(server);
        // Short only where it is waited out: a loaded machine may take a while to shake hands.
        if (c.reply.pause_midway) options.time_limit = std::chrono::milliseconds(400);
        const auto file = team::download(team::fixed_address("acme.test"), "acme.test", options);
        if (c.taken != nullptr) {
            EXPECT_EQ(ok(file).name, c.taken);
        } else {
            ASSERT_FALSE(file);
            EXPECT_THAT(file.error().message, HasSubstr(c.error));
            // Errors may name the host but not the path, which is checked through the file name in
            // the fixed address.
            EXPECT_THAT(file.error().message, ::testing::Not(HasSubstr("velk-team.json")));
        }
        // A refused redirect has to be stopped before the request is sent. A check of the final
        // result alone would not notice that the other host had been asked.
        for (const auto& request : server.requests()) EXPECT_NE(request.host, "evil.test");
    }
}

// Adds a name server whose record points to t.acme.test, so a fetch for acme.test has two
// candidates: the fixed address and then this one.
class TeamFetch : public TeamFetchDownload {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(dnsmasq_program)) SKIP_WITHOUT_SETUP("dnsmasq is not installed (dnsmasq-base)");
        dns.emplace(
            std::vector<std::string>{R"(txt-record=_velk.acme.test,"v=velk1; url=https://t.acme.test/team.json")"});
        ASSERT_TRUE(dns->running()) << "dnsmasq did not start";
    }

    // Hides the base version, which is not virtual, and calls it by its full name before adding
    // the resolver. It reads dns without a check, so it may be used only after SetUp has started
    // the server.
    team::FetchOptions options_for(const velk_testing::HttpsServer& server) const {
        team::FetchOptions options = TeamFetchDownload::options_for(server);
        options.resolver = dns->resolver();
        return options;
    }

    // Optional because the server can be started only after SetUp has found the program.
    std::optional<Dnsmasq> dns;
};

TEST_F(TeamFetch, CandidatesAreTriedInOrderAndTheFirstAcceptedWins) {
    // The expected requests in order. Comparing whole lists also proves that nothing was asked a
    // second time.
    const HttpsRequest at_fixed{"acme.test", fixed_path};
    const HttpsRequest at_txt{"t.acme.test", "/team.json"};
    const HttpsReply from_txt{.body = team_json("Acme by TXT")};
    struct Case {
        const char* name;
        HttpsReply fixed;
        HttpsReply txt;
        std::optional<std::string> accepted;
        std::vector<HttpsRequest> asked;
    };
    // When the fixed file is good the TXT address is never contacted. A missing file and a
    // well-formed file for another domain both lead on to the next candidate. In the last case
    // version 0 is refused too, so both are asked and nothing is accepted.
    const Case cases[] = {
        {"the fixed address first", {.body = team_json("Acme")}, from_txt, "Acme", {at_fixed}},
        {"the TXT address after a missing fixed file", {.status = 404}, from_txt, "Acme by TXT", {at_fixed, at_txt}},
        {"the TXT address after a file for another domain",
         {.body = team_json("Other", R"("other.test")")},
         from_txt,
         "Acme by TXT",
         {at_fixed, at_txt}},
        {"none when no candidate is accepted",
         {.status = 404},
         {.body = team_json("Acme", R"("acme.test")", 0)},
         std::nullopt,
         {at_fixed, at_txt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velk_testing::HttpsServer server(
            authority.issue(hosts),
            answering({{"acme.test" + std::string(fixed_path), c.fixed}, {"t.acme.test/team.json", c.txt}}));
        // The capture has to be in place before the fetch, and debug level is needed so the check
        // covers the most talkative messages as well.
        const velk_testing::LogCapture log("korvex=debug,base=debug");
        // Mixed case and the trailing dot are evened out first, since the expected requests go to
        // plain acme.test.
        const auto file = team::fetch("Ann.Lee@ACME.test.", options_for(server));
        EXPECT_EQ(file ? std::optional(file->name) : std::nullopt, c.accepted);
        EXPECT_EQ(server.requests(), c.asked);
        // Hosts only: an address may carry a token.
        EXPECT_THAT(log.text(), HasSubstr("https://acme.test"));
        EXPECT_THAT(log.text(), ::testing::Not(HasSubstr(".json")));
    }
}

TEST_F(TeamFetch, AServerWithAnUntrustedCertificateIsPassedOver) {
    velk_testing::HttpsServer impostor(
        stranger.issue(hosts), answering({{"acme.test" + std::string(fixed_path), {.body = team_json("Impostor")}}}));
    velk_testing::HttpsServer real(authority.issue(hosts),
                                   answering({{"t.acme.test/team.json", {.body = team_json("Acme by TXT")}}}));
    team::FetchOptions options = options_for(real);
    // Replaces the shared entries so that the two candidates reach different servers. The fixed
    // address leads to the impostor and the TXT address to the one with a trusted certificate.
    options.connect_to = {impostor.connect_to("acme.test"), real.connect_to("t.acme.test")};
    const auto file = team::fetch("ann@acme.test", options);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "Acme by TXT");
    // The connection fails at the certificate, before any request is sent, so the impostor does
    // not even learn the path.
    EXPECT_EQ(impostor.requests(), std::vector<HttpsRequest>{});
}

TEST_F(TeamFetch, AMailDomainThatIsNotPlainIsNeitherLookedUpNorAsked) {
    const std::vector<std::string> odd = {"my_co.test", "-acme.test", "t\xC3\xABm.test"};
    velk_testing::HttpsServer server(authority.issue(hosts), answering({}));
    team::FetchOptions options = options_for(server);
    // These names are routed to the test server as well, so a wrongly made request would show up
    // in its list and not vanish in a failed connection.
    for (const auto& domain : odd) options.connect_to.push_back(server.connect_to(domain));
    for (const auto& domain : odd) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(team::fetch("ann@" + domain, options), std::nullopt);
    }
    EXPECT_EQ(team::fetch("no address", options), std::nullopt);
    // A plain domain is looked up, and its query is logged after the others.
    EXPECT_EQ(team::fetch("ann@acme.test", options), std::nullopt);
    ASSERT_TRUE(dns->logged("_velk.acme.test"));
    for (const auto& domain : odd) EXPECT_THAT(dns->queries(), ::testing::Not(HasSubstr("_velk." + domain)));
    // Two requests in total, both for the plain domain, so none of the odd ones reached the
    // server.
    EXPECT_EQ(server.requests(), (std::vector<HttpsRequest>{{"acme.test", fixed_path}, {"t.acme.test", "/team.json"}}));
}

// A domain is said to publish no file only when each candidate was looked at and reported as gone,
// with 404 or 410. A 503, a file that was refused or a failed DNS lookup leaves the question open,
// and the flag stays false.
TEST_F(TeamFetch, OnlyEveryCandidateNotFoundSaysTheDomainPublishesNone) {
    struct Case {
        const char* name;
        HttpsReply fixed;
        HttpsReply txt;
        bool silent_dns = false;
        bool none_published;
    };
    const Case cases[] = {
        {"both not found", {.status = 404}, {.status = 410}, false, true},
        {"a server error", {.status = 404}, {.status = 503}, false, false},
        {"a file for another domain", {.status = 404}, {.body = team_json("Other", R"("other.test")")}, false, false},
        {"a name server that does not answer", {.status = 404}, {.status = 404}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velk_testing::HttpsServer server(
            authority.issue(hosts),
            answering({{"acme.test" + std::string(fixed_path), c.fixed}, {"t.acme.test/team.json", c.txt}}));
        team::FetchOptions options = options_for(server);
        // Replaces the working resolver with a port where the test runs no name server. The fixed
        // address still answers 404, but a TXT record might name another address, so that alone
        // does not settle it.
        if (c.silent_dns) options.resolver = {.name_server = team::NameServer{"127.0.0.1", 9}, .wait = std::chrono::seconds(1)};
        const auto looked = team::look_up("ann@acme.test", options);
        EXPECT_FALSE(looked.file);
        EXPECT_EQ(looked.none_published, c.none_published);
    }
    // An address without a domain finds nothing, and that must not be read as a statement about
    // some domain.
    EXPECT_FALSE(team::look_up("ann", {}).none_published);
}

}  // namespace
