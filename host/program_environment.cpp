#include "host/program_environment.h"

#include "host/base/message_text.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "host/mqtt/mqtt_queue.h"
#include "logger/logger.h"

namespace host {

namespace {

// The path a name stands for, from the current folder, with "." and ".."
// and the links of the folders on its way resolved where they exist.
std::filesystem::path Normalised(const std::string& name) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(name, error);
  if (error) return std::filesystem::path(name).lexically_normal();
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

}  // namespace

bool NameTheSameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return Normalised(a) == Normalised(b);
}

Result<ProgramEnvironment> ParseProgramEnvironment(const EnvironmentLookup& lookup) {
  ProgramEnvironment environment;
  if (const auto csv = lookup("TEPLOTA_CSV")) {
    if (csv->size() > kMaxProgramFileName) {
      return Error{ErrorKind::kUnsupported, "TEPLOTA_CSV=" + NameForMessage(*csv) + ": the name is longer than " +
                                                std::to_string(kMaxProgramFileName) + " characters"};
    }
    // A control character (a line end, an escape) in a file's name is
    // never what was meant, and would act when the name is shown.
    for (const char c : *csv) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        return Error{ErrorKind::kUnsupported, "TEPLOTA_CSV=" + NameForMessage(*csv) + ": the name holds a control character"};
      }
    }
    // Rows of the CSV log written into a log would spoil both.
    if (!csv->empty()) {
      for (const char* log : {kTemperatureLogName, kAverageLogName}) {
        if (NameTheSameFile(*csv, log)) {
          return Error{ErrorKind::kUnsupported, std::string("TEPLOTA_CSV names the log ") + log};
        }
      }
      // Nor into the queue of the readings for the broker, whether or not it is used now.
      if (NameTheSameFile(*csv, std::string(kMqttQueueName))) {
        return Error{ErrorKind::kUnsupported, "TEPLOTA_CSV names the MQTT queue " + std::string(kMqttQueueName)};
      }
    }
    environment.csv_log = *csv;
  }
  return environment;
}

Result<ProgramEnvironment> ProgramEnvironmentFromProcess() { return ParseProgramEnvironment(ProcessEnvironment); }

}  // namespace host
