#include "support/kernel_double.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "f2fs/mount_options.h"
#include "shrink/resize_fix.h"
#include "support/capture.h"
#include "worker/online_lock.h"
#include "worker/worker_files.h"

KernelDouble::KernelDouble() {
  const uint64_t dev = MOUNT_DEVICE_NUMBER;
  mkdir(scratch.file("mnt").c_str(), 0700);
  mkdir(scratch.file("mnt/sub").c_str(), 0700);
  mkdir(work_dir().c_str(), 0700);
  write_file(scratch.file("mnt/file"), std::string(8192, 'x'));
  nodes[MOUNT] = {scratch.file("mnt"), Role::Mount, FILE_TYPE_DIRECTORY, dev, 0};
  nodes[MOUNT_SUBDIR] = {scratch.file("mnt/sub"), Role::Mount, FILE_TYPE_DIRECTORY, dev, 0};
  nodes[FILE_ON_MOUNT] = {scratch.file("mnt/file"), Role::Other, FILE_TYPE_REGULAR, dev, 0};
  nodes[DEVICE] = {device_image(), Role::Device, FILE_TYPE_BLOCK_DEVICE, 5, dev};
  nodes[OTHER_DEVICE] = {device_image(), Role::Device, FILE_TYPE_BLOCK_DEVICE, 5, dev + 1};
  nodes[DISK] = {disk_image(), Role::Disk, FILE_TYPE_BLOCK_DEVICE, 5, 0xfc00};
  nodes[LOCK_PATH] = {lock_file(), Role::Lock, FILE_TYPE_REGULAR, 5, 0};
  nodes[MOUNT_TABLE_PATH] = {scratch.file("mountinfo"), Role::Other, FILE_TYPE_REGULAR, 5, 0};
  nodes[RESIZE_FIX_STATEMENT] = {fix_statement_file(), Role::Other, FILE_TYPE_REGULAR, 5, 0};
  nodes[WORK_DIR] = {work_dir(), Role::Other, FILE_TYPE_DIRECTORY, 5, 0};
  nodes[MAPPER_CONTROL] = {scratch.file("mapper-control"), Role::Other, 0x2000, 5, 0};
  write_file(scratch.file("mapper-control"), std::string());
  mkdir(scratch.file("sys").c_str(), 0700);
  mkdir(scratch.file("sys/dev").c_str(), 0700);
  mkdir(scratch.file("sys/dev/block").c_str(), 0700);
  mkdir(scratch.file("sys/devices").c_str(), 0700);
  mkdir(scratch.file("sys/devices/virtual").c_str(), 0700);
  mkdir(scratch.file("sys/devices/virtual/block").c_str(), 0700);
  write_device_image();
  int disk = ::open(disk_image().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (disk < 0 || ftruncate(disk, DISK_BYTES) != 0) std::abort();
  ::close(disk);
  cache_fd_ = ::open(scratch.file("disk-cache").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  cache_state_fd_ =
      ::open(scratch.file("disk-cache-state").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (cache_fd_ < 0 || cache_state_fd_ < 0) std::abort();
}

KernelDouble::~KernelDouble() {
  ::close(cache_fd_);
  ::close(cache_state_fd_);
}

KernelDouble::PageState KernelDouble::page_state(uint64_t page) const {
  unsigned char state = 0;
  if (::pread(cache_state_fd_, &state, 1, static_cast<off_t>(page)) < 0) std::abort();
  return static_cast<PageState>(state);
}

void KernelDouble::set_page_state(uint64_t page, PageState state) {
  auto byte = static_cast<unsigned char>(state);
  if (::pwrite(cache_state_fd_, &byte, 1, static_cast<off_t>(page)) != 1) std::abort();
}

void KernelDouble::drop_disk_cache() {
  if (ftruncate(cache_state_fd_, 0) != 0) std::abort();
}

uint64_t KernelDouble::medium_bytes(int disk_fd) const {
  struct stat st;
  if (::fstat(disk_fd, &st) != 0) std::abort();
  return static_cast<uint64_t>(st.st_size);
}

// Past the medium's end a page reads as zeros, as the kernel fills the last
// page of a device that ends inside one.
void KernelDouble::cached_page(int disk_fd, uint64_t page, unsigned char* bytes) {
  std::memset(bytes, 0, PAGE_BYTES);
  off_t at = static_cast<off_t>(page * PAGE_BYTES);
  if (page_state(page) != PageState::Absent) {
    if (::pread(cache_fd_, bytes, PAGE_BYTES, at) != ssize_t(PAGE_BYTES)) std::abort();
    return;
  }
  if (::pread(disk_fd, bytes, PAGE_BYTES, at) < 0) std::abort();
  if (::pwrite(cache_fd_, bytes, PAGE_BYTES, at) != ssize_t(PAGE_BYTES)) std::abort();
  set_page_state(page, PageState::Clean);
}

// Whole pages, never past the medium's end; a disk that drops writes keeps
// its old bytes, and the page is clean all the same.
void KernelDouble::write_back(int disk_fd, uint64_t from_page, uint64_t end_page) {
  uint64_t medium = medium_bytes(disk_fd);
  struct stat st;
  if (::fstat(cache_state_fd_, &st) != 0) std::abort();
  end_page = std::min<uint64_t>(end_page, static_cast<uint64_t>(st.st_size));
  if (from_page >= end_page) return;
  std::vector<unsigned char> states(end_page - from_page);
  if (::pread(cache_state_fd_, states.data(), states.size(), static_cast<off_t>(from_page)) !=
      static_cast<ssize_t>(states.size()))
    std::abort();
  unsigned char bytes[PAGE_BYTES];
  for (uint64_t page = from_page; page < end_page; ++page) {
    if (static_cast<PageState>(states[page - from_page]) != PageState::Dirty) continue;
    cached_page(disk_fd, page, bytes);
    uint64_t at = page * PAGE_BYTES;
    size_t length =
        static_cast<size_t>(std::min<uint64_t>(PAGE_BYTES, medium - std::min(at, medium)));
    if (!disk_drops_writes && length > 0 &&
        ::pwrite(disk_fd, bytes, length, static_cast<off_t>(at)) != ssize_t(length))
      std::abort();
    set_page_state(page, PageState::Clean);
  }
}

// What the kernel demands of direct I/O on the disk: a buffer that suits it,
// whole logical sectors.
bool KernelDouble::medium_transfer_fits(const void* buffer, size_t length, uint64_t offset) const {
  return reinterpret_cast<uintptr_t>(buffer) % DIRECT_IO_ALIGNMENT == 0 &&
         length % disk_sector_bytes == 0 && offset % disk_sector_bytes == 0;
}

void KernelDouble::write_device_image(size_t total_bytes) {
  std::vector<unsigned char> bytes = superblock_area(superblock);
  bytes.resize(total_bytes, 0);
  write_file(device_image(), bytes);
  if (total_bytes < 8192) return;
  checkpoint = fresh_checkpoint(superblock.block_count);
  write_checkpoint_image();
  write_sit(device_image(), {});
}

void KernelDouble::make_filesystem(uint64_t block_count, uint64_t device_blocks) {
  superblock.block_count = block_count;
  device_bytes = (device_blocks != 0 ? device_blocks : block_count) * 4096;
  write_device_image();
}

void KernelDouble::resize_image(uint64_t block_count) {
  if (block_count == block_count_in_copy(device_image(), FIRST_SUPERBLOCK)) {
    // The request for the whole sections of a filesystem that ends in a part
    // section: the frozen pass's checkpoint and the last, the journal emptied
    // by a kernel with the fix.
    checkpoint.version += 2;
    if (resize_drains_journal) checkpoint.sit_journal.clear();
    write_checkpoint_image();
    return;
  }
  set_block_count(device_image(), block_count);
  checkpoint = resized_checkpoint(checkpoint, block_count, resize_drains_journal);
  write_checkpoint_image();
}

void KernelDouble::fail(Op op, Role role, int error_number, int after_calls) {
  faults_[{op, role}] = Fault{error_number, after_calls};
}

std::vector<std::string> KernelDouble::status_history() const {
  std::vector<std::string> history;
  std::ifstream in(status_history_file());
  std::string entry, line;
  while (std::getline(in, line)) {
    if (line == "--") {
      history.push_back(entry);
      entry.clear();
    } else {
      entry += line + "\n";
    }
  }
  return history;
}

KernelDouble::Role KernelDouble::role_of(int fd) const {
  auto it = fd_roles_.find(fd);
  return it == fd_roles_.end() ? Role::Other : it->second;
}

const char* KernelDouble::role_name(Role role) const {
  switch (role) {
    case Role::Mount:
      return "mount";
    case Role::Device:
      return "device";
    case Role::Disk:
      return "disk";
    case Role::Lock:
      return "lock";
    case Role::Other:
      return "other";
  }
  return "?";
}

bool KernelDouble::faulted(Op op, Role role) {
  auto it = faults_.find({op, role});
  if (it == faults_.end()) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  errno = it->second.error_number;
  return true;
}

bool KernelDouble::faulted(Op op, int fd) { return faulted(op, role_of(fd)); }

namespace {
std::string device_text(uint64_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}
}  // namespace

void KernelDouble::add_sysfs_disk(const std::string& name, uint64_t device) {
  std::string dir = "sys/devices/" + name;
  mkdir(scratch.file(dir).c_str(), 0700);
  write_file(scratch.file(dir + "/dev"), device_text(device) + "\n");
  if (symlink(("../../devices/" + name).c_str(),
              scratch.file("sys/dev/block/" + device_text(device)).c_str()) != 0)
    std::abort();
}

void KernelDouble::add_sysfs_partition(const std::string& disk_name, const std::string& name,
                                       uint64_t device, uint64_t number, uint64_t start_sectors,
                                       uint64_t size_sectors) {
  std::string dir = "sys/devices/" + disk_name + "/" + name;
  mkdir(scratch.file(dir).c_str(), 0700);
  write_file(scratch.file(dir + "/dev"), device_text(device) + "\n");
  write_file(scratch.file(dir + "/partition"), std::to_string(number) + "\n");
  write_file(scratch.file(dir + "/start"), std::to_string(start_sectors) + "\n");
  write_file(scratch.file(dir + "/size"), std::to_string(size_sectors) + "\n");
  if (symlink(("../../devices/" + disk_name + "/" + name).c_str(),
              scratch.file("sys/dev/block/" + device_text(device)).c_str()) != 0)
    std::abort();
}

void KernelDouble::add_sysfs_mapping(const std::string& name, uint64_t device) {
  std::string dir = "sys/devices/virtual/block/" + name;
  mkdir(scratch.file(dir).c_str(), 0700);
  write_file(scratch.file(dir + "/dev"), device_text(device) + "\n");
  if (symlink(("../../devices/virtual/block/" + name).c_str(),
              scratch.file("sys/dev/block/" + device_text(device)).c_str()) != 0)
    std::abort();
}

int KernelDouble::open(const char* path, int flags, mode_t mode) {
  events.push_back(std::string("open ") + path);
  auto failure = open_failures.find(path);
  if (failure != open_failures.end()) {
    errno = failure->second;
    return -1;
  }
  // Never the host's own sysfs: what a test has not made there is absent.
  if (std::strncmp(path, "/sys/", 5) == 0)
    return ::open(scratch.file(std::string("sys/") + (path + 5)).c_str(), flags, mode);
  if (std::string(path) == MOUNT_TABLE_PATH) write_file(scratch.file("mountinfo"), mount_table);
  auto node = nodes.find(path);
  if (node == nodes.end()) return ::open(path, flags, mode);
  int fd = ::open(node->second.real_path.c_str(), flags, mode);
  if (fd >= 0) {
    fd_roles_[fd] = node->second.role;
    fd_nodes_[fd] = &node->second;
  }
  return fd;
}

int KernelDouble::close(int fd) {
  Role role = role_of(fd);
  if (role != Role::Other) events.push_back(std::string("close ") + role_name(role));
  fd_roles_.erase(fd);
  fd_nodes_.erase(fd);
  return ::close(fd);
}

int KernelDouble::file_status(int fd, FileStatus* status) {
  if (faulted(Op::FileStatus, fd)) return -1;
  if (real_.file_status(fd, status) != 0) return -1;
  auto node = fd_nodes_.find(fd);
  if (node != fd_nodes_.end() && node->second->role != Role::Lock) {
    status->type = node->second->type;
    status->device = node->second->device;
    status->special_device = node->second->special_device;
  }
  return 0;
}

int KernelDouble::filesystem_type(int fd, uint64_t* type) {
  if (faulted(Op::FilesystemType, fd)) return -1;
  if (role_of(fd) != Role::Mount) return real_.filesystem_type(fd, type);
  *type = filesystem_magic;
  return 0;
}

int KernelDouble::space_status(int fd, SpaceStatus* status) {
  if (faulted(Op::SpaceStatus, fd)) return -1;
  *status = space;
  return 0;
}

int KernelDouble::device_size(int fd, uint64_t* bytes) {
  if (faulted(Op::DeviceSize, fd)) return -1;
  switch (role_of(fd)) {
    case Role::Device:
      *bytes = device_bytes;
      return 0;
    case Role::Disk: {
      FileStatus status;
      if (real_.file_status(fd, &status) != 0) return -1;
      *bytes = disk_bytes ? *disk_bytes : status.size;
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

int KernelDouble::sector_size(int fd, uint64_t* bytes) {
  if (faulted(Op::SectorSize, fd)) return -1;
  if (role_of(fd) != Role::Disk && role_of(fd) != Role::Device) {
    errno = ENOTTY;
    return -1;
  }
  *bytes = disk_sector_bytes;
  return 0;
}

void KernelDouble::disable_checkpoints() {
  checkpoints_disabled = true;
  const std::string mounted = "/dev/mapper/data rw,lazytime,";
  size_t at = mount_table.find(mounted);
  if (at == std::string::npos) std::abort();
  mount_table.insert(at + mounted.size(), "checkpoint=disable:0%,");
}

void KernelDouble::use_unfixed_kernel() {
  release = KernelRelease{"6.1.0-50-arm64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.176-1 (2026-06-02)"};
  resize_drains_journal = false;
}

int KernelDouble::kernel_release(KernelRelease* answer) {
  *answer = release;
  return 0;
}

int KernelDouble::resize_filesystem(int mount_fd, uint64_t block_count) {
  events.push_back("resize " + std::to_string(block_count));
  resize_requests.push_back(block_count);
  stdout_bytes_at_resize.push_back(captured_stdout_bytes());
  if (role_of(mount_fd) != Role::Mount) {
    errno = ENOTTY;
    return -1;
  }
  bool answered_ok = resize_errno == 0;
  int resize_errno_now = resize_errno;
  switch (resize_effect) {
    case ResizeEffect::AsAnswered:
      // As the kernel answers: whole sections only, the same size before the
      // checkpoint mode, and the part section past the request kept. Its
      // sections are those of the superblock it holds, which a caller may
      // have set apart from the one write_device_image() wrote.
      if (answered_ok) {
        uint64_t current = block_count_in_copy(device_image(), FIRST_SUPERBLOCK);
        uint64_t section = uint64_t{mounted_superblock.value_or(superblock).segs_per_sec} * 512;
        if (block_count % section != 0 || (checkpoints_disabled && block_count != current)) {
          answered_ok = false;
          resize_errno_now = EINVAL;
        } else {
          resize_image(block_count + current % section);
        }
      }
      break;
    case ResizeEffect::Nothing:
      break;
    case ResizeEffect::SetTo:
      resize_image(resize_sets_blocks);
      break;
  }
  if (on_resize) on_resize();
  if (answered_ok) return 0;
  errno = resize_errno_now;
  return -1;
}

int KernelDouble::rewrite_superblocks(int mount_fd) {
  events.push_back("rewrite superblocks");
  if (role_of(mount_fd) != Role::Mount) {
    errno = ENOTTY;
    return -1;
  }
  if (faulted(Op::RewriteSuperblocks, mount_fd)) return -1;
  std::vector<unsigned char> image = read_bytes(device_image());
  std::vector<unsigned char> area = superblock_area(mounted_superblock.value_or(superblock));
  std::copy(area.begin(), area.end(), image.begin());
  write_file(device_image(), image);
  return 0;
}

void KernelDouble::split_second_copy(uint64_t block_count) {
  std::vector<unsigned char> image = read_bytes(device_image());
  put_u64(image, SECOND_SUPERBLOCK + 36, block_count);
  put_u32(image, SECOND_SUPERBLOCK + 44,
          static_cast<uint32_t>(block_count / 512));  // section_count
  put_u32(image, SECOND_SUPERBLOCK + 68, static_cast<uint32_t>(block_count / 512 - 8));
  write_file(device_image(), image);
}

int KernelDouble::sync_filesystem(int fd) {
  events.push_back("syncfs");
  if (faulted(Op::SyncFilesystem, fd)) return -1;
  if (on_sync_filesystem) on_sync_filesystem();
  return 0;
}

// Answers as the kernel's DM_TABLE_STATUS with DM_STATUS_TABLE_FLAG does,
// laid out as struct dm_ioctl and the 40-byte target headers after it are.
int KernelDouble::device_mapper_table(int control_fd, void* request) {
  events.push_back("device-mapper table");
  auto node = fd_nodes_.find(control_fd);
  if (node == fd_nodes_.end() || node->second != &nodes[MAPPER_CONTROL]) {
    errno = ENOTTY;
    return -1;
  }
  if (faulted(Op::DeviceMapperTable, Role::Other)) return -1;
  auto* bytes = static_cast<unsigned char*>(request);
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes + at, 4);
    return v;
  };
  auto set32 = [&](size_t at, uint32_t v) { std::memcpy(bytes + at, &v, 4); };
  uint64_t dev;
  std::memcpy(&dev, bytes + 40, 8);
  if (u32(0) != 4 || (u32(28) & (1u << 4)) == 0) {
    errno = EINVAL;
    return -1;
  }
  auto table = mappings.find(dev);
  if (table == mappings.end()) {
    errno = ENXIO;
    return -1;
  }
  const size_t data_size = u32(12);
  const size_t data_start = 312;
  size_t at = data_start;
  uint64_t sector = 0;
  uint32_t flags = u32(28);
  for (const MappingLine& line : table->second) {
    size_t need = 40 + line.params.size() + 1;
    if (at + need > data_size) {
      flags |= 1u << 8;
      break;
    }
    unsigned char* header = bytes + at;
    std::memset(header, 0, 40);
    std::memcpy(header, &sector, 8);
    std::memcpy(header + 8, &line.length_sectors, 8);
    std::memcpy(header + 24, line.type.data(), std::min<size_t>(line.type.size(), 15));
    std::memcpy(header + 40, line.params.c_str(), line.params.size() + 1);
    at = (at + need + 7) / 8 * 8;
    uint32_t next = static_cast<uint32_t>(at - data_start);
    std::memcpy(header + 20, &next, 4);
    sector += line.length_sectors;
  }
  set32(16, static_cast<uint32_t>(data_start));
  set32(12, static_cast<uint32_t>(std::min(at, data_size)));
  set32(20, static_cast<uint32_t>(table->second.size()));
  set32(28, flags);
  return 0;
}

ssize_t KernelDouble::read(int fd, void* buffer, size_t length) {
  return real_.read(fd, buffer, length);
}

ssize_t KernelDouble::read_at(int fd, void* buffer, size_t length, uint64_t offset) {
  if (faulted(Op::ReadAt, fd)) return -1;
  if (role_of(fd) != Role::Disk) return real_.read_at(fd, buffer, length, offset);
  uint64_t medium = medium_bytes(fd);
  if (offset >= medium) return 0;
  uint64_t end = std::min<uint64_t>(offset + length, medium);
  auto* out = static_cast<unsigned char*>(buffer);
  unsigned char page[PAGE_BYTES];
  for (uint64_t at = offset; at < end;) {
    cached_page(fd, at / PAGE_BYTES, page);
    uint64_t in_page = at % PAGE_BYTES;
    uint64_t n = std::min<uint64_t>(PAGE_BYTES - in_page, end - at);
    std::memcpy(out + (at - offset), page + in_page, n);
    at += n;
  }
  return static_cast<ssize_t>(end - offset);
}

ssize_t KernelDouble::write_at(int fd, const void* buffer, size_t length, uint64_t offset) {
  if (role_of(fd) == Role::Disk) events.push_back("write disk " + std::to_string(offset));
  if (faulted(Op::WriteAt, fd)) return -1;
  if (role_of(fd) != Role::Disk) return real_.write_at(fd, buffer, length, offset);
  uint64_t medium = medium_bytes(fd);
  if (offset >= medium) {
    errno = ENOSPC;
    return -1;
  }
  uint64_t end = std::min<uint64_t>(offset + length, medium);
  const auto* in = static_cast<const unsigned char*>(buffer);
  unsigned char page[PAGE_BYTES];
  for (uint64_t at = offset; at < end;) {
    uint64_t number = at / PAGE_BYTES;
    cached_page(fd, number, page);
    uint64_t in_page = at % PAGE_BYTES;
    uint64_t n = std::min<uint64_t>(PAGE_BYTES - in_page, end - at);
    std::memcpy(page + in_page, in + (at - offset), n);
    if (::pwrite(cache_fd_, page, PAGE_BYTES, static_cast<off_t>(number * PAGE_BYTES)) !=
        ssize_t(PAGE_BYTES))
      std::abort();
    set_page_state(number, PageState::Dirty);
    at += n;
  }
  return static_cast<ssize_t>(end - offset);
}

// As the kernel does before a direct transfer, dirty pages over it are
// written back first.
ssize_t KernelDouble::read_medium_at(int fd, void* buffer, size_t length, uint64_t offset) {
  if (role_of(fd) == Role::Disk) events.push_back("read medium disk " + std::to_string(offset));
  if (faulted(Op::ReadMediumAt, fd)) return -1;
  if (!medium_transfer_fits(buffer, length, offset)) {
    errno = EINVAL;
    return -1;
  }
  if (role_of(fd) == Role::Disk)
    write_back(fd, offset / PAGE_BYTES, (offset + length + PAGE_BYTES - 1) / PAGE_BYTES);
  return real_.read_at(fd, buffer, length, offset);
}

ssize_t KernelDouble::write_medium_at(int fd, const void* buffer, size_t length, uint64_t offset) {
  if (role_of(fd) == Role::Disk) events.push_back("write disk " + std::to_string(offset));
  if (faulted(Op::WriteMediumAt, fd)) return -1;
  if (!medium_transfer_fits(buffer, length, offset)) {
    errno = EINVAL;
    return -1;
  }
  if (role_of(fd) != Role::Disk) return real_.write_at(fd, buffer, length, offset);
  uint64_t medium = medium_bytes(fd);
  if (offset >= medium) {
    errno = ENOSPC;
    return -1;
  }
  uint64_t end_page = (offset + length + PAGE_BYTES - 1) / PAGE_BYTES;
  write_back(fd, offset / PAGE_BYTES, end_page);
  size_t stored = static_cast<size_t>(std::min<uint64_t>(length, medium - offset));
  if (!disk_drops_writes &&
      real_.write_at(fd, buffer, stored, offset) != static_cast<ssize_t>(stored))
    return -1;
  for (uint64_t page = offset / PAGE_BYTES; page < end_page; ++page)
    set_page_state(page, PageState::Absent);
  return static_cast<ssize_t>(stored);
}

int KernelDouble::sync_file(int fd) {
  if (faulted(Op::SyncFile, fd)) return -1;
  if (role_of(fd) == Role::Disk) write_back(fd, 0, UINT64_MAX);
  return real_.sync_file(fd);
}

int KernelDouble::try_lock_exclusive(int fd) {
  if (faulted(Op::Lock, fd)) return -1;
  return real_.try_lock_exclusive(fd);
}

int KernelDouble::change_directory(int directory_fd) {
  return real_.change_directory(directory_fd);
}

int KernelDouble::remove(const char* path) { return real_.remove(path); }

int KernelDouble::rename(const char* from, const char* to) {
  if (std::string(to) == STATUS_FILE) {
    std::ofstream history(status_history_file(), std::ios::app);
    history << read_text(from) << "--\n";
  }
  return real_.rename(from, to);
}

void KernelDouble::ignore_hangup_and_broken_pipe() { events.push_back("ignore signals"); }

pid_t KernelDouble::fork() {
  events.push_back("fork");
  if (faulted(Op::Fork, Role::Other)) return -1;
  pid_t pid = ::fork();
  if (pid == 0) in_worker_child_ = true;
  return pid;
}

void KernelDouble::new_session() {
  events.push_back("setsid");
  if (in_worker_child_) (void)::setsid();
}

void KernelDouble::duplicate_onto(int fd, int target_fd) {
  events.push_back("dup onto " + std::to_string(target_fd));
  if (in_worker_child_) (void)::dup2(fd, target_fd);
}

pid_t KernelDouble::process_id() { return ::getpid(); }

void KernelDouble::exit_now(int status) { ::_exit(status); }
