/*
 * Turns an errno value into an Error: a switch picks the kind, and the message joins the
 * operation, the printable path and the system's text.
 */
#include "host/base/host_error.h"

#include <cerrno>
#include <cstring>

#include "host/base/message_text.h"

namespace host {

namespace {

ErrorKind KindOf(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return ErrorKind::kNotFound;
    case EBUSY:
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so either one counts as busy.
    case EWOULDBLOCK:
      return ErrorKind::kBusy;
    case ENOTTY:
      return ErrorKind::kNotADevice;
    case ENOTSUP:
      return ErrorKind::kUnsupported;
    default:
      return ErrorKind::kSystem;
  }
}

}  // namespace

Error ErrorFromErrno(std::string_view what, std::string_view path, int error) {
  std::string message(what);
  message += ' ';
  message += NameForMessage(path);
  message += ": ";
  message += std::strerror(error);
  return {KindOf(error), std::move(message), error};
}

}  // namespace host
