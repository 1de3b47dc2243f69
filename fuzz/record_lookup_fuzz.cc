// Record files read from the end against the same files read forwards, on arbitrary contents.
// The input's first byte picks the first block's size (small sizes put line starts and line
// feeds across block edges), the second the length of a field value, which follows; the rest is
// the file. Checked on every input: the reads from the end are the forward reads, last first,
// and the last read with the value in its DEP field is the one the forward rule picks.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "central/store/record_files.h"
#include "central/store/store.h"

namespace {

std::string path;

void fail(const char* what) {
  std::fprintf(stderr, "from the end differs from forwards: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/dev/shm/kord-record-lookup-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  path = std::string(tmpl) + "/records";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t block =
      input[0] == 0 ? kord::RecordsFromEnd::kBlock : static_cast<unsigned char>(input[0]) % 64 + 1;
  const std::size_t value_size = static_cast<unsigned char>(input[1]) % 8;
  input.remove_prefix(2);
  if (input.size() < value_size) return 0;
  const std::string_view value = input.substr(0, value_size);
  const std::string_view content = input.substr(value_size);

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    abort();
  ::close(fd);

  const std::string_view whole = kord::whole_lines(content);
  std::vector<std::string_view> forward;
  kord::RecordReads reads(whole);
  while (auto piece = reads.next()) forward.push_back(*piece);

  kord::RecordsFromEnd from_end(path, block);
  std::size_t n = forward.size();
  while (auto piece = from_end.previous()) {
    if (n == 0) fail("more reads");
    if (*piece != forward[--n]) fail("a read");
  }
  if (from_end.failed()) fail("a failed read");
  if (n != 0) fail("fewer reads");

  const kord::FileLookup found = kord::read_last_record_with(path, "DEP", value);
  const auto expected = kord::last_record_with(whole, "DEP", value);
  if (!found.readable || found.record.has_value() != expected.has_value() ||
      (expected && *found.record != *expected))
    fail("the last read of a department");
  return 0;
}
