// What tessad was asked to do by its arguments: serve (the default), check the configuration,
// or print its help or version.
#pragma once

#include <cstdio>
#include <string>

namespace Tessary {

struct CommandLine {
    enum class Action {
        kServe,
        kCheck,  // -t: load the configuration as a start would, report, touch nothing
        kHelp,
        kVersion,
        kUnknownOption,
        kTooManyArguments,
    };
    Action action = Action::kServe;
    std::string configFile;     // empty: the default file
    std::string unknownOption;  // for kUnknownOption
};

// Options may come before or after the file; "--" ends them, for a file whose name starts
// with '-'.
CommandLine ParseCommandLine(int argc, char* argv[]);

void PrintHelp(std::FILE* out, const char* program);
// "tessad" and the project's version.
void PrintVersion(std::FILE* out);

}  // namespace Tessary
