/*
 * Answers the program's informational options before the logger starts and tells the caller
 * whether to go on. The arguments pass through checks in a fixed order: none at all, then an
 * unknown word, then more than one, and what is left is a single known option. Its answer goes to
 * one stream and complaints go to the other. The answer's writes are not checked one by one; a
 * single flush and error test at the end decides the exit code.
 */
#include "host/command_line.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "host/program_version.h"
#include "host/lines/tty/tty_listing.h"

namespace host {

namespace {

// The option names stand here, in the check for known arguments and in the branches that answer
// them, and the exit codes 0, 1 and 2 repeat the header's constants, so a change to one must be
// carried to the others.
constexpr std::string_view kHelp =
    "usage: teplota [--help | --version | --list-ports]\n"
    "\n"
    "Logs temperatures from a measuring device on a serial line (19200 bit/s,\n"
    "8 data bits, no parity, 1 stop bit, each reading ended by CR). Each reading\n"
    "is shown on the terminal and appended to teplota.txt in the current folder;\n"
    "after every five readings their average is appended to prumtep.txt. Both\n"
    "files are emptied at every start once the serial line is set up; a start\n"
    "that fails leaves them as they were. Run without arguments to log.\n"
    "\n"
    "Options, one at a time (each only answers, touching no file and no device):\n"
    "  -h, --help        show this text\n"
    "  -V, --version     show the program's name and version\n"
    "      --list-ports  list the serial devices TEPLOTA_COM1 can name, and which\n"
    "                    are in use by another program\n"
    "\n"
    "Environment:\n"
    "  TEPLOTA_COM1 to TEPLOTA_COM4\n"
    "      what stands behind ports 1 to 4 (the logger uses port 1):\n"
    "        a device path        a tty, USB adapter or pty: /dev/ttyUSB0,\n"
    "                             /dev/serial/by-id/..., /dev/ttyS0, /dev/pts/7\n"
    "        rfc2217://HOST:PORT  a network serial port speaking RFC 2217\n"
    "        socket://HOST:PORT   a raw TCP connection to a device server\n"
    "        sim                  the built-in simulated thermometer\n"
    "        none                 no serial port\n"
    "      Unset or empty: port 1 is /dev/ttyS0, the others none.\n"
    "  TEPLOTA_CSV\n"
    "      when set, the CSV file to which every reading and every average is\n"
    "      appended with its time (time,kind,text,celsius)\n"
    "  TEPLOTA_MQTT=mqtt://[USER@]HOST[:PORT]/TOPIC   or mqtts://... (TLS)\n"
    "      when set, every reading and average is also published to that MQTT\n"
    "      broker (port 1883, mqtts 8883) under TOPIC/reading and TOPIC/average,\n"
    "      with TOPIC/status online or offline and Home Assistant discovery;\n"
    "      what the broker has not yet taken waits in teplota-mqtt.queue here.\n"
    "      At least once: each message has a seq, one up for each, the same\n"
    "      when it is sent again, so a consumer drops a seq it has seen\n"
    "  TEPLOTA_MQTT_PASSWORD_FILE\n"
    "      the broker's password: the first line of a file only its owner reads\n"
    "  TEPLOTA_MQTT_CA\n"
    "      the CA that signed an mqtts:// broker's certificate (default: the\n"
    "      system's CAs)\n"
    "  TEPLOTA_MQTT_QUEUE_LIMIT\n"
    "      the queue's size at most, such as 64M (the default); the oldest go first\n"
    "  TEPLOTA_MQTT_DISCOVERY\n"
    "      Home Assistant's discovery prefix (default: homeassistant); none: none\n"
    "\n"
    "Keys:\n"
    "  Alt-X             end the program, closing both log files\n"
    "  Ctrl-C            (Ctrl-Break) end it at once\n"
    "  any other key     ignored\n"
    "\n"
    "Files (CR LF line ends):\n"
    "  teplota.txt       one line per reading:\n"
    "                    Namerena teplota je :023.5 st.Celsia\n"
    "  prumtep.txt       one line per five readings:\n"
    "                    Prumerna teplota po 5 merenich je:23.70 st.Celsia\n"
    "\n"
    "Exit codes:\n"
    "  0                 ended with Alt-X\n"
    "  1                 the serial driver could not be installed, or an\n"
    "                    option's answer could not be written\n"
    "  2                 an unknown argument, more than one option, or a\n"
    "                    setting it cannot take (a TEPLOTA_CSV name longer\n"
    "                    than 79 characters or one that names a log or the\n"
    "                    MQTT queue, a malformed TEPLOTA_MQTT, a password\n"
    "                    file others may read)\n"
    "  255               Ctrl-C, or SIGINT, SIGTERM, SIGHUP\n"
    "  other             a fatal stop, \"Runtime error NNN at SSSS:OOOO.\" on\n"
    "                    standard output: 5 a log file cannot be opened,\n"
    "                    101 the disk is full\n";

// Ends in its own newline, since the formats that print it add none after it.
constexpr const char* kTryHelp = "Try 'teplota --help' for what it takes.\n";

// The length is passed along because a string_view need not end in a null byte. The count written
// is dropped: a failure stays in the stream's error flag, which AnswerCommandLine tests after its
// flush.
void Write(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

std::optional<int> AnswerCommandLine(std::span<const std::string> args, std::FILE* out, std::FILE* err,
                                     const std::filesystem::path& root) {
  if (args.empty()) return std::nullopt;
  // Whole words are compared, so "--hel" and "--help=1" are unknown. An option added here without
  // a branch of its own below would be answered with the port list.
  const auto known = [](std::string_view arg) {
    return arg == "-h" || arg == "--help" || arg == "-V" || arg == "--version" || arg == "--list-ports";
  };
  // Every argument is checked before any is answered, so "--help --foo" complains about '--foo'
  // and prints no help.
  for (const std::string& arg : args) {
    if (!known(arg)) {
      std::fprintf(err, "teplota: unknown argument '%s'\n%s", arg.c_str(), kTryHelp);
      return kCommandLineUsage;
    }
  }
  // Each option is a question of its own: two at once would answer one and
  // pass over the other without a word.
  if (args.size() > 1) {
    std::string given;
    // Joins the options with single spaces: "-h" and "-V" become "-h -V". An empty argument has
    // already been turned away as unknown, so given is empty only before the first one.
    for (const std::string& arg : args) given += (given.empty() ? "" : " ") + arg;
    std::fprintf(err, "teplota: one option at a time, not '%s'\n%s", given.c_str(), kTryHelp);
    return kCommandLineUsage;
  }
  // Exactly one argument is left here, so front() is valid, and the view stays good because args
  // outlives it.
  const std::string_view option = args.front();
  if (option == "-h" || option == "--help") {
    Write(out, kHelp);
  } else if (option == "-V" || option == "--version") {
    // The precision of %.*s must be an int, hence the cast; it bounds the text, so no terminating
    // null is needed.
    std::fprintf(out, "teplota %.*s\n", static_cast<int>(ProgramVersion().size()), ProgramVersion().data());
  } else {
    // Only --list-ports can get here, as the check above let no other word through.
    Write(out, FormatSerialPortList(ListSerialPorts(root)));
  }
  // "teplota --help > /dev/full" must not report success.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    // A short answer may sit in the stream's buffer and fail only at the flush, while a longer one
    // can fail earlier and leave just the error flag, so either sign leads here.
    std::fprintf(err, "teplota: cannot write to standard output: %s\n", std::strerror(errno));
    return kCommandLineOutputFailed;
  }
  // This zero is still a value: the caller must test whether the optional holds one, not whether
  // the code is nonzero, or the logger would start after an answer.
  return kCommandLineOk;
}

}  // namespace host
