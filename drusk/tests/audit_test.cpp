/*
 * Exercises audit() on a fresh in-memory vault for each test. Logins go in through add_entry, some
 * rows are then altered with SQL, and the report is compared with the ids that came back. The
 * cases cover the grouping of shared passwords, weak and stale entries, and logins that can't be
 * opened.
 */
#include "drusk/audit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "vault_testing.hpp"

namespace drusk::audit {
namespace {

using drusk::testing::ok;

constexpr std::string_view strong = "correct-horse-battery-staple-9!";

// The members are initialised in the order they are declared, and each one needs the one before
// it, so they can't be rearranged.
class AuditTest : public ::testing::Test {
protected:
    vault::Vault vault_ = ok(vault::Vault::open_in_memory_as("device-a", vault::standard_collaborators()));
    vault::Session session_ = ok(vault_.init_with_kdf(base::byte_span("a long and unusual master phrase 42"), {8, 1, 1}));
    vault::OpenVault open_ = ok(vault_.open_default_vault(session_));

    // Name and username are the same for each login, which leaves the password as the only
    // difference between entries.
    std::string add(std::string password) {
        login::Login login;
        login.name = "site";
        login.username = "ada";
        login.password = std::move(password);
        return ok(entries::add_entry(vault_, open_, login));
    }
    // Writes the timestamp straight into the row, since add offers no way to choose it.
    void written_at(const std::string& id, std::int64_t when) {
        ok(vault_.db().connection().execute("UPDATE vault_entry SET updated_at = ?1 WHERE id = ?2", when, id));
    }
    AuditReport run(std::int64_t now = 2'000'000'000) { return ok(audit(vault_, open_, now)); }
};

TEST_F(AuditTest, GroupsSharedPasswordsLargestFirst) {
    const std::string p1 = std::string(strong) + "a";
    const std::string p2 = std::string(strong) + "b";
    // The smaller group is started first, so the expected order below can come only from group
    // size: three logins with p1, then two with p2.
    const std::string a = add(p2), b = add(p1), c = add(p2), d = add(p1), e = add(p1);
    add(std::string(strong) + "A");  // differs only in case from p1's tail: not a group
    const AuditReport report = run();
    ASSERT_EQ(report.reused.size(), 2u);
    EXPECT_EQ(report.reused[0].entry_ids, (std::vector<std::string>{b, d, e}));
    EXPECT_EQ(report.reused[1].entry_ids, (std::vector<std::string>{a, c}));
    EXPECT_EQ(report.examined, 6u);
    EXPECT_TRUE(report.weak.empty());
}

TEST_F(AuditTest, GroupsOfOneSizeGoByTheirIdsBytewise) {
    std::vector<std::string> ids;
    for (const char tail : {'x', 'y', 'x', 'y'}) ids.push_back(add(std::string(strong) + tail));
    std::vector<std::string> first = {ids[0], ids[2]};
    std::vector<std::string> second = {ids[1], ids[3]};
    // Both groups have two members, so the id lists decide. The test works out the smaller list
    // itself and so doesn't depend on how ids are generated.
    if (second < first) std::swap(first, second);
    const AuditReport report = run();
    ASSERT_EQ(report.reused.size(), 2u);
    EXPECT_EQ(report.reused[0].entry_ids, first);
    EXPECT_EQ(report.reused[1].entry_ids, second);
}

TEST_F(AuditTest, EmptyPasswordsAreReusedAndWeak) {
    const std::string a = add(""), b = add("");
    const std::string c = add("password");
    const AuditReport report = run();
    ASSERT_EQ(report.reused.size(), 1u);
    EXPECT_EQ(report.reused[0].entry_ids, (std::vector<std::string>{a, b}));
    // The login with "password" is weak but stands alone, so it is absent from the reused groups.
    EXPECT_EQ(report.weak, (std::vector<WeakEntry>{{a, 0}, {b, 0}, {c, 0}}));
}

TEST_F(AuditTest, StaleFromExactly366Days) {
    const std::int64_t now = 2'000'000'000;
    struct Case {
        std::int64_t age;
        std::optional<std::int64_t> days;
    };
    // 366 days of 86,400 seconds are 31,622,400, and one second less isn't stale. 40,000,000
    // seconds are 462.96 days, reported as 462. An age of -5 means a row written after `now`.
    const Case cases[] = {{31'622'400, 366}, {31'622'399, std::nullopt}, {40'000'000, 462}, {-5, std::nullopt}};
    std::vector<StaleEntry> expected;
    for (const auto& [age, days] : cases) {
        // The age is part of the password, which keeps the four logins from forming a reuse group.
        const std::string id = add(std::string(strong) + std::to_string(age));
        written_at(id, now - age);
        if (days) expected.push_back({id, *days});
    }
    EXPECT_EQ(run(now).stale, expected);
}

TEST_F(AuditTest, LoginsThatDoNotOpenAreCountedOnly) {
    // An empty password would be listed as weak if it could be read, so the empty weak list below
    // shows that the damaged row wasn't judged.
    const std::string broken = add("");
    add(std::string(strong));
    ok(vault_.db().connection().execute("UPDATE vault_entry SET ciphertext = zeroblob(40) WHERE id = ?1", broken));
    const AuditReport report = run();
    EXPECT_EQ(report.examined, 2u);
    EXPECT_EQ(report.unreadable, 1u);
    EXPECT_TRUE(report.weak.empty());

    vault::OpenVault foreign = open_;
    // One flipped bit spoils the wrapped key. The audit still returns a report, with both logins
    // examined and both unreadable, and not an error.
    foreign.wrapped_vault_key.ciphertext[0] ^= 1;
    const AuditReport none = ok(audit(vault_, foreign, 0));
    EXPECT_EQ(none, (AuditReport{{}, {}, {}, 2, 2}));
}

TEST_F(AuditTest, AnEmptyVaultIsClean) { EXPECT_EQ(run(), AuditReport{}); }

}  // namespace
}  // namespace drusk::audit
