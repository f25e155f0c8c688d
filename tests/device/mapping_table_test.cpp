/*
 * Runs parse_target_params over a table of device-mapper target types and parameter strings, and
 * checks which strings it takes and what device and start sector it fills in. Each row becomes one
 * test: the verdict is compared first, and the filled-in place only when the row is to be taken.
 * Among the rows are near misses, such as a missing, negative or hexadecimal offset.
 */
#include "device/mapping_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {
struct ParamsCase {
  const char* type;
  const char* params;
  bool taken;
  const char* device;
  uint64_t offset_sectors;
};

void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.type << " [" << c.params << "]"; }

class TargetParams : public testing::TestWithParam<ParamsCase> {};

TEST_P(TargetParams, GiveTheDeviceAndOffsetOfLinearAndCryptAlone) {
  const ParamsCase& c = GetParam();
  TargetPlace place{};
  ASSERT_EQ(parse_target_params(c.type, c.params, &place), c.taken);
  // The device and offset of a refused row are fillers that nothing compares.
  if (!c.taken) return;
  EXPECT_STREQ(place.device, c.device);
  EXPECT_EQ(place.offset_sectors, c.offset_sectors);
}

// The device name comes to TARGET_DEVICE_BYTES + 5 characters, over that limit whatever its value.
// The table keeps only the c_str() pointer, so the string has to outlive the tests.
const std::string LONG_PATH = "/dev/" + std::string(TARGET_DEVICE_BYTES, 'x') + " 0";

// The second place in a delay row has to match the first: 252:2 at 0 twice is taken, 252:3 or
// offset 8 is refused. A log-writes row has no offset, so 0 is expected.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetParams,
    testing::Values(
        ParamsCase{"linear", "252:2 0", true, "252:2", 0},
        ParamsCase{"linear", "259:17 32768", true, "259:17", 32768},
        ParamsCase{"linear", "/dev/vda2 2048", true, "/dev/vda2", 2048},
        ParamsCase{"crypt", "aes-xts-plain64 00112233445566778899aabbccddeeff 0 252:2 32768", true,
                   "252:2", 32768},
        ParamsCase{"crypt",
                   "aes-xts-plain64 :64:logon:cryptsetup:5f1e-d0 0 252:2 32768 2 allow_discards "
                   "sector_size:4096",
                   true, "252:2", 32768},
        ParamsCase{"linear", "252:2", false, "", 0}, ParamsCase{"linear", "252:2 -1", false, "", 0},
        ParamsCase{"linear", "252:2 0x10", false, "", 0},
        ParamsCase{"linear", "252:2 0 1", false, "", 0}, ParamsCase{"linear", "", false, "", 0},
        ParamsCase{"linear", LONG_PATH.c_str(), false, "", 0},
        ParamsCase{"crypt", "aes-xts-plain64 00ff 0 252:2", false, "", 0},
        ParamsCase{"flakey", "252:2 2048 0 1 1 error_writes", true, "252:2", 2048},
        ParamsCase{"flakey", "252:2 2048", false, "", 0},
        ParamsCase{"delay", "252:2 0 0 252:2 0 150", true, "252:2", 0},
        ParamsCase{"delay", "252:2 8 20", true, "252:2", 8},
        ParamsCase{"delay", "252:2 0 0 252:3 0 150", false, "", 0},
        ParamsCase{"delay", "252:2 0 0 252:2 8 150", false, "", 0},
        ParamsCase{"delay", "252:2 0 0 252:2 0", false, "", 0},
        ParamsCase{"log-writes", "252:2 252:5", true, "252:2", 0},
        ParamsCase{"log-writes", "252:2", false, "", 0},
        ParamsCase{"log-writes", "252:2 252:5 1", false, "", 0},
        ParamsCase{"striped", "2 128 252:2 0 252:3 0", false, "", 0},
        ParamsCase{"linear2", "252:2 0", false, "", 0}));
}  // namespace
