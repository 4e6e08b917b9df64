/*
 * Runs mosquitto and its command-line subscriber as child processes and learns what they do from
 * the files they write. Constructing a server makes certificates, passwords and ACL first, then a
 * configuration that names them, and only then launches the broker; a later Start reads the same
 * files again. A subscriber needs a broker that is already running, because it takes its port,
 * user and folder from it and watches the broker's log to know when its subscription stands. Its
 * messages are parsed anew from its output file at each query, so no thread or pipe is involved.
 */
#include "tests/support/mosquitto_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/ser2net_server.h"
#include "tests/support/shell_script.h"
#include "tests/support/wait_until.h"

// POSIX leaves this declaration to the program; passing it on gives the children the test's own
// environment, PATH included.
extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 20s;
constexpr auto kStopLimit = 10s;

// A file that is missing or empty gives an empty string, so a log can be asked for before its
// writer has created it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts argv with standard input from /dev/null and standard output and
// error appended to `output`.
pid_t Spawn(std::vector<std::string> words, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the open of descriptor 1, which it copies: both streams then share one file offset
  // and appear in the order written.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The pointers lead into the strings of `words`, a copy owned by this call, and the list must
  // end with a null pointer.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value, not errno, hence the strerror on `status` below.
  const int status = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(status));
  return pid;
}

// Asks with SIGTERM and reaps the child, falling back to SIGKILL after kStopLimit. `pid` must be a
// child's real number: kill with -1 would signal every process this one may signal.
void EndProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  // Zero means still running. A -1 (no such child) ends the wait too, so a child already reaped
  // does not cost the full limit.
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, kStopLimit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

void RunShell(const std::string& script, const std::string& what) {
  if (std::system(script.c_str()) != 0) throw std::runtime_error(what + " failed: " + script);
}

// Together with the process number it keeps client ids apart, both within one test program and
// between programs run in parallel.
std::atomic<int> subscribers{0};

}  // namespace

ReservedTcpPort::ReservedTcpPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads back
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved before close, which may overwrite errno. The close is done by hand because the
    // destructor does not run when a constructor throws.
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("bind: ") + std::strerror(error));
  }
  port_ = ntohs(address.sin_port);
}

ReservedTcpPort::~ReservedTcpPort() { ::close(fd_); }

// The steps are chained with &&, so the first failure stops the rest and RunShell throws. The
// subjectAltName file is what lets a client check the server by name or by address.
std::string MakeTestCertificates(const std::string& folder) {
  RunShell("cd " + ShellQuote(folder) +
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
               "-subj '/CN=teplota test CA' >> openssl.log 2>&1 && "
               "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
               "-subj '/CN=localhost' >> openssl.log 2>&1 && "
               "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext && "
               "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
               "-days 2 -extfile server.ext >> openssl.log 2>&1",
           "making the test CA with openssl");
  return folder + "/ca.crt";
}

// The ports are members, bound before this body runs, so their numbers can go into the
// configuration.
MosquittoServer::MosquittoServer(Options options) : options_(std::move(options)), folder_(directory_.path()) {
  const std::string in_folder = "cd " + ShellQuote(folder_) + " && ";
  if (options_.tls) MakeTestCertificates(folder_);
  std::ofstream config(folder_ + "/mosquitto.conf");
  config << "per_listener_settings false\n"
         << "listener " << port() << " 127.0.0.1\n";
  if (options_.tls) {
    config << "listener " << tls_port() << " 127.0.0.1\n"
           << "cafile " << folder_ << "/ca.crt\n"
           << "certfile " << folder_ << "/server.crt\n"
           << "keyfile " << folder_ << "/server.key\n";
  }
  if (options_.users.empty()) {
    config << "allow_anonymous true\n";
  } else {
    config << "allow_anonymous false\n"
           << "password_file " << folder_ << "/passwd\n";
    // The -c option creates the password file afresh, so only the first user gets it; with two
    // users, a second -c would wipe out the first.
    bool first = true;
    for (const auto& [user, password] : options_.users) {
      RunShell(in_folder + "mosquitto_passwd " + (first ? "-c " : "") + "-b passwd " + ShellQuote(user) + " " +
                   ShellQuote(password) + " >> passwd.log 2>&1",
               "mosquitto_passwd");
      first = false;
    }
  }
  // The configuration names the ACL file only if there is a text now. For a broker built with an
  // empty one, a later SetAcl has no effect.
  if (!options_.acl.empty()) {
    SetAcl(options_.acl);
    config << "acl_file " << folder_ << "/acl\n";
  }
  if (options_.max_packet_size > 0) config << "max_packet_size " << options_.max_packet_size << "\n";
  if (options_.message_size_limit > 0) config << "message_size_limit " << options_.message_size_limit << "\n";
  // Its persistence saved only when it stops; every message it queues
  // kept for a subscriber that is away, however many.
  config << "persistence true\n"
         << "persistence_location " << folder_ << "/\n"
         << "autosave_interval 0\n"
         // (not 0, which would mean no limit: mosquitto 2.0.11 then drops an
         // MQTT 5 client right after refusing it a message its ACL denies)
         << "max_queued_messages 10000000\n"
         << "log_dest file " << folder_ << "/mosquitto.log\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n";
  if (options_.log_debug) config << "log_type debug\n";
  if (::geteuid() == 0) config << "user root\n";  // else it would drop to a user that cannot read this folder
  // Flushes the buffered text to disk before mosquitto reads it.
  config.close();
  Start();
}

