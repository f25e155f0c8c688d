// The start's classification of what the disk holds, as a property over
// random superblock pairs, region contents, space figures and arguments. The
// outcome is modelled here from the rules of the start alone: the worker may
// be launched only with the filesystem at EXPECTED_BLOCKS, both regions old
// and the target rules met (it then shrinks and commits), or with the
// filesystem at TARGET_BLOCKS and each region old or new (it only commits).
// Superblock copies split by a power cut between the kernel's two writes of
// a resize (alike but for the size fields, at exactly this start's two sizes,
// with its UUID) are first rejoined by the kernel from the superblock it
// holds, which the start reports on standard output; the rules then apply to
// what the copies agree on. Every other case is one failure line, and a
// refused start leaves the disk as it was, and the filesystem too unless it
// rejoined the copies.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "f2fs/superblock_rules.h"
#include "fuzz_input.h"
#include "support/capture.h"
#include "support/f2fs_image.h"
#include "support/foreground.h"
#include "support/kernel_double.h"
#include "worker/start.h"
#include "worker/worker_files.h"

namespace {
using Bytes = std::vector<unsigned char>;

constexpr uint64_t DISK = KernelDouble::DISK_BYTES;
constexpr uint64_t HEAD_BYTES = 17408;
constexpr uint64_t TAIL_BYTES = 16896;
constexpr uint64_t TAIL_OFFSET = DISK - TAIL_BYTES;
constexpr uint64_t RESET_FROM = TAIL_OFFSET - 2048;  // the tail area rewritten for every case
constexpr uint64_t EXPECTED = 655360;
constexpr uint64_t TARGET = 393216;
constexpr uint64_t LARGEST_NUMBER = (uint64_t{1} << 52) - 1;
constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr int WORKER_ENDED = -1000;

std::jmp_buf worker_end;

// The double with the fork doubled: this process goes on as the worker, so
// that the worker's whole road can be watched, and its exit comes back to the
// case through worker_end.
class InProcessWorker final : public KernelDouble {
 public:
  pid_t fork() override {
    events.push_back("fork");
    return 0;
  }

  [[noreturn]] void exit_now(int status) override {
    worker_status = status;
    std::longjmp(worker_end, 1);
  }

  // Never a real flush: the scratch files sit on whatever /tmp is, where one
  // costs milliseconds, and durability is not what is under test here.
  int sync_file(int) override { return 0; }

  // The images that the start loads live as long as the process, by design;
  // across millions of cases here they are freed after each.
  ssize_t read(int fd, void* buffer, size_t length) override {
    ssize_t got = KernelDouble::read(fd, buffer, length);
    if (got >= 0 && static_cast<size_t>(got) == length) loaded.push_back(buffer);
    return got;
  }

  // A refused start leaves its descriptors, the lock among them, to the
  // process exit; here they are closed after each case. The device image is
  // read through the page cache: a direct read would first push each case's
  // superblocks out to the disk under /tmp and wait for it.
  int open(const char* path, int flags, mode_t mode) override {
    if (std::strcmp(path, DEVICE) == 0) flags &= ~O_DIRECT;
    int fd = KernelDouble::open(path, flags, mode);
    if (fd >= 0) open_fds.push_back(fd);
    return fd;
  }

  int close(int fd) override {
    std::erase(open_fds, fd);
    return KernelDouble::close(fd);
  }

  void end_case() {
    for (void* buffer : loaded) std::free(buffer);
    loaded.clear();
    while (!open_fds.empty()) close(open_fds.back());
  }

  int worker_status = -1;
  std::vector<void*> loaded;
  std::vector<int> open_fds;
};

Bytes pattern(size_t length, unsigned seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<unsigned char>(i * 29 + seed * 101 + (i >> 9));
  return bytes;
}

// Standard output and error of a case, taken as capture() takes them but
// into memory files: a scratch directory per case would cost more than the case.
class Streams {
 public:
  Streams() : out_(memfd_create("stdout", MFD_CLOEXEC)), err_(memfd_create("stderr", MFD_CLOEXEC)) {
    require(out_ >= 0 && err_ >= 0, "creating the memory files");
  }

