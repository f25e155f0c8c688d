#pragma once

#include <cstdint>

#include "kernel/kernel.h"

constexpr const char* MOUNT_TABLE_PATH = "/proc/self/mountinfo";
// As the table shows it, alone or with the unusable share after a colon.
constexpr const char* CHECKPOINT_DISABLED_OPTION = "checkpoint=disable";

// Whether the F2FS mounted from device (an st_dev) runs with its checkpoints
// disabled, as Android mounts its data partition from an update until the
// update commits: the kernel then refuses every real resize, yet may answer a
// same-size request with success. Returns 0 and sets *disabled, or -1 with
// errno set: the mount table's own, or ENOENT when it lists no F2FS mount of
// the device.
int checkpoint_disabled(Kernel& kernel, uint64_t device, bool* disabled);
