#pragma once
// For the tests that install the build, which are given KORD_CMAKE_COMMAND: the build installed
// into prefix with the cmake that configured it.

#include <string>

#include "common/process.h"

namespace kord::testing {

inline ProgramResult install_build(const std::string& prefix) {
  return run_program({KORD_CMAKE_COMMAND, "--install", KORD_BINARY_DIR, "--prefix", prefix});
}

}  // namespace kord::testing
