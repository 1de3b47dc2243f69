// The local restore on arbitrary journals: the input is cut at 0xFF bytes into the six journals
// of the LIST area. Checked on every input: the reply has its form and fits a frame, and nothing
// outside the three rebuilt areas is touched (the journals, the log, files beside the areas).

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "central/commands/commands.h"
#include "central/programs/storage_setup.h"
#include "common/kord_settings.h"
#include "common/sys_io.h"

namespace {

constexpr const char* kJournals[] = {"list_pesel_usr.q", "list_pesel_obj.q", "list_pesel_nod.q",
                                     "list_uid32base.q", "list_ip.nq",       "list_start_base.q"};

void put(const std::string& path, std::string_view content) {
  if (!kord::replace_file_atomically(path, content)) abort();
}

void expect_unchanged(const std::string& path, std::string_view content, const char* what) {
  std::string now;
  if (!kord::read_file(path, now) || now != content) {
    std::fprintf(stderr, "restore changed %s (%s)\n", path.c_str(), what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/dev/shm/kord-restore-fuzz-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
  for (const char* d : {"DISK", "DISK/PESEL", "DISK/LIST", "DISK/UID32BASE", "DISK/START"})
    mkdir(d, 0755);
  put("DISK/log.q", "PESEL=12345678903&NICK=n&");
  put("beside.txt", "outside every area\n");
  // A link inside an area that points outside it: its target must survive.
  put("target.txt", "link target\n");
  if (symlink("../../target.txt", "DISK/PESEL/link") != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string parts[6];
  for (std::size_t i = 0, start = 0; i < 6; ++i) {
    std::size_t cut = i < 5 ? input.find('\xff', start) : std::string_view::npos;
    if (start <= input.size()) parts[i] = std::string(input.substr(start, cut - start));
    start = cut == std::string_view::npos ? input.size() + 1 : cut + 1;
  }
  for (std::size_t i = 0; i < 6; ++i) put(std::string("DISK/LIST/") + kJournals[i], parts[i]);

  std::string reply;
  static const kord::KordSettings settings;
  kord::restore_files_local({settings, "127.0.0.1"}, "OP=restore_files_local&", reply);
  if (reply.size() > 511 || reply.rfind("RE=restore_files_local&STATUS=", 0) != 0) {
    std::fprintf(stderr, "reply: %s\n", reply.c_str());
    abort();
  }
  for (std::size_t i = 0; i < 6; ++i)
    expect_unchanged(std::string("DISK/LIST/") + kJournals[i], parts[i], "journal");
  expect_unchanged("DISK/log.q", "PESEL=12345678903&NICK=n&", "log");
  expect_unchanged("beside.txt", "outside every area\n", "working directory");
  expect_unchanged("target.txt", "link target\n", "link target");
  return 0;
}
