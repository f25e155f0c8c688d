#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "support/f2fs_image.h"
#include "support/scratch_dir.h"

// Stands in for the kernel with a mounted F2FS whose device is an image file.
// Paths that the commands name are mapped onto files in a scratch directory;
// descriptors of the mapped mount, device and disk answer with programmed
// identities and sizes, and everything else is passed to the real system, so
// image files, the lock, the status file and the log are real files.
class KernelDouble : public Kernel {
 public:
  enum class Role { Other, Mount, Device, Disk, Lock };
  enum class Op {
    FileStatus,
    FilesystemType,
    SpaceStatus,
    DeviceSize,
    SectorSize,
    SyncFilesystem,
    RewriteSuperblocks,
    ReadAt,
    WriteAt,
    ReadMediumAt,
    WriteMediumAt,
    SyncFile,
    Lock,
    Fork,
    DeviceMapperTable
  };

  static constexpr const char* MOUNT = "/mnt/data";
  static constexpr const char* MOUNT_SUBDIR = "/mnt/data/sub";
  static constexpr const char* FILE_ON_MOUNT = "/mnt/data/file";
  static constexpr const char* DEVICE = "/dev/mapper/data";
  static constexpr const char* OTHER_DEVICE = "/dev/mapper/other";
  static constexpr const char* DISK = "/dev/vda";
  static constexpr const char* WORK_DIR = "/dev/qorin-online-job";
  static constexpr const char* MAPPER_CONTROL = "/dev/mapper/control";
  static constexpr uint64_t MOUNT_DEVICE_NUMBER = 0xfd00;
  static constexpr uint64_t DISK_BYTES = 8 << 20;

  struct Node {
    std::string real_path;
    Role role;
    uint32_t type;
    uint64_t device;
    uint64_t special_device;
  };

  // What a resize request does to the image, apart from its result.
  enum class ResizeEffect { AsAnswered, Nothing, SetTo };

  KernelDouble();
  ~KernelDouble();
  KernelDouble(const KernelDouble&) = delete;
  KernelDouble& operator=(const KernelDouble&) = delete;

  // Programming.
  SuperblockFields superblock;  // written to the device image by write_device_image()
  // The superblock copies in the first total_bytes; from 8 KiB on, also a
  // fresh checkpoint for the superblock's size, which becomes checkpoint.
  void write_device_image(size_t total_bytes = 8192);
  // A filesystem of block_count blocks on a device of device_blocks (0: just as
  // long), written to the image as write_device_image() does.
  void make_filesystem(uint64_t block_count, uint64_t device_blocks = 0);
  // The mounted filesystem's current checkpoint, as last written to the image.
  CheckpointFields checkpoint;
  void write_checkpoint_image() { write_checkpoint(device_image(), checkpoint); }
  // A resize writes a new checkpoint; false: with its SIT journal entries past
  // the new end kept, as kernels without the fix do, and a request for the
  // size the filesystem has leaving the journal as it was.
  bool resize_drains_journal = true;
  // The release the kernel names: by default one that carries the fix of the
  // resize's SIT journal. use_unfixed_kernel() makes it one without, whose
  // resizes leave journal entries past the new end.
  KernelRelease release = {"6.1.0-58-arm64", "#1 SMP Debian 6.1.194-1 (2026-11-20)"};
  void use_unfixed_kernel();
  // Where the double keeps the integrator's statement of fixed kernels.
  std::string fix_statement_file() const { return scratch.file("resize-fix-kernels"); }
  std::string device_image() const { return scratch.file("device.img"); }
  std::string disk_image() const { return scratch.file("disk.img"); }
  std::string work_dir() const { return scratch.file("work"); }
  std::string lock_file() const { return scratch.file("lock"); }
  std::string status_history_file() const { return scratch.file("status-history"); }

  std::map<std::string, Node> nodes;
  uint64_t filesystem_magic = F2FS_MAGIC;
  SpaceStatus space = {0, 4096, 655360, 600000};
  uint64_t device_bytes = 655360ull * 4096;
  std::optional<uint64_t> disk_bytes;  // default: the disk image's size
  uint64_t disk_sector_bytes = 512;
  // The mount table the commands read; by default it lists the filesystem
  // mounted normally, among others.
  std::string mount_table =
      "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
      "31 1 253:1 / /mnt/other rw,relatime shared:14 - f2fs /dev/mapper/other "
      "rw,lazytime,checkpoint=disable:0%\n"
      "30 1 253:0 / /mnt/data rw,nosuid,nodev,relatime shared:13 - f2fs /dev/mapper/data "
      "rw,lazytime,background_gc=on,discard,inline_xattr,active_logs=6,alloc_mode=default\n";
  // Makes the kernel answer as under the mount option checkpoint=disable: a
  // real resize is EINVAL; the table says so too.
  void disable_checkpoints();
  bool checkpoints_disabled = false;

