#include "velk_terminal/velk_chat/account_link/session.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace session = velk_terminal::velk_chat::account_link::session;
namespace kept_values = velk_terminal::velk_chat::account_link::kept;
using morva::client::Error;
using morva::proto::v0::Status;
using session::Session;
using velk_testing::ok;

const std::string parts_missing(session::parts_missing_text);
const std::string not_a_session(session::not_a_session_text);

Session sample(std::string account_id, std::string token = "token-1", bool by_person = true) {
    return {.account_id = std::move(account_id),
            .display_name = "Ana",
            .session_token = std::move(token),
            .device_key = std::vector<std::uint8_t>(32, 0xab),
            .cert_body = {0x01, 0x02, 0xfe},
            .cert_key_id = "00aa11bb22cc33dd",
            .cert_signature = {0x09, 0x08},
            .by_person = by_person};
}

// The sample's JSON with one key set (or, given nullopt, left out).
std::string sample_with(const std::string& key, const std::optional<nlohmann::ordered_json>& value) {
    auto json = sample("a1").to_json();
    if (value) {
        json[key] = *value;
    } else {
        json.erase(key);
    }
    return json.dump();
}

// The unreadable item set aside between `from` and now, found by its name.
std::optional<std::string> unreadable_since(const platform::MemorySecretStore& memory, std::int64_t from) {
    for (std::int64_t ms = from; ms <= base::unix_millis(); ++ms) {
        if (auto found = memory.peek(session::keychain_service, "session-kept-unreadable-" + std::to_string(ms))) {
            return found;
        }
    }
    return std::nullopt;
}

class ChatSessionTest : public ::testing::Test {
protected:
    std::optional<std::string> item(std::string_view account) const {
        return memory_.peek(session::keychain_service, account);
    }
    void put_raw(std::string_view text) { ok(memory_.put(session::keychain_service, "session", text)); }

    platform::MemorySecretStore memory_;
    session::Keychain keychain_{memory_};
};

TEST_F(ChatSessionTest, NothingKeptReadsAsNone) {
    EXPECT_EQ(ok(session::load(keychain_)), std::nullopt);
    EXPECT_EQ(ok(session::account(keychain_)), std::nullopt);
    EXPECT_FALSE(session::is_kept(keychain_, ""));
    EXPECT_FALSE(ok(session::forget(keychain_)));
    EXPECT_EQ(memory_.size(), 0u);
}

TEST_F(ChatSessionTest, KeptFormIsCompactOrderedLowerCaseHex) {
    std::string device_key;
    for (int i = 0; i < 32; ++i) device_key += "ab";
    const std::string expected = R"({"account_id":"a1","display_name":"Ana","session_token":"token-1",)"
                                 R"("device_key":")" +
                                 device_key +
                                 R"(","cert_body":"0102fe","cert_key_id":"00aa11bb22cc33dd",)"
                                 R"("cert_signature":"0908","by_person":true})";
    EXPECT_EQ(sample("a1").text(), expected);
}

TEST_F(ChatSessionTest, ReadableFormsLoad) {
    auto without_by_person = sample("a1");
    without_by_person.by_person = false;
    auto upper_hex = sample("a1");
    upper_hex.cert_body = {0xab, 0xcd};
    struct Case {
        std::string name;
        std::string text;
        Session expected;
    };
    const std::vector<Case> cases = {
        {"as written", sample("a1").text(), sample("a1")},
        {"without by_person", sample_with("by_person", std::nullopt), without_by_person},
        {"upper-case hex", sample_with("cert_body", "ABcD"), upper_hex},
        {"unknown key", sample_with("later_field", nlohmann::ordered_json::array({1, 2})), sample("a1")},
    };
    for (const auto& c : cases) {
        put_raw(c.text);
        EXPECT_EQ(ok(session::load(keychain_)), c.expected) << c.name;
    }
}

