// The stand-in service driven over a raw WebSocket on 127.0.0.1, speaking the
// protocol through our codec.

#include "morva/standin/server.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "morva/proto/codec.hpp"
#include "morva/proto/keysign.hpp"
#include "morva/standin/store.hpp"
#include "standin/standin_fixture.hpp"
#include "velk_testing/peak_memory.hpp"
#include "velk_testing/reporting_child.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace standin_testing;

// Leaving out `client_msg_id` gives an edit with an empty id, enough for the edits that are
// expected to be refused.
v0::Request text_edit(const std::string& chat_id, std::uint64_t seq, const std::string& text,
                      const std::string& client_msg_id = {}) {
    v0::Request request;
    auto& edit = request.kind.set_edit_message();
    // This assignment replaces the whole request, so the body has to be filled in after it.
    edit = {.chat_id = chat_id, .seq = seq, .client_msg_id = client_msg_id};
    edit.body.emplace().kind.set_text().text = text;
    return request;
}

// A P-256 device key made by OpenSSL, signing as the protocol asks: r then s.
class DeviceKey {
public:
    // The key is owned by `key_` and freed with it. The public half is copied out once here, so
    // callers can read it without touching OpenSSL.
    DeviceKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
        std::size_t size = 0;
        // The first call has no buffer and only reports the size needed, and the second fills the
        // resized buffer. In OpenSSL's default uncompressed form a P-256 point takes 65 bytes.
        EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &size);
        public_key.resize(size);
        EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, public_key.data(), size, &size);
    }
    // Returns exactly 64 bytes. OpenSSL signs into DER, a structure of varying length, so the two
    // numbers are taken out of it and written side by side.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t size = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        // Called without a buffer, this gives the largest size the signature may have. The second
        // call sets `size` to the length really written, which can be smaller, so the parsing
        // below goes by `size` and not by the vector's length.
        EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size());
        std::vector<std::uint8_t> der(size);
        EVP_DigestSign(ctx.get(), der.data(), &size, message.data(), message.size());
        // The parser moves this pointer past what it has read, so it gets a copy and `der` keeps
        // its own.
        const unsigned char* at = der.data();
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(size)),
                                                                  ECDSA_SIG_free);
        std::vector<std::uint8_t> out(64);
        // Padding to 32 bytes matters when a number is short: an r of 31 bytes gets one leading
        // zero, where an unpadded write would leave it shifted by a byte.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32);
        return out;
    }
    v0::DeviceInfo info() const {
        return {.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk", .platform = "linux",
                .key_alg = v0::KeyAlg::KEY_ALG_P256, .public_key = public_key};
    }
    // Readable from outside because the key sign-in both sends it and builds the signed bytes from
    // it.
    std::vector<std::uint8_t> public_key;

private:
    // The deleter is part of the type, so the constructor has to pass `EVP_PKEY_free` along with
    // the key.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Builds a sign-in that fits one connection only: the signature covers the challenge from that
// connection's welcome together with the key being presented.
v0::Request key_sign_in(const DeviceKey& key, std::span<const std::uint8_t> challenge) {
    v0::Request request;
    auto& ask = request.kind.set_sign_in_with_key();
    ask.device = key.info();
    ask.signature = key.sign(morva::proto::keysign::key_sign_in_bytes(challenge, 1, key.public_key));
    return request;
}

TEST_F(StandinTest, HandshakeAnswersOrRefusesEachWayOfSigningIn) {
    v0::Welcome welcome;
    auto wire = greeted(anonymous_hello(), &welcome);
    // An anonymous connection is given a challenge to sign and no principal, as nobody has signed
    // in on it yet.
    EXPECT_EQ(welcome.key_challenge.size(), 32u);
    EXPECT_TRUE(welcome.principal_id.empty());

    // Pings are answered before any sign-in, and the client's time comes back unchanged.
    v0::Frame ping;
    ping.body.set_ping().client_time_ms = 77;
    wire->send(ping);
    auto pong = wire->read();
    ASSERT_TRUE(pong && pong->body.pong());
    EXPECT_EQ(pong->body.pong()->client_time_ms, 77);

    v0::Request listing;
    listing.kind.set_list_chats();
    auto refused = wire->ask(listing);
    ASSERT_TRUE(refused.kind.error());
    // The refusal concerns the request alone: an anonymous connection is accepted, but it may not
    // list chats.
    EXPECT_EQ(refused.kind.error()->code, Code::CODE_UNAUTHENTICATED);

    v0::Hello::Auth dev;
    dev.set_dev().account = "alice";
    v0::Hello::Auth unknown_session;
    unknown_session.set_session().token = "v0.nothing";
    // A greeting with credentials that do not hold is answered by an error response in place of a
    // welcome, and then the connection ends. The empty read at the end stands for that.
    for (const auto& auth : {dev, unknown_session}) {
        Wire refused_wire(server_->port());
        refused_wire.send(hello_with(auth));
        auto answer = refused_wire.read();
        ASSERT_TRUE(answer && answer->body.response() && answer->body.response()->kind.error());
        EXPECT_EQ(answer->body.response()->kind.error()->code, Code::CODE_UNAUTHENTICATED);
        EXPECT_FALSE(refused_wire.read()) << "the refused connection stays open";
    }

    // Here there is no error to read: a ping sent before the greeting ends the connection without
    // an answer.
    Wire not_hello(server_->port());
    not_hello.send(ping);
    EXPECT_FALSE(not_hello.read()) << "a first frame that is not Hello is served";

    Wire oversized(server_->port());
    // Greeted first, so that the size of the next frame, and not a missing greeting, is what ends
    // the connection. That frame is one byte over the limit.
    oversized.send(anonymous_hello());
    ASSERT_TRUE(oversized.read());
    oversized.send_raw(std::vector<std::uint8_t>(morva::proto::codec::max_frame_bytes + 1, 0));
    EXPECT_FALSE(oversized.read()) << "a frame over 1 MiB is read";
}

TEST_F(StandinTest, PhoneSignInGivesASessionTheNextConnectionUses) {
    // The number is written with spaces here and without them further down, and the service is
    // expected to accept both ways.
    auto [token, account] = sign_in("+44 7700 900123");
    ASSERT_FALSE(token.empty());
    v0::Welcome welcome;
    auto wire = greeted(session_hello(token), &welcome);
    EXPECT_EQ(welcome.principal_id, account);
    EXPECT_FALSE(welcome.device_id.empty());
    // A connection that starts with a session is already signed in, so it gets a principal and a
    // device but no challenge.
    EXPECT_TRUE(welcome.key_challenge.empty());

    // A wrong code is refused and the same number signs in to the same account.
    auto again = greeted(anonymous_hello());
    v0::Request code;
    code.kind.set_request_code().phone = "+447700900123";
    ASSERT_TRUE(again->ask(code).kind.code_sent());
    v0::Request wrong;
    auto& ask = wrong.kind.set_verify_code();
    ask.phone = "+447700900123";
    // Has to differ from `test_code`, or the attempt would succeed.
    ask.code = "000000";
    ask.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_PHONE};
    auto refused = again->ask(wrong);
    ASSERT_TRUE(refused.kind.error());
    EXPECT_EQ(refused.kind.error()->code, Code::CODE_INVALID);
    // Of the 13 characters the first three and the last two stay readable, and the eight between
    // them become stars.
    EXPECT_EQ(morva::standin::masked_phone("+447700900123"), "+44********23");
}

