/*
 * Builds a partitioned disk with a filesystem on partition 2 in a KernelDouble, runs
 * run_table_images on it, and checks the status, the output and the four image files left in the
 * work directory. TableWorld holds that disk: its layout describes the table as first made, its
 * image holds the bytes, and a changed image counts once put_disk has written it out. Roads runs
 * the command over several sector sizes, entry arrays and mappings, and Refusals breaks a plain
 * disk in one way per row. The remaining tests cover the crypt key, states left by interrupted or
 * finished work, and a comparison with sgdisk.
 */
#include "commands/table_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/foreground.h"
#include "support/gpt_image.h"
#include "support/kernel_double.h"
#include "worker/worker_files.h"

namespace {
using Bytes = std::vector<unsigned char>;
using Role = KernelDouble::Role;

constexpr uint64_t MIB = 1 << 20;
// REFUSALS spells these numbers out in its mapping lines, as in "252:2 0" and "253:1 0", so a
// number changed here must be changed there too.
const uint64_t DISK_DEVICE = makedev(252, 0);
const uint64_t PARTITION_DEVICE = makedev(252, 2);
const uint64_t OTHER_DISK_DEVICE = makedev(252, 16);
const uint64_t OTHER_PARTITION_DEVICE = makedev(252, 18);
const uint64_t MAPPING_DEVICE = makedev(253, 0);
const uint64_t INNER_MAPPING_DEVICE = makedev(253, 1);
// Counted from zero, as it multiplies the entry size to find the entry: with 128-byte entries
// partition 2 starts 128 bytes into the array.
constexpr uint32_t SLOT = 1;  // partition 2
constexpr uint64_t PARTITION_START = 8 * MIB;
constexpr uint64_t PARTITION_BYTES = 48 * MIB;
constexpr uint64_t TARGET = 4096;  // 16 MiB
const std::string KEY = "6a1f0c8e7b2d4e9f13579bdf02468ace5c3e7a9b1d2f4c6e8a0b3d5f7e9c1a2b";
const char* const IMAGES[] = {OLD_FIRST_IMAGE, OLD_LAST_IMAGE, NEW_FIRST_IMAGE, NEW_LAST_IMAGE};

// 0FC63DAF-8483-4772-8E79-3D69D8477DE4, Linux data, as GPT stores it.
const Guid LINUX_DATA = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
                         0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};

// The argument is the partition's number and fills the first and last byte, so the three
// partitions get different GUIDs and a mixed-up entry shows in the byte comparison.
Guid unique(unsigned char n) {
  return {n, 0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb, 0xed, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, n};
}

