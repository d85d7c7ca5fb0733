#pragma once
// The mail provider of a work domain, from the servers that receive its
// mail: a well-known business provider brings all its services as places
// (mail, drive, calendar, chat, directory); an unknown one still gives the
// domain's mail server. All are the organisation's and need a sign-in.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/discover/source.hpp"
#include "korvex/discover/team_fetch.hpp"

namespace korvex::discover::mail {

struct ProviderPlace {
    std::string_view name;
    Kind kind;
    std::string_view at;  // an https address
};

struct MailProvider {
    std::string_view name;
    std::span<const std::string_view> suffixes;
    std::span<const ProviderPlace> places;
};

// The built-in table, in matching order.
std::span<const MailProvider> providers();

// The exchangers of `domain` by preference, then name; nothing for a domain
// that is not plain (team::is_plain_domain) or when the lookup fails.
std::vector<std::string> mx_of(std::string_view domain, const team::ResolverOptions& options = {});

// Lines "PREF HOST", the preference an unsigned 32-bit number ("+" allowed),
// the host lower-cased without trailing dots; other lines are skipped.
std::vector<std::string> mx_hosts(std::string_view report);

// The provider one of whose suffixes the host is or ends with after a ".".
const MailProvider* provider_of(std::string_view host);

// The places of the first exchanger's provider that has one, else one
// "Mail at" place for the first exchanger; nothing without exchangers.
std::vector<Source> mail_from(std::string_view domain, const std::vector<std::string>& exchangers);

}  // namespace korvex::discover::mail
