// Text files: 128-byte blocks, errors as pending numbers, closing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/runtime.h"
#include "platform/text_file.h"
#include "tests/support/test_machine.h"

namespace {

using testsupport::MachineTest;

class TextFileTest : public MachineTest {
 protected:
  TextFileTest() {
    StartRuntime();
    StartConsole();
  }
  void WriteLine(const std::string& text) {
    WriteText(file_, String255(text));
    WriteLineEnd(file_);
  }
  TextFile file_;
};

// A created file keeps what it holds until its first change: EmptyTextFile,
// the first bytes that reach the disk, or its closing.
TEST_F(TextFileTest, CreateKeepsAnExistingFileUntilItsFirstChange) {
  const struct {
    const char* name;
    void (*change)(TextFile&);
    std::string after;
  } cases[] = {
      {"EmptyTextFile", [](TextFile& f) { EmptyTextFile(f); }, ""},
      {"a block", [](TextFile& f) { WriteText(f, String255(std::string(128, 'a'))); }, std::string(128, 'a')},
      {"closing", [](TextFile& f) { CloseTextFile(f); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dos_.disk["teplota.txt"] = std::string(200, 'o');
    TextFile file;
    CreateTextFile(file, "teplota.txt");
    EXPECT_EQ(PendingIoError, 0);
    EXPECT_EQ(file.mode, FileMode::kOutput);
    EXPECT_EQ(dos_.disk["teplota.txt"], std::string(200, 'o'));
    c.change(file);
    EXPECT_EQ(PendingIoError, 0);
    EXPECT_EQ(dos_.disk["teplota.txt"], c.after);
    if (file.mode == FileMode::kOutput) CloseTextFile(file);
  }
}

// A program that ends before a file's first change leaves it as its open
// found it: a file that was there keeps its bytes, one the open made is
// removed again. A changed one stays, and so does one with bytes to write.
TEST_F(TextFileTest, TheEndLeavesAFileNotYetChangedAsItsOpenFoundIt) {
  dos_.disk["found.txt"] = "old";
  dos_.disk["appended.csv"] = "old\r\n";
  dos_.disk["emptied.txt"] = "old";
  TextFile found, made, appended, emptied, written;
  CreateTextFile(found, "found.txt");
  CreateTextFile(made, "made.txt");
  AppendTextFile(appended, "appended.csv");
  CreateTextFile(emptied, "emptied.txt");
  EmptyTextFile(emptied);
  CreateTextFile(written, "written.txt");
  WriteText(written, "line");
  ASSERT_EQ(PendingIoError, 0);
  EXPECT_TRUE(dos_.disk.contains("made.txt"));
  EXPECT_EQ(ExitCodeOf([] { EndProgram(1); }), 1);
  EXPECT_EQ(dos_.disk["found.txt"], "old");
  EXPECT_FALSE(dos_.disk.contains("made.txt"));
  EXPECT_EQ(dos_.disk["appended.csv"], "old\r\n");
  EXPECT_EQ(dos_.disk["emptied.txt"], "");
  EXPECT_EQ(dos_.disk["written.txt"], "line");
}

TEST_F(TextFileTest, FileStaysEmptyUntil128BytesThenGrowsByWholeBlocks) {
  CreateTextFile(file_, "teplota.txt");
  const std::string line = "Namerena teplota je :023.5 st.Celsia";  // 36 bytes, 38 with CR LF
  WriteLine(line);
  WriteLine(line);
  WriteLine(line);
  EXPECT_EQ(dos_.disk["teplota.txt"], "");  // 114 bytes, all in the buffer
  WriteLine(line);                           // 152 bytes
  const std::string all = line + "\r\n" + line + "\r\n" + line + "\r\n" + line + "\r\n";
  EXPECT_EQ(dos_.disk["teplota.txt"], all.substr(0, 128));
  EXPECT_EQ(dos_.write_calls, 1);
  CloseTextFile(file_);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(dos_.disk["teplota.txt"], all);
  EXPECT_EQ(dos_.write_calls, 2);
  EXPECT_FALSE(dos_.IsOpen("teplota.txt"));
}

TEST_F(TextFileTest, CreateFailureIsPendingAndLeavesFileClosed) {
  dos_.create_errors["teplota.txt"] = 5;
  CreateTextFile(file_, "teplota.txt");
  EXPECT_EQ(PendingIoError, 5);
  EXPECT_EQ(file_.mode, FileMode::kClosed);
  EXPECT_EQ(ExitCodeOf([] { CheckIo(); }), 5);
  EXPECT_EQ(dos_.standard_output.rfind("Runtime error 005 at ", 0), 0u);
}

TEST_F(TextFileTest, DiskTakingPartOfABlockIs101AndLaterWritesDoNothing) {
  CreateTextFile(file_, "teplota.txt");
  dos_.disk_space = 100;
  WriteText(file_, String255(std::string(128, 'a')));
  EXPECT_EQ(PendingIoError, 101);
  WriteText(file_, "more");
  EXPECT_EQ(dos_.write_calls, 1);
  EXPECT_EQ(dos_.disk["teplota.txt"], std::string(100, 'a'));
}

TEST_F(TextFileTest, AfterAPartialBlockTheEndWritesOnlyWhatTheDiskDidNotTake) {
  CreateTextFile(file_, "teplota.txt");
  dos_.disk_space = 100;
  WriteText(file_, String255(std::string(100, 'a') + std::string(28, 'b')));
  EXPECT_EQ(ExitCodeOf([] { CheckIo(); }), 101);
  // The end of the program tried the 28 bytes again; the disk is still full.
  EXPECT_EQ(dos_.disk["teplota.txt"], std::string(100, 'a'));
  dos_.disk_space.reset();
}

// A refused block stays in the full buffer; the termination sequence clears
// the pending error before each hook, and a hook may write to the file.
TEST_F(TextFileTest, WritingAfterARefusedBlockSendsTheBlockFirstAndNeverPastTheBuffer) {
  CreateTextFile(file_, "teplota.txt");
  dos_.disk_space = 0;
  WriteText(file_, String255(std::string(128, 'a')));
  ASSERT_EQ(PendingIoError, 101);
  ASSERT_EQ(file_.fill, TextFile::kBufferSize);

  PendingIoError = 0;
  WriteText(file_, "xy");  // the disk still refuses: the block stays, nothing is added
  EXPECT_EQ(PendingIoError, 101);
  EXPECT_EQ(file_.fill, TextFile::kBufferSize);

  PendingIoError = 0;
  dos_.disk_space.reset();
  WriteText(file_, "xy");
  EXPECT_EQ(PendingIoError, 0);
  CloseTextFile(file_);
  EXPECT_EQ(dos_.disk["teplota.txt"], std::string(128, 'a') + "xy");
}

TEST_F(TextFileTest, CloseWritesTheRestAndMarksClosedEvenWhenCloseFails) {
  CreateTextFile(file_, "teplota.txt");
  WriteLine("abc");
  dos_.close_error = 6;
  CloseTextFile(file_);
  EXPECT_EQ(dos_.disk["teplota.txt"], "abc\r\n");
  EXPECT_EQ(PendingIoError, 6);
  EXPECT_EQ(file_.mode, FileMode::kClosed);
}

TEST_F(TextFileTest, NameIsCutTo79Characters) {
  const std::string name(90, 'n');
  CreateTextFile(file_, String255(name));
  EXPECT_TRUE(dos_.IsOpen(name.substr(0, 79)));
  EXPECT_EQ(file_.name_length, 79);
}

TEST_F(TextFileTest, WritingAClosedFileIsAnError) {
  WriteText(file_, "x");
  EXPECT_NE(PendingIoError, 0);
}

// The write-behind, called as the idle machine calls it, with its clock.

TEST_F(TextFileTest, BytesWaitingWhileIdleAreWrittenBehindAndTheBlocksGoOnAfterThem) {
  CreateTextFile(file_, "teplota.txt");
  WriteLine("Namerena teplota je :023.5 st.Celsia");
  EXPECT_EQ(WriteBehindTextFiles(1000), 700u);  // seen waiting now
  EXPECT_EQ(WriteBehindTextFiles(1699), 1u);
  EXPECT_EQ(dos_.disk["teplota.txt"], "");
  EXPECT_EQ(WriteBehindTextFiles(1700), kNoWriteBehindDue);
  EXPECT_EQ(dos_.disk["teplota.txt"], "Namerena teplota je :023.5 st.Celsia\r\n");
  EXPECT_EQ(WriteBehindTextFiles(1750), kNoWriteBehindDue) << "an empty buffer waits for nothing";

  // Bytes that come alone, as long after the ones before as they could
  // wait, go at the idle that sees them: nothing would join them.
  std::string expected = dos_.disk["teplota.txt"];
  WriteLine("Namerena teplota je :023.6 st.Celsia");
  expected += "Namerena teplota je :023.6 st.Celsia\r\n";
  EXPECT_EQ(WriteBehindTextFiles(1800), kNoWriteBehindDue);
  EXPECT_EQ(dos_.disk["teplota.txt"], expected);
  EXPECT_EQ(dos_.write_calls, 2);

  // Bytes soon after start a wait of their own, and full blocks still go at once.
  for (int i = 0; i < 4; ++i) {
    WriteLine("Namerena teplota je :023.7 st.Celsia");
    expected += "Namerena teplota je :023.7 st.Celsia\r\n";
  }
  EXPECT_EQ(dos_.disk["teplota.txt"].size(), 2u * 38u + 128u);
  EXPECT_EQ(WriteBehindTextFiles(1900), 700u);
  EXPECT_EQ(WriteBehindTextFiles(2599), 1u);
  EXPECT_EQ(WriteBehindTextFiles(2600), kNoWriteBehindDue);
  EXPECT_EQ(dos_.disk["teplota.txt"], expected);
  EXPECT_EQ(dos_.write_calls, 4);
  CloseTextFile(file_);
  EXPECT_EQ(dos_.disk["teplota.txt"], expected);
}

// The bytes a block write leaves behind are new: their wait starts again.
TEST_F(TextFileTest, ABlockWriteStartsTheWaitOfWhatItLeavesAgain) {
  CreateTextFile(file_, "teplota.txt");
  WriteText(file_, String255(std::string(100, 'a')));
  EXPECT_EQ(WriteBehindTextFiles(0), 700u);
  WriteText(file_, String255(std::string(40, 'b')));  // a block goes; 12 bytes stay
  ASSERT_EQ(dos_.write_calls, 1);
  // The block's commit is due 0.9 s after its first bytes were seen.
  EXPECT_EQ(WriteBehindTextFiles(300), 600u);
  EXPECT_EQ(WriteBehindTextFiles(400), 500u);
  EXPECT_EQ(dos_.write_calls, 1);
  EXPECT_EQ(dos_.commit_calls, 0);
  EXPECT_EQ(WriteBehindTextFiles(900), 100u) << "the block committed; what it left waits until 1000";
  EXPECT_EQ(dos_.commit_calls, 1);
  EXPECT_EQ(dos_.write_calls, 1);
  EXPECT_EQ(WriteBehindTextFiles(1000), kNoWriteBehindDue);
  EXPECT_EQ(dos_.disk["teplota.txt"], std::string(100, 'a') + std::string(40, 'b'));
}

// A device sending a reading every so often, the machine idling after each
// one and at the times the write-behind asks for. Lines that come in pairs
// or more within the wait are written with a later reading, a line that
// comes alone at once, so that the write-behind asks for no idle of its own
// while readings come (only the first line, whose company is unknown, and
// the last wait for one). Whatever the pace, every line is on the disk,
// committed, within a second of its write statement.
TEST_F(TextFileTest, ReadingsEverySoOftenAreWrittenWithAReadingAndDurableWithinASecond) {
  struct Pace {
    std::uint64_t interval_ms;
    std::uint64_t jitter_ms;  // each reading up to this much early or late
    // Idles the write-behind asked for between the first and last reading.
    std::optional<int> own_idles;
  };
  const std::vector<Pace> paces = {
      {100, 5, 0}, {333, 20, 0}, {500, 30, 0}, {600, 30, 0}, {1000, 50, 1}, {1500, 100, 1}, {5000, 100, 1},
      // Near the wait itself either may happen; the bound still holds.
      {690, 30, std::nullopt}, {2, 0, 0}};
  const std::string line = "Namerena teplota je :023.5 st.Celsia\r\n";
  for (const Pace& pace : paces) {
    SCOPED_TRACE(pace.interval_ms);
    TextFile log;
    CreateTextFile(log, "teplota.txt");
    EmptyTextFile(log);
    const int commits_before = dos_.commit_calls;
    std::vector<std::uint64_t> written_at;
    const auto check_durable = [&](std::uint64_t now) {
      std::size_t due = 0;  // lines written a second ago or more
      while (due < written_at.size() && written_at[due] + 1000 <= now) ++due;
      ASSERT_GE(dos_.durable["teplota.txt"].size(), due * line.size()) << "at " << now << " ms";
    };
    constexpr int kReadings = 40;
    int own_idles = 0;
    std::uint64_t now = 10'000;
    std::uint32_t due = kNoWriteBehindDue;
    for (int i = 0; i < kReadings; ++i) {
      const std::uint64_t offset = (i % 3) * pace.jitter_ms;  // 0, 1 or 2 jitters late
      const std::uint64_t reading_at = 10'000 + i * pace.interval_ms + offset;
      // The idles the write-behind asked for before this reading.
      while (due != kNoWriteBehindDue && now + due < reading_at) {
        now += due;
        if (i > 0) ++own_idles;
        check_durable(now);
        due = WriteBehindTextFiles(now);
      }
      now = reading_at;
      check_durable(now);
      WriteText(log, String255(line.substr(0, line.size() - 2)));
      WriteLineEnd(log);
      ASSERT_EQ(PendingIoError, 0);
      written_at.push_back(now);
      due = WriteBehindTextFiles(now);
    }
    for (int idles = 0; due != kNoWriteBehindDue && idles < 10; ++idles) {
      now += due;
      check_durable(now);
      due = WriteBehindTextFiles(now);
    }
    check_durable(now + 1000);
    EXPECT_EQ(dos_.durable["teplota.txt"], [&] {
      std::string all;
      for (int i = 0; i < kReadings; ++i) all += line;
      return all;
    }());
    if (pace.own_idles) {
      EXPECT_EQ(own_idles, *pace.own_idles);
    }
    // Lines within 0.4 s of each other share a commit.
    if (pace.interval_ms < 400) {
      EXPECT_LE(dos_.commit_calls - commits_before, kReadings / 2 + 1);
    }
    CloseTextFile(log);
    ASSERT_EQ(PendingIoError, 0);
  }
}

// Readings at the line rate (one every 2.6 ms), the machine idling between
// them: the file still grows in whole 128-byte blocks only.
TEST_F(TextFileTest, AtTheLineRateOnlyWholeBlocksAreWritten) {
  CreateTextFile(file_, "teplota.txt");
  std::uint64_t now_us = 0;
  for (int i = 0; i < 2000; ++i) {
    WriteLine("Namerena teplota je :023.5 st.Celsia");
    now_us += 2604;
    (void)WriteBehindTextFiles(now_us / 1000);
    ASSERT_EQ(dos_.disk["teplota.txt"].size() % 128, 0u) << "after reading " << i;
  }
  EXPECT_EQ(dos_.disk["teplota.txt"].size(), 2000u * 38u / 128u * 128u);
  EXPECT_EQ(static_cast<std::size_t>(dos_.write_calls), dos_.disk["teplota.txt"].size() / 128u);
}

// A write-behind the disk takes only in part is a block write's failure,
// but it belongs to its file: the other files and the screen go on, and
// the file's next write statement makes it 101 for the CheckIo after it,
// writing nothing; nothing is written behind on that file meanwhile, and
// the end of the program writes only what the disk did not take.
TEST_F(TextFileTest, AShortWriteBehindIsPendingOnItsFileAndNothingIsWrittenTwice) {
  CreateTextFile(file_, "teplota.txt");
  EmptyTextFile(file_);
  TextFile other;
  CreateTextFile(other, "prumtep.txt");
  EmptyTextFile(other);
  WriteLine("Namerena teplota je :023.5 st.Celsia");
  dos_.disk_space = 10;
  (void)WriteBehindTextFiles(0);
  EXPECT_EQ(WriteBehindTextFiles(700), kNoWriteBehindDue);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(WriteBehindTextFiles(2000), kNoWriteBehindDue);
  EXPECT_EQ(dos_.write_calls, 1);
  dos_.disk_space.reset();

  WriteText(ConsoleOutput, "shown");
  WriteLineEnd(ConsoleOutput);
  WriteText(other, "other");
  WriteLineEnd(other);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(ScreenRow(0), "shown");

  WriteLine("Namerena teplota je :023.6 st.Celsia");
  EXPECT_EQ(PendingIoError, 101);
  EXPECT_EQ(file_.fill, 38 - 10) << "the statement added nothing";
  EXPECT_EQ(ExitCodeOf([] { CheckIo(); }), 101);
  EXPECT_EQ(dos_.disk["teplota.txt"], "Namerena teplota je :023.5 st.Celsia\r\n");
  EXPECT_EQ(dos_.disk["prumtep.txt"], "other\r\n");
}

// Closing a file whose write-behind failed reports that failure.
TEST_F(TextFileTest, ClosingAFileWhoseWriteBehindFailedReportsIt) {
  CreateTextFile(file_, "teplota.txt");
  EmptyTextFile(file_);
  WriteLine("abc");
  dos_.disk_space = 0;
  (void)WriteBehindTextFiles(0);
  (void)WriteBehindTextFiles(700);
  ASSERT_EQ(PendingIoError, 0);
  CloseTextFile(file_);
  EXPECT_EQ(PendingIoError, 101);
  EXPECT_EQ(file_.mode, FileMode::kClosed);
  PendingIoError = 0;
}

// Commits: what the disk took is made durable by the write-behind while
// the machine idles, and on every way out.

// A quiet file is committed as soon as the write-behind writes it out.
TEST_F(TextFileTest, AQuietFileIsCommittedWhenItIsWrittenBehind) {
  CreateTextFile(file_, "teplota.txt");
  WriteLine("Namerena teplota je :023.5 st.Celsia");
  (void)WriteBehindTextFiles(1000);
  EXPECT_EQ(dos_.commit_calls, 0);
  EXPECT_EQ(WriteBehindTextFiles(1700), kNoWriteBehindDue);
  EXPECT_EQ(dos_.commit_calls, 1);
  EXPECT_EQ(dos_.durable["teplota.txt"], "Namerena teplota je :023.5 st.Celsia\r\n");
  EXPECT_EQ(WriteBehindTextFiles(9000), kNoWriteBehindDue) << "nothing left to commit";
  EXPECT_EQ(dos_.commit_calls, 1);
}

// Under a steady stream at the line rate, blocks leave as they fill and are
// committed a little under once a second of the idle machine's clock: what
// was written a second ago is always durable, with no more commits.
TEST_F(TextFileTest, AStreamIsCommittedAboutOnceASecondAndDurableWithinOne) {
  // Committed at once, and in the background where the system can: a
  // started commit's outcome is there at the next idle.
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background commits" : "commits that wait");
    dos_.background_commits = background;
    const std::string name = background ? "background.txt" : "teplota.txt";
    TextFile log;
    CreateTextFile(log, String255(name));
    EmptyTextFile(log);
    const int commits_before = dos_.commit_calls;
    const std::string line = "Namerena teplota je :023.5 st.Celsia\r\n";
    std::vector<std::uint64_t> written_at_us;  // each line's time
    std::uint64_t now_us = 0;
    constexpr std::uint64_t kRunUs = 10'000'000;
    for (; now_us < kRunUs; now_us += 2604) {
      WriteText(log, "Namerena teplota je :023.5 st.Celsia");
      WriteLineEnd(log);
      written_at_us.push_back(now_us);
      (void)WriteBehindTextFiles(now_us / 1000);
      std::size_t due = 0;  // lines shown a second ago or more
      while (due < written_at_us.size() && written_at_us[due] + 1'000'000 <= now_us) ++due;
      ASSERT_GE(dos_.durable[name].size(), due * line.size()) << "at " << now_us << " us";
    }
    const int commits = dos_.commit_calls - commits_before;
    EXPECT_LE(commits, static_cast<int>(kRunUs / 900'000) + 1);
    EXPECT_GE(commits, static_cast<int>(kRunUs / 1'000'000) - 1);
    EXPECT_EQ(dos_.durable[name].size() % 128, 0u) << "the bytes still leave in whole blocks";
    CloseTextFile(log);
    ASSERT_EQ(PendingIoError, 0);
  }
}

// Closing commits; so does the end of the program, for every open file.
TEST_F(TextFileTest, ClosingAndTheEndCommitEverything) {
  CreateTextFile(file_, "teplota.txt");
  WriteLine("abc");
  CloseTextFile(file_);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(dos_.durable["teplota.txt"], "abc\r\n");
  TextFile other;
  CreateTextFile(other, "prumtep.txt");
  EmptyTextFile(other);
  WriteText(other, "def");
  WriteLineEnd(other);
  ASSERT_EQ(PendingIoError, 0);
  EXPECT_EQ(ExitCodeOf([] { EndProgram(255); }), 255);
  EXPECT_EQ(dos_.durable["prumtep.txt"], "def\r\n");
}

// A commit that fails is the file's failed write: at the closing it is
// pending at once; in the write-behind it waits for the file's next statement.
TEST_F(TextFileTest, ACommitThatFailsIsAFailedWriteOfItsFile) {
  for (const std::uint16_t error : {std::uint16_t{160}, std::uint16_t{101}}) {
    SCOPED_TRACE(error);
    dos_.commit_error = error;
    TextFile log;
    CreateTextFile(log, "teplota.txt");
    WriteText(log, "abc");
    WriteLineEnd(log);
    CloseTextFile(log);
    EXPECT_EQ(PendingIoError, error);
    EXPECT_EQ(log.mode, FileMode::kClosed);
    PendingIoError = 0;

    CreateTextFile(log, "teplota.txt");
    WriteText(log, "abc");
    WriteLineEnd(log);
    (void)WriteBehindTextFiles(0);
    (void)WriteBehindTextFiles(700);
    EXPECT_EQ(PendingIoError, 0);
    WriteText(log, "next");
    EXPECT_EQ(PendingIoError, error);
    PendingIoError = 0;
    dos_.commit_error = 0;
    CloseTextFile(log);
    PendingIoError = 0;
  }
}

}  // namespace
