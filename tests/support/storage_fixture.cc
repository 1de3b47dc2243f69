#include "tests/support/storage_fixture.h"

#include "central/dispatcher.h"
#include "central/settings.h"
#include "central/storage_setup.h"

namespace kord::testing {

void make_letter_tree(const std::string& area, const std::string& marker) {
  ASSERT_TRUE(create_letter_tree(area)) << area;
  ASSERT_TRUE(write_area_marker(area, marker)) << area;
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
