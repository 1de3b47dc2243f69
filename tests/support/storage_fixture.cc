/*
 * Builds a storage tree for each test and passes request texts straight to a CentralService. The
 * member dir_ enters the scratch directory before the constructor body runs, so relative area
 * paths land inside it.
 */
#include "tests/support/storage_fixture.h"

#include "central/store/storage_layout.h"
#include "central/programs/storage_setup.h"

namespace kord::testing {

// A failed ASSERT returns from this function alone; the constructor goes on with the failure
// recorded.
void make_letter_tree(const std::string& area, const std::string& marker) {
  ASSERT_TRUE(create_letter_tree(area)) << area;
  ASSERT_TRUE(write_area_marker(area, marker)) << area;
}

StorageTest::StorageTest() {
  make_dirs(settings_.areas.pesel_base);
  make_dirs(settings_.areas.list_base);
  make_letter_tree(settings_.areas.uid32base, kUid32Marker);
  make_letter_tree(settings_.areas.start_base, kStartMarker);
  // It reads settings_ at each request: a test may change them before its first.
  service_ = std::make_unique<CentralService>(settings_, in_process_options());
}

StorageTest::~StorageTest() = default;

std::string StorageTest::call(const std::string& request, const std::string& caller) {
  ServedRequest served = serve_text(*service_, request, Caller{caller.c_str()});
  // Kept for last_outcome until the next call.
  last_outcome_ = served.outcome;
  return std::move(served.reply);
}

}  // namespace kord::testing
