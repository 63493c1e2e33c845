// A temporary folder and the small file chores tests do in it.
#pragma once

#include <string>

namespace nimbrel::support {

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates the parent folders; throws when the file cannot be written.
void writeText(const std::string& path, const std::string& text);
// "" when the file cannot be read.
std::string readText(const std::string& path);
// Whether anything is at the path, a dangling symbolic link included.
bool exists(const std::string& path);
// Permission bits of the path (no symbolic link followed), or -1 when it is missing.
int modeOf(const std::string& path);

}  // namespace nimbrel::support
