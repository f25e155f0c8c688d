// Judges a shrink as the tool would on a kernel without the SIT journal fix,
// from a copy of a filesystem's metadata (its first blocks up to the main
// area, as the lab saves them): "harmless" or "harmful", and the least
// harmless target from LEAST on. For the lab's host side, which compares the
// judgement with what the kernel did to an identical disk.
// TARGET may be the kernel's own request of whole sections, which a filesystem
// that ends in a part section takes as that request plus its part.
//   judge_dump FILE TARGET [LEAST]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "f2fs/journal_residue.h"
#include "f2fs/superblock.h"
#include "kernel/kernel.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s FILE TARGET [LEAST]\n", argv[0]);
    return 2;
  }
  uint64_t target = std::strtoull(argv[2], nullptr, 10);
  uint64_t least = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : target;
  LinuxKernel kernel;
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  SuperblockInfo superblock;
  if (fd < 0 || read_superblocks(kernel, fd, &superblock) != 0) {
    std::fprintf(stderr, "%s: no superblocks: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  uint64_t part = superblock.block_count % superblock.section_blocks;
  if (part != 0 && target % superblock.section_blocks == 0) target += part;
  if (part != 0 && least % superblock.section_blocks == 0) least += part;
  ShrinkResidue residue;
  if (judge_shrink_residue(kernel, fd, superblock, target, least, &residue) != 0) {
    std::fprintf(stderr, "%s: no judgement: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("%s", residue.target_harmless ? "harmless" : "harmful");
  if (residue.some_harmless)
    std::printf(" least_harmless=%" PRIu64 "\n", residue.least_harmless);
  else
    std::printf(" least_harmless=none\n");
  close(fd);
  return 0;
}
