// Dovecot and the SMTP sink on loopback for the mail view's browser test.
// Dovecot's INBOX holds one message with a file, and an empty Sent folder.
// Prints one JSON line: the two ports, the file of both authorities (for
// SSL_CERT_FILE) and Dovecot's Sent folder. Then, for each line read, prints
// what the sink received as one JSON line; ends, with both servers, when
// its input closes.
//   velk-mail-servers <folder for the authorities>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "mail_servers.hpp"
#include "velk_testing/smtp_sink.hpp"

int main(int argc, char** argv) try {
    if (argc != 2) {
        std::cerr << "usage: velk-mail-servers <folder>\n";
        return 2;
    }
    namespace fs = std::filesystem;
    using velk_testing::ok;
    velk_testing::Dovecot dovecot;
    dovecot.add("INBOX", velk_testing::mail::message("Harbour plans", "The ferry leaves at noon.",
                                                     {{"figures.csv", "a,b\n1,2\n"}}, "\"Ann Smith\" <ann@example.org>",
                                                     "m1@example.org"));
    for (const char* part : {"cur", "new", "tmp"}) fs::create_directories(dovecot.folder("Sent") / part);
    dovecot.start();
    velk_testing::SmtpSink sink;
    const fs::path roots = fs::path(argv[1]) / "mail-roots.pem";
    ok(base::write_file_atomic(roots, ok(base::read_file(dovecot.ca_file(), 1 << 20)) +
                                          ok(base::read_file(sink.ca_file(), 1 << 20)), 0644));
    std::cout << nlohmann::json{{"imap_port", dovecot.port()},
                                {"smtp_port", sink.port()},
                                {"roots", roots.string()},
                                {"sent_folder", dovecot.folder("Sent").string()}}
                     .dump()
              << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        nlohmann::json received = nlohmann::json::array();
        for (const auto& message : sink.received())
            received.push_back({{"mechanism", message.mechanism},
                                {"from", message.mail_from},
                                {"to", message.recipients},
                                {"data", message.data}});
        std::cout << received.dump() << std::endl;
    }
    return 0;
} catch (const std::exception& error) {
    std::cerr << "velk-mail-servers: " << error.what() << "\n";
    return 1;
}
