#pragma once
// Test fixtures: a fresh working directory per test, files planted and read back, small
// stand-in programs first on PATH that record how they were called.

#include <map>
#include <string>
#include <vector>

namespace kord::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end. With
// enter=true the process works inside it for the fixture's lifetime.
class ScratchDir {
 public:
  explicit ScratchDir(bool enter = true);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  std::string previous_cwd_;
  bool entered_;
};

void write_file(const std::string& path, const std::string& content, int mode = 0644);
std::string read_file_or_empty(const std::string& path);
bool exists(const std::string& path);
void make_dirs(const std::string& path);  // mkdir -p
void remove_tree(const std::string& path);
std::vector<std::string> lines_of(const std::string& content);
// Every regular file below root (by its path, root included) with its bytes, and every symbolic
// link as "-> target": what a byte-for-byte comparison of a tree looks at.
std::map<std::string, std::string> files_below(const std::string& root);
// Puts the tree below root back as files_below saw it: each regular file of files rewritten in
// place (its inode kept), every other regular file below root removed. Links stay as they are.
void put_files_below(const std::string& root, const std::map<std::string, std::string>& files);
// The tree with every "DATE=" value masked: two runs of the same requests compared across a
// change of the clock's second.
std::map<std::string, std::string> without_dates(std::map<std::string, std::string> files);

// Stand-in programs in a directory put first on PATH for the fixture's lifetime. Each records
// its arguments, one call per line ("name arg1 arg2 ..."), in calls_file().
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;
  // A stand-in that records its call, prints stdout_text and exits with exit_code.
  void add(const std::string& name, const std::string& stdout_text = "", int exit_code = 0);
  // A stand-in with a shell body of its own (after the recording line).
  void add_script(const std::string& name, const std::string& body);
  std::string calls() const;
  std::vector<std::string> call_lines() const;
  const std::string& dir() const { return dir_.path(); }
  std::string calls_file() const { return dir_.path() + "/calls.log"; }

 private:
  ScratchDir dir_;
  std::string previous_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Where the built programs are (the build tree).
std::string built_program(const std::string& target_dir, const std::string& name);

}  // namespace kord::testing
