/*
 * Tests the browser sign-in in three layers. The WorkPieces tests compare the pure steps (PKCE,
 * form encoding, addresses, redirect and token parsing) with literal values. ComeBack runs the
 * loopback listener on a loop thread and plays the browser over raw sockets. WorkSignIn joins
 * everything: the sign-in hands its address to a FollowingBrowser, whose redirects lead through a
 * local identity provider back to the listener, and the code that arrives is then exchanged for
 * tokens. The browser fetches on threads of its own, so join() has to come before its last page is
 * read.
 */
#include "morva/client/work.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/http.hpp"
#include "velk_testing/identity_provider.hpp"
#include "velk_testing/raw_http.hpp"

namespace {

namespace work = morva::client::work;
namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;

TEST(WorkPieces, PkceIsTheS256OfRfc7636) {
    // RFC 7636 appendix B.
    EXPECT_EQ(work::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto first = work::pkce();
    const auto second = work::pkce();
    for (const auto& made : {first, second}) {
        // 43 is the shortest verifier RFC 7636 allows, and also the length of 32 bytes in unpadded
        // base64url: 256 bits at 6 bits a character is 42.7, rounded up.
        EXPECT_EQ(made.verifier.size(), 43u);
        EXPECT_EQ(made.challenge, work::challenge_of(made.verifier));
        EXPECT_EQ(made.verifier.find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(made.challenge.find_first_of("=+/"), std::string::npos);
    }
    EXPECT_NE(first.verifier, second.verifier);
    EXPECT_EQ(work::random().size(), 43u);
    EXPECT_NE(work::random(), work::random());
}

TEST(WorkPieces, FormsEncodeEveryByteButTheUnreservedOnes) {
    // A space becomes %20, not the plus sign of classic form encoding, and a character outside
    // ASCII is escaped byte by byte: the two UTF-8 bytes of the last letter give %C3%A9.
    EXPECT_EQ(work::encoded("a b+c/\xc3\xa9"), "a%20b%2Bc%2F%C3%A9");
    EXPECT_EQ(work::encoded("A-z.0_9~"), "A-z.0_9~");
    EXPECT_EQ(work::form({}), "");
    EXPECT_EQ(work::form({{"a", "1 2"}, {"b", ""}}), "a=1%202&b=");
    // The escaped ampersand keeps the code "c&d" from starting a field of its own. Without a
    // secret the client_secret field is left out altogether; with one it comes last.
    EXPECT_EQ(work::exchange_form("cid", std::nullopt, "http://127.0.0.1:5/back", "c&d", "v"),
              "client_id=cid&code=c%26d&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fback&grant_type=authorization_code"
              "&code_verifier=v");
    EXPECT_EQ(work::exchange_form("cid", "s=", "r", "c", "v"),
              "client_id=cid&code=c&redirect_uri=r&grant_type=authorization_code&code_verifier=v&client_secret=s%3D");
}

TEST(WorkPieces, SignInAddresses) {
    const struct {
        const char* name;
        work::Provider provider;
        const char* email;
        std::vector<std::string> scopes;
        std::string address;
    } cases[] = {
        {"google, no scopes: ends with the domain pair",
         work::Provider::google,
         " Ann@Acme.EXAMPLE ",
         {},
         "https://a/auth?client_id=cid&redirect_uri=r&response_type=code&scope=openid%20email%20profile&state=st"
         "&nonce=no&code_challenge=ch&code_challenge_method=S256&login_hint=Ann%40Acme.EXAMPLE&hd=acme.example"},
        {"google with a scope: offline with consent",
         work::Provider::google,
         "ann@acme.example",
         {"x y"},
         "https://a/auth?client_id=cid&redirect_uri=r&response_type=code&scope=openid%20email%20profile%20x%20y"
         "&state=st&nonce=no&code_challenge=ch&code_challenge_method=S256&login_hint=ann%40acme.example"
         "&hd=acme.example&access_type=offline&prompt=consent"},
        {"microsoft never asks offline so",
         work::Provider::microsoft,
         "no-at-sign",
         {"offline_access"},
         "https://a/auth?client_id=cid&redirect_uri=r&response_type=code"
         "&scope=openid%20email%20profile%20offline_access&state=st&nonce=no&code_challenge=ch"
         "&code_challenge_method=S256&login_hint=no-at-sign&domain_hint="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            work::sign_in_address_for(c.provider, "https://a/auth", "cid", "r", "st", "no", "ch", c.email, c.scopes),
            c.address)
            << c.name;
    // Feishu's address carries neither a nonce nor a hint of the user, and its scopes are fixed
    // instead of passed in.
    EXPECT_EQ(work::feishu_address("https://f/open-apis/authen/v1/authorize", "cid", "r", "st", "ch"),
              "https://f/open-apis/authen/v1/authorize?client_id=cid&redirect_uri=r&response_type=code&state=st"
              "&code_challenge=ch&code_challenge_method=S256"
              "&scope=drive%3Adrive%3Areadonly%20docx%3Adocument%3Areadonly%20offline_access");
}

// The state is checked before anything else, so an error or a code under another state gives the
// same "not the sign-in" answer. Parameter names are compared exactly and undecoded: "Code" is not
// code, and "st%61te" is not state. Of two codes the first wins.
TEST(WorkPieces, TheCodeOfARedirect) {
    const struct {
        const char* request;
        work::Returned want;
    } cases[] = {
        {"GET /back?state=s1&code=abc HTTP/1.1\r\nHost: x\r\n\r\n", "abc"},
        {"GET /back?state=s2&code=abc HTTP/1.1\r\n", std::unexpected("not the sign-in this device started")},
        {"GET /back?error=access_denied&state=s1 HTTP/1.1\r\n", std::unexpected("the provider said access_denied")},
        {"GET /back?error=access+denied%21&state=s1 HTTP/1.1", std::unexpected("the provider said access denied!")},
        // Another sign-in's error is not believed.
        {"GET /back?error=access_denied&state=s9 HTTP/1.1\r\n", std::unexpected("not the sign-in this device started")},
        {"GET /back?state=s1&code= HTTP/1.1\r\n", std::unexpected("no code")},
        {"GET /back?state=s1 HTTP/1.1\r\n", std::unexpected("no code")},
        {"GET /back HTTP/1.1\r\n", std::unexpected("not the sign-in this device started")},
        {"GET /back?state=s1&code=a%2Fb+c HTTP/1.1\r\n", "a/b c"},
        {"GET /back?state=s1&code=%zz HTTP/1.1\r\n", "%zz"},
        {"GET /back?state=s1&code=%C3 HTTP/1.1\r\n", "\xef\xbf\xbd"},
        {"GET /back?flag&state=s1&Code=x&code=first&code=second HTTP/1.1\r\n", "first"},
        {"GET /back?st%61te=s1&code=x HTTP/1.1\r\n", std::unexpected("not the sign-in this device started")},
        {"", std::unexpected("not a request")},
        {"GET\r\n", std::unexpected("not a request")},
        {"\r\nGET /back?state=s1&code=x HTTP/1.1", std::unexpected("not a request")},
    };
    // "s1" is the state this device is taken to have sent. Values are decoded leniently: a plus
    // becomes a space, the broken escape %zz stays as it is, and a lone %C3, which is not valid
    // UTF-8, becomes the replacement character, bytes EF BF BD.
    for (const auto& c : cases) EXPECT_EQ(work::code_from_redirect(c.request, "s1"), c.want) << c.request;
}

TEST(WorkPieces, TokensOfAnAnswer) {
    using json = nlohmann::json;
    // A lifetime that is a fraction, negative or a string falls back to 3600. Without a usable
    // access token the lifetime is 0, even where the answer gave 120. An empty access token counts
    // as none, as does a refresh token that is not a string, and an answer that is no object
    // yields nothing instead of failing.
    const struct {
        json answer;
        std::optional<std::string> access;
        std::uint64_t expires_in;
        std::optional<std::string> refresh;
    } cases[] = {
        {{{"access_token", "a"}, {"expires_in", 120}, {"refresh_token", "r"}}, "a", 120, "r"},
        {{{"access_token", "a"}, {"expires_in", 1.5}}, "a", 3600, std::nullopt},
        {{{"access_token", "a"}, {"expires_in", -5}}, "a", 3600, std::nullopt},
        {{{"access_token", "a"}, {"expires_in", "60"}}, "a", 3600, std::nullopt},
        {{{"refresh_token", "r"}, {"expires_in", 120}}, std::nullopt, 0, "r"},
        {{{"access_token", ""}, {"refresh_token", 5}}, std::nullopt, 0, std::nullopt},
        {json::array({1, 2}), std::nullopt, 0, std::nullopt},
        {"text", std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto tokens = work::tokens_of(c.answer);
        EXPECT_EQ(tokens.access_token, c.access) << c.answer.dump();
        EXPECT_EQ(tokens.expires_in, c.expires_in) << c.answer.dump();
        EXPECT_EQ(tokens.refresh_token, c.refresh) << c.answer.dump();
    }
}

TEST(WorkPieces, TheAnswerPagesAreAsTheBrowserExpects) {
    // The 4 skips the blank line that ends the headers. The size counts bytes, not characters: the
    // five Chinese characters and their full stop take 3 bytes each, 18 in all. A change to the
    // page's text therefore has to change the content-length written in the headers too.
    const auto body = work::back_page.substr(work::back_page.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.size(), 167u);
    EXPECT_TRUE(
        work::back_page.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
                                    "content-length: 167\r\nconnection: close\r\n\r\n<!doctype html>"));
    EXPECT_TRUE(body.ends_with("You can go back to Velk now. 可以回到 Velk 了。"));
    EXPECT_EQ(work::not_found_answer.size(), 64u);
}

// come_back on a real listener, run on a loop thread of its own.
class ComeBack : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port. The listener is bound and listening before this
    // returns, so a test can connect at once, even if the coroutine has not yet begun to accept.
    std::future<work::Returned> start(work::Waits waits, std::string state = "s1") {
        tcp::acceptor listener(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
        port_ = listener.local_endpoint().port();
        auto outcome =
            net::co_spawn(io_, work::come_back(std::move(listener), waits, std::move(state)), net::use_future);
        // Started after co_spawn, because run() returns at once when the context has no work, and
        // no work guard holds it open here. The thread ends by itself when the work is done.
        loop_ = std::jthread([this] { io_.run(); });
        return outcome;
    }
    // Sends the parts in order, then reads until the other side closes.
    std::string browse(const std::vector<std::string>& parts) const {
        auto fd = velk_testing::raw_http::detail::connect_tcp(port_);
        for (const auto& part : parts) {
            // MSG_NOSIGNAL makes a send to a closed connection fail with an error; otherwise
            // SIGPIPE would end the whole test program.
            EXPECT_EQ(::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
            // Gives the loop a chance to read this part by itself before the next one is sent; it
            // is no guarantee, and the result must be the same either way.
            std::this_thread::yield();
        }
        std::string answer;
        char buffer[4096];
        // Ends on 0, the orderly close, or on an error, so browse() returns only if the listener's
        // side closes the connection after its answer.
        for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
        return answer;
    }

    // Declared before loop_, so it is destroyed after it: the thread is joined while the context
    // it runs still exists.
    net::io_context io_;
    std::uint16_t port_ = 0;
    std::jthread loop_;
};

TEST_F(ComeBack, AFaviconGetsTheNotFoundAndTheReturnInTwoWritesEndsTheWait) {
    // Both limits are far longer than the test should take, so what ends the wait is the return
    // itself and not a deadline.
    auto outcome = start({.total = 60s, .first_line = 60s});
    EXPECT_EQ(browse({"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}), work::not_found_answer);
    // The cut falls inside the name "code", so the pieces have to be joined before the request
    // line is parsed.
    EXPECT_EQ(browse({"GET /back?state=s1&co", "de=the-code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}), work::back_page);
    EXPECT_EQ(outcome.get(), "the-code");
    // The listener went with the wait.
    EXPECT_FALSE(velk_testing::raw_http::detail::connect_tcp(port_));
}

TEST_F(ComeBack, ASilentPreConnectionNeverHoldsBackTheReturn) {
    // With a first-line limit of 60 s, a listener that served one connection at a time would be
    // stuck on the silent one, which connects first.
    auto outcome = start({.total = 60s, .first_line = 60s});
    auto silent = velk_testing::raw_http::detail::connect_tcp(port_);
    ASSERT_TRUE(silent);
    // The path is /backup and still counts as the return, so the path is not matched as exactly
    // /back.
    EXPECT_EQ(browse({"GET /backup?state=s1&code=c2 HTTP/1.1\r\n\r\n"}), work::back_page);
    EXPECT_EQ(outcome.get(), "c2");
    // The idle one was closed when the wait ended.
    char byte;
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);
}

TEST_F(ComeBack, ARedirectWithAnErrorEndsTheWaitWithIt) {
    auto outcome = start({.total = 60s, .first_line = 60s});
    // The browser gets the same page as after a success; only the outcome carries the provider's
    // refusal.
    EXPECT_EQ(browse({"GET /back?error=access_denied&state=s1 HTTP/1.1\r\n\r\n"}), work::back_page);
    EXPECT_EQ(outcome.get(), std::unexpected(std::string("the provider said access_denied")));
}

TEST_F(ComeBack, NoReturnEndsAtTheDeadlineAndAnIdleConnectionIsDropped) {
    // The two limits work separately: the idle connection is dropped after 50 ms while the
    // listener stays open until 300 ms. The recv below blocks until that drop.
    auto outcome = start({.total = 300ms, .first_line = 50ms});
    auto idle = velk_testing::raw_http::detail::connect_tcp(port_);
    ASSERT_TRUE(idle);
    char byte;
    EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);  // dropped after its first-line wait
    EXPECT_EQ(outcome.get(), std::unexpected(std::string("not finished in time")));
    EXPECT_FALSE(velk_testing::raw_http::detail::connect_tcp(port_));
}

TEST_F(ComeBack, HalfALineFromAStalledConnectionIsNotTheReturn) {
    auto outcome = start({.total = 300ms, .first_line = 50ms});
    auto stalled = velk_testing::raw_http::detail::connect_tcp(port_);
    ASSERT_TRUE(stalled);
    // It already holds the right state and something that looks like a code, but no line end.
    // Taking it would pass on a code that may be cut short.
    const std::string half = "GET /back?state=s1&code=half";
    ASSERT_EQ(::send(stalled.get(), half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    EXPECT_EQ(outcome.get(), std::unexpected(std::string("not finished in time")));
}

// A browser for the sign-ins: follows the address and its redirects on a
// thread of its own, as a browser would while the sign-in waits.
class FollowingBrowser {
public:
    // The opener returns at once and leaves the fetch to a thread, since the last redirect is
    // answered by the very sign-in that called it. It captures this browser, which must outlive
    // the opener and the threads it starts.
    work::Opener opener() {
        return [this](const std::string& address) {
            opened.push_back(address);
            followers_.emplace_back([this, address] {
                std::string page;
                const auto response = base::http::fetch({.url = address,
                                                         .time_limit = 30s,
                                                         .follow_redirects = true,
                                                         .connect_to = connect_to,
                                                         .trusted_roots_pem = roots},
                                                        [&](std::string_view bytes) -> base::Result<void> {
                                                            page += bytes;
                                                            return {};
                                                        });
                // Set only when the fetch succeeds; after a failure the page of an earlier sign-in
                // stays. It is written on the follower's thread, so read it only after join().
                if (response) last_page = page;
            });
        };
    }
    void join() {
        for (auto& follower : followers_) follower.join();
        // Joining a thread twice throws, so the joined ones are dropped and the browser can serve
        // another sign-in.
        followers_.clear();
    }

    std::vector<std::string> connect_to;
    std::optional<std::string> roots;
    std::vector<std::string> opened;
    std::string last_page;

private:
    // Declared last, so destroyed first: the threads are joined while the members they use still
    // exist.
    std::vector<std::jthread> followers_;
};

class WorkSignIn : public ::testing::Test {
protected:
    // Both sides are set up to trust the test's own authority: the browser takes the certificate
    // as text, the sign-in as the file that reach() names. Without it their TLS connections to the
    // provider would fail.
    WorkSignIn() {
        browser_.connect_to = provider_.connect_to();
        browser_.roots = authority_.certificate();
        roots_file_.write(authority_.certificate());
    }

    work::OidcSignIn ask(work::Provider provider = work::Provider::google) const {
        const auto origin = provider_.origin();
        return {.provider = provider,
                .endpoints = provider == work::Provider::google
                                 ? work::Endpoints{origin + "/authorize", origin + "/token"}
                                 : work::Endpoints{origin + "/organizations/oauth2/v2.0/authorize",
                                                   origin + "/organizations/oauth2/v2.0/token"},
                .client_id = "velk-dev",
                .email = " Ann@Acme.Example ",
                .scopes = {"offline_access"}};
    }
    work::Reach reach() const { return {.connect_to = provider_.connect_to(), .trusted_roots = roots_file_.path()}; }

    // A folder with a random name, so test programs running side by side do not overwrite each
    // other's roots; it is removed with the fixture.
    struct RootsFile {
        RootsFile() : dir(std::filesystem::temp_directory_path() / ("velk-roots-" + work::random().substr(0, 12))) {
            std::filesystem::create_directories(dir);
        }
        ~RootsFile() { std::filesystem::remove_all(dir); }
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before its path is used.
        void write(const std::string& pem) const { std::ofstream(path()) << pem; }
        std::filesystem::path path() const { return dir / "roots.pem"; }
        std::filesystem::path dir;
    };

    // The order matters: the authority issues the certificate with which the provider is built,
    // and the browser, declared last, joins its threads before the provider goes.
    velk_testing::CertificateAuthority authority_;
    velk_testing::IdentityProvider provider_{authority_.issue({"cloud.test"})};
    RootsFile roots_file_;
    FollowingBrowser browser_;
};

TEST_F(WorkSignIn, TheBrowserComesBackAndTheCodeIsExchangedForAnIdToken) {
    for (const auto provider : {work::Provider::google, work::Provider::microsoft}) {
        auto proved = work::sign_in_for(ask(provider), browser_.opener(), reach());
        browser_.join();
        ASSERT_TRUE(proved) << proved.error();
        EXPECT_EQ(browser_.last_page, work::back_page.substr(work::back_page.find("\r\n\r\n") + 4));
        // An ID token is three base64url parts with dots between them, and this cuts out the
        // middle one. In "ab.cde.f" the dots are at 2 and 6, so it takes 6 - 2 - 1 = 3 characters
        // from position 3: "cde".
        const auto claims = nlohmann::json::parse(
            base::from_base64(proved->id_token.substr(proved->id_token.find('.') + 1,
                                                      proved->id_token.rfind('.') - proved->id_token.find('.') - 1),
                              base::Base64Alphabet::url_safe, base::Base64Padding::unpadded)
                .value());
        EXPECT_EQ(claims["email"], "Ann@Acme.Example");
        // The nonce inside the token is the one handed back with it, which ties the token to this
        // one sign-in.
        EXPECT_EQ(claims["nonce"], proved->nonce);
        EXPECT_EQ(proved->nonce.size(), 43u);
        EXPECT_EQ(proved->tokens.access_token, provider_.access_token());
        EXPECT_EQ(proved->tokens.refresh_token, provider_.refresh_token());
        // Different from the 3600 used when no lifetime can be read, so this value has to come
        // from the provider's answer.
        EXPECT_EQ(proved->tokens.expires_in, 3599u);
    }
    // The token requests were form posts of exactly the exchange's fields.
    for (const auto& request : provider_.cloud().requests())
        if (request.method == "POST") {
            EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
            EXPECT_TRUE(request.body.starts_with("client_id=velk-dev&code=code-")) << request.body;
            EXPECT_EQ(request.body.find("client_secret"), std::string::npos);
        }
}

TEST_F(WorkSignIn, AProviderThatSaysNoEndsTheSignInWithItsWord) {
    provider_.refuse_next("access_denied");
    auto proved = work::sign_in_for(ask(), browser_.opener(), reach());
    browser_.join();
    EXPECT_EQ(proved, std::unexpected(std::string("the provider said access_denied")));
}

// An access token alone is not enough, and an ID token that is not a string counts as none. A
// redirect from the token endpoint is a refusal like any other and is not followed.
TEST_F(WorkSignIn, TokenAnswersThatProveNothing) {
    const struct {
        velk_testing::HttpsReply reply;
        const char* error;
    } cases[] = {
        {{.status = 500, .body = "{}"}, "the provider refused the code (500)"},
        {{.status = 200, .body = "<html>"}, "the provider's answer was not JSON"},
        {{.status = 200, .body = R"({"access_token":"a","refresh_token":"r"})"}, "no ID token"},
        {{.status = 200, .body = R"({"id_token":7})"}, "no ID token"},
        {{.status = 302, .headers = {{"Location", "https://cloud.test/elsewhere"}}},
         "the provider refused the code (302)"},
    };
    for (const auto& c : cases) {
        // Replaces the reply of the token endpoint alone, so the browser's part still succeeds and
        // the failure comes from the exchange. The path is that of Google's endpoints, which ask()
        // uses by default.
        provider_.cloud().fault("/token", c.reply);
        auto proved = work::sign_in_for(ask(), browser_.opener(), reach());
        browser_.join();
        EXPECT_EQ(proved, std::unexpected(std::string(c.error)));
    }
}

TEST_F(WorkSignIn, AnOpenerThatCannotStartWaitsTheWholeScaledWait) {
    // An opener returns nothing, so the sign-in cannot tell that no browser started; the total
    // wait is what ends it.
    auto proved = work::sign_in_for(ask(), [](const std::string&) {}, reach(), {.total = 200ms, .first_line = 50ms});
    EXPECT_EQ(proved, std::unexpected(std::string("not finished in time")));
    // Without a code there is nothing to exchange, so the provider is never contacted.
    EXPECT_TRUE(provider_.cloud().requests().empty());
}

TEST_F(WorkSignIn, FeishuHandsBackTheCodeVerifierAndRedirect) {
    const std::string authorization = provider_.origin() + "/open-apis/authen/v1/authorize";
    // No Reach is passed, and what comes back is the code itself, not tokens. The verifier and the
    // redirect address come with it because an exchange has to repeat both: the verifier must
    // match the challenge sent earlier, and the address the one in the authorization request.
    auto proved = work::feishu_sign_in(authorization, "velk-dev", browser_.opener());
    browser_.join();
    ASSERT_TRUE(proved) << proved.error();
    EXPECT_TRUE(proved->code.starts_with("code-"));
    EXPECT_EQ(proved->code_verifier.size(), 43u);
    EXPECT_TRUE(proved->redirect_uri.starts_with("http://127.0.0.1:")) << proved->redirect_uri;
    EXPECT_TRUE(proved->redirect_uri.ends_with("/back"));
    ASSERT_EQ(browser_.opened.size(), 1u);
    EXPECT_NE(browser_.opened[0].find("&scope=drive%3Adrive%3Areadonly"), std::string::npos);
    EXPECT_EQ(browser_.opened[0].find("nonce"), std::string::npos);
}

}  // namespace
