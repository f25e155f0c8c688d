#pragma once

#include <cstdint>

#include "f2fs/checkpoint.h"
#include "f2fs/superblock.h"
#include "kernel/kernel.h"

// The NAT as a mount takes it: each NAT block from the copy that the
// checkpoint's version bitmap names, the NAT journal's entry where it has one.
struct NodeTable {
  Kernel* kernel;
  int fd;
  const SuperblockInfo* superblock;
  const CheckpointView* view;
  unsigned char* bitmap;  // malloc'd
  uint32_t bitmap_bytes;
  unsigned char* block;    // BLOCK_SIZE bytes, aligned for direct I/O
  uint64_t block_address;  // of what block holds, 0 for nothing
};

// Returns 0 and readies table, or -1 with errno set.
int open_node_table(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                    const CheckpointView& view, NodeTable* table);
void close_node_table(NodeTable* table);

// Where node nid lies and the inode it belongs to. Returns 0, or -1 with
// errno: EUCLEAN for a node id past the NAT, else the failing read's.
int look_up_node(NodeTable* table, uint32_t nid, uint32_t* ino, uint32_t* block_address);