TEST_F(StandinTest, TwoAccountsExchangeMessagesAndARetriedSendIsStoredOnce) {
    auto [token_a, account_a] = sign_in("+15550000001");
    auto [token_b, account_b] = sign_in("+15550000002");
    auto a = greeted(session_hello(token_a));
    auto b = greeted(session_hello(token_b));

    v0::Request open;
    open.kind.set_open_direct_chat().peer_account_id = account_b;
    auto opened = a->ask(open);
    ASSERT_TRUE(opened.kind.chat_opened());
    const std::string chat = opened.kind.chat_opened()->chat_id;
    // Opening the chat is pushed to the other account. It is taken off here so that the next push
    // read is the message.
    auto created = b->next_push();
    ASSERT_TRUE(created && created->kind.update() && created->kind.update()->kind.chat_created());

    v0::Request send;
    auto& message = send.kind.set_send_message();
    message.chat_id = chat;
    // The fixed id is what makes the second send a retry: the same request goes out twice, and the
    // service is to recognise it by this id.
    message.client_msg_id = "0190f0f0-0000-7000-8000-000000000001";
    message.body.emplace().kind.set_text().text = "hello";
    auto first = a->ask(send);
    auto retried = a->ask(send);
    ASSERT_TRUE(first.kind.sent());
    // The whole answers are compared, so the retry must report the same message number and time as
    // the first send.
    EXPECT_EQ(first, retried);
    auto pushed = b->next_push();
    ASSERT_TRUE(pushed && pushed->kind.update() && pushed->kind.update()->kind.new_message());
    EXPECT_EQ(pushed->kind.update()->kind.new_message()->entry->body->kind.text()->text, "hello");

    v0::Request history;
    history.kind.set_get_history().chat_id = chat;
    auto page = b->ask(history);
    ASSERT_TRUE(page.kind.history());
    EXPECT_EQ(page.kind.history()->entries.size(), 1u) << "the retried send was stored twice";

    // After a restart on the same file, the update log is still there.
    const auto before = server_->received().size();
    // The fixture's server keeps the frames it receives for tests to look at. The server with a
    // short deadline further down is started without that and must keep none.
    EXPECT_GT(before, 0u);
    // Both connections are let go before the server they are connected to is replaced.
    a.reset();
    b.reset();
    restart();
    auto b_again = greeted(session_hello(token_b));
    // The old token still opens a connection, so sessions outlive the restart together with the
    // log. Asking from 0 returns the log from its beginning.
    v0::Request updates;
    updates.kind.set_get_updates().since_pts = 0;
    auto log = b_again->ask(updates);
    ASSERT_TRUE(log.kind.updates());
    const auto& listed = log.kind.updates()->updates;
    ASSERT_FALSE(listed.empty());
    EXPECT_TRUE(listed.back().kind.new_message());
    // The last update on a complete page carries the log's current position, which is why nothing
    // more is announced.
    EXPECT_EQ(listed.back().pts, log.kind.updates()->pts);
    EXPECT_FALSE(log.kind.updates()->more);
}

TEST_F(StandinTest, TestModeScriptsAnswersPushesAndConnections) {
    auto [token, account] = sign_in("+15550000003");
    auto wire = greeted(session_hello(token));

    v0::Response scripted;
    scripted.kind.set_error(v0::Status{.code = Code::CODE_RATE_LIMITED, .message = "slow down"});
    // An armed answer is tied to one kind of request and used up by the first request of that
    // kind. The second listing below gets the real answer.
    server_->arm(v0::Request::Kind::Case::list_chats, {.answer = scripted, .delay = std::chrono::milliseconds(5)});
    v0::Request listing;
    listing.kind.set_list_chats();
    EXPECT_EQ(wire->ask(listing), scripted);
    EXPECT_TRUE(wire->ask(listing).kind.chats()) << "an armed answer is used once";

    // The push is handed over as it stands and addressed by account. Its chat id belongs to no
    // chat made in this test.
    v0::Push typing;
    typing.kind.set_typing().chat_id = "chat";
    server_->push(account, typing);
    EXPECT_EQ(wire->next_push(), typing);

    // Reconnecting is a kind of frame and not a push, so it is read with `read` and not with
    // `next_push`.
    server_->send_reconnect(250);
    auto reconnect = wire->read();
    ASSERT_TRUE(reconnect && reconnect->body.reconnect());
    EXPECT_EQ(reconnect->body.reconnect()->after_ms, 250u);

    server_->drop_connections();
    EXPECT_FALSE(wire->read());

    // Applies to the next welcome only, so a new connection has to be opened after it. That
    // welcome cannot be decoded, which the reader reports as nothing read.
    server_->garble_next_welcome();
    Wire garbled(server_->port());
    garbled.send(anonymous_hello());
    EXPECT_FALSE(garbled.read()) << "the first frame decoded";
}

TEST_F(StandinTest, KeySignInMakesAnAccountOnceAndTheChallengeServesOneAttempt) {
    DeviceKey key;
    v0::Welcome welcome;
    auto wire = greeted(anonymous_hello(), &welcome);
    // A key the service has not seen makes a new account, as `created` shows. The second
    // connection below finds that same account again.
    auto first = wire->ask(key_sign_in(key, welcome.key_challenge));
    ASSERT_TRUE(first.kind.signed_in()) << v0::debug_string(first.kind);
    EXPECT_TRUE(first.kind.signed_in()->account->created);
    // Same connection, same key and a valid signature: what fails is the challenge, which the
    // first attempt used up.
    auto reused = wire->ask(key_sign_in(key, welcome.key_challenge));
    ASSERT_TRUE(reused.kind.error());
    EXPECT_EQ(reused.kind.error()->code, Code::CODE_INVALID);

    // `welcome` is overwritten with this connection's challenge, and the stale attempt further
    // down signs that one again.
    auto other_wire = greeted(anonymous_hello(), &welcome);
    auto again = other_wire->ask(key_sign_in(key, welcome.key_challenge));
    ASSERT_TRUE(again.kind.signed_in());
    EXPECT_FALSE(again.kind.signed_in()->account->created);
    EXPECT_EQ(again.kind.signed_in()->account->account_id, first.kind.signed_in()->account->account_id);

    // A signature over another connection's challenge does not hold.
    auto stale = greeted(anonymous_hello())->ask(key_sign_in(key, welcome.key_challenge));
    ASSERT_TRUE(stale.kind.error());
    // The code differs from the one for a used challenge: there the challenge was gone, here it is
    // unused but the signature was made over another one.
    EXPECT_EQ(stale.kind.error()->code, Code::CODE_UNAUTHENTICATED);
}

