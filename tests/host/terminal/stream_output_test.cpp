// The screen's lines to a stream: a regular file, a socket (a service's
// journal) and a pipe, each with a reader that may stop.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "host/terminal/stream_output.h"
#include "tests/support/wait_until.h"

namespace {

using host::StreamOutput;
using host::WriteOutcome;
using host::WriteResult;

std::string Text(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += "Namerena teplota je: " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

// Everything the descriptor holds now, read without waiting.
std::string Drain(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes as the renderer does (a deadline of now: never waiting), on a
// thread of its own, so that a write that blocks fails the test instead of
// holding it; unblock is what makes such a write return.
WriteResult WriteNow(const StreamOutput& output, const std::string& text, const std::function<void()>& unblock) {
  auto writing = std::async(std::launch::async, [&] { return output.Write(text, StreamOutput::Clock::now()); });
  if (writing.wait_for(testsupport::kPatience) != std::future_status::ready) {
    unblock();
    ADD_FAILURE() << "the write waited for the reader";
  }
  return writing.get();
}

TEST(StreamOutputTest, ARegularFileGetsEveryByteInOrder) {
  char path[] = "/tmp/teplota-stream-output-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const StreamOutput output(fd);
  const std::string text = Text(5000);
  const WriteResult result = output.Write(text, StreamOutput::Clock::now());
  EXPECT_EQ(result.outcome, WriteOutcome::kDone);
  EXPECT_EQ(result.written, text.size());
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(Drain(fd), text);
  ::close(fd);
}

// A journal that stops reading: the write takes what fits and returns at
// its deadline; once the reader is back the rest goes, nothing twice.
TEST(StreamOutputTest, ASocketNobodyReadsIsNeverWaitedFor) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int reader = pair[1];
  ASSERT_EQ(::fcntl(reader, F_SETFL, O_NONBLOCK), 0);
  const StreamOutput output(pair[0]);
  const std::string text = Text(4 * 1024 * 1024);  // more than a socket holds
  const WriteResult first = WriteNow(output, text, [&] { ::shutdown(reader, SHUT_RDWR); });
  EXPECT_EQ(first.outcome, WriteOutcome::kTimedOut);
  ASSERT_LT(first.written, text.size());
  std::string got = Drain(reader);
  std::size_t sent = first.written;
  for (int round = 0; sent < text.size() && round < 100000; ++round) {
    const WriteResult more = WriteNow(output, text.substr(sent), [&] { ::shutdown(reader, SHUT_RDWR); });
    ASSERT_NE(more.outcome, WriteOutcome::kFailed);
    sent += more.written;
    got += Drain(reader);
  }
  got += Drain(reader);
  EXPECT_EQ(got, text);
  ::close(pair[0]);
  ::close(reader);
}

// A journal that went away is a failed write, not a signal.
TEST(StreamOutputTest, ASocketWhosePeerClosedFails) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  const StreamOutput output(pair[0]);
  const WriteResult result = WriteNow(output, "Namerena teplota je: 023.5\n", [] {});
  EXPECT_EQ(result.outcome, WriteOutcome::kFailed);
  EXPECT_EQ(result.written, 0u);
  ::close(pair[0]);
}

// A pipe is looked at before each write: a full one holds up nothing.
TEST(StreamOutputTest, AFullPipeIsNeverWaitedFor) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
  const StreamOutput output(pipe_ends[1]);
  const std::string text = Text(1024 * 1024);
  const WriteResult first = WriteNow(output, text, [&] { ::close(pipe_ends[0]); });
  EXPECT_EQ(first.outcome, WriteOutcome::kTimedOut);
  EXPECT_LT(first.written, text.size());
  EXPECT_EQ(Drain(pipe_ends[0]), text.substr(0, first.written));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
