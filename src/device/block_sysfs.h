#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"

// The kernel's view of a block device by its number: the attribute files
// under /sys/dev/block/MAJOR:MINOR/, each one short line. An attribute may be
// a path from there, such as "../dev", the device number of the disk that
// holds a partition.
constexpr const char* SYSFS_BLOCK_DIR = "/sys/dev/block";

// Reads the attribute as an unsigned decimal. Returns 0, or -1 with errno:
// the open's (ENOENT for a device that lacks the attribute), the read's, or
// EINVAL for any other text.
int read_block_number(Kernel& kernel, uint64_t device, const char* attribute, uint64_t* value);

// Reads the attribute as a device number, "MAJOR:MINOR"; as read_block_number.
int read_block_device(Kernel& kernel, uint64_t device, const char* attribute, uint64_t* value);

// "MAJOR:MINOR", as sysfs and device-mapper write a device number, in the
// form that stat gives it. Returns true and stores it.
bool parse_device_number(const char* text, size_t length, uint64_t* device);

// The device number of the block device that fd holds. Returns 0, or -1 with
// the status call's errno, or EINVAL when fd holds no block device.
int block_device_number(Kernel& kernel, int fd, uint64_t* device);
