#pragma once
// Syncs that the program's thread starts and never waits for: a file's
// fdatasync, with an fsync of its folder the first time a created file is
// made durable, handed to the kernel through io_uring, which runs them on
// workers of its own. The program's single thread goes on at once, and an
// outcome is looked for when it next looks: a sync that ends never wakes
// it (where the kernel defers completions until they are asked for, one
// io_uring_enter per look while a sync runs; elsewhere they are read in
// memory shared with the kernel). Where io_uring cannot be had (an old
// kernel, a sandbox that forbids it), valid() is false and the caller syncs
// itself, as before.
//
//   sync.Start(handle, fd, std::move(folder));   // returns at once
//   ...
//   if (std::optional<int> error = sync.Take(handle)) ...   // once done: errno, 0 when durable

#include <liburing.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/base/unique_fd.h"

namespace host {

class BackgroundSync {
 public:
  static constexpr std::size_t kMaxHandles = 64;

  BackgroundSync();
  // Waits for every sync still running: nothing started is left undone.
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  bool valid() const { return valid_; }
  // Why there is no ring, when valid() is false.
  int error_number() const { return error_number_; }

  // Starts syncing fd's data and, when folder is open, the folder; the
  // handle names the outcome. False when it cannot start (no ring, a sync
  // of the handle still running, the ring refused it): nothing was started.
  [[nodiscard]] bool Start(std::uint16_t handle, int fd, UniqueFd folder);
  bool Running(std::uint16_t handle) const { return handle < kMaxHandles && jobs_[handle].parts > 0; }
  // The outcome of the handle's last sync, once: nullopt while it runs or
  // when none was started since the last Take; else the first errno of its
  // parts, 0 when all of them made it durable.
  std::optional<int> Take(std::uint16_t handle);
  // Waits until the handle's sync has ended, then Take.
  std::optional<int> Wait(std::uint16_t handle);
  // Waits until the handle's sync has ended; its outcome stays to be taken.
  void Finish(std::uint16_t handle);

 private:
  struct Job {
    int parts = 0;        // syncs of the job still running
    bool finished = false;
    int error = 0;
    UniqueFd folder;      // kept open until its sync ends
  };

  // Notes every completion the kernel has posted; with `wait`, first
  // waits for one.
  void Reap(bool wait);

  io_uring ring_{};
  bool valid_ = false;
  // Completions are posted when looked for (IORING_SETUP_DEFER_TASKRUN).
  bool deferred_ = false;
  int error_number_ = 0;
  std::array<Job, kMaxHandles> jobs_{};
};

}  // namespace host
