// teplota's command line, answered in-process: what each option writes,
// with which exit code, and the refusal of anything else.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/command_line.h"
#include "tests/support/stream_contents.h"

namespace {

using testsupport::StreamContents;

// What one call of AnswerCommandLine left behind. An empty exit_code means that the arguments
// asked for no answer, so the caller goes on to run the logger; a number means that the program
// ends with it.
struct Answer {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// The port list is read under an empty folder, so that it is the same on
// every machine.
Answer Ask(const std::vector<std::string>& args) {
  // Real streams, because the function under test writes through FILE pointers; a tmpfile has no
  // name to clean up and is removed when it is closed.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Answer answer;
  answer.exit_code = host::AnswerCommandLine(args, out, err, testing::TempDir() + "no-such-root");
  // Both streams must be read before the fclose calls below, which delete their contents.
  answer.out = StreamContents(out);
  answer.err = StreamContents(err);
  std::fclose(out);
  std::fclose(err);
  return answer;
}

TEST(CommandLine, WithoutArgumentsTheLoggerRuns) {
  const Answer answer = Ask({});
  EXPECT_FALSE(answer.exit_code.has_value());
  EXPECT_EQ(answer.out, "");
  EXPECT_EQ(answer.err, "");
}

TEST(CommandLine, RefusesWhatItDoesNotKnowWithExitCode2) {
  // Each case pairs the arguments with the one word that the refusal must quote; for {"--help",
  // "teplota.txt"} that is the second word, not the first.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"foo"}, "foo"},
      {{"--bogus"}, "--bogus"},
      {{""}, ""},
      {{"-"}, "-"},
      {{"--"}, "--"},
      {{"-hV"}, "-hV"},
      {{"--HELP"}, "--HELP"},
      {{"--help", "teplota.txt"}, "teplota.txt"},  // even after a known option, nothing is done
      {{"--list-ports", "--port=1"}, "--port=1"},
  };
  for (const auto& [args, word] : cases) {
    const Answer answer = Ask(args);
    EXPECT_EQ(answer.exit_code, host::kCommandLineUsage) << word;
    EXPECT_EQ(answer.out, "") << word;
    EXPECT_EQ(answer.err, "teplota: unknown argument '" + word + "'\nTry 'teplota --help' for what it takes.\n");
  }
}

TEST(CommandLine, HelpNamesTheEnvironmentKeysFilesAndExitCodes) {
  const Answer answer = Ask({"--help"});
  EXPECT_EQ(answer.exit_code, host::kCommandLineOk);
  EXPECT_EQ(answer.err, "");
  // rfind with position 0 can match only at the very start, so this checks a prefix, not just that
  // the words occur somewhere.
  EXPECT_EQ(answer.out.rfind("usage: teplota", 0), 0u) << answer.out;
  // The spaces around the exit codes are part of the search: "  2 " is not found inside "  255 ",
  // so each code needs an entry of its own.
  for (const char* needed :
       {"--help", "--version", "--list-ports", "TEPLOTA_COM1 to TEPLOTA_COM4", "/dev/ttyUSB0", "rfc2217://HOST:PORT",
        "socket://HOST:PORT", "sim ", "none ", "port 1 is /dev/ttyS0", "TEPLOTA_CSV", "TEPLOTA_MQTT=mqtt://",
        "TEPLOTA_MQTT_PASSWORD_FILE", "TEPLOTA_MQTT_CA", "TEPLOTA_MQTT_QUEUE_LIMIT", "TEPLOTA_MQTT_DISCOVERY", "seq", "Alt-X", "Ctrl-C", "teplota.txt",
        "prumtep.txt", "emptied at every start once", "  0 ", "  1 ", "  2 ", "  255 ", "Runtime error"}) {
    EXPECT_NE(answer.out.find(needed), std::string::npos) << needed;
  }
  // Short lines: it is read on a terminal of 80 columns.
  std::size_t longest = 0;
  // Here end is the index of a newline and start the index after the previous one, so end - start
  // is the line's length without its newline. For "ab\ncde\n" the lengths are 2 and 3, and longest
  // becomes 3. Text after the last newline would not be measured.
  for (std::size_t start = 0, end; (end = answer.out.find('\n', start)) != std::string::npos; start = end + 1) {
    longest = std::max(longest, end - start);
  }
  EXPECT_LE(longest, 79u);

  EXPECT_EQ(Ask({"-h"}).out, answer.out);
}

// Two options at once would answer one and pass over the other: refused,
// with nothing answered.
TEST(CommandLine, TakesOneOptionAtATime) {
  // Repeating the same option counts as two, and the short forms count like the long ones.
  const std::vector<std::vector<std::string>> cases{
      {"--list-ports", "--version"}, {"--version", "--help"}, {"--help", "--help"},
      {"-h", "-V"},                  {"-V", "--list-ports"},  {"--list-ports", "--list-ports", "--list-ports"},
  };
  for (const auto& args : cases) {
    std::string given;
    // Joins the arguments with single spaces, as the message quotes them: {"-h", "-V"} gives "-h
    // -V".
    for (const std::string& arg : args) given += (given.empty() ? "" : " ") + arg;
    const Answer answer = Ask(args);
    EXPECT_EQ(answer.exit_code, host::kCommandLineUsage) << given;
    EXPECT_EQ(answer.out, "") << given;
    EXPECT_EQ(answer.err, "teplota: one option at a time, not '" + given + "'\nTry 'teplota --help' for what it takes.\n");
  }
}

TEST(CommandLine, VersionAndPortListAnswerOnStandardOutput) {
  const Answer version = Ask({"--version"});
  EXPECT_EQ(version.exit_code, host::kCommandLineOk);
  EXPECT_EQ(version.out, "teplota " TEPLOTA_EXPECTED_VERSION "\n");
  EXPECT_EQ(Ask({"-V"}).out, version.out);

  const Answer ports = Ask({"--list-ports"});
  EXPECT_EQ(ports.exit_code, host::kCommandLineOk);
  // Finding no device is still a successful answer, so the sentence belongs on standard output and
  // the exit code stays that of success.
  EXPECT_EQ(ports.out, "no serial devices found\n");
  EXPECT_EQ(ports.err, "");
}

TEST(CommandLine, AnAnswerThatCannotBeWrittenIsNotASuccess) {
  // On Linux this device opens normally, but writes to it fail with ENOSPC. Since stdio buffers
  // output, the error may show only at a flush, so the function has to notice it before it
  // returns.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::FILE* err = std::tmpfile();
  const std::vector<std::string> args{"--help"};
  EXPECT_EQ(host::AnswerCommandLine(args, full, err), host::kCommandLineOutputFailed);
  EXPECT_EQ(StreamContents(err), "teplota: cannot write to standard output: No space left on device\n");
  std::fclose(full);
  std::fclose(err);
}

}  // namespace
