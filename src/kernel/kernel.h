// The kernel operations the tool relies on, behind one interface so that the
// tests can stand in for a mounted F2FS; the shipped binary uses LinuxKernel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t FILE_TYPE_MASK = 0xF000;
constexpr uint32_t FILE_TYPE_DIRECTORY = 0x4000;
constexpr uint32_t FILE_TYPE_BLOCK_DEVICE = 0x6000;
constexpr uint32_t FILE_TYPE_REGULAR = 0x8000;

constexpr uint64_t F2FS_MAGIC = 0xF2F52010;
constexpr uint64_t MOUNT_READ_ONLY_FLAG = 1;
constexpr size_t DIRECT_IO_ALIGNMENT = 4096;

struct FileStatus {
  uint32_t type;            // st_mode & FILE_TYPE_MASK
  uint64_t device;          // st_dev
  uint64_t special_device;  // st_rdev
  uint64_t size;            // st_size
  uint32_t owner;           // st_uid
  uint32_t permissions;     // st_mode & 07777
};

constexpr size_t RELEASE_TEXT_BYTES = 65;  // as utsname holds them, NUL included

// The running kernel as uname(2) names it: its release ("6.1.0-50-arm64") and
// its build's version text ("#1 SMP PREEMPT_DYNAMIC Debian 6.1.176-1 ...").
struct KernelRelease {
  char release[RELEASE_TEXT_BYTES];
  char version[RELEASE_TEXT_BYTES];
};

struct SpaceStatus {
  uint64_t flags;          // f_flag
  uint64_t fragment_size;  // f_frsize
  uint64_t blocks;         // f_blocks
  uint64_t free_blocks;    // f_bfree
};

class Kernel {
 public:
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual int file_status(int fd, FileStatus* status) = 0;
  virtual int filesystem_type(int fd, uint64_t* type) = 0;
  virtual int space_status(int fd, SpaceStatus* status) = 0;
  virtual int device_size(int fd, uint64_t* bytes) = 0;
  // The block device's logical sector: what its reads and writes come in.
  virtual int sector_size(int fd, uint64_t* bytes) = 0;
  virtual int resize_filesystem(int mount_fd, uint64_t block_count) = 0;
  virtual int kernel_release(KernelRelease* release) = 0;
  // Has the mounted filesystem write its own superblock to both on-disk copies.
  virtual int rewrite_superblocks(int mount_fd) = 0;
  virtual int sync_filesystem(int fd) = 0;
  // Device-mapper's DM_TABLE_STATUS on its control device: request holds a
  // struct dm_ioctl as the kernel's ABI lays it out, with room after it for
  // the answer, which the kernel writes in place.
  virtual int device_mapper_table(int control_fd, void* request) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t length) = 0;
  virtual ssize_t read_at(int fd, void* buffer, size_t length, uint64_t offset) = 0;
  virtual ssize_t write_at(int fd, const void* buffer, size_t length, uint64_t offset) = 0;
  // Reads past the page cache, from the medium itself; buffer, length and
  // offset must suit direct I/O (DIRECT_IO_ALIGNMENT, whole sectors).
  virtual ssize_t read_medium_at(int fd, void* buffer, size_t length, uint64_t offset) = 0;
  // Writes past the page cache, exactly the sectors given and no byte beside
  // them; the kernel drops the cached pages over them. The same demands as
  // read_medium_at.
  virtual ssize_t write_medium_at(int fd, const void* buffer, size_t length, uint64_t offset) = 0;
  virtual int sync_file(int fd) = 0;
  virtual int try_lock_exclusive(int fd) = 0;
  virtual int change_directory(int directory_fd) = 0;
  virtual int remove(const char* path) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual void ignore_hangup_and_broken_pipe() = 0;
  virtual pid_t fork() = 0;
  virtual void new_session() = 0;
  virtual void duplicate_onto(int fd, int target_fd) = 0;
  virtual pid_t process_id() = 0;
  [[noreturn]] virtual void exit_now(int status) = 0;

 protected:
  ~Kernel() = default;
};

class LinuxKernel final : public Kernel {
 public:
  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  int file_status(int fd, FileStatus* status) override;
  int filesystem_type(int fd, uint64_t* type) override;
  int space_status(int fd, SpaceStatus* status) override;
  int device_size(int fd, uint64_t* bytes) override;
  int sector_size(int fd, uint64_t* bytes) override;
  int resize_filesystem(int mount_fd, uint64_t block_count) override;
  int kernel_release(KernelRelease* release) override;
  int rewrite_superblocks(int mount_fd) override;
  int sync_filesystem(int fd) override;
  int device_mapper_table(int control_fd, void* request) override;
  ssize_t read(int fd, void* buffer, size_t length) override;
  ssize_t read_at(int fd, void* buffer, size_t length, uint64_t offset) override;
  ssize_t write_at(int fd, const void* buffer, size_t length, uint64_t offset) override;
  ssize_t read_medium_at(int fd, void* buffer, size_t length, uint64_t offset) override;
  ssize_t write_medium_at(int fd, const void* buffer, size_t length, uint64_t offset) override;
  int sync_file(int fd) override;
  int try_lock_exclusive(int fd) override;
  int change_directory(int directory_fd) override;
  int remove(const char* path) override;
  int rename(const char* from, const char* to) override;
  void ignore_hangup_and_broken_pipe() override;
  pid_t fork() override;
  void new_session() override;
  void duplicate_onto(int fd, int target_fd) override;
  pid_t process_id() override;
  [[noreturn]] void exit_now(int status) override;
};
