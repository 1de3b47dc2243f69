#pragma once
// The record index of the process with a cap of its own for one scope (0: no index, every lookup
// reads its file), emptied before and after, so that a test sees only the indexes it made.

#include <cstddef>

#include "central/store/record_index.h"

namespace kord::testing {

class IndexCap {
 public:
  explicit IndexCap(std::size_t bytes) {
    record_index().clear();
    record_index().set_memory_cap(bytes);
  }
  ~IndexCap() {
    record_index().clear();
    record_index().set_memory_cap(RecordIndex::kDefaultMemory);
  }
  IndexCap(const IndexCap&) = delete;
  IndexCap& operator=(const IndexCap&) = delete;
};

}  // namespace kord::testing
