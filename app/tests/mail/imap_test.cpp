#include "velk_terminal/mail/imap.hpp"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "mail_servers.hpp"
#include "velk_testing/peak_memory.hpp"
#include "velk_testing/refusing_port.hpp"

namespace {

namespace imap = velk_terminal::mail::imap;
using velk_testing::mail::Dovecot;
using velk_testing::mail::greet_and_let_in;
using velk_testing::mail::ScriptedServer;
using velk_testing::mail::Wire;
using namespace std::chrono_literals;

imap::Outcome<imap::Session> sign_in(const ScriptedServer& server, const imap::Reach& reach,
                                     std::string_view password = "pw") {
    auto connection = imap::connect("localhost", server.port(), reach);
    if (!connection) return std::unexpected(connection.error());
    return imap::open_over(std::move(*connection), "alice@example.test", password);
}

TEST(ImapSignIn, EachFailureBeforeTheSessionHasItsKindAndText) {
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        imap::Refused refused;
    };
    const std::vector<Case> cases{
        {"silence", [](Wire& wire) { wire.until_closed(); }, {"unreachable", "the server did not answer"}},
        {"closed after the handshake", [](Wire&) {}, {"unreachable", "no greeting"}},
        {"LOGIN answered NO",
         [](Wire& wire) {
             wire.send("* OK ready\r\n");
             wire.send(wire.tag() + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
             wire.until_closed();
         },
         {"refused", "the server answered LOGIN with NO [AUTHENTICATIONFAILED] Authentication failed."}},
        {"LOGIN never answered",
         [](Wire& wire) {
             wire.send("* OK ready\r\n");
             wire.until_closed();
         },
         {"unreachable", "the server did not answer"}},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        auto session = sign_in(server, server.reach(500ms));
        ASSERT_FALSE(session) << c.name;
        EXPECT_EQ(session.error(), c.refused) << c.name;
    }
}

TEST(ImapSignIn, AnIdAnsweredBadOrNotAtAllStillGivesASession) {
    for (const bool answered : {true, false}) {
        ScriptedServer server([&](Wire& wire) {
            greet_and_let_in(wire);
            const std::string tag = wire.tag();
            if (answered) wire.send(tag + " BAD unknown command\r\n");
            wire.until_closed();
        });
        {
            auto session = sign_in(server, server.reach(700ms));
            ASSERT_TRUE(session) << session.error().text;
        }
        EXPECT_THAT(server.heard(), testing::Contains(testing::HasSubstr(R"(ID ("name" "Velk" "version" "0.1.0" "vendor" "Velk"))")));
    }
}

TEST(ImapSignIn, XOAuth2SendsTheInitialResponseThenAnEmptyLineToAChallenge) {
    const std::string expected = "user=a@x.test\x01" "auth=Bearer tok\x01\x01";
    EXPECT_EQ(imap::xoauth2("a@x.test", "tok"), expected);
    ScriptedServer server([](Wire& wire) {
        wire.send("* OK ready\r\n");
        const std::string tag = wire.tag();
        wire.send("+ \r\n");
        (void)wire.line();
        wire.send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
        (void)wire.line();
        wire.send(tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
        wire.until_closed();
    });
    {
        auto connection = imap::connect("localhost", server.port(), server.reach());
        ASSERT_TRUE(connection);
        auto session = imap::open_with_token(std::move(*connection), "a@x.test", "tok");
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind, "refused");
    }
    const auto heard = server.heard();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_THAT(heard[0], testing::EndsWith(" AUTHENTICATE XOAUTH2"));
    EXPECT_EQ(heard[1], base::to_base64(expected));
    EXPECT_EQ(heard[2], "");
}

TEST(ImapSignIn, PasswordsAreQuotedOrSentAsLiteralsNeverSpliced) {
    struct Case {
        std::string password;
        std::string line;  // the LOGIN line after its tag
    };
    const std::vector<Case> cases{
        {R"(pa"ss\word)", R"(LOGIN "alice@example.test" "pa\"ss\\word")"},
        {"x\r\nv9 DELETE INBOX", "LOGIN \"alice@example.test\" {18}"},
        {"p\xc3\xa4ss", "LOGIN \"alice@example.test\" {5}"},
    };
    for (const auto& c : cases) {
        std::string literal;
        ScriptedServer server([&](Wire& wire) {
            wire.send("* OK ready\r\n");
            const auto line = wire.line().value_or("");
            const std::string tag = line.substr(0, line.find(' '));
            if (line.ends_with("}")) {
                wire.send("+ go on\r\n");
                literal = wire.bytes(c.password.size());
                (void)wire.line();
            }
            wire.send(tag + " OK in\r\n");
            wire.until_closed();
        });
        {
            auto session = sign_in(server, server.reach(700ms), c.password);
            ASSERT_TRUE(session) << c.line << ": " << session.error().text;
        }
        const auto heard = server.heard();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard[0].substr(heard[0].find(' ') + 1), c.line);
        EXPECT_THAT(heard, testing::Not(testing::Contains(testing::HasSubstr("DELETE"))));
        if (c.line.ends_with("}")) {
            EXPECT_EQ(literal, c.password);
        }
    }
}

