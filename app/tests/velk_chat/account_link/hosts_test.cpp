#include "velk_terminal/velk_chat/account_link/hosts.hpp"

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "velk_testing/support.hpp"

namespace {

namespace hosts = velk_terminal::velk_chat::account_link::hosts;
using Hosts = std::vector<std::string>;

const Hosts development = {"ws://127.0.0.1:8081/v0/ws", "ws://127.0.0.1:8082/v0/ws"};

TEST(ChatHosts, ABlankListMeansTheDevelopmentHosts) {
    for (const std::string_view list : {"", ",", " , ,\t,", "\n", "\xe3\x80\x80,\xc2\xa0"}) {
        EXPECT_EQ(hosts::hosts(list), development) << list;
    }
}

TEST(ChatHosts, EntriesAreTrimmedAndKeptInOrder) {
    EXPECT_EQ(hosts::hosts("wss://a.example/v0/ws , ws://127.0.0.1:9/v0/ws"),
              (Hosts{"wss://a.example/v0/ws", "ws://127.0.0.1:9/v0/ws"}));
    EXPECT_EQ(hosts::hosts(",, wss://[::1]:443/v0/ws,\n"), Hosts{"wss://[::1]:443/v0/ws"});
    // A remote plain host passes here: the client refuses it when it connects.
    EXPECT_EQ(hosts::hosts("ws://chat.example:80/v0/ws"), Hosts{"ws://chat.example:80/v0/ws"});
}

TEST(ChatHosts, TheFirstEntryThatIsNotAServiceUrlFailsTheList) {
    const std::string_view bad[] = {
        "http://a.example/v0/ws",   // another scheme
        "WSS://a.example/v0/ws",    // schemes are matched as written
        "wss:///v0/ws",             // nothing between
        "ws://v0/ws",               // the scheme's slashes are not the path's
        "wss://a.example/x/v0/ws",  // a further slash
        "wss://a example/v0/ws",    // a space in the host part
        "wss://a\texample/v0/ws",
        "wss://a.example/v0/ws/",  // a slash after the path
        "wss://a.example/v0/wss",
        "wss://a.example",
    };
    for (const auto entry : bad) {
        const auto list = "wss://good.example/v0/ws, " + std::string(entry) + " , also bad";
        const auto found = hosts::hosts(list);
        ASSERT_FALSE(found) << entry;
        EXPECT_EQ(found.error(), "VELK_MORVA_HOSTS: not a morva host URL: " + std::string(entry));
    }
}

TEST(ChatHosts, MachineNamesLoseTrailingLocalSuffixes) {
    const struct {
        std::optional<std::string_view> name;
        std::string expected;
    } cases[] = {
        {"ana-laptop", "ana-laptop"},
        {"  Ana’s Laptop\t", "Ana’s Laptop"},
        {"ana.local", "ana"},
        {"ana.local.local", "ana"},
        {"ana.local ", "ana"},
        {"ana .local", "ana"},
        {"ana.LOCAL", "ana.LOCAL"},
        {"ana.local.lan", "ana.local.lan"},
        {".local", "Linux"},
        {"   ", "Linux"},
        {"", "Linux"},
        {std::nullopt, "Linux"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(hosts::machine_name(name), expected) << name.value_or("(none)");
    }
}

class ChatHostsMachine : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    static std::string host_name() {
        char name[HOST_NAME_MAX + 1] = {};
        EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
        return hosts::machine_name(std::string_view(name));
    }
};

TEST_F(ChatHostsMachine, ThePrettyNameIsReadAsTheSystemQuotesIt) {
    const struct {
        std::string_view file;
        std::string expected;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Ana's Laptop.local\"\n", "Ana's Laptop"},
        {"PRETTY_HOSTNAME='Desk \"B\"'\n", "Desk \"B\""},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\$5\"", "say \"hi\" $5"},
        {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
        {"# PRETTY_HOSTNAME=commented\nCHASSIS=laptop\n  PRETTY_HOSTNAME = Spaced\n", "Spaced"},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=\"second\"\n", "second"},
        {"PRETTY_HOSTNAME=\"工作站\"\n", "工作站"},
    };
    for (const auto& [file, expected] : cases) {
        EXPECT_EQ(hosts::this_machine(write("machine-info", file)), expected) << file;
    }
}

TEST_F(ChatHostsMachine, WithoutAUsablePrettyNameTheHostNameIsUsed) {
    const std::string_view files[] = {
        "",
        "CHASSIS=laptop\n",
        "PRETTY_HOSTNAME=\n",
        "PRETTY_HOSTNAME=\"  \"\n",
        "PRETTY_HOSTNAME=\"\xff\xfe\"\n",
        "PRETTY_HOSTNAMES=other\n",
    };
    for (const auto file : files) EXPECT_EQ(hosts::this_machine(write("machine-info", file)), host_name()) << file;
    EXPECT_EQ(hosts::this_machine(temp.path() / "missing"), host_name());
    EXPECT_FALSE(hosts::this_machine().empty());
}

}  // namespace
