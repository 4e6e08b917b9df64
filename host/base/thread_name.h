#pragma once
// Names the calling thread for ps, top -H and /proc/PID/task/*/comm, so that
// the time each of the program's threads takes can be told apart.

#include <pthread.h>

namespace host {

// At most 15 characters; a longer name is left unset.
inline void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace host