TEST_F(ChatSessionTest, UnusableItemsAreRefusedAndSetAsideBeforeSaveOrForget) {
    std::string duplicated = sample("a1").text();
    duplicated.insert(1, R"("account_id":"a2",)");
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", not_a_session},
        {"plain text", "plain text", not_a_session},
        {"an array", "[]", not_a_session},
        {"duplicate key", duplicated, not_a_session},
        {"missing cert_key_id", sample_with("cert_key_id", std::nullopt), not_a_session},
        {"odd hex", sample_with("cert_signature", "abc"), not_a_session},
        {"not hex", sample_with("device_key", std::string(64, 'g')), not_a_session},
        {"by_person not a bool", sample_with("by_person", "yes"), not_a_session},
        {"token a number", sample_with("session_token", 5), not_a_session},
        {"31-byte device key", sample_with("device_key", std::string(62, 'a')), parts_missing},
        {"empty token", sample_with("session_token", ""), parts_missing},
        {"empty account", sample_with("account_id", ""), parts_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::MemorySecretStore saved;
        platform::MemorySecretStore forgotten;
        session::Keychain saving(saved);
        session::Keychain forgetting(forgotten);
        ok(saved.put(session::keychain_service, "session", c.text));
        ok(forgotten.put(session::keychain_service, "session", c.text));
        EXPECT_EQ(session::load(saving).error(), c.error);
        EXPECT_EQ(session::account(saving).error(), c.error);
        EXPECT_FALSE(session::is_kept(saving, "token-1"));

        const std::int64_t before = base::unix_millis();
        ok(session::save(saving, sample("b1")));
        EXPECT_EQ(ok(session::load(saving)), sample("b1"));
        EXPECT_EQ(unreadable_since(saved, before), c.text);
        EXPECT_EQ(saved.size(), 2u);

        EXPECT_TRUE(ok(session::forget(forgetting)));
        EXPECT_EQ(forgotten.peek(session::keychain_service, "session"), std::nullopt);
        EXPECT_EQ(unreadable_since(forgotten, before), c.text);
        EXPECT_EQ(forgotten.size(), 1u);
    }
}

TEST_F(ChatSessionTest, UnreadableItemIsNamedByTheClockFromTheEpoch) {
    struct Case {
        std::string name;
        std::chrono::milliseconds reading;
        std::string item;
    };
    const std::vector<Case> cases = {
        {"after the epoch", std::chrono::milliseconds(1'700'000'000'123), "session-kept-unreadable-1700000000123"},
        {"before the epoch", std::chrono::milliseconds(-5'000), "session-kept-unreadable-0"},
    };
    put_raw("not json");
    for (const auto& c : cases) {
        const base::ManualClock clock{base::Clock::time_point(c.reading)};
        ok(session::keep_unreadable(keychain_, clock));
        EXPECT_EQ(item(c.item), "not json") << c.name;
    }
    ok(memory_.remove(session::keychain_service, "session"));
    ok(session::keep_unreadable(keychain_, base::ManualClock{base::Clock::time_point(std::chrono::seconds(9))}));
    EXPECT_EQ(memory_.size(), 2u);  // nothing to set aside, nothing written
}

TEST_F(ChatSessionTest, SaveSetsAsideOnlyAnotherAccountsSession) {
    ok(session::save(keychain_, sample("a1", "t1")));
    ok(session::save(keychain_, sample("a1", "t2")));
    EXPECT_EQ(memory_.size(), 1u);
    EXPECT_EQ(ok(session::load(keychain_)), sample("a1", "t2"));

    ok(session::save(keychain_, sample("b1", "t3")));
    EXPECT_EQ(item("session-kept-a1"), sample("a1", "t2").text());
    ok(session::save(keychain_, sample("a1", "t4")));
    EXPECT_EQ(item("session-kept-b1"), sample("b1", "t3").text());
    ok(session::save(keychain_, sample("b1", "t5")));
    EXPECT_EQ(item("session-kept-a1"), sample("a1", "t4").text());  // the second set-aside replaces the first
    EXPECT_EQ(item("session"), sample("b1", "t5").text());
    EXPECT_EQ(memory_.size(), 3u);

    // Account ids compare byte for byte.
    ok(session::save(keychain_, sample("B1", "t6")));
    EXPECT_EQ(item("session-kept-b1"), sample("b1", "t5").text());
}

// Refuses puts of set-aside items, so a save that went on regardless would show.
class RefusingAside final : public session::SecretStore {
public:
    explicit RefusingAside(session::SecretStore& wrapped) : wrapped_(wrapped) {}
    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
        return wrapped_.get(account);
    }
    std::expected<void, std::string> put(std::string_view account, std::string_view value) override {
        if (account.starts_with("session-kept-")) return std::unexpected("keychain locked");
        return wrapped_.put(account, value);
    }
    std::expected<void, std::string> remove(std::string_view account) override { return wrapped_.remove(account); }

private:
    session::SecretStore& wrapped_;
};

TEST_F(ChatSessionTest, FailureToSetAsideEndsSaveAndForget) {
    RefusingAside refusing(keychain_);
    struct Case {
        std::string name;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"another account", sample("a1", "t1", false).text()},
        {"unusable", "plain text"},
    };
    for (const auto& c : cases) {
        put_raw(c.kept);
        EXPECT_EQ(session::save(refusing, sample("b1")).error(), "keychain locked") << c.name;
        EXPECT_EQ(session::forget(refusing).error(), "keychain locked") << c.name;
        EXPECT_EQ(item("session"), c.kept) << c.name;
        EXPECT_EQ(memory_.size(), 1u) << c.name;
    }
}

