#include "central/store/storage.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/field_string.h"
#include "common/installation.h"
#include "common/sys_io.h"

namespace kord {
namespace {

// A table, not three range tests: every path of a lookup checks its identifier so.
constexpr auto kAsciiAlnum = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return table;
}();

bool ascii_alnum(char c) { return kAsciiAlnum[static_cast<unsigned char>(c)]; }

// The root of the area path lies in (the longest root it starts with), or nullptr.
const std::string* area_of(const StorageAreas& areas, std::string_view path) {
  const std::string* const roots[] = {&areas.pesel_base, &areas.uid32base, &areas.start_base,
                                      &areas.list_base};
  const std::string* best = nullptr;
  for (const std::string* root : roots) {
    if (path.size() > root->size() && path.compare(0, root->size(), *root) == 0 &&
        path[root->size()] == '/' && (!best || root->size() > best->size()))
      best = root;
  }
  return best;
}

}  // namespace

bool stays_in_area(const StorageAreas& areas, std::string_view path) {
  const std::string* root = area_of(areas, path);
  if (!root) return true;
  std::string_view rest = path.substr(root->size() + 1);
  const std::size_t last = rest.rfind('/');
  std::string_view file = last == std::string_view::npos ? rest : rest.substr(last + 1);
  if (file.empty() || file == "." || file == "..") return false;
  if (last == std::string_view::npos) return true;
  // Every level a letter or a digit; "//" has no meaning. One pass over the levels.
  for (char c : rest.substr(0, last))
    if (c != '/' && !ascii_alnum(c)) return false;
  return true;
}

namespace {

// One level of an area's path; one already there counts. The storage root, when it has to be
// made here, is made as kord_setup makes it: root's alone.
bool make_area_level(const std::string& path) {
  const mode_t mode = path == kStorageDir ? 0700 : 0755;
  return ::mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && is_directory(path));
}

}  // namespace

bool make_area_directory(const std::string& area) {
  if (area.empty()) return false;
  if (is_directory(area)) return true;
  for (std::size_t slash = area.find('/', 1); slash != std::string::npos;
       slash = area.find('/', slash + 1)) {
    if (area[slash - 1] == '/') continue;
    if (!make_area_level(area.substr(0, slash))) return false;
  }
  return make_area_level(area);
}

bool appendable(std::string_view line) {
  return !line.empty() && line.size() <= kMaxRecordLine &&
         !holds_line_break(line);
}

bool path_safe(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!ascii_alnum(c)) return false;
  return true;
}

int make_path_pesel(const StorageAreas& areas, std::string_view id, std::string& out) {
  if (id.size() != 11 || !path_safe(id)) {
    out.clear();
    return -1;
  }
  // Room for the file name the caller appends too: one allocation for the whole path.
  constexpr std::size_t kLevelsAndFileName = 18 + 24;
  out.reserve(areas.pesel_base.size() + kLevelsAndFileName);
  // "/12/34/56/78/90/3/": the levels put together first, then appended in one piece.
  char levels[18];
  char* p = levels;
  for (std::size_t i = 0; i < 10; i += 2) {
    *p++ = '/';
    *p++ = id[i];
    *p++ = id[i + 1];
  }
  *p++ = '/';
  *p++ = id[10];
  *p++ = '/';
  out.assign(areas.pesel_base).append(levels, sizeof levels);
  return 0;
}

int make_dir_pesel(const StorageAreas& areas, std::string_view id) {
  std::string leaf;
  if (make_path_pesel(areas, id, leaf) != 0) return -1;
  leaf.pop_back();
  if (is_directory(leaf)) return 0;
  // Each level in turn: pesel_base is followed by five two-character levels and one of one.
  std::size_t end = areas.pesel_base.size();
  while ((end = leaf.find('/', end + 1)) != std::string::npos)
    if (!make_directory(leaf.substr(0, end))) return -1;
  return make_directory(leaf) ? 0 : -1;
}

namespace {

// "/u1/u2/u3/" after out; identifier has three characters at least.
void append_three_levels(std::string& out, std::string_view identifier) {
  const char levels[] = {'/', identifier[0], '/', identifier[1], '/', identifier[2], '/'};
  out.append(levels, sizeof levels);
}

}  // namespace

std::string first_three_levels(std::string_view identifier) {
  if (identifier.size() < 3) return {};
  std::string out;
  append_three_levels(out, identifier);
  return out;
}

bool uid32_dir(const StorageAreas& areas, std::string_view uid32, std::string& out) {
  if (uid32.size() < 3 || !path_safe(uid32)) {
    out.clear();
    return false;
  }
  // Room for the file name the caller appends too: one allocation for the whole path.
  constexpr std::size_t kLevelsAndFileName = 6 + 40;
  out.reserve(areas.uid32base.size() + uid32.size() + kLevelsAndFileName);
  out.assign(areas.uid32base);
  append_three_levels(out, uid32);
  out.append(uid32);
  return true;
}

bool start_leaf(const StorageAreas& areas, std::string_view code, std::string& out) {
  if (code.size() < 3 || !path_safe(code.substr(0, 3))) {
    out.clear();
    return false;
  }
  out = areas.start_base;
  out += first_three_levels(code);
  return true;
}

int date_stamp_for(std::time_t when, std::string& out) {
  struct tm t;
  if (!localtime_r(&when, &t)) {
    out.assign("NULL");
    return -1;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "DATE=%04d%02d%02d-%02d:%02d:%02d&", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  out.assign(buf);
  return 0;
}

namespace {

// The records of one request are stamped within the same second: each second is formatted once.
// nullptr when the clock or the local time cannot be read.
const std::string* stamp_of_now() {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return nullptr;
  static std::time_t stamped_second = static_cast<std::time_t>(-1);
  static std::string stamp;
  if (now != stamped_second) {
    if (date_stamp_for(now, stamp) != 0) {
      stamped_second = static_cast<std::time_t>(-1);
      return nullptr;
    }
    stamped_second = now;
  }
  return &stamp;
}

}  // namespace

int date_stamp(std::string& out) {
  const std::string* stamp = stamp_of_now();
  out.assign(stamp ? *stamp : "NULL");
  return stamp ? 0 : -1;
}

bool append_date_stamp(std::string& out) {
  const std::string* stamp = stamp_of_now();
  if (stamp) out.append(*stamp);
  return stamp != nullptr;
}

}  // namespace kord