// The major:minor form in which a device-mapper line names the device below it, 252:2 for
// partition 2.
std::string device_text(uint64_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// Where the filesystem's device lies in partition 2.
enum class Mapping { None, Linear, Crypt };

// One shape of disk and mapping. The offset is where the filesystem's device begins inside
// partition 2. It must be a multiple of 512, because mapping_line hands it on in 512-byte sectors,
// and 0 when there is no mapping.
struct Road {
  const char* name;
  uint64_t sector;
  uint32_t entry_count;
  uint32_t entry_bytes;
  Mapping mapping;
  uint64_t offset_bytes;
};

// A 64 MiB disk with partitions 1, 2 and 5, and a filesystem that fills
// its device in partition 2: the partition itself, or a mapping of it.
class TableWorld {
 public:
  // The order matters: the layout is complete before make_gpt turns it into bytes, and the image
  // exists before put_disk writes it. The filesystem comes last, sized to what the mapping leaves
  // of the partition.
  explicit TableWorld(const Road& road) : road(road) {
    layout.sector_bytes = road.sector;
    layout.entry_count = road.entry_count;
    layout.entry_bytes = road.entry_bytes;
    auto lba = [&](uint64_t bytes) { return bytes / road.sector; };
    // As one number this is 0x9000000000000005, the value that the sgdisk test passes to restore
    // the attributes.
    const uint64_t bits_0_2_60_63 = 1ull << 63 | 1ull << 60 | 1ull << 2 | 1;
    // Last LBAs are inclusive, hence the -1. Partition 5 begins at 56 MiB, right where partition 2
    // ends, and slots 2 and 3 stay empty. The name of partition 2 has two characters that take a
    // surrogate pair each in UTF-16, so a name that is decoded and encoded again on the way to the
    // images must survive that exactly.
    layout.partitions = {
        {0, LINUX_DATA, unique(1), lba(1 * MIB), lba(5 * MIB) - 1, 0, u"boot"},
        {SLOT, LINUX_DATA, unique(2), lba(PARTITION_START),
         lba(PARTITION_START + PARTITION_BYTES) - 1, bits_0_2_60_63,
         u"data \U0001F5C4\U00010348 d\u00e9j\u00e0"},
        {4, LINUX_DATA, unique(5), lba(56 * MIB), lba(59 * MIB) - 1, 1ull << 2, u"misc"}};
    image = make_gpt(layout);
    kernel.disk_sector_bytes = road.sector;
    put_disk();

    kernel.add_sysfs_disk("vda", DISK_DEVICE);
    // Sysfs counts in 512-byte sectors whatever the disk's own sector size, so these divisions use
    // 512 even on the 4096-byte roads: start 16384, length 98304.
    kernel.add_sysfs_partition("vda", "vda2", PARTITION_DEVICE, 2, PARTITION_START / 512,
                               PARTITION_BYTES / 512);
    // The second disk's partition has the same number, start and length as the first one's, so
    // nothing but the disk it belongs to can tell them apart.
    kernel.add_sysfs_disk("vdb", OTHER_DISK_DEVICE);
    kernel.add_sysfs_partition("vdb", "vdb2", OTHER_PARTITION_DEVICE, 2, PARTITION_START / 512,
                               PARTITION_BYTES / 512);
    kernel.add_sysfs_mapping("dm-0", MAPPING_DEVICE);
    kernel.add_sysfs_mapping("dm-1", INNER_MAPPING_DEVICE);

    // A mapping covers the rest of the partition behind its offset. At 1 MiB + 512 that is 47 MiB
    // less 512 bytes, and the division by 4096 below drops the part block, leaving 12031 blocks.
    uint64_t mapped_bytes = PARTITION_BYTES - road.offset_bytes;
    if (road.mapping == Mapping::None) {
      use_device(PARTITION_DEVICE);
    } else {
      use_device(MAPPING_DEVICE);
      kernel.mappings[MAPPING_DEVICE] = {mapping_line(PARTITION_DEVICE, mapped_bytes / 512)};
    }
    kernel.make_filesystem(mapped_bytes / 4096);
  }

  // Both kinds end in the device and the start sector, such as "252:2 32768" for 16 MiB, but a
  // crypt line has the cipher, the key and the IV offset in front and an option behind. A reader
  // must therefore find the place by target type.
  KernelDouble::MappingLine mapping_line(uint64_t onto, uint64_t length_sectors) const {
    std::string place = device_text(onto) + " " + std::to_string(road.offset_bytes / 512);
    if (road.mapping == Mapping::Crypt)
      return {length_sectors, "crypt",
              "aes-xts-plain64 " + KEY + " 0 " + place + " 1 allow_discards"};
    return {length_sectors, "linear", place};
  }

  void use_device(uint64_t device) { kernel.nodes[KernelDouble::DEVICE].special_device = device; }

  // Zero stands for the layout's own size. A larger size leaves the backup copy short of the
  // disk's end. Tests that edit the image must call this again, since the command reads the disk
  // file.
  void put_disk(uint64_t disk_bytes = 0) {
    write_gpt_disk(kernel.disk_image(), image, disk_bytes != 0 ? disk_bytes : layout.disk_bytes);
  }

  const GptEntryFields& partition() const { return layout.partitions[1]; }

  // The new end for a target, as the partition must hold it.
  uint64_t new_last(uint64_t target = TARGET) const {
    // Rounds up to whole sectors, and the result is inclusive. With 4096-byte sectors and an
    // offset of 1 MiB + 512, the 17826304 bytes needed make 4352.125 sectors, so 4353 are taken;
    // from first LBA 2048 the end is 6400.
    uint64_t bytes = road.offset_bytes + target * 4096;
    return partition().first_lba + (bytes + road.sector - 1) / road.sector - 1;
  }

  // The same table with partition 2 ending at last_lba, built anew.
  GptImage moved(uint64_t last_lba) const {
    // Works on a copy of the layout, with fresh checksums. The world's layout keeps the original
    // end, so place_lines and images_output can still report it after a test has replaced the
    // image.
    GptLayout changed = layout;
    changed.partitions[1].last_lba = last_lba;
    return make_gpt(changed);
  }

  Captured run(const std::string& target = std::to_string(TARGET),
               const std::string& work_dir = KernelDouble::WORK_DIR) {
    return capture([&] {
      return run_table_images(kernel, KernelDouble::DISK, KernelDouble::DEVICE, target.c_str(),
                              work_dir.c_str());
    });
  }

  std::string in_work_dir(const char* name) const { return kernel.work_dir() + "/" + name; }
  Bytes image_file(const char* name) const { return read_bytes(in_work_dir(name)); }

  // Looks for each of the four names, so a run that failed halfway and left a single image behind
  // is caught as well.
  bool no_image_written() const {
    for (const char* name : IMAGES)
      if (file_exists(in_work_dir(name))) return false;
    return true;
  }

  // Tests compare the whole output with this text, so the order of the lines counts, and an added
  // line needs a change here. Both the images report and the nothing_to_do report begin with it.
  std::string place_lines(uint64_t last_lba, uint64_t new_last_lba) const {
    return "partition=2\nfirst_lba=" + std::to_string(partition().first_lba) +
           "\nlast_lba=" + std::to_string(last_lba) +
           "\nnew_last_lba=" + std::to_string(new_last_lba) +
           "\noffset_bytes=" + std::to_string(road.offset_bytes) +
           "\nsector_size=" + std::to_string(road.sector) + "\n";
  }

  // The old end comes from the layout, not from the disk, so after a cut commit it is still the
  // original one. tail_new tells whether the disk's backup copy already holds the new end.
  std::string images_output(uint64_t new_last_lba, bool tail_new) const {
    return place_lines(partition().last_lba, new_last_lba) + "tail_new=" + (tail_new ? "1" : "0") +
           "\ntail_offset=" + std::to_string(image.tail_offset) +
           "\ndisk_bytes=" + std::to_string(layout.disk_bytes) + "\n";
  }

  Road road;
  KernelDouble kernel;
  GptLayout layout;
  GptImage image;
};

const Road PARTITION_512 = {"partition_512", 512, 128, 128, Mapping::None, 0};
const Road CRYPT_4096 = {"crypt_at_16MiB_4096", 4096, 128, 128, Mapping::Crypt, 16 * MIB};

// Splits at the first equals sign, so a value may contain further ones. Lines without one are
// dropped. Looking up a missing key gives an empty string, on which std::stoull throws, and that
// fails the test.
std::map<std::string, std::string> keyed(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// The offsets at which two regions differ, and whether each lies in one of
// the ranges [from, from + length).
bool differ_only_in(const Bytes& a, const Bytes& b,
                    const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  if (a.size() != b.size()) return false;
  for (uint64_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    bool allowed = false;
    // The ranges are half-open: {528, 4} admits offsets 528 to 531. A byte outside them that
    // differs ends the comparison at once.
    for (auto [from, length] : ranges) allowed = allowed || (i >= from && i < from + length);
    if (!allowed) return false;
  }
  return true;
}

// GoogleTest finds this by the argument's type; without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

class Roads : public testing::TestWithParam<Road> {};

TEST_P(Roads, WriteTheTableAsItIsAndWithOnlyThePartitionsEndMoved) {
  TableWorld w(GetParam());
  const uint64_t sector = GetParam().sector;
  Captured got = w.run();
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");

  // The new end is the first sector by which the partition holds the offset
  // and the whole target.
  uint64_t new_last = std::stoull(keyed(got.out)["new_last_lba"]);
  // Checked by two inequalities instead of TableWorld::new_last, so a mistake in that helper
  // cannot hide one in the command. For the crypt road 33554432 bytes are needed from LBA 2048: an
  // end of 10239 gives 8192 sectors, exactly enough, and one sector less falls short.
  uint64_t first = w.partition().first_lba;
  uint64_t needed = GetParam().offset_bytes + TARGET * 4096;
  EXPECT_GE((new_last - first + 1) * sector, needed);
  EXPECT_LT((new_last - first) * sector, needed);
  EXPECT_EQ(got.out, w.images_output(new_last, false));

  GptImage moved = w.moved(new_last);
  EXPECT_EQ(w.image_file(OLD_FIRST_IMAGE), w.image.head);
  EXPECT_EQ(w.image_file(OLD_LAST_IMAGE), w.image.tail);
  EXPECT_EQ(w.image_file(NEW_FIRST_IMAGE), moved.head);
  EXPECT_EQ(w.image_file(NEW_LAST_IMAGE), moved.tail);
  // This offset counts from the start of the entry array, which lies at LBA 2 in the head but at
  // byte 0 in the tail. The other two ranges are the header's own checksum at 16 and the array's
  // checksum at 88, which must change along with the entry.
  uint64_t entry_end = entry_last_lba_offset(w.layout, SLOT);
  EXPECT_TRUE(differ_only_in(w.image.head, w.image_file(NEW_FIRST_IMAGE),
                             {{sector + 16, 4}, {sector + 88, 4}, {2 * sector + entry_end, 8}}));
  uint64_t backup = w.image.backup_header_offset;
  EXPECT_TRUE(differ_only_in(w.image.tail, w.image_file(NEW_LAST_IMAGE),
                             {{backup + 16, 4}, {backup + 88, 4}, {entry_end, 8}}));
  // The mask includes the set-id and sticky bits, so the mode must be exactly owner read and
  // write.
  for (const char* name : IMAGES) {
    struct stat st;
    ASSERT_EQ(stat(w.in_work_dir(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

// The rows vary the array's length, which moves what follows it: 64 entries of 128 bytes take 16
// sectors of 512 bytes, the usual 128 take 32, and 256 entries or entries of 256 bytes take 64.
INSTANTIATE_TEST_SUITE_P(
    Table, Roads,
    testing::Values(PARTITION_512, Road{"partition_4096", 4096, 128, 128, Mapping::None, 0},
                    Road{"linear_at_0_64_entries", 512, 64, 128, Mapping::Linear, 0},
                    Road{"linear_at_16MiB_256_entries", 512, 256, 128, Mapping::Linear, 16 * MIB},
                    CRYPT_4096,
                    Road{"linear_4096_end_rounded_up", 4096, 64, 128, Mapping::Linear, MIB + 512},
                    Road{"entries_of_256_bytes", 512, 128, 256, Mapping::None, 0}),
    [](const testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// Runs once to success and once to a refusal, because an error path could print the mapping line
// it rejects.
TEST(TableImages, NeverShowsOrKeepsTheCryptKey) {
  for (bool refused : {false, true}) {
    TableWorld w(CRYPT_4096);
    if (refused) w.kernel.mappings[MAPPING_DEVICE] = {w.mapping_line(OTHER_PARTITION_DEVICE, 8192)};
    Captured got = w.run();
    EXPECT_EQ(got.status, refused ? 1 : 0) << got.err;
    // The first and last 16 characters are searched for on their own, so a shortened key is caught
    // too.
    for (const std::string& piece : {KEY, KEY.substr(0, 16), KEY.substr(KEY.size() - 16)}) {
      EXPECT_EQ(got.out.find(piece), std::string::npos);
      EXPECT_EQ(got.err.find(piece), std::string::npos);
      for (const char* name : IMAGES) {
        Bytes bytes = w.image_file(name);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find(piece), std::string::npos) << name;
      }
    }
  }
}

// The arrange step runs on a finished world just before the command. The stage and the error
// number give the expected error line, and the defaults let a row leave out a target and work
// directory it doesn't vary.
struct Refusal {
  const char* name;
  std::function<void(TableWorld&)> arrange;
  const char* stage;
  int error_number;
  std::string target = std::to_string(TARGET);
  std::string work_dir = KernelDouble::WORK_DIR;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Changes one bit without renewing a checksum; a row that wants valid checksums over the changed
// byte must call a reseal function afterwards.
void flip(Bytes& bytes, uint64_t offset) { bytes[offset] ^= 0x01; }

// Byte offsets and mapping texts in these rows assume PARTITION_512, on which Refusals runs them.
// Each row should leave just one reason to refuse: end_past_the_partitions makes a filesystem of
// 13312 blocks, so that the target 12289 lies inside it and only the partition's 12288 blocks
// stand in the way.
const Refusal REFUSALS[] = {
    {"target_not_a_block_count", [](TableWorld&) {}, "table-values", EINVAL, "0"},
    {"work_dir_outside_dev", [](TableWorld&) {}, "table-values", EINVAL, "4096",
     "/tmp/qorin-online-x"},
    {"work_dir_missing",
     [](TableWorld& w) { w.kernel.open_failures[KernelDouble::WORK_DIR] = ENOENT; },
     "table-directory", ENOENT},
    {"no_filesystem_on_the_device",
     [](TableWorld& w) {
       w.kernel.superblock.magic = 0;
       w.kernel.write_device_image();
     },
     "read-superblocks", EINVAL},
    {"disk_not_a_block_device",
     [](TableWorld& w) { w.kernel.nodes[KernelDouble::DISK].type = FILE_TYPE_REGULAR; },
     "table-devices", EINVAL},
    {"primary_header_crc",
     [](TableWorld& w) {
       // The primary header is at LBA 1, byte 512, and its checksum at 16 within it, so the stored
       // checksum is wrong while the fields it covers are intact.
       flip(w.image.head, 512 + 16);
       w.put_disk();
     },
     "table-gpt", EINVAL},
    {"backup_header_crc",
     [](TableWorld& w) {
       flip(w.image.tail, w.image.backup_header_offset + 16);
       w.put_disk();
     },
     "table-gpt", EINVAL},
    {"primary_array_crc",
     [](TableWorld& w) {
       flip(w.image.head, w.image.primary_array_offset + 48);  // partition 1's attributes
       w.put_disk();
     },
     "table-gpt", EINVAL},
    {"backup_array_crc",
     [](TableWorld& w) {
       flip(w.image.tail, 48);
       w.put_disk();
     },
     "table-gpt", EINVAL},
    {"copies_differ_in_another_entry",
     [](TableWorld& w) {
       // Entry index 4 is partition 5. Resealing makes the backup valid by itself, so the
       // difference shows only when the two copies are compared.
       flip(w.image.tail, 4 * w.layout.entry_bytes + 56);  // partition 5's name
       reseal_backup(w.layout, w.image);
       w.put_disk();
     },
     "table-gpt", EINVAL},
    {"copies_differ_in_their_headers",
     [](TableWorld& w) {
       flip(w.image.tail, w.image.backup_header_offset + 56);  // the disk GUID
       reseal_backup(w.layout, w.image);
       w.put_disk();
     },
     "table-gpt", EINVAL},
    {"backup_ends_the_partition_elsewhere",
     [](TableWorld& w) {
       // One sector past the end that the target calls for, so the backup is valid but ends the
       // partition at neither the old nor the new place. With exactly new_last() the refusal comes
       // at table-target, as in backup_moved_before_the_shrink.
       put_le(w.image.tail, entry_last_lba_offset(w.layout, SLOT), w.new_last() + 1, 8);
       reseal_backup(w.layout, w.image);
       w.put_disk();
     },
     "table-gpt", EINVAL},
    {"entry_not_the_kernels_partition",
     [](TableWorld& w) {
       for (GptImage* copy : {&w.image}) {
         // Both copies get first LBA 16392 and are resealed, so they are valid and agree with each
         // other. The contradiction is with sysfs, where the partition starts at 16384.
         put_le(copy->head, copy->primary_array_offset + SLOT * w.layout.entry_bytes + 32,
                w.partition().first_lba + 8, 8);
         put_le(copy->tail, SLOT * w.layout.entry_bytes + 32, w.partition().first_lba + 8, 8);
         reseal_primary(w.layout, *copy);
         reseal_backup(w.layout, *copy);
       }
       w.put_disk();
     },
     "table-gpt", EINVAL},
    {"several_targets",
     [](TableWorld& w) {
       w.use_device(MAPPING_DEVICE);
       w.kernel.mappings[MAPPING_DEVICE] = {{8192, "linear", "252:2 0"},
                                            {8192, "linear", "252:2 16384"}};
     },
     "table-partition", EINVAL},
    {"mapping_of_a_mapping",
     [](TableWorld& w) {
       w.use_device(MAPPING_DEVICE);
       // The chain does end on partition 2 at offset 0, yet it is refused: the command takes a
       // single mapping directly on the partition.
       w.kernel.mappings[MAPPING_DEVICE] = {{8192, "linear", "253:1 0"}};
       w.kernel.mappings[INNER_MAPPING_DEVICE] = {{8192, "linear", "252:2 0"}};
     },
     "table-partition", EINVAL},
    {"unknown_target_type",
     [](TableWorld& w) {
       w.use_device(MAPPING_DEVICE);
       // A single stripe on the right partition, so the target type is what gets it refused.
       w.kernel.mappings[MAPPING_DEVICE] = {{8192, "striped", "1 128 252:2 0"}};
     },
     "table-partition", EINVAL},
    {"mapping_past_the_partition",
     [](TableWorld& w) {
       w.use_device(MAPPING_DEVICE);
       // As long as the partition, 98304 sectors, but starting at sector 8, so it runs 8 sectors
       // past the end.
       w.kernel.mappings[MAPPING_DEVICE] = {{PARTITION_BYTES / 512, "linear", "252:2 8"}};
     },
     "table-partition", EINVAL},
    {"partition_of_another_disk", [](TableWorld& w) { w.use_device(OTHER_PARTITION_DEVICE); },
     "table-partition", EINVAL},
    {"whole_disk", [](TableWorld& w) { w.use_device(DISK_DEVICE); }, "table-partition", EINVAL},
    {"end_past_the_partitions",
     [](TableWorld& w) { w.kernel.make_filesystem(PARTITION_BYTES / 4096 + 1024); }, "table-target",
     EINVAL, std::to_string(PARTITION_BYTES / 4096 + 1)},
    {"target_above_the_filesystem", [](TableWorld& w) { w.kernel.make_filesystem(TARGET - 512); },
     "table-target", EINVAL},
    {"backup_moved_before_the_shrink",
     [](TableWorld& w) {
       // The same disk as after a cut commit, but the filesystem still fills the partition.
       // Accepting it would treat the shorter end as valid while blocks in use may lie behind it.
       w.image.tail = w.moved(w.new_last()).tail;
       w.put_disk();
     },
     "table-target", EINVAL},
    {"table_moved_before_the_shrink",
     [](TableWorld& w) {
       w.image = w.moved(w.new_last());
       w.put_disk();
     },
     "table-target", EINVAL},
    {"images_already_there",
     [](TableWorld& w) { write_file(w.in_work_dir(NEW_LAST_IMAGE), std::string("kept")); },
     "table-write", EEXIST},
};

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, FailOnceAndWriteNoImage) {
  const Refusal& refusal = GetParam();
  TableWorld w(PARTITION_512);
  refusal.arrange(w);
  // Taken before the run, because afterwards an image might be the command's own. It is true for
  // images_already_there, where the existing file must keep its content and the other three must
  // not remain.
  bool kept = file_exists(w.in_work_dir(NEW_LAST_IMAGE));
  Captured got = w.run(refusal.target, refusal.work_dir);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            failure_line(refusal.stage, refusal.error_number, std::strerror(refusal.error_number)));
  if (kept) {
    EXPECT_EQ(read_text(w.in_work_dir(NEW_LAST_IMAGE)), "kept");
    for (const char* name : {OLD_FIRST_IMAGE, OLD_LAST_IMAGE, NEW_FIRST_IMAGE})
      EXPECT_FALSE(file_exists(w.in_work_dir(name))) << name;
  } else {
    EXPECT_TRUE(w.no_image_written());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

// A disk that has grown keeps its backup where the end used to be.
TEST(TableImages, ABackupBeforeTheDisksEndNamesTheFix) {
  TableWorld w(PARTITION_512);
  // The disk grows from 64 to 72 MiB while the table stays as it was. This has its own stage and a
  // fix line on stdout, unlike the damaged tables above.
  w.put_disk(w.layout.disk_bytes + 8 * MIB);
  Captured got = w.run();
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "fix=sgdisk -e /dev/vda\n");
  EXPECT_EQ(got.err, failure_line("table-backup-not-at-end", EINVAL, std::strerror(EINVAL)));
  EXPECT_TRUE(w.no_image_written());
}

// A commit cut between its tail and its head write: the start then takes
// the tail as the new image, which is what the disk holds.
TEST(TableImages, TakesTheBackupThatACutCommitAlreadyMoved) {
  TableWorld w(PARTITION_512);
  w.kernel.make_filesystem(TARGET, PARTITION_BYTES / 4096);
  GptImage moved = w.moved(w.new_last());
  // Copied before the tail is replaced, since the first old image must still match the unmoved
  // head.
  GptImage original = w.image;
  w.image.tail = moved.tail;
  w.put_disk();
  Captured got = w.run();
  ASSERT_EQ(got.status, 0) << got.err;
  // tail_new=1 is the difference from a first run. The old and the new last image are then the
  // same bytes, and just the head remains to be written.
  EXPECT_EQ(got.out, w.images_output(w.new_last(), true));
  EXPECT_EQ(w.image_file(OLD_FIRST_IMAGE), original.head);
  EXPECT_EQ(w.image_file(OLD_LAST_IMAGE), moved.tail);
  EXPECT_EQ(w.image_file(NEW_FIRST_IMAGE), moved.head);
  EXPECT_EQ(w.image_file(NEW_LAST_IMAGE), moved.tail);
}

// Until the next boot the kernel keeps the partition's old size.
TEST(TableImages, SaysWhenTableAndFilesystemAreDoneAlready) {
  for (bool rebooted : {false, true}) {
    TableWorld w(PARTITION_512);
    w.kernel.make_filesystem(TARGET, PARTITION_BYTES / 4096);
    w.image = w.moved(w.new_last());
    w.put_disk();
    // After a reboot sysfs shows the new length, 4096 blocks of 8 sectors or 32768, in place of
    // 98304. The answer must be the same with either length.
    if (rebooted)
      write_file(w.kernel.scratch.file("sys/devices/vda/vda2/size"),
                 std::to_string(TARGET * 8) + "\n");
    Captured got = w.run();
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, w.place_lines(w.new_last(), w.new_last()) + "nothing_to_do=1\n");
    EXPECT_TRUE(w.no_image_written());
  }
}

// The copies split by a power cut inside the resize, which the start rejoins.
TEST(TableImages, TakesSuperblocksSplitByACutResize) {
  TableWorld w(PARTITION_512);
  w.kernel.split_second_copy(TARGET);
  Captured got = w.run();
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(w.image_file(NEW_FIRST_IMAGE), w.moved(w.new_last()).head);
}

// sgdisk, asked to end the partition there with everything else kept, makes
// the same two regions from a table it made itself.
int shell(const std::string& command) {
  // Returns the raw status of std::system, so compare it with 0 and nothing else.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A command that can't be started gives an empty string and its exit status is dropped, so the
// caller must check that the text it wants is there.
std::string shell_output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  pclose(pipe);
  return text;
}

TEST(TableImages, NewImagesAreTheOnesSgdiskMakes) {
  if (shell("command -v sgdisk") != 0) GTEST_SKIP() << "sgdisk is not installed";
  TableWorld w(PARTITION_512);
  const std::string disk = w.kernel.disk_image();
  // sgdisk puts the backup at the end of the file, so the file must have the layout's size for the
  // tail offset to match.
  ASSERT_EQ(truncate(disk.c_str(), static_cast<off_t>(w.layout.disk_bytes)), 0);
  // These sectors repeat the layout of TableWorld, 16384 to 114687 being 8 to 56 MiB, because
  // sysfs still describes that partition. The alignment of 1 keeps sgdisk from moving a start.
  ASSERT_EQ(shell("sgdisk -o -a 1 -n 1:2048:10239 -c 1:boot -n 2:16384:114687 -t 2:8300 -c 2:data "
                  "-A 2:set:0 -A 2:set:2 -A 2:set:60 -A 2:set:63 -n 5:114688:120831 -c 5:misc " +
                  disk),
            0);
  Bytes before = read_bytes(disk);
  Captured got = w.run();
  ASSERT_EQ(got.status, 0) << got.err;
  std::map<std::string, std::string> out = keyed(got.out);
  const std::string expected = w.kernel.scratch.file("sgdisk.img");
  write_file(expected, before);
  // Deleting and recreating a partition gives it a new random GUID, so the old one is read first
  // and handed back with -u. Its text form is 36 characters long.
  std::string info = shell_output("sgdisk -i 2 " + expected);
  std::string guid_line = "Partition unique GUID: ";
  size_t at = info.find(guid_line);
  ASSERT_NE(at, std::string::npos) << info;
  std::string guid = info.substr(at + guid_line.size(), 36);
  // sgdisk has no resize, so the partition is recreated with the end that the command reported,
  // and its type, name and attributes are set again. The attribute value is bits 0, 2, 60 and 63
  // in hexadecimal.
  ASSERT_EQ(shell("sgdisk -a 1 -d 2 -n 2:16384:" + out["new_last_lba"] + " -t 2:8300 -u 2:" + guid +
                  " -c 2:data -A 2:=:9000000000000005 " + expected),
            0);
  Bytes changed = read_bytes(expected);
  Bytes head = w.image_file(NEW_FIRST_IMAGE);
  Bytes tail = w.image_file(NEW_LAST_IMAGE);
  uint64_t tail_offset = std::stoull(out["tail_offset"]);
  // The tail must reach exactly to the disk's end. This stops the test before the slices below are
  // compared on a wrong offset.
  ASSERT_EQ(tail_offset + tail.size(), changed.size());
  EXPECT_EQ(head, Bytes(changed.begin(), changed.begin() + static_cast<long>(head.size())));
  EXPECT_EQ(tail, Bytes(changed.begin() + static_cast<long>(tail_offset), changed.end()));
  EXPECT_EQ(w.image_file(OLD_FIRST_IMAGE),
            Bytes(before.begin(), before.begin() + static_cast<long>(head.size())));
}
}  // namespace
