#include "tests/support/storage_fixture.h"

#include <sys/stat.h>

#include "central/dispatcher.h"
#include "central/settings.h"

namespace kord::testing {

void make_letter_tree(const std::string& area, const std::string& marker) {
  make_dirs(area);
  write_file(area + "/name", marker + "\n");
  std::string path = area + "/A/A/A";
  const std::size_t base = area.size();
  for (char a = 'A'; a <= 'Z'; ++a) {
    path[base + 1] = a;
    path.resize(base + 2);
    mkdir(path.c_str(), 0755);
    for (char b = 'A'; b <= 'Z'; ++b) {
      path.resize(base + 2);
      path += '/';
      path += b;
      mkdir(path.c_str(), 0755);
      path += "/A";
      for (char c = 'A'; c <= 'Z'; ++c) {
        path.back() = c;
        mkdir(path.c_str(), 0755);
      }
      path.resize(base + 2);
    }
  }
}

StorageTest::StorageTest() {
  reset_settings();
  make_dirs("DISK/PESEL");
  make_dirs("DISK/LIST");
  make_letter_tree("DISK/UID32BASE", "UID32BASE");
  make_letter_tree("DISK/START", "START");
}

StorageTest::~StorageTest() { reset_settings(); }

std::string StorageTest::call(const std::string& request, const std::string& caller) {
  std::string reply;
  last_result_ = analizator(request, reply, caller);
  return reply;
}

}  // namespace kord::testing
