#include "tests/support/tmux_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/wait_until.h"

#include "tests/support/shell_script.h"

extern char** environ;

namespace testsupport {

namespace {

constexpr const char* kStatusFile = "exit-status";

// The environment for tmux itself: ours, without the variables that would
// tie it to a tmux the tests may be running in.
std::vector<std::string> TmuxEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // Matching with the equals sign drops just these two; a variable such as TMUX_TMPDIR is passed
    // on.
    if (variable.starts_with("TMUX=") || variable.starts_with("TMUX_PANE=")) continue;
    out.emplace_back(variable);
  }
  return out;
}

std::string UniqueSocketName() {
  // The process id separates test programs running at once, the counter the sessions within one:
  // "teplota-test-4711-0", then "teplota-test-4711-1".
  static std::atomic<int> counter{0};
  return "teplota-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

TmuxSession::TmuxSession(std::string command, int columns, int rows, std::vector<std::string> environment)
    : socket_(UniqueSocketName()) {
  std::string directory_template =
      (std::filesystem::temp_directory_path() / "teplota-tmux-XXXXXX").string();
  if (mkdtemp(directory_template.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  directory_ = directory_template;

  // The status goes to a file through a rename, so it is never seen half
  // written; then the pane idles, keeping the command's last screen.
  const std::string status = directory_ + "/" + kStatusFile;
  // tmux sets TERM for the pane itself, so the variables are exported by
  // the pane's shell rather than given to tmux. The pane's locale is UTF-8
  // unless the test names one, whatever the tests run in; one it names is
  // the only one set.
  const bool own_locale = std::any_of(environment.begin(), environment.end(), [](const std::string& variable) {
    return variable.starts_with("LC_ALL=") || variable.starts_with("LC_CTYPE=") || variable.starts_with("LANG=");
  });
  // Comes before the test's own exports, which could otherwise be unset or overruled by it.
  std::string exports = own_locale ? "unset LC_ALL LC_CTYPE LANG\n" : "export LC_ALL=C.UTF-8\n";
  for (const std::string& variable : environment) {
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c". Only the value is quoted; the
    // name goes into the script as it is and must be a valid shell name.
    const std::size_t equals = variable.find('=');
    if (equals == std::string::npos) continue;
    exports += "export " + variable.substr(0, equals) + "=" + ShellQuote(variable.substr(equals + 1)) + "\n";
  }
  const std::string script = exports + KeepingStatus(command, status);
  // "-f /dev/null" keeps the user's tmux configuration from changing the tests, and "-d" lets the
  // session start without a terminal to attach to.
  std::vector<std::string> arguments = {"-f", "/dev/null", "new-session", "-d", "-s", "test", "-c", directory_, "-x", std::to_string(columns),
                                        "-y", std::to_string(rows)};
  arguments.insert(arguments.end(), {"/bin/sh", "-c", script});
  if (!Tmux(arguments)) {
    std::ifstream errors(directory_ + "/tmux-errors");
    std::stringstream text;
    text << errors.rdbuf();
    // The destructor will not run after the throw, so the folder goes here, once the error text
    // has been read from it.
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("tmux new-session failed: " + text.str());
  }
  running_ = true;
  // The answer is one line, the process id and then the socket path. Both are kept because Kill
  // uses them after the server may have stopped answering.
  std::istringstream server(Tmux({"display-message", "-p", "#{pid} #{socket_path}"}).value_or(""));
  server >> server_pid_ >> socket_path_;
}

TmuxSession::~TmuxSession() {
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void TmuxSession::Kill() {
  if (!running_) return;
  // Cleared first, so a Kill by the test and the later one from the destructor end the server only
  // once.
  running_ = false;
  // The server ends on its own within a second; one that did not hear the
  // command is ended by its id, so that none outlives the test.
  if (!Tmux({"kill-server"}) && server_pid_ > 0) kill(server_pid_, SIGTERM);
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
}

std::optional<std::string> TmuxSession::Tmux(const std::vector<std::string>& arguments) const {
  // The socket name leads each call to this session's server, apart from the user's own and those
  // of other tests.
  std::vector<std::string> words = {"tmux", "-L", socket_};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Has to live until the spawn returns, since envp only points into its strings.
  std::vector<std::string> environment = TmuxEnvironment();
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int output[2];
  // Close-on-exec keeps both ends out of other programs spawned meanwhile; a write end left open
  // in one of them would hold back the end of file. The child's standard output is a duplicate
  // without that flag.
  if (pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  const std::string errors = directory_ + "/tmux-errors";
  // Messages of successive calls collect in this file; the constructor quotes it when the session
  // cannot be started.
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end must be closed before reading, or the loop below would never see the
  // end of file.
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buffer{};
  // Reads to the end before waiting for the child: a client with more output than the pipe holds
  // would block and never exit. An interrupted read is tried again.
  for (;;) {
    const ssize_t n = read(output[0], buffer.data(), buffer.size());
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(output[0]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // A failed command gives no value, which differs from the empty text of one that succeeded
  // silently.
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) return std::nullopt;
  return text;
}

void TmuxSession::SendKeys(std::string_view text) const {
  // "-l" sends the text literally: "Enter" arrives as five letters here, but as the key through
  // SendKeyNames. The equals sign in the target asks for exactly that session name.
  Tmux({"send-keys", "-t", "=test:", "-l", std::string(text)});
}

void TmuxSession::Paste(std::string_view text) const {
  Tmux({"set-buffer", "-b", "paste", "--", std::string(text)});
  // -r: line feeds stay line feeds; -d: the buffer goes with the paste.
  Tmux({"paste-buffer", "-r", "-d", "-b", "paste", "-t", "=test:"});
}

void TmuxSession::SendKeyNames(const std::vector<std::string>& names) const {
  std::vector<std::string> arguments = {"send-keys", "-t", "=test:"};
  arguments.insert(arguments.end(), names.begin(), names.end());
  Tmux(arguments);
}

std::string TmuxSession::CapturePane(bool with_attributes) const {
  std::vector<std::string> arguments = {"capture-pane", "-p", "-t", "=test:"};
  if (with_attributes) arguments.push_back("-e");
  // A failed capture looks like an empty screen, so WaitForText just goes on trying.
  return Tmux(arguments).value_or("");
}

bool TmuxSession::WaitForText(std::string_view text, std::chrono::milliseconds timeout) const {
  // The capture has a line break after each row, so text that wraps at the pane's edge is not
  // found.
  return WaitUntil([&] { return CapturePane().find(text) != std::string::npos; }, timeout);
}

std::optional<int> TmuxSession::ExitStatus() const { return KeptStatus(directory_ + "/" + kStatusFile); }

std::optional<int> TmuxSession::WaitForExit(std::chrono::milliseconds timeout) const {
  return WaitForKeptStatus(directory_ + "/" + kStatusFile, timeout);
}

void TmuxSession::Resize(int columns, int rows) const {
  Tmux({"resize-window", "-t", "=test:", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::string TmuxSession::Display(std::string_view format) const {
  std::string text = Tmux({"display-message", "-p", "-t", "=test:", std::string(format)}).value_or("");
  // Removes just the line end tmux adds; line breaks within the answer stay.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace testsupport
