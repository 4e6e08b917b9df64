/*
 * Gives the process one shared log on standard error, made at first use.
 */
#include "host/loop/diagnostics.h"

#include <unistd.h>

namespace host {

DiagnosticLog& Diagnostics() {
  static DiagnosticLog log(STDERR_FILENO);
  return log;
}

}  // namespace host