TEST(ImapConnect, NamesAndCertificatesAreChecked) {
    ScriptedServer wrong_name([](Wire& wire) { wire.until_closed(); }, {"other.test"});
    auto refused = imap::connect("localhost", wrong_name.port(), wrong_name.reach());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "unreachable");
    EXPECT_THAT(refused.error().text, testing::HasSubstr("certificate"));

    // 127.1 reaches the loopback address but is no name a certificate can carry.
    ScriptedServer numeric([](Wire&) {});
    auto bad_name = imap::connect("127.1", numeric.port(), numeric.reach());
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().kind, "other");

    velk_testing::RefusingPort closed;
    auto nobody = imap::connect("localhost", closed.port(), numeric.reach());
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().kind, "unreachable");
}

TEST(ImapConnect, ServerNames) {
    for (const char* good : {"imap.example.com", "localhost", "127.0.0.1", "::1", "a-b.c0"})
        EXPECT_TRUE(imap::valid_server_name(good)) << good;
    for (const char* bad : {"", "127.1", "a..b", "-a.com", "a_b.com", "exa mple.com", "a.b.123"})
        EXPECT_FALSE(imap::valid_server_name(bad)) << bad;
}

// A signed-in session on the scripted server, whose script goes on with `rest`.
struct Scripted {
    explicit Scripted(std::function<void(Wire&)> rest, imap::Limits limits = {})
        : server([rest = std::move(rest)](Wire& wire) {
              greet_and_let_in(wire);
              wire.send(wire.tag() + " OK id\r\n");
              rest(wire);
              wire.until_closed();
          }),
          session(ok(sign_in(server, {.limits = limits, .trusted_roots = server.reach().trusted_roots}))) {}
    // The wire once the client has hung up.
    std::vector<std::string> heard() {
        session = imap::Session(nullptr);
        return server.heard();
    }
    ScriptedServer server;
    imap::Session session;

    static imap::Session ok(imap::Outcome<imap::Session> session) {
        if (!session) throw std::runtime_error(session.error().text);
        return std::move(*session);
    }
};

