// The program on Linux: the command line answered first, touching nothing;
// then the stand-in PC wired to the terminal, serial devices, files and
// signals, and the system itself.

#include <cstdio>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/host_session.h"
#include "host/standard_descriptors.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  host::OpenClosedStandardDescriptors();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto exit_code = host::AnswerCommandLine(args, stdout, stderr)) return *exit_code;
  host::RunOnHost([](const host::ProgramEnvironment& environment) {
    RunProgram({.csv_log_name = String255(environment.csv_log)});
  });
}
