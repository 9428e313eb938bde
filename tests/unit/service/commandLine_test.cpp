/*
 * Checks how ParseCommandLine picks an action and a config file from argv. Options may come before
 * or after the file, "--" makes every later word a file name, and a second file gives
 * kTooManyArguments. Help and version still win over a second file. The first unrecognised option
 * is reported by name. Parse builds a real argv around the words of each case.
 */
#include "service/commandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tessary {
namespace {

using Action = CommandLine::Action;

CommandLine Parse(std::vector<std::string> arguments) {
    // The program name goes first, as argv[0], and is counted in argc.
    arguments.insert(arguments.begin(), "tessad");
    std::vector<char*> argv;
    // The pointers stay valid because `arguments` is not resized after the insert above.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    // The C convention ends argv with a null, which argc does not count.
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
}

TEST(CommandLineTest, OptionsAnywhereAndAtMostOneFile) {
    struct Case {
        std::vector<std::string> arguments;
        Action action;
        std::string configFile;
    } cases[] = {
        {{}, Action::kServe, ""},
        {{"config.xml"}, Action::kServe, "config.xml"},
        {{"-"}, Action::kServe, "-"},  // not an option: a file of that name
        {{"-t"}, Action::kCheck, ""},
        {{"-t", "config.xml"}, Action::kCheck, "config.xml"},
        {{"config.xml", "-t"}, Action::kCheck, "config.xml"},
        {{"--", "-t"}, Action::kServe, "-t"},
        {{"-t", "--", "--help"}, Action::kCheck, "--help"},
        {{"a.xml", "b.xml"}, Action::kTooManyArguments, ""},
        {{"-t", "a.xml", "b.xml"}, Action::kTooManyArguments, ""},
        {{"a.xml", "b.xml", "--version"}, Action::kVersion, ""},
        {{"--help", "-t"}, Action::kHelp, ""},
        {{"-h"}, Action::kHelp, ""},
    };
    for (const Case& c : cases) {
        // For a case such as -t config.xml this becomes " -t config.xml", so a failure names its
        // input.
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += " " + argument;
        CommandLine command = Parse(c.arguments);
        EXPECT_EQ(command.action, c.action) << shown;
        EXPECT_EQ(command.configFile, c.configFile) << shown;
    }
}

TEST(CommandLineTest, TheFirstUnknownOptionIsNamed) {
    // Options match as whole words: "-tt" and "--t" are not taken as -t.
    for (const char* option : {"-x", "--bogus", "-tt", "--t"}) {
        // A second unknown option follows, so only the first may be named.
        CommandLine command = Parse({"config.xml", option, "-y"});
        EXPECT_EQ(command.action, Action::kUnknownOption) << option;
        EXPECT_EQ(command.unknownOption, option);
    }
}

}  // namespace
}  // namespace Tessary
