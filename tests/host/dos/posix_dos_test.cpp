// The DOS file services over a real filesystem, and the text files on them.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/dos/posix_dos.h"
#include "machine/machine.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "platform/text_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(PosixDosErrors, MapsPosixErrorsToDosNumbers) {
  struct Case {
    int error;
    bool on_write;
    std::uint16_t dos;
  };
  const Case cases[] = {
      {ENOENT, false, 3},  {ENOTDIR, false, 3}, {EMFILE, false, 4},  {ENFILE, false, 4},
      {EACCES, false, 5},  {EPERM, false, 5},   {EISDIR, false, 5},  {ETXTBSY, false, 5},
      {EROFS, false, 150}, {EROFS, true, 150},  {EIO, true, 160},    {EIO, false, 162},
      {EBADF, true, 6},    {ENXIO, true, 162},  {ENOMEM, false, 8}, {ENOMEM, true, 8},
      {EINVAL, false, 12}, {EINVAL, true, 12},  {ELOOP, false, 3},   {ENAMETOOLONG, false, 3},
      {EEXIST, false, 5},  {EBUSY, false, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::DosErrorFromErrno(c.error, c.on_write), c.dos) << c.error << " write=" << c.on_write;
  }
}

std::string ContentsOf(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test runs in a directory of its own, as the logger runs in the
// user's current directory.
class PosixDosTest : public ::testing::Test {
 protected:
  PosixDosTest() {
    dir_ = fs::temp_directory_path() / ("teplota-dos-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
    machine::SetCurrent(&machine_);
    machine_.SetDos(&dos_);
    StartRuntime();
    StartConsole();
  }
  ~PosixDosTest() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    machine::SetCurrent(nullptr);
  }
  static std::uintmax_t SizeOf(const char* name) { return fs::file_size(name); }

  fs::path dir_;
  fs::path old_;
  machine::Machine machine_;
  host::PosixDos dos_;
  TextFile file_;
};

TEST_F(PosixDosTest, LogFileOnDiskIsEmptyUntil128BytesThenOneBlock) {
  std::ofstream("teplota.txt") << "left from the last run";
  CreateTextFile(file_, "teplota.txt");
  ASSERT_EQ(PendingIoError, 0);
  EXPECT_EQ(SizeOf("teplota.txt"), 22u) << "emptied before its first change";
  EmptyTextFile(file_);
  ASSERT_EQ(PendingIoError, 0);
  EXPECT_EQ(SizeOf("teplota.txt"), 0u);
  for (int i = 0; i < 3; ++i) {
    WriteText(file_, "Namerena teplota je :023.5 st.Celsia");
    WriteLineEnd(file_);
  }
  EXPECT_EQ(SizeOf("teplota.txt"), 0u);  // 114 bytes buffered
  WriteText(file_, "Namerena teplota je :023.6 st.Celsia");
  WriteLineEnd(file_);
  EXPECT_EQ(SizeOf("teplota.txt"), 128u);
  CloseTextFile(file_);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(SizeOf("teplota.txt"), 4u * 38u);
}

TEST_F(PosixDosTest, DirectoryInTheFilesPlaceGives5) {
  fs::create_directory("teplota.txt");
  CreateTextFile(file_, "teplota.txt");
  EXPECT_EQ(PendingIoError, 5);
  EXPECT_EQ(file_.mode, FileMode::kClosed);
}

TEST_F(PosixDosTest, MissingDirectoryGives3) {
  CreateTextFile(file_, "no-such-dir/teplota.txt");
  EXPECT_EQ(PendingIoError, 3);
}

// No write permission bit at all is read-only for every user, root too;
// the file keeps its text.
TEST_F(PosixDosTest, ReadOnlyFileGives5AndKeepsItsText) {
  for (const fs::perms mode : {fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                               fs::perms::owner_read, fs::perms::owner_read | fs::perms::owner_exec,
                               fs::perms::none}) {
    fs::remove("teplota.txt");
    std::ofstream("teplota.txt") << "old text";
    fs::permissions("teplota.txt", mode);
    PendingIoError = 0;
    CreateTextFile(file_, "teplota.txt");
    EXPECT_EQ(PendingIoError, 5) << "mode " << std::oct << static_cast<unsigned>(mode);
    EXPECT_EQ(dos_.FileStopReason(5), "teplota.txt: read-only (no write permission)");
    EXPECT_EQ(file_.mode, FileMode::kClosed);
    fs::permissions("teplota.txt", fs::perms::owner_all);
    EXPECT_EQ(SizeOf("teplota.txt"), 8u) << "mode " << std::oct << static_cast<unsigned>(mode);
  }
}

// The owner's write bit alone is enough (for the owner, and for root).
TEST_F(PosixDosTest, AFileWithAWriteBitIsEmptied) {
  std::ofstream("teplota.txt") << "old text";
  fs::permissions("teplota.txt", fs::perms::owner_write | fs::perms::owner_read);
  CreateTextFile(file_, "teplota.txt");
  EmptyTextFile(file_);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(SizeOf("teplota.txt"), 0u);
}

// A file that another program holds locked is refused before it is
// emptied, and the name is told; once it is let go, it is created as usual.
TEST_F(PosixDosTest, AFileAnotherProgramHoldsGives5AndIsLeftAsItWas) {
  std::ofstream("teplota.txt") << "another program's text";
  const int other = ::open("teplota.txt", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  CreateTextFile(file_, "teplota.txt");
  EXPECT_EQ(PendingIoError, 5);
  EXPECT_EQ(dos_.FileStopReason(5), "teplota.txt: in use by another program");
  EXPECT_EQ(SizeOf("teplota.txt"), 22u);

  ::close(other);
  PendingIoError = 0;
  CreateTextFile(file_, "teplota.txt");
  EmptyTextFile(file_);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(SizeOf("teplota.txt"), 0u);
}

// The created file stays locked until it is closed.
TEST_F(PosixDosTest, ACreatedFileIsLockedUntilClosed) {
  CreateTextFile(file_, "teplota.txt");
  ASSERT_EQ(PendingIoError, 0);
  const int other = ::open("teplota.txt", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  CloseTextFile(file_);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// A file size limit fills the disk for this process alone: the write of
// the block past it is taken in part.
TEST_F(PosixDosTest, FullDiskGives101) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const rlimit limit{100, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  CreateTextFile(file_, "teplota.txt");
  ASSERT_EQ(PendingIoError, 0);
  WriteText(file_, String255(std::string(200, 'x')));
  EXPECT_EQ(PendingIoError, 101);
  EXPECT_EQ(dos_.FileStopReason(101), "teplota.txt: File too large");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(SizeOf("teplota.txt"), 100u);
}

// The names a user gives a log, for a log and for the CSV log's append: a
// named pipe with a reader and a character device take it as a stream
// (emptying, locking and syncing mean nothing there, and none fails); a
// link to a file not yet made is created through; what would wait or
// cannot hold a log is refused at once, saying why, and left as it is.
TEST_F(PosixDosTest, LogNamesAsUsersHaveThem) {
  ASSERT_EQ(::mkfifo("pipe", 0666), 0);
  ASSERT_EQ(::mkfifo("read-pipe", 0666), 0);
  const int reader = ::open("read-pipe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fs::create_symlink("/dev/null", "device");
  fs::create_symlink("pipe", "link-to-pipe");
  fs::create_directory("disk");
  fs::create_symlink("disk/made.txt", "link-to-new");
  fs::create_symlink("unmounted/made.txt", "link-to-nothing");
  fs::create_directory("folder");
  const struct {
    const char* name;
    std::uint16_t error;  // 0: taken
    const char* reason;
  } cases[] = {
      {"read-pipe", 0, ""},
      {"device", 0, ""},
      {"link-to-new", 0, ""},
      {"pipe", 5, "a named pipe without a reader (the log would wait for one)"},
      {"link-to-pipe", 5, "a named pipe without a reader (the log would wait for one)"},
      {"link-to-nothing", 3, "No such file or directory (a symbolic link to nothing)"},
      {"folder", 5, "Is a directory"},
  };
  for (const auto& c : cases) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (append ? " appended" : ""));
      PendingIoError = 0;
      TextFile file;
      if (append) {
        AppendTextFile(file, c.name);
      } else {
        CreateTextFile(file, c.name);
      }
      EXPECT_EQ(PendingIoError, c.error);
      if (c.error != 0) {
        EXPECT_EQ(dos_.FileStopReason(static_cast<std::uint8_t>(c.error)), std::string(c.name) + ": " + c.reason);
        EXPECT_EQ(file.mode, FileMode::kClosed);
        continue;
      }
      if (!append) EmptyTextFile(file);
      WriteText(file, "Namerena teplota je :023.5 st.Celsia");
      WriteLineEnd(file);
      CloseTextFile(file);
      EXPECT_EQ(PendingIoError, 0) << dos_.FileStopReason(static_cast<std::uint8_t>(PendingIoError));
    }
  }
  // What the two runs wrote went where each name leads.
  char taken[256] = {};
  EXPECT_EQ(::read(reader, taken, sizeof taken), 2 * 38);
  EXPECT_EQ(std::string(taken, 38), "Namerena teplota je :023.5 st.Celsia\r\n");
  EXPECT_EQ(ContentsOf("disk/made.txt"), "Namerena teplota je :023.5 st.Celsia\r\n"
                                          "Namerena teplota je :023.5 st.Celsia\r\n");
  EXPECT_TRUE(fs::is_symlink("link-to-new"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_fifo("pipe"));
  EXPECT_TRUE(fs::is_directory("folder"));
  EXPECT_FALSE(fs::exists("unmounted"));
  ::close(reader);
  PendingIoError = 0;
}

// A block device cannot hold a log: refused at once, and left as it is.
// Making one takes root; elsewhere the test is skipped.
TEST_F(PosixDosTest, ABlockDeviceIsRefused) {
  if (::mknod("block", S_IFBLK | 0600, makedev(7, 200)) != 0) {
    GTEST_SKIP() << "cannot make a block device here: " << std::strerror(errno);
  }
  for (const bool append : {false, true}) {
    PendingIoError = 0;
    TextFile file;
    if (append) {
      AppendTextFile(file, "block");
    } else {
      CreateTextFile(file, "block");
    }
    EXPECT_EQ(PendingIoError, 5);
    EXPECT_EQ(dos_.FileStopReason(5), "block: a block device, which cannot hold a log");
  }
  EXPECT_TRUE(fs::is_block_file("block"));
  PendingIoError = 0;
}

// A file the program made through a link and left as found goes again; the
// link stays, as the user made it.
TEST_F(PosixDosTest, AFileMadeThroughALinkAndLeftAsFoundGoesAndTheLinkStays) {
  fs::create_directory("disk");
  fs::create_symlink("disk/made.txt", "teplota.txt");
  TextFile file;
  CreateTextFile(file, "teplota.txt");
  ASSERT_EQ(PendingIoError, 0);
  EXPECT_TRUE(fs::exists("disk/made.txt"));
  FlushOpenTextFiles();
  EXPECT_FALSE(fs::exists("disk/made.txt"));
  EXPECT_TRUE(fs::is_symlink("teplota.txt"));
}

// A file the open made, which the program leaves as found, is removed
// again; a file it found keeps its bytes; a closed one stays.
TEST_F(PosixDosTest, AFileLeftAsFoundIsThereOnlyIfItWasBefore) {
  std::ofstream("found.txt") << "old";
  TextFile found, made, closed;
  CreateTextFile(found, "found.txt");
  CreateTextFile(made, "made.txt");
  CreateTextFile(closed, "closed.txt");
  CloseTextFile(closed);
  ASSERT_EQ(PendingIoError, 0);
  EXPECT_TRUE(fs::exists("made.txt"));
  FlushOpenTextFiles();
  EXPECT_EQ(ContentsOf("found.txt"), "old");
  EXPECT_FALSE(fs::exists("made.txt"));
  EXPECT_TRUE(fs::exists("closed.txt"));
}

TEST_F(PosixDosTest, CreatedFilesGetHandlesAboveTheStandardOnes) {
  const auto a = dos_.OpenFileForWriting("a.txt");
  const auto b = dos_.OpenFileForWriting("b.txt");
  EXPECT_EQ(a.error, 0);
  EXPECT_GE(a.handle, host::PosixDos::kFirstFileHandle);
  EXPECT_NE(a.handle, b.handle);
  EXPECT_EQ(dos_.CloseFile(a.handle), 0);
  EXPECT_EQ(dos_.CloseFile(a.handle), 6);  // closed twice
}

TEST_F(PosixDosTest, AppendKeepsWhatTheFileHoldsAndAddsWholeBlocksAfterIt) {
  std::ofstream("teplota.csv") << "time,kind,text,celsius\r\n";
  EXPECT_EQ(AppendTextFile(file_, "teplota.csv"), AppendStart::kAfterLineEnd);
  ASSERT_EQ(PendingIoError, 0);
  const std::string line = "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5";  // 50 bytes with CR LF
  for (int i = 0; i < 2; ++i) {
    WriteText(file_, String255(line));
    WriteLineEnd(file_);
  }
  EXPECT_EQ(SizeOf("teplota.csv"), 24u);  // 100 bytes buffered
  WriteText(file_, String255(line));
  WriteLineEnd(file_);
  EXPECT_EQ(SizeOf("teplota.csv"), 24u + 128u);
  CloseTextFile(file_);
  EXPECT_EQ(PendingIoError, 0);
  std::string expected = "time,kind,text,celsius\r\n";
  for (int i = 0; i < 3; ++i) expected += line + "\r\n";
  EXPECT_EQ(ContentsOf("teplota.csv"), expected);
}

TEST_F(PosixDosTest, AppendCreatesAMissingFileAndTellsWhereItStarts) {
  EXPECT_EQ(AppendTextFile(file_, "new.csv"), AppendStart::kEmptyFile);
  ASSERT_EQ(PendingIoError, 0);
  EXPECT_TRUE(fs::exists("new.csv"));
  CloseTextFile(file_);
  std::ofstream("empty.csv") << "";
  EXPECT_EQ(AppendTextFile(file_, "empty.csv"), AppendStart::kEmptyFile);
  CloseTextFile(file_);
  std::ofstream("cut.csv") << "time,kind,text,celsius\r\n2026-12-23T17:4";
  EXPECT_EQ(AppendTextFile(file_, "cut.csv"), AppendStart::kInsideLine);
  CloseTextFile(file_);
  // Writable only: unless root reads it anyway, the last byte is not known,
  // and nothing is added.
  std::ofstream("write-only.csv") << "2026-12-23T17:4";
  fs::permissions("write-only.csv", fs::perms::owner_write);
  EXPECT_EQ(AppendTextFile(file_, "write-only.csv"),
            ::geteuid() == 0 ? AppendStart::kInsideLine : AppendStart::kAfterLineEnd);
  CloseTextFile(file_);
  EXPECT_EQ(PendingIoError, 0);
}

// Appending keeps the create's rules: a read-only file gives 5 for root
// too, a file held by another program or by the program's own other log
// gives 5; each is left as it was.
TEST_F(PosixDosTest, AppendIsRefusedWhereACreateIsAndLeavesTheFile) {
  std::ofstream("read-only.csv") << "old\r\n";
  fs::permissions("read-only.csv", fs::perms::owner_read);
  EXPECT_EQ(AppendTextFile(file_, "read-only.csv"), AppendStart::kEmptyFile);
  EXPECT_EQ(PendingIoError, 5);
  EXPECT_EQ(dos_.FileStopReason(5), "read-only.csv: read-only (no write permission)");
  PendingIoError = 0;

  std::ofstream("teplota.txt") << "old\r\n";
  ASSERT_EQ(AppendTextFile(file_, "teplota.txt"), AppendStart::kAfterLineEnd);
  ASSERT_EQ(PendingIoError, 0);
  TextFile log;
  CreateTextFile(log, "teplota.txt");  // the same file under the other name
  EXPECT_EQ(PendingIoError, 5);
  EXPECT_EQ(dos_.FileStopReason(5), "teplota.txt: in use by another program");
  PendingIoError = 0;
  TextFile again;
  AppendTextFile(again, "teplota.txt");
  EXPECT_EQ(PendingIoError, 5);
  PendingIoError = 0;
  CloseTextFile(file_);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(ContentsOf("teplota.txt"), "old\r\n");
  EXPECT_EQ(ContentsOf("read-only.csv"), "old\r\n");
}

TEST_F(PosixDosTest, AppendFailuresAreTheCreatesNumbers) {
  fs::create_directory("dir.csv");
  const struct {
    const char* name;
    std::uint16_t error;
  } cases[] = {{"dir.csv", 5}, {"no-such-dir/teplota.csv", 3}};
  for (const auto& c : cases) {
    PendingIoError = 0;
    EXPECT_EQ(AppendTextFile(file_, c.name), AppendStart::kEmptyFile);
    EXPECT_EQ(PendingIoError, c.error) << c.name;
    EXPECT_EQ(file_.mode, FileMode::kClosed);
  }
  PendingIoError = 0;
}

}  // namespace

namespace {

// A log name from the settings with bytes that would act on a terminal (the
// CSV log's) is quoted in the line that names the file.
TEST(PosixDosNamesTest, ANameWithControlBytesIsQuotedWhereTheStopNamesIt) {
  testsupport::TempDir folder{"teplota-dos-names"};
  const std::string name = "log\x1b]0;X\a.csv";
  ASSERT_EQ(mkdir((folder.path() / name).c_str(), 0700), 0);  // a folder in the file's place
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  host::PosixDos dos;
  const machine::DosOpenResult opened = dos.OpenFileForWriting(name);
  std::filesystem::current_path(before);
  ASSERT_NE(opened.error, 0);
  const std::string reason = dos.FileStopReason(static_cast<std::uint8_t>(opened.error));
  EXPECT_EQ(reason.find('\x1b'), std::string::npos) << reason;
  EXPECT_EQ(reason.find('\a'), std::string::npos) << reason;
  EXPECT_NE(reason.find("\"log\\x1B]0;X\\x07.csv\""), std::string::npos) << reason;
}

}  // namespace
