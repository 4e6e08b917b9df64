#include "tests/support/x_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "tests/support/shell_script.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;
constexpr const char* kStatusFile = "exit-status";
constexpr const char* kScreenFile = "screen.txt";

bool NamesTheLocale(std::string_view variable) {
  return variable.starts_with("LC_ALL=") || variable.starts_with("LC_CTYPE=") || variable.starts_with("LANG=");
}

// Ours, without what would tie the children to the terminal or X server
// the tests run in, with `extra` on top; a locale in `extra` replaces ours.
std::vector<std::string> ChildEnvironment(const std::string& display, const std::vector<std::string>& extra) {
  const bool own_locale = std::any_of(extra.begin(), extra.end(), [](const std::string& v) { return NamesTheLocale(v); });
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("DISPLAY=") || variable.starts_with("TMUX=") || variable.starts_with("TMUX_PANE=") ||
        variable.starts_with("STY=") || variable.starts_with("WINDOWID=") || variable.starts_with("XAUTHORITY=")) {
      continue;
    }
    if (own_locale && NamesTheLocale(variable)) continue;
    out.emplace_back(variable);
  }
  if (!display.empty()) out.push_back("DISPLAY=" + display);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

struct Spawned {
  pid_t pid = 0;
  int output = -1;  // the read end of the child's standard output, or -1
};

// Starts argv with standard input from /dev/null and standard error to
// `errors`; with `capture`, standard output into a pipe, else to `errors`.
// `keep_fd` is handed on as descriptor `keep_fd` itself.
Spawned Spawn(std::vector<std::string> words, const std::vector<std::string>& environment, const std::string& errors,
              bool capture, int keep_fd = -1) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int output[2] = {-1, -1};
  if (capture && pipe2(output, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  // A descriptor dup2'd onto itself loses its close-on-exec flag.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (capture) close(output[1]);
  if (spawned != 0) {
    if (capture) close(output[0]);
    return {};
  }
  return {pid, capture ? output[0] : -1};
}

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reads a line from fd within the limit: the display number Xvfb picked.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

XTerminal::XTerminal(const std::string& command, XTerminalOptions options)
    : temp_("teplota-xterm"), directory_(temp_.path().string()) {
  // Servers starting side by side may race for a display number (one
  // removing the other's socket); such a start is given up and tried again.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    const std::string failure = Start(command, options);
    if (failure.empty()) return;
    if (attempt == kAttempts) throw std::runtime_error(failure);
  }
}

