/*
 * Resolves a node id to its inode and block address, first from the NAT journal in the checkpoint
 * view, then from the NAT block that the version bitmap selects. open_node_table loads the bitmap
 * and allocates a one-block buffer, which look_up_node keeps between calls so that neighbouring
 * ids cost one read. The table borrows the superblock and the view, so both must outlive it.
 */
#include "f2fs/node_table.h"

#include <cerrno>
#include <cstdlib>

#include "base/aligned_memory.h"
#include "base/little_endian.h"

namespace {
constexpr uint64_t NAT_ENTRIES_PER_BLOCK = BLOCK_SIZE / 9;
constexpr size_t NAT_ENTRY_BYTES = 9;  // a version byte, the inode, the block address
constexpr size_t NAT_ENTRY_INO_OFFSET = 1;
constexpr size_t NAT_ENTRY_BLOCK_OFFSET = 5;
}  // namespace

int open_node_table(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                    const CheckpointView& view, NodeTable* table) {
  *table = NodeTable{&kernel, fd, &superblock, &view, nullptr, 0, nullptr, 0};
  table->bitmap =
      read_version_bitmap(kernel, fd, superblock, view, VersionBitmap::Nat, &table->bitmap_bytes);
  if (table->bitmap == nullptr) return -1;
  table->block = static_cast<unsigned char*>(allocate_aligned(DIRECT_IO_ALIGNMENT, BLOCK_SIZE));
  if (table->block == nullptr) {
    close_node_table(table);
    return -1;
  }
  return 0;
}

void close_node_table(NodeTable* table) {
  // Freeing may change errno, and open_node_table calls this on its failure path with the error
  // still to be reported.
  int saved = errno;
  std::free(table->bitmap);
  if (table->block != nullptr) free_aligned(table->block);
  table->bitmap = nullptr;
  table->block = nullptr;
  errno = saved;
}

int look_up_node(NodeTable* table, uint32_t nid, uint32_t* ino, uint32_t* block_address) {
  const CheckpointView& view = *table->view;
  for (unsigned i = 0; i < view.nat_journal_entries; ++i) {
    if (view.nat_journal[i].nid != nid) continue;
    *ino = view.nat_journal[i].ino;
    *block_address = view.nat_journal[i].block_address;
    return 0;
  }
  // current_nat_addr: the NAT's blocks come in pairs of segments, a copy each.
  uint64_t index = nid / NAT_ENTRIES_PER_BLOCK;
  uint64_t copy_blocks =
      uint64_t{table->superblock->layout.segment_count_nat} / 2 * BLOCKS_PER_SEGMENT;
  if (index >= copy_blocks || index >= uint64_t{table->bitmap_bytes} * 8) {
    errno = EUCLEAN;
    return -1;
  }
  // For index 600, 1200 - 88 = 1112 is block 88 of the second pair's first copy; a set version bit
  // adds 512 and gives 1624.
  uint64_t address = table->superblock->layout.nat_blkaddr + index * 2 -
                     index % BLOCKS_PER_SEGMENT +
                     (version_bit(table->bitmap, index) ? BLOCKS_PER_SEGMENT : 0);
  if (table->block_address != address) {
    // Forgotten before the read, because a failed one may leave the buffer partly overwritten and
    // a later lookup must not take it for the old block.
    table->block_address = 0;
    if (read_metadata_block(*table->kernel, table->fd, table->block, address) != 0) return -1;
    table->block_address = address;
  }
  const unsigned char* entry = table->block + (nid % NAT_ENTRIES_PER_BLOCK) * NAT_ENTRY_BYTES;
  *ino = little_endian_32(entry + NAT_ENTRY_INO_OFFSET);
  *block_address = little_endian_32(entry + NAT_ENTRY_BLOCK_OFFSET);
  return 0;
}