TEST_F(StandinTest, TwoStepPasswordGuardsTheNextPhoneSignIn) {
    auto [token, account] = sign_in("+15550000010");
    v0::Request set;
    // Setting the password takes a signed-in connection, and it takes effect at the next sign-in
    // by phone.
    set.kind.set_set_two_step().password = "hunter2";
    ASSERT_TRUE(greeted(session_hello(token))->ask(set).kind.ok());
    // The service's files keep a salted hash, never the password.
    for (const auto& file : std::filesystem::recursive_directory_iterator(folder_)) {
        if (!file.is_regular_file()) continue;  // the object storage's folder is read through
        // The folder is searched through all its levels, so files the database keeps beside its
        // main one are covered too. An unreadable file stops the test and is not skipped.
        const auto bytes = base::read_file(file.path(), 64 << 20);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->find("hunter2"), std::string::npos) << file.path();
    }

    auto wire = greeted(anonymous_hello());
    v0::Request code;
    code.kind.set_request_code().phone = "+15550000010";
    ASSERT_TRUE(wire->ask(code).kind.code_sent());
    v0::Request verify;
    auto& ask = verify.kind.set_verify_code();
    ask.phone = "+15550000010";
    // The code is right, yet it does not sign the account in: the answer asks for the password and
    // hands out a continuation that links the two steps.
    ask.code = test_code;
    ask.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_PHONE};
    auto needs = wire->ask(verify);
    ASSERT_TRUE(needs.kind.needs_two_step());
    v0::Request check;
    // The same request, with the same continuation, is used for both attempts below. A wrong
    // password therefore does not end the sign-in.
    check.kind.set_check_two_step().continuation = needs.kind.needs_two_step()->continuation;
    check.kind.check_two_step()->password = "wrong";
    auto refused = wire->ask(check);
    ASSERT_TRUE(refused.kind.error());
    EXPECT_EQ(refused.kind.error()->code, Code::CODE_FORBIDDEN);
    check.kind.check_two_step()->password = "hunter2";
    auto done = wire->ask(check);
    ASSERT_TRUE(done.kind.signed_in());
    // Ends in the account that set the password, not in a new one.
    EXPECT_EQ(done.kind.signed_in()->account->account_id, account);
}

