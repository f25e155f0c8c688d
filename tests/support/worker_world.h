#pragma once

#include <string>
#include <vector>

#include "support/kernel_double.h"
#include "worker/worker_plan.h"

// A disk whose partition table is about to change: the four images in the
// worker directory, the old ones on the disk, and a 2.5 GiB filesystem with
// 100 MiB in use that is to become 1.5 GiB.
struct WorkerWorld {
  static constexpr uint64_t HEAD_BYTES = 17408;
  static constexpr uint64_t TAIL_BYTES = 16896;
  static constexpr uint64_t TAIL_OFFSET = KernelDouble::DISK_BYTES - TAIL_BYTES;
  static constexpr uint64_t EXPECTED = 655360;
  static constexpr uint64_t TARGET = 393216;

  WorkerWorld();

  std::vector<unsigned char> old_first, old_last, new_first, new_last;

  void put_head(const std::vector<unsigned char>& image);
  void put_tail(const std::vector<unsigned char>& image);
  std::vector<unsigned char> disk_head() const;
  std::vector<unsigned char> disk_tail() const;
  void rewrite_image_file(const char* name, const std::vector<unsigned char>& bytes);

  // "start" and its nine operands, as a caller would pass them.
  std::vector<std::string> start_words() const;

  // What a successful start hands over, built by hand; the current directory
  // becomes the worker directory.
  WorkerPlan plan(bool needs_shrink);

  static std::string status_text(const char* phase, int error_number, long pid);

  KernelDouble kernel;
};