TEST_F(ChatSessionTest, ForgetSetsAsideOnlyMachineSessions) {
    struct Case {
        std::string name;
        bool by_person;
        std::size_t items_left;
    };
    const std::vector<Case> cases = {{"machine", false, 1}, {"person", true, 0}};
    for (const auto& c : cases) {
        platform::MemorySecretStore memory;
        session::Keychain keychain(memory);
        ok(session::save(keychain, sample("a1", "t1", c.by_person)));
        EXPECT_EQ(ok(session::account(keychain)), (session::Account{"a1", "Ana", c.by_person})) << c.name;

        EXPECT_TRUE(ok(session::forget(keychain))) << c.name;
        EXPECT_EQ(ok(session::load(keychain)), std::nullopt) << c.name;
        EXPECT_EQ(memory.size(), c.items_left) << c.name;
        if (c.items_left == 1) {
            EXPECT_EQ(memory.peek(session::keychain_service, "session-kept-a1"), sample("a1", "t1", false).text());
        }
        EXPECT_FALSE(ok(session::forget(keychain))) << c.name;
    }
}

TEST_F(ChatSessionTest, StoreErrorsPassOnAsTheirTexts) {
    ok(session::save(keychain_, sample("a1")));
    memory_.fail(platform::MemorySecretStore::Operation::get, "no keyring");
    EXPECT_EQ(session::load(keychain_).error(), "no keyring");
    EXPECT_EQ(session::save(keychain_, sample("a1")).error(), "no keyring");
    EXPECT_EQ(session::forget(keychain_).error(), "no keyring");
    EXPECT_FALSE(session::is_kept(keychain_, "token-1"));
    memory_.clear_faults();

    memory_.fail(platform::MemorySecretStore::Operation::remove, "remove refused");
    EXPECT_EQ(session::forget(keychain_).error(), "remove refused");
    memory_.clear_faults();
    EXPECT_TRUE(session::is_kept(keychain_, "token-1"));
}

TEST_F(ChatSessionTest, IsKeptNeedsTheExactToken) {
    ok(session::save(keychain_, sample("a1", "token-1")));
    EXPECT_TRUE(session::is_kept(keychain_, "token-1"));
    for (const std::string_view other : {"token-2", "token-", "token-11", "TOKEN-1", ""}) {
        EXPECT_FALSE(session::is_kept(keychain_, other)) << other;
    }
}

TEST_F(ChatSessionTest, FileStoreKeepsTheSessionAcrossInstances) {
    const auto temp = ok(base::PrivateTempDir::create());
    {
        platform::FileSecretStore files(temp.path());
        session::Keychain keychain(files);
        ok(session::save(keychain, sample("a1")));
    }
    platform::FileSecretStore files(temp.path());
    session::Keychain keychain(files);
    EXPECT_EQ(ok(session::load(keychain)), sample("a1"));
}

