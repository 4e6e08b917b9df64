#pragma once
// A system call retried while a signal interrupts it (-1 with EINTR).

#include <cerrno>

namespace host {

template <class Call>
auto RetryInterrupted(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace host
