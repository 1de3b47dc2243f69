// The settings and what a command handler is handed include nothing of the loop: no socket,
// epoll or TLS header reaches a handler through them, directly or by way of another header.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Headers of the loop, of the project and of the system.
const std::set<std::string> kLoopHeaders = {
    "common/server_frame.h", "common/event_loop.h", "common/tls.h",   "common/hangup_signal.h",
    "sys/socket.h",          "sys/epoll.h",         "netinet/in.h",   "arpa/inet.h",
    "openssl/ssl.h",
};

// Every header the file at root/start includes, project headers followed to their own
// includes, system headers by their name.
std::set<std::string> reached_from(const fs::path& root, const std::string& start) {
  static const std::regex include(R"re(^\s*#\s*include\s+(["<])([^">]+)[">])re");
  std::set<std::string> reached;
  std::vector<std::string> pending = {start};
  while (!pending.empty()) {
    const std::string file = pending.back();
    pending.pop_back();
    std::ifstream in(root / file);
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (!std::regex_search(text, m, include) || !reached.insert(m[2]).second) continue;
      if (m[1] == "\"") pending.push_back(m[2]);
    }
  }
  return reached;
}

std::vector<std::string> loop_headers_reached(const fs::path& root, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& header : reached_from(root, start))
    if (kLoopHeaders.count(header)) found.push_back(header);
  return found;
}

TEST(HandlersKnowNoSockets, SettingsAndTheCommandContextReachNoLoopHeader) {
  const fs::path root = KORD_SOURCE_DIR;
  for (const char* start : {"common/kord_settings.h", "central/commands/command_context.h"}) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(fs::is_regular_file(root / start));
    EXPECT_TRUE(reached_from(root, start).count("common/installation.h"));  // the walk follows
    EXPECT_EQ(loop_headers_reached(root, start), std::vector<std::string>{});
  }
}

TEST(HandlersKnowNoSockets, CatchesALoopHeaderTwoIncludesAway) {
  const fs::path scratch =
      fs::temp_directory_path() / ("no-sockets-" + std::to_string(getpid()));
  fs::create_directories(scratch / "common");
  std::ofstream(scratch / "common/a.h") << "#include <string>\n#include \"common/b.h\"\n";
  std::ofstream(scratch / "common/b.h") << "#pragma once\n  #  include <sys/epoll.h>\n";
  const auto found = loop_headers_reached(scratch, "common/a.h");
  fs::remove_all(scratch);
  EXPECT_EQ(found, std::vector<std::string>{"sys/epoll.h"});
}

}  // namespace
