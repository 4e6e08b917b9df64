#include "host/dos/side_file_news.h"

#include "host/base/message_text.h"

namespace host {

std::string SideFileNewsLine(std::string_view name, machine::SideFileNews news, std::uint32_t rows_lost,
                             std::string_view reason) {
  // The name comes from the program's settings (TEPLOTA_CSV) and goes to a
  // terminal: quoted when a byte in it would act there.
  const std::string file = NameForMessage(name);
  const std::string why = reason.empty() ? std::string("it cannot be written") : std::string(reason);
  const std::string lost = rows_lost == 0 ? std::string()
                                          : "; " + std::to_string(rows_lost) + (rows_lost == 1 ? " row" : " rows") +
                                                " found no room to wait and are missing from it";
  switch (news) {
    case machine::SideFileNews::kFailing:
      return file + ": " + why + "; its rows wait and are written once it takes them again, and the two logs go on";
    case machine::SideFileNews::kWritingAgain:
      return file + ": written again" + lost;
    case machine::SideFileNews::kEndsUnwritten:
      break;
  }
  return file + ": the rows it had not taken at the end are lost: " + why + lost;
}

}  // namespace host
