// The program on Linux: the stand-in PC wired to the terminal, serial
// devices, files and signals; then the system itself.

#include "host/run_on_host.h"
#include "logger/logger.h"

int main() { host::RunOnHost(RunProgram); }
