// A name lookup that hangs, for the program under LD_PRELOAD: the C
// library's getaddrinfo() for every name but one, which waits (ten minutes
// at most) as a lookup does whose name server never answers.

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (node != nullptr && std::strcmp(node, "lookup-hangs.invalid") == 0) {
    for (int i = 0; i < 600; ++i) ::sleep(1);
    return EAI_AGAIN;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}
