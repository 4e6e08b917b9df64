#pragma once
// The version of teplota and its tools, as the build's project version sets it.

#include <string_view>

namespace host {

// "1.0".
std::string_view ProgramVersion();

}  // namespace host
