#include "host/program_environment.h"

namespace host {

ProgramEnvironmentResult ParseProgramEnvironment(const EnvironmentLookup& lookup) {
  ProgramEnvironment environment;
  if (const auto csv = lookup("TEPLOTA_CSV")) {
    if (csv->size() > kMaxProgramFileName) {
      return ProgramEnvironmentError{"TEPLOTA_CSV=" + *csv + ": the name is longer than " +
                                     std::to_string(kMaxProgramFileName) + " characters"};
    }
    environment.csv_log = *csv;
  }
  return environment;
}

ProgramEnvironmentResult ProgramEnvironmentFromProcess() { return ParseProgramEnvironment(ProcessEnvironment); }

}  // namespace host