TEST_F(ChatSessionTest, ReadOnceAsksEachItemOnce) {
    session::ReadOnce once(keychain_);
    using Operation = platform::MemorySecretStore::Operation;
    put_raw("first");

    memory_.fail(Operation::get, "no keyring");
    EXPECT_EQ(once.get("session").error(), "no keyring");  // not remembered
    memory_.clear_faults();
    EXPECT_EQ(ok(once.get("session")), "first");
    EXPECT_EQ(ok(once.get("absent")), std::nullopt);

    // From here on the wrapped store can no longer answer a get.
    memory_.fail(Operation::get, "no keyring");
    ok(memory_.put(session::keychain_service, "absent", "behind its back"));
    EXPECT_EQ(ok(once.get("session")), "first");
    EXPECT_EQ(ok(once.get("absent")), std::nullopt);

    ok(once.put("session", "second"));
    EXPECT_EQ(ok(once.get("session")), "second");
    EXPECT_EQ(item("session"), "second");

    memory_.fail(Operation::put, "put refused");
    memory_.fail(Operation::remove, "remove refused");
    EXPECT_EQ(once.put("session", "third").error(), "put refused");
    EXPECT_EQ(once.remove("session").error(), "remove refused");
    EXPECT_EQ(ok(once.get("session")), "second");

    memory_.clear_faults();
    memory_.fail(Operation::get, "no keyring");
    ok(once.remove("session"));
    EXPECT_EQ(ok(once.get("session")), std::nullopt);
    EXPECT_EQ(item("session"), std::nullopt);
}

// Its next get answers what the store held when asked, but a put through
// `cache` finishes before that answer comes back: a writer racing the read.
class WrittenDuringRead final : public session::SecretStore {
public:
    explicit WrittenDuringRead(session::SecretStore& wrapped) : wrapped_(wrapped) {}
    void race_next_read(session::ReadOnce& cache) { cache_ = &cache; }

    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
        auto read = wrapped_.get(account);
        if (auto* cache = std::exchange(cache_, nullptr)) (void)cache->put(account, "newer");
        return read;
    }
    std::expected<void, std::string> put(std::string_view account, std::string_view value) override {
        return wrapped_.put(account, value);
    }
    std::expected<void, std::string> remove(std::string_view account) override { return wrapped_.remove(account); }

private:
    session::SecretStore& wrapped_;
    session::ReadOnce* cache_ = nullptr;
};

TEST_F(ChatSessionTest, AReadNeverCachesOverANewerWrite) {
    put_raw("older");
    WrittenDuringRead racing(keychain_);
    session::ReadOnce once(racing);
    racing.race_next_read(once);
    EXPECT_EQ(ok(once.get("session")), "newer");
    EXPECT_EQ(ok(once.get("session")), "newer");
    EXPECT_EQ(item("session"), "newer");
}