  Captured run(const std::function<int()>& command) {
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = redirect(1, out_);
    int saved_err = redirect(2, err_);
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    int status = command();
    std::fflush(stdout);
    std::fflush(stderr);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    restore(1, saved_out);
    restore(2, saved_err);
    return Captured{status, contents(out_), contents(err_)};
  }

 private:
  static int redirect(int target, int file) {
    int saved = dup(target);
    require(saved >= 0 && ftruncate(file, 0) == 0 && lseek(file, 0, SEEK_SET) == 0 &&
                dup2(file, target) == target,
            "redirecting a standard stream");
    return saved;
  }

  static void restore(int target, int saved) {
    dup2(saved, target);
    ::close(saved);
  }

  static std::string contents(int file) {
    char text[4096];
    ssize_t got = pread(file, text, sizeof text, 0);
    return std::string(text, got > 0 ? static_cast<size_t>(got) : 0);
  }

  int out_;
  int err_;
};

struct World {
  World()
      : old_first(pattern(HEAD_BYTES, 1)),
        old_last(pattern(TAIL_BYTES, 2)),
        new_first(pattern(HEAD_BYTES, 3)),
        new_last(pattern(TAIL_BYTES, 4)) {
    for (auto [name, bytes] :
         {std::pair{OLD_FIRST_IMAGE, &old_first}, std::pair{OLD_LAST_IMAGE, &old_last},
          std::pair{NEW_FIRST_IMAGE, &new_first}, std::pair{NEW_LAST_IMAGE, &new_last}})
      write_file(in_work_dir(name), *bytes);
    disk = ::open(kernel.disk_image().c_str(), O_RDWR | O_CLOEXEC);
    device = ::open(kernel.device_image().c_str(), O_RDWR | O_CLOEXEC);
    require(disk >= 0 && device >= 0, "opening the scratch disk and device");
    own_directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(own_directory >= 0, "opening the current directory");
  }

  std::string in_work_dir(const char* name) const { return kernel.work_dir() + "/" + name; }

