// Judges a shrink as the tool would on a kernel without the SIT journal fix,
// from a copy of a filesystem's metadata (its first blocks up to the main
// area, as the lab saves them): "harmless" or "harmful", and the least
// harmless target from LEAST on. For the lab's host side, which compares the
// judgement with what the kernel did to an identical disk.
// TARGET may be the kernel's own request of whole sections, which a filesystem
// that ends in a part section takes as that request plus its part.
//   judge_dump FILE TARGET [LEAST]
// With --predict, the SIT journal that such a kernel leaves after the shrink
// to TARGET, as journal_prediction predicts it for the lab's mounts (default
// options: alloc_mode=reuse up to 8192 main segments, as the kernels make it):
//   predicted=SEGNO,... past_end=yes|no drained=yes|no dirty=N uncertain=REASON|-
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "f2fs/superblock.h"
#include "kernel/kernel.h"
#include "shrink/journal_prediction.h"
#include "shrink/journal_residue.h"

namespace {
constexpr uint64_t REUSE_MOST_SEGMENTS = 8192;

int print_prediction(Kernel& kernel, int fd, const SuperblockInfo& superblock, uint64_t target) {
  AllocationOptions options{true, superblock.layout.segment_count_main <= REUSE_MOST_SEGMENTS,
                            false, false};
  JournalPrediction prediction;
  if (predict_shrink_journal(kernel, fd, superblock, target, options, &prediction) != 0) {
    std::fprintf(stderr, "no prediction: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("predicted=");
  for (unsigned i = 0; i < prediction.entries; ++i)
    std::printf("%s%" PRIu32, i == 0 ? "" : ",", prediction.segnos[i]);
  std::printf("%s past_end=%s drained=%s dirty=%u uncertain=%s\n",
              prediction.entries == 0 ? "-" : "", prediction.past_end ? "yes" : "no",
              prediction.drained ? "yes" : "no", prediction.dirty_segments,
              prediction.uncertain ? prediction.uncertain_reason : "-");
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  bool predict = argc > 1 && std::strcmp(argv[1], "--predict") == 0;
  if (predict) {
    --argc;
    ++argv;
  }
  if ((argc != 3 && argc != 4) || (predict && argc != 3)) {
    std::fprintf(stderr, "usage: judge_dump FILE TARGET [LEAST] | --predict FILE TARGET\n");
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
  if (predict) {
    int status = print_prediction(kernel, fd, superblock, target);
    close(fd);
    return status;
  }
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