TEST(ImapFetch, AnswersComeOneAtATimeSplitLiteralsWholeAndIncompleteOnesAsTheyAre) {
    Scripted s([](Wire& wire) {
        const std::string tag = wire.tag();
        wire.send("* 1 FETCH (FLAGS (\\Seen))\r\n");
        wire.send("* 2 FETCH (UID 5)\r\n");
        wire.send("* 3 FETCH (UID 6 BODY[] {10}\r\nHel");
        std::this_thread::sleep_for(20ms);
        wire.send("lo\r\n");
        std::this_thread::sleep_for(20ms);
        wire.send("Bob)\r\n* 4 FETCH (BODY[] NIL UID 7)\r\n");
        wire.send("* 5 FETCH (BODY[] \"x\\\"y\" UID 8)\r\n");
        wire.send("* 6 FETCH " + std::string(100'000, '(') + "\r\n");
        wire.send(tag + " OK done\r\n");
    });
    ASSERT_TRUE(s.session.uid_fetch({5, 6, 7, 8}));
    std::vector<imap::Fetched> answers;
    for (;;) {
        auto next = s.session.next_fetched();
        ASSERT_TRUE(next) << next.error().text;
        if (!*next) break;
        answers.push_back(std::move(**next));
    }
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_FALSE(answers[5].uid);  // nested past all reason: read as nothing
    EXPECT_FALSE(answers[0].uid);
    EXPECT_EQ(answers[1].uid, 5u);
    EXPECT_FALSE(answers[1].body);
    EXPECT_EQ(answers[2].uid, 6u);
    EXPECT_EQ(answers[2].body, "Hello\r\nBob");
    EXPECT_FALSE(answers[3].body);
    EXPECT_EQ(answers[4].body, "x\"y");
    EXPECT_THAT(s.heard(), testing::Contains(testing::EndsWith(" UID FETCH 5,6,7,8 (UID BODY.PEEK[])")));
}

TEST(ImapFetch, AStallMidBatchIsALateMessageAndAbandonsTheConnection) {
    Scripted s(
        [](Wire& wire) {
            (void)wire.tag();
            wire.send("* 1 FETCH (UID 1 BODY[] {1}\r\na)\r\n");
        },
        {.step = 20s, .message = 300ms});
    ASSERT_TRUE(s.session.uid_fetch({1, 2}));
    ASSERT_TRUE(s.session.next_fetched());
    auto stalled = s.session.next_fetched();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(imap::refusal(stalled.error()), (imap::Refused{"unreachable", "a message did not arrive in time"}));
    EXPECT_FALSE(s.session.logout());
}

// A literal of n bytes streamed in pieces, so the fake holds little of it.
bool send_literal(Wire& wire, std::size_t n) {
    const std::string piece(1u << 20, 'x');
    if (!wire.send(fmt::format("{{{}}}\r\n", n))) return false;
    for (std::size_t left = n; left > 0; left -= std::min(left, piece.size())) {
        if (!wire.send(std::string_view(piece).substr(0, std::min(left, piece.size())))) return false;
    }
    return true;
}

TEST(ImapFetch, AnAnswerIsBoundedAsAWholeAndNothingOfOneOverItIsKept) {
    constexpr std::size_t mib = 1u << 20;
    const imap::Limits limits{.step = 20s, .message = 20s, .literal_bytes = 12 * mib, .answer_bytes = 16 * mib};
    using Answer = std::function<bool(Wire&)>;
    struct Case {
        const char* name;
        Answer answer;
        std::optional<imap::Refused> refused;
        std::vector<std::size_t> bodies;  // when taken
    };
    const std::vector<Case> cases{
        {"eight literals, each under the cap, together over the answer's",
         [](Wire& wire) {
             if (!wire.send("* 1 FETCH (UID 1")) return false;
             for (int i = 1; i <= 8; ++i) {
                 if (!wire.send(fmt::format(" BODY[{}] ", i)) || !send_literal(wire, 11 * mib)) return false;
             }
             return wire.send(")\r\n");
         },
         imap::Refused{"other", "the server sent an answer of more than 16777216 bytes"},
         {}},
        {"one literal over its cap",
         [](Wire& wire) {
             return wire.send("* 1 FETCH (UID 1 BODY[] ") && send_literal(wire, 13 * mib) && wire.send(")\r\n");
         },
         imap::Refused{"other", "the server sent a literal of 13631488 bytes"},
         {}},
        {"lines that go on through empty literals",
         [](Wire& wire) {
             const std::string line = "* 1 FETCH (X" + std::string(1000 * 1000, ' ') + "{0}\r\n";
             for (int i = 0; i < 100; ++i) {
                 if (!wire.send(line)) return false;
             }
             return wire.send(")\r\n");
         },
         imap::Refused{"other", "the server sent an answer of more than 16777216 bytes"},
         {}},
        {"two messages, each at the literal cap",
         [](Wire& wire) {
             for (std::uint32_t uid : {1, 2}) {
                 if (!wire.send(fmt::format("* {} FETCH (UID {} BODY[] ", uid, uid)) || !send_literal(wire, 12 * mib) ||
                     !wire.send(")\r\n"))
                     return false;
             }
             return true;
         },
         std::nullopt,
         {12 * mib, 12 * mib}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t sent = 0;
        Scripted s(
            [&](Wire& wire) {
                const std::string tag = wire.tag();
                if (c.answer(wire)) wire.send(tag + " OK done\r\n");
                sent = wire.sent();
            },
            limits);
        ASSERT_TRUE(velk_testing::reset_peak_memory());
        const std::size_t before = velk_testing::peak_memory_kib() * 1024;
        ASSERT_TRUE(s.session.uid_fetch({1, 2}));
        std::vector<std::size_t> bodies;
        std::optional<imap::Refused> refused;
        for (;;) {
            auto next = s.session.next_fetched();
            if (!next) {
                refused = imap::refusal(next.error());
                break;
            }
            if (!*next) break;
            bodies.push_back((*next)->body.value_or("").size());
        }
        const std::size_t grown = velk_testing::peak_memory_kib() * 1024 - before;
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(bodies, c.bodies);
        if (c.refused) {
            EXPECT_FALSE(s.session.logout()) << "the connection is given up";
            (void)s.heard();
            // What the client read ends at the bound; the rest is what socket
            // buffers took before it hung up, well below all it was offered.
            // Lines joined into one text may take thrice the bound as it grows.
            EXPECT_LT(sent, 64 * mib);
            EXPECT_LT(grown, 56 * mib);
        }
    }
}

TEST(ImapFolders, ACollectedAnswerIsBoundedAsAWhole) {
    Scripted s(
        [](Wire& wire) {
            const std::string tag = wire.tag();
            const std::string folder = "* LIST () \".\" \"" + std::string(4000, 'f') + "\"\r\n";
            for (int i = 0; i < 400 && wire.send(folder); ++i) {}
            wire.send(tag + " OK listed\r\n");
        },
        {.step = 20s, .message = 20s, .literal_bytes = 1u << 20, .answer_bytes = 1u << 20});
    auto folders = s.session.list();
    ASSERT_FALSE(folders);
    EXPECT_EQ(imap::refusal(folders.error()),
              (imap::Refused{"other", "the server sent an answer of more than 1048576 bytes"}));
}

TEST(ImapFolders, ExamineListAndSearchReadTheirAnswers) {
    Scripted s([](Wire& wire) {
        std::string tag = wire.tag();
        wire.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n" + tag + " OK [READ-ONLY] done\r\n");
        tag = wire.tag();
        wire.send("* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST (\\Trash \\HasNoChildren) \".\" \"Deleted Items\"\r\n"
                  "* LIST () NIL {7}\r\na \"b\" c\r\n" +
                  tag + " OK listed\r\n");
        tag = wire.tag();
        wire.send("* SEARCH 4 9 2\r\n" + tag + " OK found\r\n");
        tag = wire.tag();
        wire.send(tag + " NO [NONEXISTENT] Mailbox doesn't exist: Nope\r\n");
    });
    auto examined = s.session.examine("INBOX");
    ASSERT_TRUE(examined);
    EXPECT_EQ(examined->exists, 3u);
    EXPECT_EQ(examined->uid_validity, 77u);
    auto folders = s.session.list();
    ASSERT_TRUE(folders);
    ASSERT_EQ(folders->size(), 3u);
    EXPECT_EQ((*folders)[1].name, "Deleted Items");
    EXPECT_EQ((*folders)[1].attributes, (std::vector<std::string>{"\\Trash", "\\HasNoChildren"}));
    EXPECT_EQ((*folders)[2].name, "a \"b\" c");
    EXPECT_EQ(s.session.uid_search_from(2).value(), (std::vector<std::uint32_t>{4, 9, 2}));
    auto missing = s.session.examine("Nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(imap::refusal(missing.error()).kind, "other");
}

TEST(ImapRefused, JsonHasKindThenText) {
    EXPECT_EQ(imap::Refused({"unreachable", "no greeting"}).to_json().dump(),
              R"({"kind":"unreachable","text":"no greeting"})");
    EXPECT_EQ(imap::Reached{7}.to_json().dump(), R"({"inbox":7})");
}

TEST(ImapDovecot, SignsInWithAQuotedPasswordExaminesAndAppends) {
    Dovecot dovecot(R"(pa"ss\wo rd)");
    dovecot.add("INBOX", "Subject: one\r\n\r\nbody\r\n");
    dovecot.start();
    {
        auto connection = imap::connect("localhost", dovecot.port(), velk_testing::mail::reach(dovecot));
        ASSERT_TRUE(connection) << connection.error().text;
        auto wrong = imap::open_over(std::move(*connection), Dovecot::user, "nope");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind, "refused");
    }
    auto connection = imap::connect("localhost", dovecot.port(), velk_testing::mail::reach(dovecot));
    ASSERT_TRUE(connection);
    auto session = imap::open_over(std::move(*connection), Dovecot::user, R"(pa"ss\wo rd)");
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_TRUE(session->append("INBOX", "(\\Seen)", "Subject: two\r\n\r\nsecond\r\n"));
    auto reached = imap::check_over(*session);
    ASSERT_TRUE(reached) << reached.error().text;
    EXPECT_EQ(reached->inbox, 2u);
}

}  // namespace