  void fail(Op op, Role role, int error_number, int after_calls = 0);
  std::map<std::string, int> open_failures;  // logical path -> errno

  int resize_errno = 0;
  ResizeEffect resize_effect = ResizeEffect::AsAnswered;
  uint64_t resize_sets_blocks = 0;
  std::function<void()> on_sync_filesystem;
  std::function<void()> on_resize;
  // The superblock the mounted filesystem holds in memory, which it writes to
  // both copies when asked to rewrite them; unset: the one on the device.
  std::optional<SuperblockFields> mounted_superblock;
  // Makes the copy at 5120 differ from the one at 1024 in its size fields, as
  // a power cut between the kernel's two superblock writes leaves them.
  void split_second_copy(uint64_t block_count);
  // A disk that acknowledges writes without storing them: what buffered
  // writes put in the page cache lives on there alone, which read_at sees and
  // read_medium_at does not, and a direct write leaves nothing anywhere.
  bool disk_drops_writes = false;

  // The disk's page cache, as the kernel keeps one for each block device:
  // whole pages, read in from the disk image when first touched; a buffered
  // write changes the cached page and leaves it dirty, and a flush (or a
  // direct transfer over it) writes dirty pages back whole; a direct write
  // drops the pages it covers. Whatever writes the image file itself, as
  // another device (a partition, a mapping) does through a cache of its own,
  // leaves the pages cached here stale. Kept in files, so that a worker and
  // the start that forked it share one cache, as processes share the
  // kernel's.
  static constexpr uint64_t PAGE_BYTES = 4096;
  // Forgets every cached page, dirty ones too, as a fresh boot does: for a
  // test that has set the disk image's bytes itself.
  void drop_disk_cache();
  bool disk_page_cached(uint64_t page) const { return page_state(page) != PageState::Absent; }

  // Device-mapper's tables by device number, a line per target as "dmsetup
  // table" shows it; a device without one is no mapping (ENXIO).
  struct MappingLine {
    uint64_t length_sectors;
    std::string type;
    std::string params;
  };
  std::map<uint64_t, std::vector<MappingLine>> mappings;
  // The sysfs tree that the commands read under /sys: a disk, a partition
  // of it, a mapping, each under /sys/dev/block/MAJOR:MINOR as the kernel
  // links them, a partition inside its disk's directory.
  void add_sysfs_disk(const std::string& name, uint64_t device);
  void add_sysfs_partition(const std::string& disk_name, const std::string& name, uint64_t device,
                           uint64_t number, uint64_t start_sectors, uint64_t size_sectors);
  void add_sysfs_mapping(const std::string& name, uint64_t device);

  // Observations.
  std::vector<uint64_t> resize_requests;
  std::vector<long> stdout_bytes_at_resize;
  std::vector<std::string> events;
  std::vector<std::string> status_history() const;

  ScratchDir scratch;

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

 private:
  struct Fault {
    int error_number;
    int skip;
  };
  void resize_image(uint64_t block_count);
  Role role_of(int fd) const;
  const char* role_name(Role role) const;
  bool faulted(Op op, int fd);
  bool faulted(Op op, Role role);

  LinuxKernel real_;
  std::map<int, Role> fd_roles_;
  std::map<int, const Node*> fd_nodes_;
  std::map<std::pair<Op, Role>, Fault> faults_;
  enum class PageState : unsigned char { Absent, Clean, Dirty };
  PageState page_state(uint64_t page) const;
  void set_page_state(uint64_t page, PageState state);
  // The page as the cache holds it, read in from the medium when absent.
  void cached_page(int disk_fd, uint64_t page, unsigned char* bytes);
  void write_back(int disk_fd, uint64_t from_page, uint64_t end_page);
  uint64_t medium_bytes(int disk_fd) const;
  bool medium_transfer_fits(const void* buffer, size_t length, uint64_t offset) const;
  int cache_fd_ = -1;        // the pages, each at its own offset
  int cache_state_fd_ = -1;  // a PageState byte for each page
  bool in_worker_child_ = false;
};
