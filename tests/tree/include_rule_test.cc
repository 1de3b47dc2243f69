// The folders stand in layers: a source file includes only its own folder and those its folder
// may include (docs/architecture.md). A new include that reaches upwards fails here, naming the
// file and the line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each folder and the project folders its files may include, its own included.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"common", {"common"}},
    {"proto", {"common", "proto"}},
    {"central/store", {"common", "proto", "central/store"}},
    {"central/commands", {"common", "proto", "central/store", "central/commands"}},
    {"central/service",
     {"common", "proto", "central/store", "central/commands", "central/service"}},
    {"central/programs",
     {"common", "proto", "central/store", "central/commands", "central/service",
      "central/programs"}},
    {"rida", {"common", "proto", "rida"}},
    {"tools", {"common", "proto", "tools"}},
    {"node", {"common", "proto", "node"}},
    {"client", {"common", "proto", "client"}},
};

// The folder an include names: "central/store/store.h" -> "central/store", "proto/frame.h" ->
// "proto".
std::string folder_of(const std::string& include) {
  return fs::path(include).parent_path().string();
}

struct Violation {
  std::string file;
  int line;
  std::string include;
};

std::vector<Violation> violations_in(const fs::path& root, const std::string& folder,
                                     const std::set<std::string>& allowed) {
  static const std::regex project_include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<Violation> found;
  for (const auto& entry : fs::directory_iterator(root / folder)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      std::smatch m;
      if (!std::regex_search(text, m, project_include)) continue;
      const std::string include = m[1];
      const std::string named = folder_of(include);
      if (named.empty() || kMayInclude.count(named) == 0) continue;  // not a project folder
      if (allowed.count(named) == 0)
        found.push_back({fs::relative(entry.path(), root).string(), number, include});
    }
  }
  return found;
}

TEST(IncludeRule, NoFolderIncludesOneAboveIt) {
  const fs::path root = KORD_SOURCE_DIR;
  std::size_t files_seen = 0;
  for (const auto& [folder, allowed] : kMayInclude) {
    ASSERT_TRUE(fs::is_directory(root / folder)) << folder;
    files_seen += std::distance(fs::directory_iterator(root / folder), fs::directory_iterator{});
    for (const Violation& v : violations_in(root, folder, allowed))
      ADD_FAILURE() << v.file << ":" << v.line << " includes \"" << v.include << "\"";
  }
  EXPECT_GT(files_seen, 100u);  // the walk found the tree
}

TEST(IncludeRule, CatchesAnIncludeFromAbove) {
  const fs::path scratch = fs::temp_directory_path() / ("include-rule-" + std::to_string(getpid()));
  fs::create_directories(scratch / "central/store");
  std::ofstream(scratch / "central/store/x.cc")
      << "#include \"central/store/y.h\"\n#include \"central/commands/replies.h\"\n";
  const auto found = violations_in(scratch, "central/store", kMayInclude.at("central/store"));
  fs::remove_all(scratch);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].line, 2);
  EXPECT_EQ(found[0].include, "central/commands/replies.h");
}

}  // namespace
