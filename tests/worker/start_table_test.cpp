// The start's check of a new table against the filesystem it must keep
// whole, on a disk with a real GUID partition table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "support/capture.h"
#include "support/foreground.h"
#include "support/gpt_image.h"
#include "support/worker_world.h"
#include "worker/start.h"
#include "worker/worker_files.h"

namespace {
constexpr uint64_t MIB = 1 << 20;
constexpr uint64_t DISK_BYTES = 4096 * MIB;
constexpr uint64_t DISK_DEVICE = 0xfc00;  // the double's DISK
constexpr uint64_t PARTITION_DEVICE = KernelDouble::MOUNT_DEVICE_NUMBER;
constexpr uint64_t FIRST = 2048;  // partition 2's first LBA
constexpr uint64_t E = WorkerWorld::EXPECTED;
constexpr uint64_t T = WorkerWorld::TARGET;
constexpr uint64_t SECTION = 512;
const Guid LINUX_DATA = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
                         0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};

// Filled with one repeated byte, so equal n gives the same GUID in the old and the new table and
// different n keeps partitions apart.
Guid unique(unsigned char n) {
  Guid guid{};
  guid.fill(n);
  return guid;
}

// The last LBA is inclusive and a 4096-byte block is 8 sectors: one block from FIRST = 2048 covers
// 2048 to 2055, hence the - 1.
uint64_t last_lba_for(uint64_t blocks) { return FIRST + blocks * 8 - 1; }

// Partition 1 from LBA 34, right after the entry array, and partition 2, the
// filesystem's, from 1 MiB on; the new table as table-images makes it.
struct TableCase {
  const char* name;
  std::function<void(GptLayout&)> change;  // of the new table
  std::function<void(KernelDouble&, GptImage&)> arrange;
  bool accepted;
  // Old and new images alike made longer by the disk's own zeros, the head at
  // its end, the tail at its start.
  uint64_t more_head_bytes = 0;
  uint64_t more_tail_bytes = 0;
};

// The tail grows at its front, so its offset moves back by the same amount and its end stays at
// the end of the disk. Forgetting the offset would put the backup table in the wrong place. Both
// images of a start get the same lengths, which lets one tail offset serve both.
void lengthen(GptImage& image, uint64_t head, uint64_t tail) {
  image.head.resize(image.head.size() + head, 0);
  image.tail.insert(image.tail.begin(), tail, 0);
  image.tail_offset -= tail;
}

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

auto as_made = [](GptLayout&) {};
auto nothing = [](KernelDouble&, GptImage&) {};

// The constructor sets up the accepted situation: the new table is a copy of the old with just
// partition 2's end lowered from E to T blocks, and sysfs knows the partition at its old length.
// Each case then departs from this in its own way.
class NewTables : public testing::TestWithParam<TableCase> {
 protected:
  NewTables() {
    old_layout.disk_bytes = DISK_BYTES;
    old_layout.partitions = {{0, LINUX_DATA, unique(1), 34, FIRST - 1, 0, u"first"},
                             {1, LINUX_DATA, unique(2), FIRST, last_lba_for(E), 0, u"data"}};
    new_layout = old_layout;
    new_layout.partitions[1].last_lba = last_lba_for(T);
    world.kernel.add_sysfs_disk("vda", DISK_DEVICE);
    world.kernel.add_sysfs_partition("vda", "vda2", PARTITION_DEVICE, 2, FIRST, E * 8);
  }

  // The order matters: change edits the layout before its image is built, arrange edits the built
  // image, and lengthen comes last because it puts bytes ahead of the tail, which would shift the
  // place that backup_header_offset points to. The disk receives the old image, and old_image is
  // kept so that a refusal can be compared with it.
  Captured run() {
    GetParam().change(new_layout);
    old_image = make_gpt(old_layout);
    GptImage new_image = make_gpt(new_layout);
    GetParam().arrange(world.kernel, new_image);
    lengthen(old_image, GetParam().more_head_bytes, GetParam().more_tail_bytes);
    lengthen(new_image, GetParam().more_head_bytes, GetParam().more_tail_bytes);
    write_gpt_disk(world.kernel.disk_image(), old_image, DISK_BYTES);
    world.rewrite_image_file(OLD_FIRST_IMAGE, old_image.head);
    world.rewrite_image_file(OLD_LAST_IMAGE, old_image.tail);
    world.rewrite_image_file(NEW_FIRST_IMAGE, new_image.head);
    world.rewrite_image_file(NEW_LAST_IMAGE, new_image.tail);
    std::vector<std::string> words = world.start_words();
    // The words describe the world's default disk, so the tail offset and disk size are replaced
    // by those of this larger one.
    words[7] = std::to_string(old_image.tail_offset);
    words[8] = std::to_string(DISK_BYTES);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return capture([&] { return run_start(world.kernel, start_operands(argv.data() + 2)); });
  }

