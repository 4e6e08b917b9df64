#pragma once
// teplota's command line. Its run takes no arguments; the conventional
// options are answered one at a time before anything starts (no log file
// is created or emptied, no device opened, the terminal not touched), and a
// word it does not know or a second option ends it at once, touching
// nothing either.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace host {

inline constexpr int kCommandLineOk = 0;
inline constexpr int kCommandLineOutputFailed = 1;  // the answer could not be written
inline constexpr int kCommandLineUsage = 2;         // an argument it does not know, or two options

// args are the arguments after the program's name. nullopt: there are none,
// the logger runs. Otherwise the exit code, after the answer to the one
// option went to out (--help, --version, --list-ports) or the complaint to
// err. The port list is read under `root`.
std::optional<int> AnswerCommandLine(std::span<const std::string> args, std::FILE* out, std::FILE* err,
                                     const std::filesystem::path& root = "/");

}  // namespace host
