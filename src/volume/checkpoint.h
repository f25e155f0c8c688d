#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"
#include "volume/superblock.h"

// Finds the checkpoint pack that a mount would take, reading through fd (the
// filesystem's device, opened with O_DIRECT), and checks it as the kernel
// does when it mounts, against superblock's layout: its block and segment
// counts, its six distinct current segments, and every SIT and NAT journal
// entry must fit.
// A resize can leave a checkpoint that its own superblock no longer admits,
// so a read-back of the superblock alone does not prove the result mounts.
// Returns 0, or -1 with errno: EUCLEAN when the kernel would refuse the
// filesystem, else the failing read's errno (EIO for a short read).
int check_checkpoint(Kernel& kernel, int fd, const SuperblockInfo& superblock);
