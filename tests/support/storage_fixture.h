#pragma once
// A fresh registry per test: a scratch working directory holding DISK with the four storage
// areas (the letter trees of the UID32 and START areas included), and the server's settings
// value at its defaults, which every request of the test is served with: by the central server
// itself, as it serves a connection's request, on a loop the test runs.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "central/service/central_service.h"
#include "common/kord_settings.h"
#include "tests/support/scratch.h"

namespace kord::testing {

class StorageTest : public ::testing::Test {
 protected:
  StorageTest();
  ~StorageTest() override;

  // Hands one request text to the server, with settings(), and returns the reply text (empty
  // when it was not understood or went unanswered).
  std::string call(const std::string& request, const std::string& caller = "127.0.0.1");
  // What the last request came to.
  RequestOutcome last_outcome() const { return last_outcome_; }
  CentralService& service() { return *service_; }

  // The settings the test's requests are served with; a test may change them before its first
  // request.
  KordSettings& settings() { return settings_; }
  const StorageAreas& areas() const { return settings_.areas; }

  std::string read(const std::string& path) const { return read_file_or_empty(path); }
  void plant(const std::string& path, const std::string& content) const {
    write_file(path, content);
  }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  KordSettings settings_;
  std::unique_ptr<CentralService> service_;
  RequestOutcome last_outcome_ = RequestOutcome::unanswered;
};

// The three-level letter tree A..Z under area (17,576 leaves) and its marker file.
void make_letter_tree(const std::string& area, const std::string& marker);

}  // namespace kord::testing
