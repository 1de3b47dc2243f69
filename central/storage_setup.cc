#include "central/storage_setup.h"

#include <sys/stat.h>

#include <cerrno>

#include "central/storage.h"
#include "common/sys_io.h"

namespace kord {
namespace {

// mkdir, an existing directory counting as made. The common case of a fresh tree costs one
// system call per directory; only an existing name costs a stat as well.
bool make_one(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  return errno == EEXIST && is_directory(path);
}

}  // namespace

bool make_area_directory(const std::string& area) {
  if (area.empty()) return false;
  if (is_directory(area)) return true;
  for (std::size_t slash = area.find('/', 1); slash != std::string::npos;
       slash = area.find('/', slash + 1)) {
    if (area[slash - 1] == '/') continue;
    if (!make_one(area.substr(0, slash))) return false;
  }
  return make_one(area);
}

bool write_area_marker(const std::string& area, std::string_view name) {
  if (!make_area_directory(area)) return false;
  std::string content(name);
  content += '\n';
  return replace_file_atomically(area + "/" + kAreaMarkerFile, content, 0644);
}

bool create_letter_tree(const std::string& area) {
  if (!make_area_directory(area)) return false;
  // One path buffer, its three letter places rewritten in turn: "area/X/Y/Z".
  std::string path = area + "/A/A/A";
  const std::size_t first = area.size() + 1;
  bool ok = true;
  for (char a = 'A'; a <= 'Z'; ++a) {
    path[first] = a;
    ok = make_one(path.substr(0, first + 1)) && ok;
    for (char b = 'A'; b <= 'Z'; ++b) {
      path[first + 2] = b;
      ok = make_one(path.substr(0, first + 3)) && ok;
      for (char c = 'A'; c <= 'Z'; ++c) {
        path[first + 4] = c;
        ok = make_one(path) && ok;
      }
    }
  }
  return ok;
}

}  // namespace kord
