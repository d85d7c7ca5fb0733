// The key velk-terminal-update-test trusts in place of the build's: the
// public half of update_test.key beside this file, which only the tests sign
// with. The application itself never carries it.

#include <string_view>

#include "velk_terminal/updater/updater.hpp"

namespace velk_terminal::updater {

std::string_view build_public_key() { return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkNERjhGMjQ2QUE1ODBENgpSV1RXZ0tWcUpJL2ZiSXpTYnBHd0JBcnNaZmlQckUrMVkxaFF4aDZiL2wwZ3dDeStKKzEvVDNFdQo="; }

}  // namespace velk_terminal::updater
