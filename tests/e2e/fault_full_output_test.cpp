// A fatal stop while nobody reads standard output: a pipe already full (a
// journal, a pager that stopped reading). The stop's text waits for the
// reader only so long, and the program ends with the stop's exit code,
// saying on standard error which file stopped it; nothing holds the end
// with the break signals blocked.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/e2e/fixture/pane_program.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

// A pipe whose buffer the test has filled, its write end left blocking as
// a journal's or a pager's is.
struct FullPipe {
  int read_end = -1;
  int write_end = -1;
  FullPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    read_end = ends[0];
    write_end = ends[1];
    fcntl(write_end, F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(write_end, chunk.data(), chunk.size()) > 0) {
    }
    fcntl(write_end, F_SETFL, 0);
  }
  ~FullPipe() {
    close(read_end);
    close(write_end);
  }
};

std::optional<int> ExitCodeWithin(pid_t pid, std::chrono::milliseconds patience) {
  std::optional<int> code;
  testsupport::WaitUntil(
      [&] {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return got == pid;
      },
      patience);
  return code;
}

TEST(FaultFullOutputTest, AFatalStopEndsWithItsCodeWhenStandardOutputIsAFullPipe) {
  testsupport::PtyPair device;
  const testsupport::TempDir folder("teplota-full-output");
  std::filesystem::create_directory(folder.path() / "prumtep.txt");
  FullPipe output;
  ASSERT_GE(output.write_end, 0);
  const std::string script = "cd '" + folder.path().string() + "' && TEPLOTA_COM1='" + device.slave_path() +
                             "' TEPLOTA_COM2=none TEPLOTA_COM3=none TEPLOTA_COM4=none exec setsid " +
                             TEPLOTA_BINARY + " < /dev/null 2> err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output.write_end, STDOUT_FILENO);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  const std::optional<int> code = ExitCodeWithin(pid, testsupport::kPatience);
  if (!code) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(code.has_value()) << "the program never ended while its standard output was full";
  EXPECT_EQ(*code, 5);
  const std::string errors = e2e::ReadFileBytes((folder.path() / "err.txt").string()).value_or("");
  EXPECT_NE(errors.find("teplota: prumtep.txt: "), std::string::npos) << errors;
}

}  // namespace
