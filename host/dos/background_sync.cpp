#include "host/dos/background_sync.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace host {

namespace {

// Completions are posted for both parts of every handle's job.
constexpr unsigned kRingEntries = 2 * BackgroundSync::kMaxHandles;

// Which job and which part a completion is for.
constexpr std::uint64_t kFolderPart = 1;
constexpr std::uint64_t Tag(std::size_t handle, std::uint64_t part) { return (std::uint64_t{handle} << 1) | part; }
// The tag of an entry that names no job.
constexpr std::uint64_t kNoJob = Tag(BackgroundSync::kMaxHandles, 0);

}  // namespace

BackgroundSync::BackgroundSync() {
  // A sync that ends posts its completion only when the program's thread
  // looks for it (io_uring_get_events), instead of waking that thread from
  // its wait to post it: a wake-up a sync less. Only the thread that made
  // the ring may use it then, which the program's single thread does. A
  // kernel before 6.1 refuses the flags: it wakes the thread, as before.
  int result = io_uring_queue_init(kRingEntries, &ring_, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
  deferred_ = result == 0;
  if (result == -EINVAL) result = io_uring_queue_init(kRingEntries, &ring_, 0);
  valid_ = result == 0;
  error_number_ = valid_ ? 0 : -result;
}

BackgroundSync::~BackgroundSync() {
  if (!valid_) return;
  for (std::uint16_t handle = 0; handle < kMaxHandles; ++handle) (void)Wait(handle);
  io_uring_queue_exit(&ring_);
}

bool BackgroundSync::Start(std::uint16_t handle, int fd, UniqueFd folder) {
  if (!valid_ || handle >= kMaxHandles || jobs_[handle].parts > 0) return false;
  const int parts = folder ? 2 : 1;
  if (io_uring_sq_space_left(&ring_) < static_cast<unsigned>(parts)) return false;
  Job& job = jobs_[handle];
  std::array<io_uring_sqe*, 2> entries{};
  entries[0] = io_uring_get_sqe(&ring_);
  io_uring_prep_fsync(entries[0], fd, IORING_FSYNC_DATASYNC);
  io_uring_sqe_set_data64(entries[0], Tag(handle, 0));
  if (folder) {
    entries[1] = io_uring_get_sqe(&ring_);
    io_uring_prep_fsync(entries[1], folder.get(), 0);
    io_uring_sqe_set_data64(entries[1], Tag(handle, kFolderPart));
  }
  const int submitted = io_uring_submit(&ring_);
  if (submitted < parts) {
    // What the kernel did not take (it takes entries in order) stays in
    // the ring and would go with the next submission, naming this handle:
    // a later sync of the handle would count its completion as its own and
    // be done too soon. It is made to do nothing and to name no job.
    for (int part = std::max(submitted, 0); part < parts; ++part) {
      io_uring_prep_nop(entries[static_cast<std::size_t>(part)]);
      io_uring_sqe_set_data64(entries[static_cast<std::size_t>(part)], kNoJob);
    }
    // A ring that takes nothing now is no use: the caller syncs itself.
    // What it took of the job still ends, and is waited for.
    if (submitted > 0) {
      job.parts = submitted;
      job.folder = std::move(folder);
      (void)Wait(handle);
    }
    return false;
  }
  job = Job{parts, false, 0, std::move(folder)};
  return true;
}

void BackgroundSync::Reap(bool wait) {
  io_uring_cqe* completion = nullptr;
  if (wait) {
    int result;
    do {
      result = io_uring_wait_cqe(&ring_, &completion);
    } while (result == -EINTR);
    if (result != 0) {
      // A ring that cannot be waited on any more tells nothing of what it
      // ran: every sync still running counts as failed, never as done.
      for (Job& job : jobs_) {
        if (job.parts == 0) continue;
        job = Job{0, true, job.error != 0 ? job.error : -result, UniqueFd()};
      }
      return;
    }
  } else if (deferred_) {
    // What has ended is posted now; nothing waits.
    (void)io_uring_get_events(&ring_);
  }
  while (io_uring_peek_cqe(&ring_, &completion) == 0 && completion != nullptr) {
    const std::uint64_t tag = io_uring_cqe_get_data64(completion);
    const int result = completion->res;
    io_uring_cqe_seen(&ring_, completion);
    const std::size_t handle = static_cast<std::size_t>(tag >> 1);
    if (handle >= kMaxHandles || jobs_[handle].parts == 0) continue;
    Job& job = jobs_[handle];
    int error = result < 0 ? -result : 0;
    // A filesystem that cannot sync a folder says EINVAL: its names are as
    // durable as it makes them, which is no error.
    if ((tag & kFolderPart) != 0 && error == EINVAL) error = 0;
    if (job.error == 0) job.error = error;
    if (--job.parts == 0) {
      job.finished = true;
      job.folder = UniqueFd();
    }
  }
}

std::optional<int> BackgroundSync::Take(std::uint16_t handle) {
  if (!valid_ || handle >= kMaxHandles) return std::nullopt;
  if (jobs_[handle].parts > 0) Reap(false);
  Job& job = jobs_[handle];
  if (!job.finished) return std::nullopt;
  job.finished = false;
  return std::exchange(job.error, 0);
}

void BackgroundSync::Finish(std::uint16_t handle) {
  if (!valid_ || handle >= kMaxHandles) return;
  while (jobs_[handle].parts > 0) Reap(true);
}

std::optional<int> BackgroundSync::Wait(std::uint16_t handle) {
  Finish(handle);
  return Take(handle);
}

}  // namespace host