TEST(ChatSessionRefusedTest, ErrorsBecomeWhatTheInterfaceShows) {
    const auto status = [](Status::Code code, std::string message, std::uint32_t retry_after_ms = 0) {
        return Error::status(Status{.code = code, .message = std::move(message), .retry_after_ms = retry_after_ms});
    };
    using Code = Status::Code;
    struct Case {
        std::string name;
        Error error;
        session::Refused expected;
    };
    const std::vector<Case> cases = {
        {"trimmed and capitalised", status(Code::CODE_INVALID, "  wrong code\n"), {"said", 0, "Wrong code."}},
        {"ends in !", status(Code::CODE_FORBIDDEN, "stop!"), {"said", 0, "Stop!"}},
        {"ends in ?", status(Code::CODE_NOT_FOUND, "Who?"), {"said", 0, "Who?"}},
        {"ends in .", status(Code::CODE_CONFLICT, "taken."), {"said", 0, "Taken."}},
        {"empty", status(Code::CODE_UNAUTHENTICATED, ""), {"said", 0, ""}},
        {"only spaces", status(Code::CODE_UNAUTHENTICATED, " \u00a0 "), {"said", 0, ""}},
        {"accented first letter", status(Code::CODE_INVALID, "élan perdu"), {"said", 0, "Élan perdu."}},
        {"Greek first letter", status(Code::CODE_INVALID, "ωραία", 500), {"said", 0, "Ωραία."}},
        {"full mapping", status(Code::CODE_INVALID, "ßtraße"), {"said", 0, "SStraße."}},
        {"digit first", status(Code::CODE_TOO_LARGE, "2 big"), {"said", 0, "2 big."}},
        {"rate limited", status(Code::CODE_RATE_LIMITED, "slow down", 30'000), {"rate", 30'000, ""}},
        {"unavailable", status(Code::CODE_UNAVAILABLE, "later", 1'500), {"busy", 1'500, ""}},
        {"connect", Error::connect("refused"), {"unreachable", 0, ""}},
        {"closed", Error::closed(), {"unreachable", 0, ""}},
        {"timeout", Error::timeout(), {"unreachable", 0, ""}},
        {"protocol", Error::protocol("bad frame"), {"said", 0, Error::protocol("bad frame").display()}},
        {"store", Error::store("upload failed"), {"said", 0, Error::store("upload failed").display()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session::refused(c.error), c.expected) << c.name;
    }
    EXPECT_EQ((session::Refused{"rate", 30'000, ""}.to_json().dump()), R"({"kind":"rate","wait_ms":30000,"text":""})");
    EXPECT_EQ(session::Refused::said("No."), (session::Refused{"said", 0, "No."}));
}

TEST(ChatSessionKeptTest, SignedInBecomesAPersonsSession) {
    const std::vector<std::uint8_t> secret(32, 0x07);
    const auto key = ok(morva::client::device_key::DeviceKey::from_secret(secret));
    const auto answer = [] {
        morva::proto::v0::SignedIn signed_in;
        signed_in.session_token = "tok";
        signed_in.device_cert = morva::proto::v0::DeviceCert{.body = {1, 2}, .key_id = "k1", .signature = {3}};
        signed_in.account = morva::proto::v0::AccountSummary{.account_id = "a1", .display_name = "Ana"};
        return signed_in;
    };

    const auto made = ok(session::kept(key, answer()));
    EXPECT_EQ(made, (Session{"a1", "Ana", "tok", secret, {1, 2}, "k1", {3}, true}));
    EXPECT_TRUE(made.complete());

    const std::string no_account = "The server's answer named no account.";
    const std::string no_cert = "The server's answer had no device certificate.";
    const std::string no_session = "The server's answer had no session.";
    struct Case {
        std::string name;
        void (*damage)(morva::proto::v0::SignedIn&);
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no account", [](auto& s) { s.account.reset(); }, no_account},
        {"empty account id", [](auto& s) { s.account->account_id.clear(); }, no_account},
        {"no certificate", [](auto& s) { s.device_cert.reset(); }, no_cert},
        {"empty certificate body", [](auto& s) { s.device_cert->body.clear(); }, no_cert},
        {"no token", [](auto& s) { s.session_token.clear(); }, no_session},
        {"all missing: account first",
         [](auto& s) {
             s.account.reset();
             s.device_cert.reset();
             s.session_token.clear();
         },
         no_account},
        {"certificate before token",
         [](auto& s) {
             s.device_cert->body.clear();
             s.session_token.clear();
         },
         no_cert},
    };
    for (const auto& c : cases) {
        auto signed_in = answer();
        c.damage(signed_in);
        EXPECT_EQ(session::kept(key, signed_in).error(), c.error) << c.name;
    }
}

TEST(ChatSessionInstallIdTest, MadeOnceAndKept) {
    auto conn = ok(base::sqlite::Connection::open_in_memory());
    const auto id = ok(session::install_id(conn));
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(ok(session::install_id(conn)), id);
    EXPECT_EQ(ok(conn.query_row<std::int64_t>("select kept_at from velk_kept where account_id = ''")), 0);

    ok(kept_values::put(conn, kept_values::installation, "install-id", 42, 5));
    const auto fresh = ok(session::install_id(conn));
    EXPECT_NE(fresh, id);
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(ok(kept_values::get(conn, kept_values::installation, "install-id")), nlohmann::json(fresh));
}

TEST(ChatSessionInstallIdTest, DatabaseErrorsAreReturned) {
    const auto temp = ok(base::PrivateTempDir::create());
    const auto path = temp.path() / "bare.db";
    ok(ok(base::sqlite::Connection::open(path)).execute_batch("create table other (x integer)"));
    auto reader = ok(base::sqlite::Connection::open(path, {.read_only = true}));
    EXPECT_EQ(session::install_id(reader).error(), "attempt to write a readonly database");
}

TEST(ChatSessionAccountTest, JsonKeepsKeyOrder) {
    EXPECT_EQ(session::Account::from(sample("a1", "t", false)).to_json().dump(),
              R"({"account_id":"a1","display_name":"Ana","signed_in":false})");
}
}  // namespace
