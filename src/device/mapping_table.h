#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"

constexpr const char* DEVICE_MAPPER_CONTROL = "/dev/mapper/control";
constexpr size_t TARGET_DEVICE_BYTES = 128;

// The one target of a device-mapper mapping, in 512-byte sectors, as the
// table says it: the mapping's length, and the device and the place on it
// where the mapping begins.
struct MappingTarget {
  uint64_t length_sectors;
  uint64_t device;
  uint64_t offset_sectors;
  bool encrypted;  // crypt: the bytes under it are not the mapping's
};

// Reads the table of the mapping whose device number is device from
// device-mapper itself and takes its one target, which must be of a kind
// parse_target_params takes and begin the mapping. Returns 0, or -1 with errno: ENXIO when no
// mapping has that number, EINVAL for several targets or another kind, else
// the failing call's. A crypt table holds the key: the memory it came in is
// cleared before this returns, and no part of the key is kept.
int read_mapping_target(Kernel& kernel, uint64_t device, MappingTarget* target);

// Where a target's parameters, as the table shows them, say it maps, for the
// kinds that map each sector one to one onto a place of one device: linear
// "DEVICE OFFSET", crypt "CIPHER KEY IV_OFFSET DEVICE OFFSET [OPTIONS]", and
// those that stand in front of a device to fail, delay or record its I/O:
// flakey "DEVICE OFFSET UP DOWN [FEATURES]", delay "DEVICE OFFSET DELAY" with
// any write and flush legs to the same place, log-writes "DEVICE LOG_DEVICE"
// (from DEVICE's start). The device as MAJOR:MINOR or a path. Copies the
// device's text, never the key.
struct TargetPlace {
  char device[TARGET_DEVICE_BYTES];  // NUL-terminated
  uint64_t offset_sectors;
};
bool parse_target_params(const char* type, const char* params, TargetPlace* place);