MosquittoServer::~MosquittoServer() { Stop(); }

std::string MosquittoServer::ca_file() const { return folder_ + "/ca.crt"; }

void MosquittoServer::SetAcl(const std::string& acl) { std::ofstream(folder_ + "/acl") << acl; }

void MosquittoServer::Start() {
  if (pid_ > 0) return;
  pid_ = Spawn({"mosquitto", "-c", folder_ + "/mosquitto.conf"}, folder_ + "/mosquitto.out");
  bool ended = false;
  const bool listening = WaitUntil(
      [&] {
        int status = 0;
        // Sticky, because waitpid reports an ended child only once; asked again it would give -1
        // and the end would be missed.
        ended = ended || ::waitpid(pid_, &status, WNOHANG) == pid_;
        return ended || (ListensOnLoopback(port()) && (!options_.tls || ListensOnLoopback(tls_port())));
      },
      kStartLimit);
  if (ended) {
    // Already reaped: the number must not be signalled by a later Stop.
    pid_ = -1;
    throw std::runtime_error("mosquitto ended at start: " + Log());
  }
  if (!listening) {
    // Needed here since, when the constructor made this call, no destructor will run to end the
    // process.
    Stop();
    throw std::runtime_error("mosquitto does not listen: " + Log());
  }
}

void MosquittoServer::Stop() {
  if (pid_ <= 0) return;
  EndProcess(pid_);
  pid_ = -1;
  // A TLS port without a listener counts as gone at once.
  WaitUntil([&] { return !ListensOnLoopback(port()) && !ListensOnLoopback(tls_port()); }, kStopLimit);
}

std::string MosquittoServer::Log() const {
  return ReadAll(folder_ + "/mosquitto.out") + ReadAll(folder_ + "/mosquitto.log");
}

MqttSubscriber::MqttSubscriber(const MosquittoServer& broker, std::vector<std::string> filters, bool persistent) {
  const std::string id = "teplota-sub-" + std::to_string(::getpid()) + "-" + std::to_string(++subscribers);
  output_ = broker.folder() + "/" + id + ".txt";
  std::vector<std::string> words = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                    "-q", "1", "-i", id, "-F", "%r %t %p", "--nodelay"};
  // For mosquitto_sub, -c turns the clean session off, so the broker keeps the subscription and
  // queues messages under this id.
  if (persistent) words.push_back("-c");
  if (!broker.users().empty()) {
    words.insert(words.end(), {"-u", broker.users().front().first, "-P", broker.users().front().second});
  }
  for (const std::string& filter : filters) words.insert(words.end(), {"-t", filter});
  pid_ = Spawn(words, output_);
  // The broker logs each subscription as "ID QOS FILTER".
  const std::string subscribed = id + " 1 " + filters.back();
  if (!WaitUntil([&] { return broker.Log().find(subscribed) != std::string::npos; })) {
    throw std::runtime_error("the subscriber did not subscribe: " + ReadAll(output_) + broker.Log());
  }
}

MqttSubscriber::~MqttSubscriber() { EndProcess(pid_); }

// Splits at the first two spaces only: "1 home/temp 21.5 C" has them at 1 and 11, giving retained,
// "home/temp" and "21.5 C". A topic must therefore hold no space and a payload no newline; an
// empty payload comes out as an empty string.
std::vector<ReceivedMessage> MqttSubscriber::Messages() const {
  std::vector<ReceivedMessage> messages;
  std::istringstream lines(ReadAll(output_));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || (line[0] != '0' && line[0] != '1')) continue;  // the client's own complaints
    messages.push_back({line[0] == '1', line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return messages;
}

std::vector<std::string> MqttSubscriber::Payloads(const std::string& topic) const {
  std::vector<std::string> payloads;
  for (const ReceivedMessage& message : Messages()) {
    // Compared as plain text, so a filter with wildcards matches nothing here.
    if (message.topic == topic) payloads.push_back(message.payload);
  }
  return payloads;
}

// Each check reads the file again and hands over the whole list so far, not just the newcomers.
bool MqttSubscriber::WaitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& condition,
                             std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return condition(Messages()); }, timeout);
}

}  // namespace testsupport
