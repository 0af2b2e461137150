// A scratch folder for one test, removed with everything in it afterwards.
#ifndef MBPORT_TESTS_TEMP_DIR_H_
#define MBPORT_TESTS_TEMP_DIR_H_

#include <string>

namespace mb {

class TempDir {
 public:
  TempDir();  // aborts when no folder can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for tests; they abort on I/O errors.
std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::string ListDir(const std::string& path);

}  // namespace mb

#endif  // MBPORT_TESTS_TEMP_DIR_H_
