/*
 * Gives tests a throwaway directory and small helpers to write, read and probe files. ScratchDir
 * makes the directory and holds the working directory by descriptor; its destructor returns there
 * before deleting the tree.
 */
#include "support/scratch_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/qorin-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  path_ = pattern;
  saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ScratchDir::~ScratchDir() {
  if (saved_cwd_ >= 0) {
    (void)fchdir(saved_cwd_);
    close(saved_cwd_);
  }
  // FTW_DEPTH visits a directory's contents before the directory itself, which remove() needs
  // because it deletes only empty directories. FTW_PHYS keeps symlinks from being followed, so
  // whatever they point to survives.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// A missing file yields an empty vector just as an empty one does; file_exists tells the two
// apart.
std::vector<unsigned char> read_bytes(const std::string& path) {
  std::vector<unsigned char> bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return bytes;
  if (fstat(fd, &st) == 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      std::abort();
  }
  close(fd);
  return bytes;
}

std::string read_text(const std::string& path) {
  std::vector<unsigned char> bytes = read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}