  WorkerWorld world;
  GptLayout old_layout;
  GptLayout new_layout;
  GptImage old_image;
};

// Gives -1 when no pid was printed, the wait failed or a signal ended the worker; no exit status
// can be mistaken for it.
int worker_exit(const Captured& got) {
  long pid = 0;
  if (std::sscanf(got.out.c_str(), "worker_started=%ld\n", &pid) != 1) return -1;
  int status = 0;
  if (waitpid(static_cast<pid_t>(pid), &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a short read the
// test fails but still gets a vector of the full length.
std::vector<unsigned char> disk_bytes(const KernelDouble& kernel, uint64_t offset, size_t length) {
  std::vector<unsigned char> bytes(length);
  int fd = open(kernel.disk_image().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(pread(fd, bytes.data(), length, static_cast<off_t>(offset)), ssize_t(length));
  close(fd);
  return bytes;
}

TEST_P(NewTables, AreCommittedOnlyWhenTheyHoldTheFilesystem) {
  Captured got = run();
  if (GetParam().accepted) {
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(worker_exit(got), 0);
    return;
  }
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, failure_line("worker-gpt-inputs", EINVAL, "Invalid argument"));
  EXPECT_TRUE(world.kernel.resize_requests.empty());
  EXPECT_EQ(disk_bytes(world.kernel, 0, old_image.head.size()), old_image.head);
  EXPECT_EQ(disk_bytes(world.kernel, old_image.tail_offset, old_image.tail.size()), old_image.tail);
  EXPECT_EQ(std::count(world.kernel.events.begin(), world.kernel.events.end(), "fork"), 0);
}

// A second partition from where the filesystem will end.
void add_partition(GptLayout& layout, uint64_t first) {
  layout.partitions.push_back({2, LINUX_DATA, unique(3), first, last_lba_for(E), 0, u"freed"});
}

// The filesystem in a linear mapping of the disk itself from the sector
// given, as long as partition 2, not of the partition.
void map_the_disk(KernelDouble& k, uint64_t from) {
  // Mount and device get the same mapping number, so they still agree with each other, and the
  // path to the disk leads through the table. "252:0" is DISK_DEVICE 0xfc00 split into major 0xfc
  // and minor 0. With from = FIRST the filesystem lies exactly on partition 2; FIRST + 8 moves it
  // one block past the entry's start.
  constexpr uint64_t MAPPING = 0xfd01;
  k.nodes[KernelDouble::MOUNT].device = MAPPING;
  k.nodes[KernelDouble::DEVICE].special_device = MAPPING;
  k.add_sysfs_mapping("dm-1", MAPPING);
  k.mappings[MAPPING] = {{E * 8, "linear", "252:0 " + std::to_string(from)}};
}

void break_backup_crc(KernelDouble&, GptImage& image) {
  // Byte 16 of a GPT header begins its own CRC32. Flipping a bit after the image is built leaves
  // the rest of the backup intact but its checksum wrong.
  image.tail[image.backup_header_offset + 16] ^= 1;
}

// Most cases sit on both sides of a limit. An end one sector short is refused, 8 sectors later is
// accepted, since the filesystem still fits. A partition added at last_lba_for(T) + 1 is free of
// it, one at last_lba_for(T) shares its last sector. The over-long head adds 1048576 - 17408 + 512
// bytes to 17408, so it ends one sector inside partition 2.
INSTANTIATE_TEST_SUITE_P(
    Table, NewTables,
    testing::Values(
        TableCase{"AsTableImagesMakesThem", as_made, nothing, true},
        TableCase{"EndingOneSectionShort",
                  [](GptLayout& l) { l.partitions[1].last_lba = last_lba_for(T - SECTION); },
                  nothing, false},
        TableCase{"EndingOneSectorShort", [](GptLayout& l) { --l.partitions[1].last_lba; }, nothing,
                  false},
        TableCase{"EndingLater", [](GptLayout& l) { l.partitions[1].last_lba += 8; }, nothing,
                  true},
        TableCase{"BeginningElsewhere", [](GptLayout& l) { l.partitions[1].first_lba -= 8; },
                  nothing, false},
        TableCase{"InAnotherEntry", [](GptLayout& l) { l.partitions[1].slot = 5; }, nothing, false},
        TableCase{"AddingAPartitionInTheFreedSpace",
                  [](GptLayout& l) { add_partition(l, last_lba_for(T) + 1); }, nothing, true},
        TableCase{"AddingAPartitionOverTheFilesystemsLastSector",
                  [](GptLayout& l) { add_partition(l, last_lba_for(T)); }, nothing, false},
        TableCase{"GrowingTheFirstPartitionIntoIt",
                  [](GptLayout& l) { l.partitions[0].last_lba = FIRST; }, nothing, false},
        TableCase{"WithABackupThatIsNoTable", as_made, break_backup_crc, false},
        TableCase{"WithABackupArrayOfOtherEnds", as_made,
                  [](KernelDouble&, GptImage& image) {
                    // The backup is well formed by itself but ends partition 2 one section, 4096
                    // sectors, before the primary does; only comparing the two copies reveals it.
                    GptLayout other;
                    other.disk_bytes = DISK_BYTES;
                    other.partitions = {
                        {0, LINUX_DATA, unique(1), 34, FIRST - 1, 0, u"first"},
                        {1, LINUX_DATA, unique(2), FIRST, last_lba_for(T - SECTION), 0, u"data"}};
                    image.tail = make_gpt(other).tail;
                  },
                  false},
        TableCase{"OnADiskMappedWhole", as_made,
                  [](KernelDouble& k, GptImage&) {
                    k.nodes[KernelDouble::DISK].special_device = 0xfd05;
                    k.add_sysfs_mapping("dm-5", 0xfd05);
                    k.mappings[0xfd05] = {{DISK_BYTES / 512, "linear", "252:0 0"}};
                  },
                  true},
        TableCase{"OnADiskMappedEncrypted", as_made,
                  [](KernelDouble& k, GptImage&) {
                    // Covers the same sectors of the same disk as the linear mapping above; the
                    // target type alone turns acceptance into refusal.
                    k.nodes[KernelDouble::DISK].special_device = 0xfd05;
                    k.add_sysfs_mapping("dm-5", 0xfd05);
                    k.mappings[0xfd05] = {{DISK_BYTES / 512, "crypt",
                                           "aes-xts-plain64 "
                                           "00000000000000000000000000000000 0 252:0 0"}};
                  },
                  false},
        TableCase{"InImagesLongerThanTheRegions", as_made, nothing, true, 512, 512},
        TableCase{"WithAHeadImageOverTheFilesystem", as_made, nothing, false,
                  FIRST * 512 - 17408 + 512, 0},
        TableCase{"ThroughAMappingOfTheWholeDisk", as_made,
                  [](KernelDouble& k, GptImage&) { map_the_disk(k, FIRST); }, true},
        TableCase{"ThroughAMappingOfTheDiskPastTheEntry", as_made,
                  [](KernelDouble& k, GptImage&) { map_the_disk(k, FIRST + 8); }, false},
        TableCase{"WhoseFilesystemIsOnAnotherDisk", as_made,
                  [](KernelDouble& k, GptImage&) {
                    // The named disk is now 8:16, while sysfs still places the filesystem's
                    // partition on vda, 252:0.
                    k.nodes[KernelDouble::DISK].special_device = 0x810;
                    k.add_sysfs_disk("vdb", 0x810);
                  },
                  false}),
    [](const testing::TestParamInfo<TableCase>& info) { return info.param.name; });
}  // namespace
