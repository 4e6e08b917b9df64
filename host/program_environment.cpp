#include "host/program_environment.h"

namespace host {

Result<ProgramEnvironment> ParseProgramEnvironment(const EnvironmentLookup& lookup) {
  ProgramEnvironment environment;
  if (const auto csv = lookup("TEPLOTA_CSV")) {
    if (csv->size() > kMaxProgramFileName) {
      return Error{ErrorKind::kUnsupported, "TEPLOTA_CSV=" + *csv + ": the name is longer than " +
                                                std::to_string(kMaxProgramFileName) + " characters"};
    }
    environment.csv_log = *csv;
  }
  return environment;
}

Result<ProgramEnvironment> ProgramEnvironmentFromProcess() { return ParseProgramEnvironment(ProcessEnvironment); }

}  // namespace host
