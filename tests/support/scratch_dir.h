#pragma once

#include <string>
#include <vector>

// A private directory under /tmp, removed with everything in it when the
// object goes; the process's working directory is restored as well, since
// the commands under test may change it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int saved_cwd_;
};

void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
void write_file(const std::string& path, const std::string& text);
std::vector<unsigned char> read_bytes(const std::string& path);
std::string read_text(const std::string& path);
bool file_exists(const std::string& path);