TEST_F(StandinTest, AccountsAreNamedAndFoundByNumber) {
    auto [token, account] = sign_in("+15550000030");
    auto [other_token, other] = sign_in("+15550000031");
    auto wire = greeted(session_hello(token));
    // Sets the name and returns the answer's kind. The fresh id on each call keeps the three
    // attempts from being taken for retries of one another.
    const auto named = [&](std::string name) {
        v0::Request set;
        set.kind.set_set_profile(v0::SetProfile{.display_name = std::move(name), .client_msg_id = base::uuid_v4()});
        return wire->ask(set).kind;
    };
    // Both ends of the length rule: an empty name is refused, and so is one of 65 letters.
    EXPECT_EQ(named("").error()->code, Code::CODE_INVALID);
    EXPECT_EQ(named(std::string(65, 'a')).error()->code, Code::CODE_INVALID);
    // The name contains two letters of two bytes each in UTF-8, and the lookup below must return
    // the same bytes.
    ASSERT_TRUE(named("Desk \xC3\xA9t\xC3\xA9").ok());

    auto other_wire = greeted(session_hello(other_token));
    // Asks from the other account, since finding someone by number has to work between accounts
    // that share no chat.
    const auto found = [&](std::string phone) {
        v0::Request find;
        find.kind.set_find_account().by.set_phone(std::move(phone));
        return other_wire->ask(find).kind;
    };
    // The number was registered without spaces and is looked up with them.
    auto hit = found("+1 555 000 0030");
    ASSERT_TRUE(hit.found()) << v0::debug_string(hit);
    EXPECT_EQ(hit.found()->account_id, account);
    EXPECT_EQ(hit.found()->display_name, "Desk \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(found("+15550000039").error()->code, Code::CODE_NOT_FOUND);
    v0::Request by_handle;
    by_handle.kind.set_find_account().by.set_handle("@desk");
    // A handle nobody has set finds nobody.
    EXPECT_EQ(other_wire->ask(by_handle).kind.error()->code, Code::CODE_NOT_FOUND);
}

TEST(TwoStepHash, MatchesOnlyItsOwnPassword) {
    const std::string kept = morva::standin::hash_two_step("hunter2");
    EXPECT_NE(kept, morva::standin::hash_two_step("hunter2"));  // a fresh salt each time
    // An empty password has no hash, and the empty string is what is stored for it.
    EXPECT_EQ(morva::standin::hash_two_step(""), "");
    struct Case {
        std::string kept;
        std::string password;
        bool matches;
    };
    // Anything that is not a complete stored hash matches nothing. That includes two empty
    // strings, so an account without a password cannot pass the check with an empty one. The last
    // case is a real hash with its final two characters cut off.
    const std::vector<Case> cases = {
        {kept, "hunter2", true},
        {kept, "hunter3", false},
        {kept, "", false},
        {"", "", false},
        {"hunter2", "hunter2", false},  // a password in the clear is no hash
        {"scrypt$zz$00", "hunter2", false},
        {kept.substr(0, kept.size() - 2), "hunter2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(morva::standin::two_step_matches(c.kept, c.password), c.matches) << c.kept;
}

TEST_F(StandinTest, RevokedDevicesAndDeletedAccountsLoseTheirSessions) {
    // The same number signs in twice, which gives one account with two devices and two sessions.
    auto [first_token, account] = sign_in("+15550000020");
    auto [second_token, same_account] = sign_in("+15550000020");
    ASSERT_EQ(account, same_account);
    v0::Welcome second_welcome;
    auto first = greeted(session_hello(first_token));
    auto second = greeted(session_hello(second_token), &second_welcome);

    v0::Request revoke;
    // The device's id is known from the welcome its own connection received, which is why that
    // welcome was kept.
    revoke.kind.set_revoke_device().device_id = second_welcome.device_id;
    ASSERT_TRUE(first->ask(revoke).kind.ok());
    // The ping gives the service something to answer if the connection were still being served.
    // Nothing coming back shows that it ended.
    v0::Frame ping;
    ping.body.set_ping();
    second->send(ping);
    EXPECT_FALSE(second->read()) << "the revoked device's connection stays open";
    // A new connection with the revoked device's token is refused as well, so revoking reaches the
    // session and not just the open connection.
    Wire refused(server_->port());
    refused.send(session_hello(second_token));
    auto answer = refused.read();
    ASSERT_TRUE(answer && answer->body.response() && answer->body.response()->kind.error());

    // A second account is needed because the deleted one can no longer ask what others see of it.
    auto [peer_token, peer] = sign_in("+15550000021");
    v0::Request remove;
    // Deletion is confirmed with the account's own number, which may be written with spaces.
    remove.kind.set_delete_account().confirmation = "+1 555 000 0020";
    auto removed = first->ask(remove);
    ASSERT_TRUE(removed.kind.ok()) << v0::debug_string(removed.kind);
    auto asker = greeted(session_hello(peer_token));
    v0::Request profiles;
    profiles.kind.set_get_profiles().account_ids = {account};
    auto listed = asker->ask(profiles);
    ASSERT_TRUE(listed.kind.profiles());
    // The profile can still be asked for, but only its id and the deleted mark are left, so old
    // chats can show that the account is gone.
    EXPECT_EQ(listed.kind.profiles()->profiles, (std::vector<v0::Profile>{{.account_id = account, .deleted = true}}));
    v0::Request open;
    open.kind.set_open_direct_chat().peer_account_id = account;
    auto gone = asker->ask(open);
    ASSERT_TRUE(gone.kind.error());
    EXPECT_EQ(gone.kind.error()->code, Code::CODE_NOT_FOUND);
}

TEST_F(StandinTest, UpdatesPageAndAFarGapAnswersDifferenceTooLong) {
    // The setting takes effect only when the server starts, hence the restart before any sign-in.
    service_.difference_limit = 3;
    restart();
    auto [token, account] = sign_in("+15550000030");
    auto [peer_token, peer] = sign_in("+15550000031");
    auto wire = greeted(session_hello(token));
    v0::Request open;
    open.kind.set_open_direct_chat().peer_account_id = peer;
    const auto chat = wire->ask(open).kind.chat_opened()->chat_id;
    for (int i = 0; i < 3; ++i) {
        v0::Request send;
        send.kind.set_send_message().chat_id = chat;
        // None of these sends carries a client id, and still each one is stored as a message of
        // its own.
        send.kind.send_message()->body.emplace().kind.set_text().text = "m" + std::to_string(i);
        ASSERT_TRUE(wire->ask(send).kind.sent());
    }
    // The account's log: its sign-in, its own chat, the chat and three messages.
    v0::Request far;
    far.kind.set_get_updates().since_pts = 0;
    auto too_long = wire->ask(far);
    ASSERT_TRUE(too_long.kind.difference_too_long());
    // The log stands at 6 and the request starts from 0. Those six missing updates are over the
    // limit of three, so only the current position comes back and no updates.
    EXPECT_EQ(too_long.kind.difference_too_long()->pts, 6u);

    v0::Request page;
    // From 4 only updates 5 and 6 are missing, which is within the limit. A page of one holds
    // update 5 and announces more.
    page.kind.set_get_updates() = {.since_pts = 4, .limit = 1};
    auto first = wire->ask(page);
    ASSERT_TRUE(first.kind.updates());
    ASSERT_EQ(first.kind.updates()->updates.size(), 1u);
    EXPECT_EQ(first.kind.updates()->updates[0].pts, 5u);
    EXPECT_TRUE(first.kind.updates()->more);
    // Moving on from the last update received gives update 6, and the log is finished.
    page.kind.get_updates()->since_pts = 5;
    auto last = wire->ask(page);
    ASSERT_TRUE(last.kind.updates());
    EXPECT_EQ(last.kind.updates()->updates.at(0).pts, 6u);
    EXPECT_FALSE(last.kind.updates()->more);
}

TEST_F(StandinTest, TypingAndReadMarksReachTheOtherSide) {
    auto [token, account] = sign_in("+15550000040");
    auto [peer_token, peer] = sign_in("+15550000041");
    auto me = greeted(session_hello(token));
    auto them = greeted(session_hello(peer_token));
    v0::Request open;
    open.kind.set_open_direct_chat().peer_account_id = peer;
    const auto chat = me->ask(open).kind.chat_opened()->chat_id;
    ASSERT_TRUE(them->next_push());  // the chat

    v0::Request typing;
    typing.kind.set_set_typing().chat_id = chat;
    ASSERT_TRUE(me->ask(typing).kind.ok());
    auto typed = them->next_push();
    ASSERT_TRUE(typed && typed->kind.typing());
    EXPECT_EQ(typed->kind.typing()->member_id, account);

    v0::Request read;
    // A read mark at 0 is still accepted and passed on to the other member.
    read.kind.set_mark_read() = {.chat_id = chat, .seq = 0, .client_msg_id = "read-1"};
    ASSERT_TRUE(me->ask(read).kind.ok());
    auto marked = them->next_push();
    ASSERT_TRUE(marked && marked->kind.update() && marked->kind.update()->kind.read_up_to());
    EXPECT_EQ(marked->kind.update()->kind.read_up_to()->member_id, account);

    // A silenced request is never answered; later frames still are, in order.
    server_->arm(v0::Request::Kind::Case::set_typing, {.silent = true});
    // The frame is built by hand with a request number of its own. `ask` would wait for an answer
    // that is not coming.
    v0::Frame silenced;
    silenced.req_id = 900;
    silenced.body.set_request(typing);
    me->send(silenced);
    // Frames are handled in order, so once this ping is answered the silenced request has been
    // passed over and will get no late answer.
    v0::Frame ping;
    ping.body.set_ping();
    me->send(ping);
    // Other frames may arrive ahead of the pong. Each is checked for the silenced number until the
    // pong ends the loop.
    for (;;) {
        auto got = me->read();
        ASSERT_TRUE(got);
        EXPECT_NE(got->req_id, 900u) << "the silenced request was answered";
        if (got->body.pong()) break;
    }
    auto received = server_->received();
    // Being left unanswered must not mean being lost: the request did arrive and was recorded.
    EXPECT_TRUE(std::ranges::any_of(received, [](const v0::Frame& f) { return f.req_id == 900; }));
}

TEST_F(StandinTest, ChatListComesInPagesOfAHundredAndRefusesAnUnknownCursor) {
    auto [token, account] = sign_in("+15550000050");
    auto [peer_token, peer] = sign_in("+15550000051");
    auto [other_token, other] = sign_in("+15550000052");
    auto wire = greeted(session_hello(token));
    std::set<std::string> made;
    // Runs from 0 to 100 inclusive, so 101 groups are made. With the account's own chat that makes
    // 102 entries, one full page of 100 and a page of two.
    for (int i = 0; i <= 100; ++i) {
        v0::Request create;
        create.kind.set_create_group() = {.title = "g" + std::to_string(i), .member_ids = {peer}};
        auto answer = wire->ask(create);
        ASSERT_TRUE(answer.kind.chat_opened()) << v0::debug_string(answer.kind);
        made.insert(answer.kind.chat_opened()->chat_id);
    }

    std::vector<std::size_t> page_sizes;
    std::set<std::string> listed;
    std::string cursor;
    do {
        v0::Request listing;
        // An empty cursor asks for the first page. Each later page starts from the cursor the
        // previous one returned, and an empty one ends the listing.
        listing.kind.set_list_chats().cursor = cursor;
        auto page = wire->ask(listing);
        ASSERT_TRUE(page.kind.chats()) << v0::debug_string(page.kind);
        page_sizes.push_back(page.kind.chats()->chats.size());
        for (const auto& chat : page.kind.chats()->chats)
            if (chat.kind != v0::ChatKind::CHAT_KIND_SELF) listed.insert(chat.chat_id);
        cursor = page.kind.chats()->cursor;
    } while (!cursor.empty() && page_sizes.size() < 5);
    // The groups and the account's own chat.
    EXPECT_EQ(page_sizes, (std::vector<std::size_t>{100, 2}));
    // A set would hide a group listed twice, but together with the page sizes it cannot: 102
    // entries less the account's own chat leave exactly 101 for the 101 groups.
    EXPECT_EQ(listed, made);

    // A chat of two other accounts is no cursor of this one.
    v0::Request open;
    // Opened by the third account with the second, so the chat exists while the listing account
    // has no part in it.
    open.kind.set_open_direct_chat().peer_account_id = peer;
    auto opened = greeted(session_hello(other_token))->ask(open);
    ASSERT_TRUE(opened.kind.chat_opened());
    // A cursor that means nothing and a real chat the account cannot see are refused alike.
    for (const std::string& unknown : {std::string("not-a-cursor"), opened.kind.chat_opened()->chat_id}) {
        v0::Request listing;
        listing.kind.set_list_chats().cursor = unknown;
        EXPECT_EQ(refusal_code(wire->ask(listing)), Code::CODE_INVALID) << unknown;
    }
}

TEST_F(StandinTest, ContactsAreAddedListedAndRemovedWithTheirUpdates) {
    auto [token, account] = sign_in("+15550000060");
    auto [friend_token, friend_id] = sign_in("+15550000061");
    auto wire = greeted(session_hello(token));
    // The account's updates come to each of its connections; this one only watches.
    auto watcher = greeted(session_hello(token));

    v0::Request add;
    add.kind.set_add_contact() = {.account_id = friend_id, .remark = "Bee", .client_msg_id = "contact-1"};
    auto added = wire->ask(add);
    ASSERT_TRUE(added.kind.contact()) << v0::debug_string(added.kind);
    EXPECT_EQ(added.kind.contact()->account_id, friend_id);
    EXPECT_EQ(added.kind.contact()->remark, "Bee");
    auto pushed = watcher->next_push();
    ASSERT_TRUE(pushed && pushed->kind.update() && pushed->kind.update()->kind.contact_added());
    // The watching connection is told of the contact exactly as the asking one was.
    EXPECT_EQ(pushed->kind.update()->kind.contact_added()->contact, *added.kind.contact());

    // Adding the same account again changes its remark; the list still holds it once.
    add.kind.add_contact()->remark = "B";
    // A new id, because with the old one this could be taken for a retry of the first request and
    // the remark would not change.
    add.kind.add_contact()->client_msg_id = "contact-2";
    ASSERT_TRUE(wire->ask(add).kind.contact());
    // The changed remark is pushed as well. Taking it off here leaves the removal as the next push
    // to be read.
    ASSERT_TRUE(watcher->next_push());
    v0::Request listing;
    listing.kind.set_list_contacts();
    auto listed = wire->ask(listing);
    ASSERT_TRUE(listed.kind.contacts());
    ASSERT_EQ(listed.kind.contacts()->contacts.size(), 1u);
    EXPECT_EQ(listed.kind.contacts()->contacts[0].remark, "B");
    EXPECT_TRUE(listed.kind.contacts()->cursor.empty());

    v0::Request remove;
    remove.kind.set_remove_contact() = {.account_id = friend_id, .client_msg_id = "contact-3"};
    // After this the account is no longer a contact, which the first and last of the refused cases
    // below depend on.
    ASSERT_TRUE(wire->ask(remove).kind.ok());
    auto removed = watcher->next_push();
    ASSERT_TRUE(removed && removed->kind.update() && removed->kind.update()->kind.contact_removed());
    EXPECT_EQ(removed->kind.update()->kind.contact_removed()->account_id, friend_id);
    listed = wire->ask(listing);
    ASSERT_TRUE(listed.kind.contacts());
    EXPECT_TRUE(listed.kind.contacts()->contacts.empty());

    struct Refused {
        const char* what;
        v0::Request request;
        Code code;
    };
    // The cases are numbered because each request has to be filled in after it is made, by setting
    // one arm of its kind.
    std::vector<Refused> cases(4);
    cases[0] = {"removing one no longer there", {}, Code::CODE_NOT_FOUND};
    cases[0].request.kind.set_remove_contact().account_id = friend_id;
    cases[1] = {"adding an unknown account", {}, Code::CODE_NOT_FOUND};
    // Has the form of an account id but belongs to nobody, so the refusal is for an unknown
    // account.
    cases[1].request.kind.set_add_contact().account_id = "0123456789abcdef0123456789abcdef";
    cases[2] = {"adding oneself", {}, Code::CODE_INVALID};
    cases[2].request.kind.set_add_contact().account_id = account;
    cases[3] = {"listing after one no longer a contact", {}, Code::CODE_INVALID};
    // A cursor is the id of the contact the last page ended with. Once that contact is removed it
    // marks no place in the list, and the request is refused.
    cases[3].request.kind.set_list_contacts().cursor = friend_id;
    for (const auto& refused : cases) EXPECT_EQ(refusal_code(wire->ask(refused.request)), refused.code) << refused.what;
}

TEST_F(StandinTest, GroupRecordIsGivenToItsMembersOnly) {
    auto [owner_token, owner] = sign_in("+15550000070");
    auto [member_token, member] = sign_in("+15550000071");
    auto [outsider_token, outsider] = sign_in("+15550000072");
    auto owner_wire = greeted(session_hello(owner_token));
    auto member_wire = greeted(session_hello(member_token));
    auto outsider_wire = greeted(session_hello(outsider_token));

    // The owner named among the members, and a member named twice, join once.
    v0::Request create;
    create.kind.set_create_group() = {.title = "Team", .member_ids = {member, owner, member}};
    const auto opened = owner_wire->ask(create);
    ASSERT_TRUE(opened.kind.chat_opened()) << v0::debug_string(opened.kind);
    v0::Request read;
    // The answer to creating a group holds its chat, so the members are read with a second
    // request.
    read.kind.set_get_group().chat_id = opened.kind.chat_opened()->chat_id;
    const auto created = owner_wire->ask(read);
    ASSERT_TRUE(created.kind.group()) << v0::debug_string(created.kind);
    const v0::Group& group = *created.kind.group();
    EXPECT_EQ(group.chat_id, opened.kind.chat_opened()->chat_id);
    EXPECT_EQ(group.title, "Team");
    constexpr auto person = v0::SenderKind::SENDER_KIND_PERSON;
    // The whole list is compared, so this checks the order too: the owner comes first and has its
    // own role, and the repeated names have added nobody.
    EXPECT_EQ(group.members,
              (std::vector<v0::GroupMember>{
                  {.account_id = owner, .role = v0::GroupRole::GROUP_ROLE_OWNER, .kind = person},
                  {.account_id = member, .role = v0::GroupRole::GROUP_ROLE_MEMBER, .kind = person}}));
    auto announced = member_wire->next_push();
    ASSERT_TRUE(announced && announced->kind.update() && announced->kind.update()->kind.chat_created());
    // Refers into the push held by `announced`, which has to live as long as the checks on the
    // summary do.
    const auto& summary = *announced->kind.update()->kind.chat_created()->chat;
    EXPECT_EQ(summary.chat_id, group.chat_id);
    EXPECT_EQ(summary.kind, v0::ChatKind::CHAT_KIND_GROUP);
    EXPECT_EQ(summary.title, "Team");
    // A group has no single other side, so the field that names one stays empty.
    EXPECT_TRUE(summary.peer_id.empty());
    ASSERT_TRUE(summary.last && summary.last->body && summary.last->body->kind.notice());
    // The newest entry in a new group is the notice of its creation, so the summary has something
    // to show before anyone writes.
    EXPECT_EQ(summary.last->body->kind.notice()->kind, v0::NoticeKind::NOTICE_KIND_CREATED);

    v0::Request open;
    open.kind.set_open_direct_chat().peer_account_id = member;
    auto direct = owner_wire->ask(open);
    ASSERT_TRUE(direct.kind.chat_opened());

    struct Asked {
        const char* what;
        Wire* asker;
        std::string chat_id;
        Code code;  // CODE_UNSPECIFIED: the group's record
    };
    // A group the asker is not in, a chat that does not exist and a chat that is no group all get
    // the same answer.
    const std::vector<Asked> cases = {
        {"the owner", owner_wire.get(), group.chat_id, Code::CODE_UNSPECIFIED},
        {"a member", member_wire.get(), group.chat_id, Code::CODE_UNSPECIFIED},
        {"someone outside it", outsider_wire.get(), group.chat_id, Code::CODE_NOT_FOUND},
        {"a chat that does not exist", owner_wire.get(), "0123456789abcdef0123456789abcdef", Code::CODE_NOT_FOUND},
        {"a direct chat", owner_wire.get(), direct.kind.chat_opened()->chat_id, Code::CODE_NOT_FOUND},
    };
    for (const auto& asked : cases) {
        v0::Request get;
        get.kind.set_get_group().chat_id = asked.chat_id;
        auto answer = asked.asker->ask(get);
        EXPECT_EQ(refusal_code(answer), asked.code) << asked.what;
        if (asked.code == Code::CODE_UNSPECIFIED) {
            // Owner and member are given the same record, so it does not depend on who asks.
            EXPECT_EQ(answer, created) << asked.what;
        }
    }

    v0::Request untitled;
    // A group without a title is refused, although its member is a valid one.
    untitled.kind.set_create_group().member_ids = {member};
    EXPECT_EQ(refusal_code(owner_wire->ask(untitled)), Code::CODE_INVALID);
    v0::Request stranger;
    // One unknown member is enough to have the request refused.
    stranger.kind.set_create_group() = {.title = "Nobody", .member_ids = {"0123456789abcdef0123456789abcdef"}};
    EXPECT_EQ(refusal_code(owner_wire->ask(stranger)), Code::CODE_NOT_FOUND);
}

TEST_F(StandinTest, DevicesChatIsMadeOnceAndSharedByTheAccountsDevices) {
    auto [token, account] = sign_in("+15550000080");
    auto [second_token, same_account] = sign_in("+15550000080");
    ASSERT_EQ(account, same_account);
    auto [other_token, other] = sign_in("+15550000081");
    auto wire = greeted(session_hello(token));
    v0::Request open;
    // The request has nothing to fill in: the account that asks decides which chat is meant.
    open.kind.set_open_devices_chat();
    auto first = wire->ask(open);
    ASSERT_TRUE(first.kind.chat_opened()) << v0::debug_string(first.kind);
    // Asking again returns the same chat and does not make a second one. The next line checks the
    // same from the account's other device.
    EXPECT_EQ(wire->ask(open), first);
    EXPECT_EQ(greeted(session_hello(second_token))->ask(open), first);
    // Another account gets a devices chat of its own.
    auto others = greeted(session_hello(other_token))->ask(open);
    ASSERT_TRUE(others.kind.chat_opened());
    EXPECT_NE(others.kind.chat_opened()->chat_id, first.kind.chat_opened()->chat_id);

    v0::Request listing;
    listing.kind.set_list_chats();
    auto listed = wire->ask(listing);
    ASSERT_TRUE(listed.kind.chats());
    // Beside the account's own chat, made with the account.
    ASSERT_EQ(listed.kind.chats()->chats.size(), 2u);
    EXPECT_EQ(listed.kind.chats()->chats[0].kind, v0::ChatKind::CHAT_KIND_SELF);
    // The two chats are checked by position, with the account's own chat listed ahead of the
    // devices chat.
    EXPECT_EQ(listed.kind.chats()->chats[1].chat_id, first.kind.chat_opened()->chat_id);
    EXPECT_EQ(listed.kind.chats()->chats[1].kind, v0::ChatKind::CHAT_KIND_DEVICES);
}

TEST_F(StandinTest, OnlyTheWriterEditsAMessageAndARetriedEditCountsOnce) {
    auto [token, account] = sign_in("+15550000090");
    auto [peer_token, peer] = sign_in("+15550000091");
    auto writer = greeted(session_hello(token));
    auto reader = greeted(session_hello(peer_token));
    v0::Request open;
    open.kind.set_open_direct_chat().peer_account_id = peer;
    const auto chat = writer->ask(open).kind.chat_opened()->chat_id;
    v0::Request send;
    send.kind.set_send_message().chat_id = chat;
    send.kind.send_message()->body.emplace().kind.set_text().text = "hello";
    auto sent = writer->ask(send);
    ASSERT_TRUE(sent.kind.sent());
    const auto seq = sent.kind.sent()->seq;
    ASSERT_TRUE(reader->next_push());  // the chat
    ASSERT_TRUE(reader->next_push());  // the message

    // The edit is sent twice with this id. Answers, pushes, history and log are then all checked
    // for a single effect.
    const auto edit = text_edit(chat, seq, "hello again", "edit-1");
    auto first = writer->ask(edit);
    ASSERT_TRUE(first.kind.ok()) << v0::debug_string(first.kind);
    EXPECT_EQ(writer->ask(edit), first);
    auto pushed = reader->next_push();
    ASSERT_TRUE(pushed && pushed->kind.update() && pushed->kind.update()->kind.message_edited());
    // Kept for comparison with the history below. The push it points into stays in scope until the
    // end of the test.
    const auto& edited = *pushed->kind.update()->kind.message_edited()->entry;
    EXPECT_EQ(edited.seq, seq);
    EXPECT_EQ(edited.body->kind.text()->text, "hello again");
    // The edited message keeps its number and gains the time of the edit, which is how a client
    // tells it from an untouched one.
    EXPECT_GT(edited.edited_at_ms, 0);

    v0::Request history;
    history.kind.set_get_history().chat_id = chat;
    auto page = reader->ask(history);
    ASSERT_TRUE(page.kind.history());
    ASSERT_EQ(page.kind.history()->entries.size(), 1u);
    // The message was changed in place: history still holds one entry, and it equals the one that
    // was pushed.
    EXPECT_EQ(page.kind.history()->entries[0], edited);
    v0::Request updates;
    // With no starting position given, the log is returned from its beginning.
    updates.kind.set_get_updates();
    auto log = reader->ask(updates);
    ASSERT_TRUE(log.kind.updates());
    EXPECT_EQ(std::ranges::count_if(log.kind.updates()->updates,
                                    [](const v0::Update& u) { return u.kind.message_edited() != nullptr; }),
              1)
        << "the retried edit was published again";

    // The second statement replaces the body with a new one that has no kind at all. That differs
    // from a text that is empty.
    v0::Request without_text = text_edit(chat, seq, "");
    without_text.kind.edit_message()->body.emplace();
    struct Refused {
        const char* what;
        Wire* asker;
        v0::Request request;
        Code code;
    };
    // The other member, who can read the message, is told it was not found, just as for a message
    // or chat that does not exist. Only the edit without a text is refused for its content.
    const std::vector<Refused> cases = {
        {"the other member", reader.get(), text_edit(chat, seq, "mine now"), Code::CODE_NOT_FOUND},
        {"a missing message", writer.get(), text_edit(chat, seq + 5, "late"), Code::CODE_NOT_FOUND},
        {"an unknown chat", writer.get(), text_edit("0123456789abcdef0123456789abcdef", seq, "x"),
         Code::CODE_NOT_FOUND},
        {"an edit without text", writer.get(), without_text, Code::CODE_INVALID},
    };
    for (const auto& refused : cases)
        EXPECT_EQ(refusal_code(refused.asker->ask(refused.request)), refused.code) << refused.what;
}

}  // namespace

namespace {

// The program refuses what it cannot use, naming how it is called, before it opens anything.
TEST(StandInProgram, RefusesBadArgumentsWithItsUsage) {
    // Covers a missing database, one argument too many, ports that are not numbers or lie above
    // 65535, options without their value, an unknown option and deadlines that are zero or not a
    // number.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.db", "8081", "extra"},
        {"a.db", "port"},
        {"a.db", "70000"},
        {"a.db", "80x"},
        {"--test-code"},
        {"--test-code", "424242"},
        {"--code", "424242", "a.db"},
        {"--model-server"},
        {"--test-code", "424242", "--model-server"},
        {"--hello-deadline-ms", "0", "a.db"},
        {"--hello-deadline-ms", "soon", "a.db"},
    };
    for (const auto& args : cases) {
        // The time limit is for the case where bad arguments are accepted: the program would then
        // run as a server and not end by itself.
        const auto ran = base::process::run({.program = MORVA_STANDIN_PROGRAM, .args = args,
                                             .time_limit = std::chrono::seconds(30)});
        ASSERT_TRUE(ran);
        // The exit code and the usage text are both checked, so ending for some other reason does
        // not pass.
        EXPECT_EQ(ran->exit_code, 2) << testing::PrintToString(args);
        EXPECT_NE(ran->stderr_data.find("usage: velk-account-standin"), std::string::npos);
    }
}

}  // namespace

namespace {

using namespace standin_testing;

TEST_F(StandinTest, TheTeamListAndFeishuRenewalAnswerAsConfigured) {
    // Signs in a new account, links a work address to it and then asks for the team and for a
    // renewal. It runs once before the settings change and once after, with a different number
    // each time.
    const auto ask_both = [&](const std::string& phone) {
        auto [token, account] = sign_in(phone);
        auto wire = greeted(session_hello(token));
        // The team is the accounts with a work e-mail at one domain.
        v0::Request code;
        // The phone number is part of the address, so the two runs use different addresses at the
        // same domain.
        code.kind.set_request_work_code().email = "ann" + phone + "@acme.example";
        EXPECT_TRUE(wire->ask(code).kind.code_sent());
        v0::Request link;
        link.kind.set_link_work_account(v0::LinkWorkAccount{.provider = "email",
                                                            .client_msg_id = base::uuid_v4(),
                                                            .code = test_code,
                                                            .email = code.kind.request_work_code()->email});
        wire->ask(link);
        v0::Request team;
        team.kind.set_list_team();
        v0::Request renew;
        renew.kind.set_renew_work_access() = {.provider = "feishu", .refresh_token = "r-1"};
        return std::pair{wire->ask(team), wire->ask(renew)};
    };
    // The first of the pair is the team's answer, the second the renewal's. Without a configured
    // token the renewal finds nothing to give.
    const auto [members, unknown] = ask_both("+15550000010");
    EXPECT_TRUE(members.kind.team_members());
    ASSERT_TRUE(unknown.kind.error());
    EXPECT_EQ(unknown.kind.error()->code, v0::Status::Code::CODE_NOT_FOUND);

    // Both settings are read when the server starts, so they have no effect before the restart.
    service_.off_team = true;
    service_.work_access_token = "feishu-access";
    restart();
    const auto [refused, renewed] = ask_both("+15550000011");
    ASSERT_TRUE(refused.kind.error());
    EXPECT_EQ(refused.kind.error()->code, v0::Status::Code::CODE_FORBIDDEN);
    ASSERT_TRUE(renewed.kind.work_access_renewed());
    EXPECT_EQ(renewed.kind.work_access_renewed()->access_token, "feishu-access");
    // The renewal gives a new refresh token along with the configured access token, recognised
    // here by its prefix since the rest may vary.
    EXPECT_TRUE(renewed.kind.work_access_renewed()->refresh_token.starts_with("renewed-"));
}

TEST_F(StandinTest, TeamMapsAreRecordedAndListedOnlyToTheAdmin) {
    // Builds a report with a single source. The id is new each time, so the second report counts
    // as a report of its own and not as a retry.
    const auto report = [](std::string name, std::int64_t files) {
        v0::Request request;
        request.kind.set_report_team_map() = {
            .sources = {{.kind = "share", .name = std::move(name), .how = "ready", .files = files}},
            .client_msg_id = base::uuid_v4()};
        return request;
    };
    v0::Request list;
    list.kind.set_list_team_maps();

    auto [token, account] = sign_in("+15550000020");
    auto wire = greeted(session_hello(token));
    EXPECT_FALSE(wire->ask(report("Team", 3)).kind.error());
    // A file count of -1 is accepted, and the listing below returns it unchanged.
    EXPECT_FALSE(wire->ask(report("Team again", -1)).kind.error());
    const auto refused = wire->ask(list);
    ASSERT_TRUE(refused.kind.error());
    // Reporting is open to the account, listing is not: the admin setting is still off.
    EXPECT_EQ(refused.kind.error()->code, v0::Status::Code::CODE_FORBIDDEN);

    service_.team_admin = true;
    restart();
    // The same token is used again after the restart, so the account is the same and only the
    // setting has changed.
    auto admin = greeted(session_hello(token));
    const auto listed = admin->ask(list);
    ASSERT_TRUE(listed.kind.team_maps());
    // Both reports are kept; the device's latest is its map.
    ASSERT_EQ(listed.kind.team_maps()->maps.size(), 1U);
    const auto& map = listed.kind.team_maps()->maps.front();
    EXPECT_EQ(map.account_id, account);
    EXPECT_EQ(map.device_name, "desk");
    ASSERT_EQ(map.sources.size(), 1U);
    EXPECT_EQ(map.sources.front().name, "Team again");
    EXPECT_EQ(map.sources.front().files, -1);
}

}  // namespace

namespace {

using namespace standin_testing;

// A bare TCP connection, for what a careless or hostile peer does before any
// WebSocket frame.
class RawSocket {
public:
    // The descriptor is closed if a child program is started, so no copy held there can keep the
    // connection open. `fd_` owns it from the start, which also closes it when the constructor
    // throws.
    explicit RawSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("connect failed");
        const timeval wait{.tv_sec = std::chrono::seconds(generous).count(), .tv_usec = 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    void send(std::string_view bytes) const {
        // An empty string sends nothing at all, as the silent case needs. `MSG_NOSIGNAL` turns
        // writing to a closed connection into an error the check reports, where a signal would end
        // the test program.
        if (!bytes.empty())
            ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Whether the stand-in ended the connection, whatever it wrote first, before the wait ran out.
    bool ended_by_peer() const {
        char buffer[4096];
        for (;;) {
            // Data that arrives is thrown away, such as the answer to an upgrade. Then 0 means an
            // orderly close and `ECONNRESET` an abrupt one, both of which count as ended. A wait
            // that runs out is another error and gives false.
            const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (got > 0) continue;
            return got == 0 || errno == ECONNRESET;
        }
    }

private:
    base::UniqueFd fd_;
};

// velk-account-standin as `scripts/run` starts it, with its database in the
// fixture's folder; `limit` caps its open descriptors.
struct StandinProgram {
    StandinProgram(const std::filesystem::path& database, std::optional<unsigned> limit)
        : child(start(database, limit)), port(port_of(child)) {}

    static base::process::Child start(const std::filesystem::path& database, std::optional<unsigned> limit) {
        // Port 0 lets the system choose a free one. The short deadline of 200 ms soon clears
        // connections that never greet.
        std::vector<std::string> args{"--test-code", test_code, "--hello-deadline-ms", "200", database.string(), "0"};
        std::filesystem::path program = MORVA_STANDIN_PROGRAM;
        if (limit) {
            args.insert(args.begin(), {"--nofile=" + std::to_string(*limit), "--", program.string()});
            program = "/usr/bin/prlimit";
        }
        return velk_testing::ok(
            base::process::Child::spawn({.program = program, .args = args, .discard_stderr = true}));
    }
    // From its first line, "ws://127.0.0.1:<port>/v0/ws"; 0 when it said nothing.
    static std::uint16_t port_of(const base::process::Child& child) {
        const auto address = velk_testing::first_line(child, generous).value_or("");
        const auto colon = address.rfind(':');
        if (colon == std::string::npos) return 0;
        return static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1, address.find('/', colon) - colon - 1)));
    }

    // Must stay declared before `port`: members are set up in this order, and the port is read
    // from the child.
    base::process::Child child;
    std::uint16_t port = 0;
};

// A phone sign-in on a new connection, or none when any step fails.
std::optional<std::string> try_sign_in(std::uint16_t port, const std::string& phone) {
    // A flooded server may drop the connection at any step, and the client then throws or reads
    // nothing. Both become an empty result, so the caller can simply try again.
    try {
        Wire wire(port);
        wire.send(anonymous_hello());
        const auto welcome = wire.read();
        if (!welcome || !welcome->body.welcome()) return std::nullopt;
        v0::Request code;
        code.kind.set_request_code().phone = phone;
        if (!wire.ask(code).kind.code_sent()) return std::nullopt;
        v0::Request verify;
        auto& ask = verify.kind.set_verify_code();
        ask.phone = phone;
        ask.code = test_code;
        ask.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk", .platform = "linux"};
        const auto answer = wire.ask(verify);
        if (!answer.kind.signed_in()) return std::nullopt;
        return answer.kind.signed_in()->session_token;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TEST_F(StandinTest, ConnectionsThatNeverProveThemselvesAreClosedAtTheDeadline) {
    // A server of its own with its own database, because the 50 ms deadline would be too short for
    // the fixture's other connections.
    auto strict = velk_testing::ok(morva::standin::Server::start({.database = folder_ / "strict.db",
                                                                  .port = 0,
                                                                  .service = service_,
                                                                  .hello_deadline = std::chrono::milliseconds(50)}));
    const std::uint16_t port = strict->port();
    // Greeted before the others: had its deadline held on, it would end first.
    auto proven = greeted(anonymous_hello(), nullptr, port);
    // The cases go step by step further into the handshake, from sending nothing to starting a
    // frame that is never finished. None of them completes a greeting, so the deadline applies to
    // all of them.
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"silent", ""},
        {"half an upgrade", "GET /v0/ws HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"an upgrade and no Hello",
         "GET /v0/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
        {"an upgrade and half a frame",
         "GET /v0/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n\x82\x85"},
    };
    for (const auto& c : cases) {
        const RawSocket socket(port);
        socket.send(c.sent);
        // The socket is new for each case, so each one is held to a deadline of its own.
        EXPECT_TRUE(socket.ended_by_peer()) << c.name;
    }
    v0::Frame ping;
    ping.body.set_ping().client_time_ms = 5;
    // By now the four cases have been waited for one after another, about four deadlines or 200
    // ms. The greeted connection is therefore well past 50 ms when it is asked to answer.
    proven->send(ping);
    const auto pong = proven->read();
    EXPECT_TRUE(pong && pong->body.pong()) << "a greeted connection was held to the deadline";
    // This server was started without asking for frames to be kept, although it has received a
    // greeting and a ping.
    EXPECT_TRUE(strict->received().empty()) << "frames were kept though nobody asked";
}

TEST_F(StandinTest, AFloodOfIdleConnectionsPastTheDescriptorLimitLeavesTheServiceAnswering) {
    // Low enough for the test to go past it with few sockets, while still leaving room for the
    // files the program needs.
    constexpr unsigned limit = 128;
    StandinProgram program(folder_ / "flooded.db", limit);
    ASSERT_NE(program.port, 0);
    std::vector<std::unique_ptr<RawSocket>> flood;
    for (unsigned i = 0; i < 3 * limit; ++i) flood.push_back(std::make_unique<RawSocket>(program.port));
    // Past its cap on unproven connections the stand-in closes new ones at
    // once, until the idle ones reach their deadline.
    std::optional<std::string> token;
    // Single attempts may fail while the idle connections hold the places. What counts is that a
    // complete sign-in succeeds before the waiting ends.
    EXPECT_TRUE(
        velk_testing::eventually([&] { return (token = try_sign_in(program.port, "+15550001100")).has_value(); }));
    // `try_wait` has a result only once the child has ended, so an empty one means it is still
    // running.
    EXPECT_FALSE(program.child.try_wait()) << "the stand-in ended";
}

TEST_F(StandinTest, ThePeakMemoryOfTheProgramStaysFlatUnderManyPings) {
    StandinProgram program(folder_ / "pinged.db", std::nullopt);
    ASSERT_NE(program.port, 0);
    // Greeting the program ends the deadline for this connection, which has to stay open far
    // longer than 200 ms.
    auto wire = greeted(anonymous_hello(), nullptr, program.port);
    // Clears the peak reached while starting up. Otherwise an early high point could hide growth
    // caused by the pings.
    ASSERT_TRUE(velk_testing::reset_peak_memory(program.child.pid()));
    // Read after the reset. A peak only rises from there, so the unsigned subtraction at the end
    // cannot go below zero.
    const std::uint64_t before = velk_testing::peak_memory_kib(program.child.pid());
    constexpr int batches = 200;
    constexpr int per_batch = 500;
    v0::Frame ping;
    ping.body.set_ping().client_time_ms = 1;
    for (int batch = 0; batch < batches; ++batch) {
        // All 500 answers of a batch are read before the next one is sent. This bounds what is
        // waiting on the connection, so growth cannot come from a backlog of unread answers.
        for (int i = 0; i < per_batch; ++i) wire->send(ping);
        for (int i = 0; i < per_batch; ++i) ASSERT_TRUE(wire->read()) << "batch " << batch;
    }
    // Each ping kept costs hundreds of bytes: 100,000 of them would be tens of MiB.
    const std::uint64_t grown = velk_testing::peak_memory_kib(program.child.pid()) - before;
    // The bound is 12 MiB in KiB. It leaves room for ordinary buffers and is still well below what
    // keeping all 100,000 pings would take.
    EXPECT_LT(grown, 12u * 1024) << grown << " KiB more at the peak";
}

}  // namespace
