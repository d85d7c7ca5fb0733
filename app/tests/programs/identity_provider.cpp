// The identity providers' stand-in with its cloud drives, on loopback, for
// the browser tests of the work sign-in. Prints its origin as the first
// line. Whoever a sign-in names as its login hint signs in, until a line
// "person EMAIL NAME" names someone (answered "ok"); ends when its input
// closes.
//   velk-identity-provider

#include <iostream>
#include <sstream>
#include <string>

#include "velk_testing/identity_provider.hpp"

int main(int argc, char**) try {
    if (argc != 1) {
        std::cerr << "usage: velk-identity-provider\n";
        return 2;
    }
    velk_testing::IdentityProvider provider;
    std::cout << provider.origin() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string verb;
        velk_testing::IdentityProvider::Person person;
        if (words >> verb >> person.email && verb == "person" && std::getline(words >> std::ws, person.name)) {
            provider.set_person(std::move(person));
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "unknown: " << line << std::endl;
        }
    }
    return 0;
} catch (const std::exception& error) {
    std::cerr << "velk-identity-provider: " << error.what() << "\n";
    return 1;
}
