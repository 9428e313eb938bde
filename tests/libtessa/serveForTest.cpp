// A live service for tests written in other languages: runs tessad under a private root (the
// integration tests' host), with the files named on the command line in its repository, prints
// "socket PATH" and "repository DIR" and serves until its standard input closes.
//
// Usage: tessad_test_host NAME=SIZE...   (a file of SIZE bytes of fixed random content)
#include <iostream>
#include <string>

#include "tests/integration/tessadFixture.h"

int main(int argc, char** argv) {
    using Tessary::IntegrationTest::RandomBytes;
    Tessary::IntegrationTest::TessadHost host;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        size_t equals = argument.find('=');
        if (equals == std::string::npos) {
            std::cerr << "tessad_test_host: expected NAME=SIZE, not " << argument << '\n';
            return 2;
        }
        host.AddFile(
            argument.substr(0, equals),
            RandomBytes(std::stoul(argument.substr(equals + 1)), static_cast<uint32_t>(i)));
    }
    if (!host.StartServing()) {
        std::cerr << "tessad_test_host: the service did not start:\n" << host.Log();
        return 1;
    }
    std::cout << "socket " << host.SocketPath() << '\n'
              << "repository " << host.RepositoryDir().string() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