  InProcessWorker kernel;
  Streams streams;
  Bytes old_first, old_last, new_first, new_last;
  int disk;
  int device;
  int own_directory;  // the start enters the worker directory; the fuzzer must not stay there
};

void put(int fd, const Bytes& bytes, uint64_t offset) {
  require(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
              static_cast<ssize_t>(bytes.size()),
          "writing the scratch disk");
}

Bytes get(int fd, uint64_t offset, uint64_t length) {
  Bytes bytes(length);
  ssize_t got = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

// One of the listed values by the next byte, or, for any byte past them, a
// raw 64-bit value from the input.
uint64_t pick(FuzzInput& in, std::initializer_list<uint64_t> choices) {
  uint8_t choice = in.byte();
  if (choice < choices.size()) return choices.begin()[choice];
  return in.number(8);
}

enum class Held { Old, New, OldAltered, NewAltered, Blank };

struct Region {
  Held held;
  uint64_t position;  // of the altered byte
};

Region pick_region(FuzzInput& in) {
  Region region;
  region.held = static_cast<Held>(in.byte() % 5);
  region.position = in.number(2);
  return region;
}

Bytes region_bytes(const Region& region, const Bytes& old_image, const Bytes& new_image) {
  Bytes bytes = region.held == Held::Old || region.held == Held::OldAltered ? old_image : new_image;
  if (region.held == Held::OldAltered || region.held == Held::NewAltered)
    bytes[region.position % bytes.size()] ^= 0xFF;
  if (region.held == Held::Blank) bytes.assign(bytes.size(), 0);
  return bytes;
}

enum class SecondCopy { Same, ByteChanged, Resized };

struct Case {
  uint64_t expected, target, tail_offset, disk_bytes;
  std::string uuid_hex;
  uint64_t reported_disk_bytes;
  SuperblockFields fields;  // of the first copy
  SecondCopy second;
  uint64_t changed_at;
  uint8_t change;
  uint64_t second_block_count;  // when Resized
  SuperblockFields mounted;     // what the kernel holds, and writes when asked to rejoin
  Region head, tail;
  SpaceStatus space;
  uint64_t device_bytes;
  bool journal_past_target;  // a SIT journal entry for a segment the target removes
  bool resize_drains_journal;
};

// Both copies from the first's fields, then the second one changed: in one
// byte anywhere, or in its size fields as a resize rewrites them.
Bytes device_area(const Case& c) {
  Bytes area = superblock_area(c.fields);
  if (c.second == SecondCopy::ByteChanged) area[SECOND_COPY_OFFSET + c.changed_at] ^= c.change;
  if (c.second == SecondCopy::Resized) {
    uint64_t section = uint64_t{c.fields.segs_per_sec} * 512;
    put_u64(area, SECOND_COPY_OFFSET + 36, c.second_block_count);
    put_u32(area, SECOND_COPY_OFFSET + 44,
            static_cast<uint32_t>(section == 0 ? 0 : c.second_block_count / section));
  }
  return area;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

Case read_case(FuzzInput& in) {
  Case c;
  c.expected = pick(in, {EXPECTED, TARGET, EXPECTED + 512, EXPECTED + 1});
  c.target = pick(in, {TARGET, EXPECTED, TARGET + 512, TARGET + 1, EXPECTED - 512});
  c.tail_offset = pick(in, {TAIL_OFFSET, TAIL_OFFSET - 512, TAIL_OFFSET + 512, HEAD_BYTES});
  c.disk_bytes = pick(in, {c.tail_offset + TAIL_BYTES, DISK, c.tail_offset + TAIL_BYTES + 512});
  c.reported_disk_bytes = pick(in, {DISK, c.disk_bytes});
  c.fields.block_count = pick(in, {c.expected, c.target, c.expected + 512, c.target - 512, 0});
  c.fields.segs_per_sec = static_cast<uint32_t>(pick(in, {1, 2, 3, 0, 65536, 65537}));
  uint8_t uuid_change = in.byte();
  if (uuid_change != 0)
    c.fields.uuid[uuid_change % 16] ^= static_cast<uint8_t>(uuid_change >> 4 | 1);
  switch (in.byte() % 3) {
    case 0:
      c.uuid_hex = uuid_text(c.fields.uuid);
      break;
    case 1:
      c.uuid_hex = upper(uuid_text(c.fields.uuid));
      break;
    case 2:
      c.uuid_hex = uuid_text(SuperblockFields{}.uuid);
      break;
  }
  c.second = static_cast<SecondCopy>(in.byte() % 3);
  c.changed_at = in.number(2) % COPY_BYTES;
  c.change = in.byte();
  c.second_block_count = pick(in, {c.target, c.expected, c.target + 512, c.expected - 512});
  // The kernel mounted one of the copies; any other size tells whether the
  // start goes by what it reads back after the rejoin.
  uint64_t second_count =
      c.second == SecondCopy::Resized ? c.second_block_count : c.fields.block_count;
  c.mounted = c.fields;
  c.mounted.block_count = pick(in, {second_count, c.fields.block_count, c.expected + 512});
  c.head = pick_region(in);
  c.tail = pick_region(in);
  uint64_t frag = pick(in, {4096, 0, 1, uint64_t{1} << 40});
  uint64_t blocks = pick(in, {655360, UINT64_MAX});
  // The bytes in use at which 1 GiB of headroom under the target is just lost.
  uint64_t limit = frag != 0 && c.target * 4096 > GIB ? (c.target * 4096 - GIB) / frag : 0;
  uint64_t used = pick(in, {25600, limit - 1, limit, limit + 1});
  uint64_t free_blocks = pick(in, {blocks - used, blocks + 1, 0});
  c.space = SpaceStatus{0, frag, blocks, free_blocks};
  uint64_t count = c.fields.block_count;
  c.device_bytes = pick(in, {uint64_t{655360} * 4096, count * 4096, count * 4096 - 1});
  c.journal_past_target = in.byte() % 2 == 1;
  c.resize_drains_journal = in.byte() % 2 == 0;
  return c;
}

struct Outcome {
  const char* stage;  // nullptr: the worker is launched
  int error_number;
  bool shrinks;
  bool rejoined;
  bool commits = true;  // false: the checkpoint after the shrink does not fit, no region written
};

// What the scratch disk holds at [offset, offset + length) once the case is
// set up, or nothing when that runs past its end.
std::optional<Bytes> disk_model(uint64_t offset, uint64_t length, const Bytes& head,
                                const Bytes& tail) {
  if (offset > DISK || length > DISK - offset) return std::nullopt;
  Bytes window(length, 0);
  for (auto [at, bytes] : {std::pair{uint64_t{0}, &head}, std::pair{TAIL_OFFSET, &tail}}) {
    uint64_t from = std::max(at, offset);
    uint64_t to = std::min(at + bytes->size(), offset + length);
    if (from < to)
      std::memcpy(window.data() + (from - offset), bytes->data() + (from - at), to - from);
  }
  return window;
}

// The checkpoint that the mounted kernel keeps fits the superblock it mounted:
// the on-disk one, or after a split the one it will rejoin the copies to.
CheckpointFields mounted_checkpoint(const Case& c, const Bytes& device) {
  bool split = !agreeing_pair(device.data()) && split_pair(device.data());
  CheckpointFields fields = fresh_checkpoint(split ? c.mounted.block_count : c.fields.block_count);
  if (c.journal_past_target) fields.sit_journal.push_back(main_segments_of(c.target));
  return fields;
}

// Whether a mount takes the test support's pack with a filesystem of count
// blocks: the rules of the kernel's mount, for the fields such a pack sets.
bool mount_takes(const CheckpointFields& f, uint64_t count) {
  uint64_t segments = segment_count_of(count);
  uint64_t main = main_segments_of(count);
  uint64_t metadata = 2 + 2 + NAT_SEGMENTS + 3 + uint64_t{f.reserved_segments};
  if (metadata >= segments || f.overprovision_segments == 0 || f.reserved_segments == 0)
    return false;
  if (f.user_block_count == 0 || f.user_block_count >= main * 512) return false;
  if (f.valid_block_count > f.user_block_count) return false;
  if (uint64_t{f.valid_node_count} + 3 > NODE_ID_LIMIT) return false;
  std::vector<uint32_t> logs(f.node_segnos.begin(), f.node_segnos.end());
  logs.insert(logs.end(), f.data_segnos.begin(), f.data_segnos.end());
  for (uint32_t segno : logs)
    if (segno >= main || std::count(logs.begin(), logs.end(), segno) > 1) return false;
  if (f.sit_journal.size() > 6 || f.nat_journal.size() > 38) return false;
  for (uint32_t segno : f.sit_journal)
    if (segno >= main) return false;
  for (uint32_t nid : f.nat_journal)
    if (nid >= NODE_ID_LIMIT) return false;
  return true;
}

Outcome expected_outcome(const Case& c, const World& world, const Bytes& device, const Bytes& head,
                         const Bytes& tail) {
  auto number = [](uint64_t v) { return v >= 1 && v <= LARGEST_NUMBER; };
  if (!number(c.expected) || !number(c.target) || !number(c.tail_offset) || !number(c.disk_bytes))
    return {"worker-values", EINVAL, false, false};
  if (c.tail_offset >= c.disk_bytes || c.tail_offset + TAIL_BYTES != c.disk_bytes ||
      HEAD_BYTES >= c.tail_offset)
    return {"worker-gpt-inputs", EINVAL, false, false};

  // The identity checks are comparisons after successful calls, errno 0,
  // except the superblock readings, which fail with EINVAL.
  if (c.reported_disk_bytes != c.disk_bytes) return {"worker-identity", 0, false, false};
  const Outcome unreadable = {"worker-identity", EINVAL, false, false};
  SuperblockFields current = c.fields;
  bool rejoined = false;
  if (!agreeing_pair(device.data())) {
    if (!split_pair(device.data())) return unreadable;
    uint64_t first = copy_field(device.data() + FIRST_COPY_OFFSET, 36, 8);
    uint64_t second = copy_field(device.data() + SECOND_COPY_OFFSET, 36, 8);
    if (uuid_text(c.fields.uuid) != c.uuid_hex || std::min(first, second) != c.target ||
        std::max(first, second) != c.expected)
      return unreadable;
    if (!agreeing_pair(superblock_area(c.mounted).data()))
      return {"worker-identity", EINVAL, false, true};
    current = c.mounted;
    rejoined = true;
  }
  uint64_t section = uint64_t{current.segs_per_sec} * 512;
  uint64_t count = current.block_count;
  if (count > c.device_bytes / 4096 || c.target >= c.expected ||
      c.target % section != count % section)
    return {"worker-identity", 0, false, rejoined};

  const Outcome stale = {"worker-stale-state", EINVAL, false, rejoined};
  if (uuid_text(current.uuid) != c.uuid_hex) return stale;
  if (count != c.expected && count != c.target) return stale;
  std::optional<Bytes> head_now = disk_model(0, HEAD_BYTES, head, tail);
  std::optional<Bytes> tail_now = disk_model(c.tail_offset, TAIL_BYTES, head, tail);
  bool head_old = head_now == world.old_first;
  bool tail_old = tail_now == world.old_last;
  if (!head_old && head_now != world.new_first) return stale;
  if (!tail_old && tail_now != world.new_last) return stale;
  CheckpointFields checkpoint = mounted_checkpoint(c, device);
  if (count == c.target) return {nullptr, 0, false, rejoined, mount_takes(checkpoint, c.target)};

  const Outcome refused = {"worker-target", EINVAL, false, rejoined};
  if (!head_old || !tail_old) return refused;
  const SpaceStatus& s = c.space;
  if (s.fragment_size == 0 || s.blocks < s.free_blocks) return refused;
  unsigned __int128 used =
      static_cast<unsigned __int128>(s.fragment_size) * (s.blocks - s.free_blocks);
  if (used > UINT64_MAX - GIB) return refused;
  if (used + GIB >= static_cast<unsigned __int128>(c.target) * 4096) return refused;
  CheckpointFields shrunk = resized_checkpoint(checkpoint, c.target, c.resize_drains_journal);
  return {nullptr, 0, true, rejoined, mount_takes(shrunk, c.target)};
}

// What the start prints before it hands over: a rejoin, with the size the
// copies then agree on.
std::string rejoin_report(const Case& c, const Outcome& expected) {
  if (!expected.rejoined || !agreeing_pair(superblock_area(c.mounted).data())) return "";
  return "superblocks_rejoined=" + std::to_string(c.mounted.block_count) + "\n";
}

std::string status_text(const char* phase, int error_number = 0) {
  return std::string("phase=") + phase + "\nerrno=" + std::to_string(error_number) +
         "\npid=" + std::to_string(getpid()) + "\n";
}

void check_launched(const Case& c, World& world, const Outcome& expected, const Captured& got,
                    const Bytes& head, const Bytes& tail_area) {
  InProcessWorker& kernel = world.kernel;
  require(got.status == WORKER_ENDED, "the worker was not launched");
  require(got.out == rejoin_report(c, expected) && got.err.empty(),
          "the start or the worker wrote other than the rejoin report");
  std::vector<std::string> phases = {status_text("committing"), status_text("complete", 0)};
  if (!expected.commits) phases.back() = status_text("recovery", EUCLEAN);
  if (expected.shrinks) phases.insert(phases.begin(), status_text("shrinking"));
  require(kernel.status_history() == phases, "phases other than the planned road");
  std::vector<uint64_t> resizes;
  // Whole sections only: a part section past them stays.
  if (expected.shrinks)
    resizes.push_back(c.target - c.expected % (uint64_t{c.fields.segs_per_sec} * 512));
  require(kernel.resize_requests == resizes, "resized when only a commit was due, or the reverse");
  if (!expected.commits) {
    require(kernel.worker_status == 1, "a worker that found an unfit checkpoint did not fail");
    require(get(world.disk, 0, HEAD_BYTES) == head &&
                get(world.disk, RESET_FROM, DISK - RESET_FROM) == tail_area,
            "a region written over a checkpoint that does not fit");
    return;
  }
  require(kernel.worker_status == 0, "the worker failed");
  require(get(world.disk, 0, HEAD_BYTES) == world.new_first, "head region not the new image");
  require(get(world.disk, c.tail_offset, TAIL_BYTES) == world.new_last,
          "tail region not the new image");
}

void check_refused(const Case& c, World& world, const Outcome& expected, const Captured& got,
                   const Bytes& device, const Bytes& head, const Bytes& tail_area) {
  InProcessWorker& kernel = world.kernel;
  require(got.status == 1, "a refusal with a status other than 1");
  require(got.out == rejoin_report(c, expected), "a refusal wrote other than the rejoin report");
  require(got.err == failure_line(expected.stage, expected.error_number,
                                  std::strerror(expected.error_number)),
          "refused at another stage than the rules give");
  for (const std::string& event : kernel.events)
    require(event != "fork" && event.rfind("write disk", 0) != 0,
            "a refused start forked or wrote the disk");
  require(kernel.resize_requests.empty(), "a refused start resized");
  require(get(world.disk, 0, HEAD_BYTES) == head &&
              get(world.disk, RESET_FROM, DISK - RESET_FROM) == tail_area,
          "a refused start changed the disk");
  // Rejoined copies are both the kernel's own superblock.
  require(get(world.device, 0, device.size()) ==
              (expected.rejoined ? superblock_area(c.mounted) : device),
          "a refused start changed the filesystem");
  require(!file_exists(world.in_work_dir(STATUS_FILE)), "a refused start wrote a status");
}
}  // namespace

// Input: a byte per choice (with 8 more for a raw value) or field, in the order of read_case.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  InProcessWorker& kernel = world.kernel;
  FuzzInput in(data, size);
  Case c = read_case(in);

  Bytes device = device_area(c);
  // In place and never truncated: on a filesystem that discards freed blocks a
  // truncation waits for the disk.
  put(world.device, device, 0);
  // Both checkpoint slots anew: an earlier case's resize left a pack in one.
  Bytes no_pack(4 * 4096, 0);
  put(world.device, no_pack, checkpoint_pack_start(1));
  put(world.device, no_pack, checkpoint_pack_start(2));
  kernel.checkpoint = mounted_checkpoint(c, device);
  kernel.write_checkpoint_image();
  kernel.resize_drains_journal = c.resize_drains_journal;
  Bytes head = region_bytes(c.head, world.old_first, world.new_first);
  Bytes tail = region_bytes(c.tail, world.old_last, world.new_last);
  Bytes tail_area(DISK - RESET_FROM, 0);
  std::copy(tail.begin(), tail.end(), tail_area.begin() + (TAIL_OFFSET - RESET_FROM));
  struct stat disk_status;
  require(fstat(world.disk, &disk_status) == 0, "examining the scratch disk");
  if (static_cast<uint64_t>(disk_status.st_size) != DISK)
    require(ftruncate(world.disk, static_cast<off_t>(DISK)) == 0, "sizing the scratch disk");
  put(world.disk, head, 0);
  put(world.disk, tail_area, RESET_FROM);
  kernel.drop_disk_cache();  // the disk as a fresh boot reads it
  for (const char* name : {STATUS_FILE, STATUS_FILE_NEW, WORKER_LOG})
    (void)unlink(world.in_work_dir(name).c_str());
  (void)unlink(kernel.status_history_file().c_str());
  kernel.mounted_superblock = c.mounted;
  kernel.space = c.space;
  kernel.device_bytes = c.device_bytes;
  kernel.disk_bytes = c.reported_disk_bytes;
  kernel.events.clear();
  kernel.resize_requests.clear();
  kernel.stdout_bytes_at_resize.clear();
  kernel.worker_status = -1;

  std::vector<std::string> words = {"qorin-f2fs-online",          "start",
                                    KernelDouble::MOUNT,          KernelDouble::DEVICE,
                                    std::to_string(c.expected),   std::to_string(c.target),
                                    KernelDouble::DISK,           std::to_string(c.tail_offset),
                                    std::to_string(c.disk_bytes), c.uuid_hex,
                                    KernelDouble::WORK_DIR};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Captured got = world.streams.run([&]() -> int {
    if (setjmp(worker_end) != 0) return WORKER_ENDED;
    return run_start(kernel, start_operands(argv.data() + 2));
  });
  kernel.end_case();
  require(fchdir(world.own_directory) == 0, "leaving the worker directory");

  Outcome expected = expected_outcome(c, world, device, head, tail);
  if (expected.stage == nullptr)
    check_launched(c, world, expected, got, head, tail_area);
  else
    check_refused(c, world, expected, got, device, head, tail_area);
  return 0;
}
