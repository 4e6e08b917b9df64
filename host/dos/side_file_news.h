#pragma once
// The line that tells the user what a side file (the CSV log beside the two
// logs) has come to: failing, with the system's reason; written again; or
// ending with rows the disk never took.
//
//   SideFileNewsLine("teplota.csv", machine::SideFileNews::kFailing, 0, "No space left on device")
//   // "teplota.csv: No space left on device; its rows wait and are written once it takes them again, ..."

#include <cstdint>
#include <string>
#include <string_view>

#include "machine/dos_services.h"

namespace host {

// reason: the system's reason for the file's last failure, empty when none
// is known; rows_lost: its rows that found no room to wait.
std::string SideFileNewsLine(std::string_view name, machine::SideFileNews news, std::uint32_t rows_lost,
                             std::string_view reason);

}  // namespace host
