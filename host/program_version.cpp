#include "host/program_version.h"

namespace host {

// TEPLOTA_VERSION comes from the project version in CMakeLists.txt.
std::string_view ProgramVersion() { return TEPLOTA_VERSION; }

}  // namespace host