std::string XTerminal::Start(const std::string& command, const XTerminalOptions& options) {
  const std::string errors = directory_ + "/x-errors";
  std::filesystem::remove(errors);
  int display_pipe[2];
  if (pipe2(display_pipe, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  // One server of these tests at a time picks its number.
  const int lock = open("/tmp/teplota-xvfb-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock >= 0) flock(lock, LOCK_EX);
  // -noreset: an X server resets when its last client leaves, and closes
  // every connection still being set up as it does. On a busy machine the
  // first xdotool search can come and go before the terminal has connected,
  // and the terminal then fails with "Can't open display".
  const Spawned server = Spawn({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-noreset", "-nolisten", "tcp",
                                "-screen", "0", "1280x1024x24"},
                               ChildEnvironment("", {}), errors, false, display_pipe[1]);
  close(display_pipe[1]);
  server_pid_ = server.pid;
  const std::string number = server.pid > 0 ? ReadLine(display_pipe[0], kStartLimit) : "";
  close(display_pipe[0]);
  if (lock >= 0) close(lock);
  if (number.empty()) {
    Reap(std::exchange(server_pid_, 0));
    return "Xvfb did not start: " + FileText(errors);
  }
  display_ = ":" + number;

  const std::string script =
      "cd " + ShellQuote(directory_) + "\n" + KeepingStatus(command, directory_ + "/" + kStatusFile);
  const std::string geometry = std::to_string(options.columns) + "x" + std::to_string(options.rows);
  std::vector<std::string> words = {options.emulator, "-geometry", geometry};
  if (options.emulator == "urxvt") words.insert(words.end(), {"-fn", "xft:DejaVu Sans Mono:size=10"});
  if (options.emulator == "xterm") {
    const std::string screen = directory_ + "/" + kScreenFile;
    words.insert(words.end(), {"-xrm", "XTerm*printerCommand: cat > " + ShellQuote(screen + ".new") + " && mv " +
                                           ShellQuote(screen + ".new") + " " + ShellQuote(screen),
                               "-xrm", "XTerm*printAttributes: 0", "-xrm",
                               "XTerm*VT100.translations: #override <Key>F12: print()"});
  }
  for (const std::string& resource : options.resources) words.insert(words.end(), {"-xrm", resource});
  words.insert(words.end(), {"-e", "/bin/sh", "-c", script});
  const Spawned terminal = Spawn(words, ChildEnvironment(display_, options.environment), errors, false);
  terminal_pid_ = terminal.pid;
  if (terminal_pid_ <= 0) {
    Reap(std::exchange(server_pid_, 0));
    return "cannot start " + options.emulator;
  }
  // The terminal's window, once mapped, gets the keyboard focus: without a
  // window manager nobody else gives it.
  int terminal_status = 0;
  WaitUntil(
      [&] {
        if (waitpid(terminal_pid_, &terminal_status, WNOHANG) == terminal_pid_) {
          terminal_pid_ = 0;  // ended already: nothing to end later
          return true;
        }
        const std::string found =
            Xdotool({"search", "--onlyvisible", "--pid", std::to_string(terminal_pid_)}).value_or("");
        window_ = found.substr(0, found.find('\n'));
        return !window_.empty();
      },
      kStartLimit);
  if (window_.empty() || !Xdotool({"windowfocus", "--sync", window_})) {
    const std::string failure = options.emulator + " showed no window (" +
                                (window_.empty() ? "none found" : "no focus") + ") on " + display_ + ": " +
                                FileText(errors) + FileText(directory_ + "/xdotool-errors");
    Reap(std::exchange(terminal_pid_, 0));
    Reap(std::exchange(server_pid_, 0));
    window_.clear();
    return failure;
  }
  return {};
}

XTerminal::~XTerminal() {
  Reap(terminal_pid_);
  Reap(server_pid_);
}

std::optional<std::string> XTerminal::Xdotool(const std::vector<std::string>& arguments) const {
  std::vector<std::string> words = {"xdotool"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const Spawned run = Spawn(words, ChildEnvironment(display_, {}), directory_ + "/xdotool-errors", true);
  if (run.pid <= 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = read(run.output, buffer.data(), buffer.size());
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(run.output);
  int wait_status = 0;
  while (waitpid(run.pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) return std::nullopt;
  return text;
}

void XTerminal::PressKeys(const std::vector<std::string>& keys) const {
  std::vector<std::string> arguments = {"key"};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  Xdotool(arguments);
}

void XTerminal::ResizeCells(int columns, int rows) const {
  Xdotool({"windowsize", "--sync", "--usehints", window_, std::to_string(columns), std::to_string(rows)});
}

std::vector<std::string> XTerminal::Screen() const {
  const std::string path = directory_ + "/" + kScreenFile;
  std::filesystem::remove(path);
  PressKeys({"F12"});
  WaitUntil([&] { return std::filesystem::exists(path); }, 10s);
  std::vector<std::string> rows;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    rows.push_back(line);
  }
  return rows;
}

std::optional<int> XTerminal::ExitStatus() const { return KeptStatus(directory_ + "/" + kStatusFile); }

std::optional<int> XTerminal::WaitForExit(std::chrono::milliseconds timeout) const {
  return WaitForKeptStatus(directory_ + "/" + kStatusFile, timeout);
}

}  // namespace testsupport
