/*
 * Builds the exact text that tests compare with the tool's output, so field order and newlines
 * matter.
 */
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>

#include "support/kernel_double.h"

inline std::string failure_line(const char* stage, int error_number, const char* message) {
  return std::string("FAILED stage=") + stage + " errno=" + std::to_string(error_number) +
         " message=" + message + "\n";
}

// The report as the double's mounted filesystem must produce it.
inline std::string expected_report(const KernelDouble& kernel) {
  // Used bytes are counted in fragment_size units, not in the 4096-byte blocks reported above
  // them; the section size is widened to 64 bits before multiplying.
  const SpaceStatus& s = kernel.space;
  return "blocks=" + std::to_string(kernel.superblock.block_count) +
         "\nblock_size=4096\nsection_blocks=" +
         std::to_string(uint64_t{kernel.superblock.segs_per_sec} * 512) +
         "\nmapped_bytes=" + std::to_string(kernel.device_bytes) +
         "\nused_bytes=" + std::to_string(s.fragment_size * (s.blocks - s.free_blocks)) +
         "\nuuid=" + uuid_text(kernel.superblock.uuid) + "\n";
}
