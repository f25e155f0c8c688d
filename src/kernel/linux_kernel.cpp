/*
 * Carries out the Kernel interface with one or a few Linux system calls per method, keeping no
 * state in the object. The methods that return a status or count report failure as -1 with errno
 * set, and struct outputs are written only after the call succeeds. Nothing is retried, so an
 * interrupted or partial transfer is for the caller to handle. The two medium transfers share a
 * helper that changes the descriptor's flags for the length of the call.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"

namespace {
// Request numbers as the kernel's ABI defines them; identical on arm64 and x86_64.
constexpr unsigned long BLKGETSIZE64_REQUEST = 0x80081272;
constexpr unsigned long BLKSSZGET_REQUEST = 0x1268;  // _IO(0x12, 104), answers an int
constexpr unsigned long F2FS_IOC_RESIZE_FS_REQUEST = 0x4008F510;
// FS_IOC_GETFSLABEL and FS_IOC_SETFSLABEL: _IOR/_IOW(0x94, 49/50, char[256]).
constexpr unsigned long GET_LABEL_REQUEST = 0x81009431;
constexpr unsigned long SET_LABEL_REQUEST = 0x41009432;
constexpr size_t LABEL_BYTES = 256;
// DM_TABLE_STATUS: _IOWR(0xfd, 12, struct dm_ioctl), the struct being 312 bytes.
constexpr unsigned long DM_TABLE_STATUS_REQUEST = 0xC138FD0C;
}  // namespace

int LinuxKernel::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int LinuxKernel::close(int fd) { return ::close(fd); }

int LinuxKernel::file_status(int fd, FileStatus* status) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  // st_mode is split in two: octal 0100644 gives type 0x8000 here and permissions 0644 below.
  status->type = st.st_mode & FILE_TYPE_MASK;
  status->device = st.st_dev;
  status->special_device = st.st_rdev;
  status->size = static_cast<uint64_t>(st.st_size);
  status->owner = st.st_uid;
  status->permissions = st.st_mode & 07777;
  return 0;
}

int LinuxKernel::filesystem_type(int fd, uint64_t* type) {
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return -1;
  *type = static_cast<uint64_t>(st.f_type);
  return 0;
}

int LinuxKernel::space_status(int fd, SpaceStatus* status) {
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) return -1;
  status->flags = st.f_flag;
  status->fragment_size = st.f_frsize;
  status->blocks = st.f_blocks;
  status->free_blocks = st.f_bfree;
  return 0;
}

int LinuxKernel::device_size(int fd, uint64_t* bytes) {
  return ::ioctl(fd, BLKGETSIZE64_REQUEST, bytes) == 0 ? 0 : -1;
}

int LinuxKernel::sector_size(int fd, uint64_t* bytes) {
  // The kernel writes only an int; handing it the 64-bit output would leave the other half unset.
  int sector = 0;
  if (::ioctl(fd, BLKSSZGET_REQUEST, &sector) != 0) return -1;
  *bytes = static_cast<uint64_t>(sector);
  return 0;
}

int LinuxKernel::resize_filesystem(int mount_fd, uint64_t block_count) {
  return ::ioctl(mount_fd, F2FS_IOC_RESIZE_FS_REQUEST, &block_count) == 0 ? 0 : -1;
}

int LinuxKernel::kernel_release(KernelRelease* release) {
  struct utsname names;
  if (::uname(&names) != 0) return -1;
  // Guards the copies below, which read RELEASE_TEXT_BYTES from each array whatever the text's
  // length.
  static_assert(sizeof names.release >= RELEASE_TEXT_BYTES &&
                sizeof names.version >= RELEASE_TEXT_BYTES);
  std::memcpy(release->release, names.release, RELEASE_TEXT_BYTES);
  std::memcpy(release->version, names.version, RELEASE_TEXT_BYTES);
  release->release[RELEASE_TEXT_BYTES - 1] = '\0';
  release->version[RELEASE_TEXT_BYTES - 1] = '\0';
  return 0;
}

// F2FS commits its superblock, both copies, whenever the volume label is set;
// setting it to what it is already changes nothing else.
int LinuxKernel::rewrite_superblocks(int mount_fd) {
  char label[LABEL_BYTES] = {};
  if (::ioctl(mount_fd, GET_LABEL_REQUEST, label) != 0) return -1;
  label[LABEL_BYTES - 1] = '\0';
  return ::ioctl(mount_fd, SET_LABEL_REQUEST, label) == 0 ? 0 : -1;
}

int LinuxKernel::sync_filesystem(int fd) { return ::syncfs(fd); }

int LinuxKernel::device_mapper_table(int control_fd, void* request) {
  return ::ioctl(control_fd, DM_TABLE_STATUS_REQUEST, request) == 0 ? 0 : -1;
}

ssize_t LinuxKernel::read(int fd, void* buffer, size_t length) {
  return ::read(fd, buffer, length);
}

// pread leaves the file position alone, unlike read above, so calls at different offsets do not
// disturb each other.
ssize_t LinuxKernel::read_at(int fd, void* buffer, size_t length, uint64_t offset) {
  return ::pread(fd, buffer, length, static_cast<off_t>(offset));
}

ssize_t LinuxKernel::write_at(int fd, const void* buffer, size_t length, uint64_t offset) {
  return ::pwrite(fd, buffer, length, static_cast<off_t>(offset));
}

namespace {
// The descriptor is switched to direct I/O for one transfer and back, so that
// it needs no second open of the device.
template <typename Transfer>
ssize_t past_the_cache(int fd, Transfer transfer) {
  // The flags belong to the open file description, so duplicates and forked children that share it
  // also see O_DIRECT until it is taken off again.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return -1;
  ssize_t done = transfer();
  int saved_errno = errno;
  // A failed restore is reported as -1 with its own errno even when the transfer succeeded, so
  // after -1 a write may still have reached the device. Otherwise the transfer's errno is put
  // back, since fcntl may have changed it.
  if (::fcntl(fd, F_SETFL, flags) != 0) return -1;
  errno = saved_errno;
  return done;
}
}  // namespace

ssize_t LinuxKernel::read_medium_at(int fd, void* buffer, size_t length, uint64_t offset) {
  return past_the_cache(fd,
                        [&] { return ::pread(fd, buffer, length, static_cast<off_t>(offset)); });
}

ssize_t LinuxKernel::write_medium_at(int fd, const void* buffer, size_t length, uint64_t offset) {
  return past_the_cache(fd,
                        [&] { return ::pwrite(fd, buffer, length, static_cast<off_t>(offset)); });
}

int LinuxKernel::sync_file(int fd) { return ::fsync(fd); }

// Does not wait: a conflicting lock held elsewhere makes it fail at once with EWOULDBLOCK. The
// lock goes with the open file description, not with the process.
int LinuxKernel::try_lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

int LinuxKernel::change_directory(int directory_fd) { return ::fchdir(directory_fd); }

int LinuxKernel::remove(const char* path) { return ::unlink(path); }

int LinuxKernel::rename(const char* from, const char* to) { return ::rename(from, to); }

// Both settings are inherited across fork. With SIGPIPE ignored, writing to a closed pipe fails
// with EPIPE instead of ending the process.
void LinuxKernel::ignore_hangup_and_broken_pipe() {
  (void)::signal(SIGHUP, SIG_IGN);
  (void)::signal(SIGPIPE, SIG_IGN);
}

pid_t LinuxKernel::fork() { return ::fork(); }

// setsid fails for a process group leader and the result is dropped, so this belongs in a forked
// child.
void LinuxKernel::new_session() { (void)::setsid(); }

void LinuxKernel::duplicate_onto(int fd, int target_fd) { (void)::dup2(fd, target_fd); }

pid_t LinuxKernel::process_id() { return ::getpid(); }

// _exit runs no atexit handlers and flushes no stdio buffers, so a forked child does not write out
// text its parent had buffered.
void LinuxKernel::exit_now(int status) { ::_exit(status); }
