/*
 * Answers a leading --help or --version, taking the version from a file located relative to the
 * executable, else the compiled-in one.
 */
#include "common/program_info.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/installation.h"
#include "common/sys_io.h"

namespace kord {
namespace {

// The version file of the installation the running program belongs to, or empty.
std::string version_file_beside_program() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // The error_code overload does not throw; the empty result sends the caller to the compiled-in
  // version.
  if (error) return {};
  const std::filesystem::path dir = program.parent_path();
  const std::filesystem::path bin_version(kVersionFile);  // "BIN/version"
  // A program in /a/BIN gets /a/BIN/version; one in /a gets the same path through the return
  // below.
  if (dir.filename() == bin_version.parent_path()) return dir / bin_version.filename();
  return dir / bin_version;
}

}  // namespace

std::string installed_version() {
  const std::string path = version_file_beside_program();
  if (!path.empty())
    if (std::optional<std::string> text = read_file(path)) {
      const std::string first_line = text->substr(0, text->find('\n'));
      // An empty first line counts as no version.
      if (!first_line.empty()) return first_line;
    }
  return KORD_VERSION;
}

std::optional<int> answer_help_or_version(int argc, char** argv, std::string_view name,
                                          std::string_view help) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  if (first == "--help") {
    std::fwrite(help.data(), 1, help.size(), stdout);
  } else if (first == "--version") {
    // A string_view need not end in a null byte, so the precision bounds the read.
    std::printf("%.*s %s\n", static_cast<int>(name.size()), name.data(),
                installed_version().c_str());
  } else {
    return std::nullopt;
  }
  // Flushing here lets a failed write show as status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kord
