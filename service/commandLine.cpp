/*
 * Turns tessad's arguments into one CommandLine, and prints the help and version texts. Arguments
 * are read left to right. Help, version and an unknown option end parsing at once, while -t only
 * sets the action and lets parsing go on. Every other argument is collected as a file, and at most
 * one file is allowed.
 */
#include "service/commandLine.h"

#include <string_view>
#include <vector>

namespace Tessary {

CommandLine ParseCommandLine(int argc, char* argv[]) {
    CommandLine command;
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument(argv[i]);
        // A lone "-", any word not starting with '-', and every argument after "--" is a file. For
        // example, "-t -- -x.xml" gives kCheck with configFile "-x.xml".
        if (optionsEnded || argument.size() < 2 || argument.front() != '-') {
            files.emplace_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            command.action = CommandLine::Action::kHelp;
            return command;
        } else if (argument == "--version") {
            command.action = CommandLine::Action::kVersion;
            return command;
        } else if (argument == "-t") {
            command.action = CommandLine::Action::kCheck;
        } else {
            command.action = CommandLine::Action::kUnknownOption;
            command.unknownOption = argument;
            return command;
        }
    }
    // The file count is judged only after the loop, so it overrides -t ("-t a b" gives
    // kTooManyArguments). An earlier return wins, so "a b -h" still gives kHelp.
    if (files.size() > 1) {
        command.action = CommandLine::Action::kTooManyArguments;
    } else if (files.size() == 1) {
        command.configFile = files.front();
    }
    return command;
}

void PrintHelp(std::FILE* out, const char* program) {
    std::fprintf(
        out,
        "Usage: %s [config.xml]\n"
        "       %s -t [config.xml]\n"
        "       %s --help | --version\n"
        "\n"
        "Serves the resources of one repository to local clients over a UNIX socket.\n"
        "The configuration file is /etc/corvane/tessad/config.xml unless one is named.\n"
        "\n"
        "  -t          load the configuration file and the configuration store as a start\n"
        "              would, print the result and exit: 0 when the service could start\n"
        "              with them, 1 when it would refuse; nothing is started or written\n"
        "  -h, --help  print this help and exit\n"
        "  --version   print the version and exit\n",
        program, program, program);
}

void PrintVersion(std::FILE* out) {
    std::fprintf(out, "tessad %s\n", TESSAD_VERSION);
}

}  // namespace Tessary
