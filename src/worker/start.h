#pragma once

#include "kernel/kernel.h"

// The operands of "start", as the caller passes them after the command.
struct StartOperands {
  const char* mount_path;
  const char* dev_path;
  const char* expected_blocks;
  const char* target_blocks;
  const char* disk_path;
  const char* tail_offset;
  const char* disk_bytes;
  const char* uuid_hex;
  const char* work_dir;
};

constexpr int START_OPERAND_COUNT = 9;
static_assert(sizeof(StartOperands) == START_OPERAND_COUNT * sizeof(const char*),
              "one operand a field");

// Names the START_OPERAND_COUNT words that follow "start" on the command line.
StartOperands start_operands(char* const* words);

// Checks the operands and what the disk holds, then detaches the worker.
int run_start(Kernel& kernel, const StartOperands& operands);
