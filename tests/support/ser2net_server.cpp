/*
 * Writes a ser2net configuration into a folder of its own, locks the served devices, spawns the
 * program and treats it as up once every port shows as listening in the kernel's socket table. The
 * constructor fixes the ports, the configuration and the locks once; Start and Stop then only make
 * and end the process, so they can alternate. pid_ is the state they share: positive while a child
 * is to be reaped, -1 otherwise. The child's output goes to a log file that Log reads back for the
 * error messages, together with the processes OtherHolders finds in /proc.
 */
#include "tests/support/ser2net_server.h"

#include "tests/support/wait_until.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 20s;
// Stop waits up to this long twice, for the process and then for its ports, so one call can take
// about 20 s.
constexpr auto kStopLimit = 10s;

}  // namespace

bool ListensOnLoopback(int port) {
  // The kernel's own table, so that looking opens no connection to the server.
  char wanted[16];
  // The table gives ports as four upper-case hex digits after the address: 8080 becomes ":1F90".
  // The colon keeps the match from starting inside the address.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  // Only the port is compared, so a listener on another local address counts too. The second table
  // matters because an IPv6 socket can also accept IPv4 connections.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(wanted)) return true;  // LISTEN
    }
  }
  return false;
}

Ser2netServer::Ser2netServer(std::vector<Line> lines) : lines_(std::move(lines)) {
  std::string directory_template = (std::filesystem::temp_directory_path() / "teplota-ser2net-XXXXXX").string();
  if (::mkdtemp(directory_template.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  directory_ = directory_template;
  std::ofstream config(directory_ + "/ser2net.yaml");
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    // held_ grows only for lines without a port of their own, so its indexes differ from those of
    // lines_. ports_ gets one entry per line and is the one to index by line.
    if (line.port == 0) held_.emplace_back(HeldTcpPort::Use::kServed);
    ports_.push_back(line.port != 0 ? line.port : held_.back().port());
    config << "connection: &line" << i << "\n"
           << "  accepter: " << (line.rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << ports_.back()
           << "\n"
           << "  connector: serialdev," << line.device << "," << line.settings << ",local\n";
  }
  // Flushes the text to disk before Start lets ser2net read it.
  config.close();
  for (const Line& line : lines_) {
    // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the device from
    // becoming our controlling terminal, and O_CLOEXEC keeps the child from inheriting the
    // descriptor and, with it, the lock.
    const int fd = ::open(line.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a missing device is what some tests serve
    // The lock belongs to this one open of the device, so two lines naming the same device
    // conflict here as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot lock " + line.device + ": " + std::strerror(errno));
    }
    locks_.push_back(fd);
  }
  // The destructor does not run for an object whose constructor throws, so the locks and the
  // folder are released here.
  try {
    Start();
  } catch (...) {
    for (const int fd : locks_) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }
}

Ser2netServer::~Ser2netServer() {
  Stop();
  for (const int fd : locks_) ::close(fd);
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Ser2netServer::Url(std::size_t i) const {
  return std::string(lines_.at(i).rfc2217 ? "rfc2217" : "socket") + "://127.0.0.1:" + std::to_string(port(i));
}

void Ser2netServer::Start() {
  if (pid_ > 0) return;
  const std::string config = directory_ + "/ser2net.yaml";
  const std::string pid_file = directory_ + "/ser2net.pid";
  const std::string log = directory_ + "/ser2net.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier runs when the server is started again.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // -n: stays in the foreground, so its process id is ours to end; -u: no
  // UUCP lock files in the system's lock folder.
  std::vector<std::string> words = {"ser2net", "-n", "-u", "-c", config, "-P", pid_file};
  // These pointers lead into the strings of words, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int status = posix_spawnp(&pid_, "ser2net", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    // posix_spawnp returns the error number and leaves the process id unspecified on failure, so
    // pid_ is reset before Stop could signal it.
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start ser2net: ") + std::strerror(status));
  }
  bool ended = false;
  const bool listening = WaitUntil(
      [&] {
        int exit_status = 0;
        // Once the child is reaped its id may go to another process, so ended is remembered and
        // waitpid is not asked again. An early end also stops the wait at once.
        ended = ended || ::waitpid(pid_, &exit_status, WNOHANG) == pid_;
        return ended || std::all_of(ports_.begin(), ports_.end(), ListensOnLoopback);
      },
      kStartLimit);
  if (ended) {
    // Already reaped: there is nothing left for Stop to signal or wait for.
    pid_ = -1;
    throw std::runtime_error("ser2net ended at start: " + Log());
  }
  if (!listening) {
    Stop();
    throw std::runtime_error("ser2net does not listen: " + Log());
  }
}

void Ser2netServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Anything but 0 ends the wait: the child's id when it was reaped, or -1 when there is no such
  // child.
  if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, kStopLimit)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // Gone from the kernel's table too, so that a restart can take the ports again.
  WaitUntil([&] { return std::none_of(ports_.begin(), ports_.end(), ListensOnLoopback); }, kStopLimit);
}

std::string Ser2netServer::Log() const {
  std::ifstream in(directory_ + "/ser2net.log");
  std::stringstream text;
  text << in.rdbuf();
  for (const Line& line : lines_) {
    const std::string others = OtherHolders(line.device);
    if (!others.empty()) text << line.device << " is open in:\n" << others;
  }
  return text.str();
}

// Compares the link text of each /proc/PID/fd entry with path, so path must be the device's final
// name; a symbolic link to it would not match.
std::string OtherHolders(const std::string& path) {
  std::string holders;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    bool holds = false;
    // Another user's process may refuse to list its descriptors; the error code turns that into an
    // empty listing.
    std::error_code fd_error;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_error)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(fd.path(), link_error) == path) holds = true;
    }
    if (!holds) continue;
    std::ifstream cmdline(process.path() / "cmdline");
    std::string command;
    std::getline(cmdline, command);
    // The arguments in cmdline are separated by NUL bytes, which would otherwise end up in the
    // message.
    for (char& c : command) c = c == '\0' ? ' ' : c;
    holders += pid + " " + command.substr(0, 160) + "\n";
  }
  return holders;
}

}  // namespace testsupport
