#include "central/store/storage.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "common/sys_io.h"

namespace kord {
namespace {

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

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
  std::string_view dirs = rest.substr(0, last);
  while (!dirs.empty()) {
    std::size_t slash = dirs.find('/');
    std::string_view part = dirs.substr(0, slash);
    if (!part.empty() && !path_safe(part)) return false;  // "//" has no meaning
    dirs = slash == std::string_view::npos ? std::string_view{} : dirs.substr(slash + 1);
  }
  return true;
}

bool appendable(std::string_view line) {
  return !line.empty() && line.size() <= kMaxRecordLine &&
         line.find_first_of("\r\n") == std::string_view::npos;
}

namespace {

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// KEY=value& for every field in order, then the stamp (left out when the clock fails).
bool build_record(Fields fields, std::string& out) {
  std::string line;
  line.reserve(kMaxRecordLine + 1);
  for (const auto& [key, value] : fields) {
    line.append(key);
    line += '=';
    line.append(value);
    line += '&';
  }
  std::string stamp;
  if (date_stamp(stamp) == 0) line += stamp;
  if (line.size() > kMaxRecordLine) {
    out.clear();
    return false;
  }
  out = std::move(line);
  return true;
}

}  // namespace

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
  out = areas.pesel_base;
  for (std::size_t i = 0; i < 10; i += 2) {
    out += '/';
    out.append(id.substr(i, 2));
  }
  out += '/';
  out += id[10];
  out += '/';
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

std::string first_three_levels(std::string_view identifier) {
  if (identifier.size() < 3) return {};
  std::string out = "/";
  for (std::size_t i = 0; i < 3; ++i) {
    out += identifier[i];
    out += '/';
  }
  return out;
}

bool uid32_dir(const StorageAreas& areas, std::string_view uid32, std::string& out) {
  if (uid32.size() < 3 || !path_safe(uid32)) {
    out.clear();
    return false;
  }
  out = areas.uid32base;
  out += first_three_levels(uid32);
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

int date_stamp(std::string& out) {
  std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) {
    out.assign("NULL");
    return -1;
  }
  // The records of one request are stamped within the same second: format each second once.
  static std::time_t stamped_second = static_cast<std::time_t>(-1);
  static std::string stamp;
  if (now == stamped_second) {
    out = stamp;
    return 0;
  }
  int rc = date_stamp_for(now, out);
  if (rc == 0) {
    stamped_second = now;
    stamp = out;
  }
  return rc;
}

bool create_dep_string(std::string_view uid32, std::string_view euid, std::string_view name,
                       std::string_view dep, std::string_view nip, std::string_view regon,
                       std::string& out) {
  return build_record({{"UID32", uid32},
                       {"EUID", euid},
                       {"NAME", name},
                       {"DEP", dep},
                       {"NIP", nip},
                       {"REGON", regon}},
                      out);
}

bool create_dep_string_uid32base(std::string_view uid32, std::string_view euid,
                                 std::string_view name, std::string_view dep,
                                 std::string_view puid, std::string_view portp,
                                 std::string_view portq, std::string_view nodes,
                                 std::string& out) {
  return build_record({{"UID32", uid32},
                       {"EUID", euid},
                       {"NAME", name},
                       {"DEP", dep},
                       {"PUID", puid},
                       {"PORTP", portp},
                       {"PORTQ", portq},
                       {"NODES", nodes}},
                      out);
}

bool create_dep_string_full(std::string_view uid32, std::string_view euid, std::string_view name,
                            std::string_view dep, std::string_view nip, std::string_view regon,
                            std::string_view puid, std::string_view portp, std::string_view portq,
                            std::string_view nodes, std::string& out) {
  return build_record({{"UID32", uid32},
                       {"EUID", euid},
                       {"NAME", name},
                       {"DEP", dep},
                       {"NIP", nip},
                       {"REGON", regon},
                       {"PUID", puid},
                       {"PORTP", portp},
                       {"PORTQ", portq},
                       {"NODES", nodes}},
                      out);
}

bool create_user_qstring_full(std::string_view uid32, std::string_view euid,
                              std::string_view uidp, std::string_view euidp,
                              std::string_view pesel, std::string_view dep, std::string_view name,
                              std::string_view stat, std::string_view range, std::string_view act,
                              std::string& out) {
  return build_record({{"UID32", uid32},
                       {"EUID", euid},
                       {"UIDP", uidp},
                       {"EUIDP", euidp},
                       {"PESEL", pesel},
                       {"DEP", dep},
                       {"NAME", name},
                       {"STAT", stat},
                       {"RANGE", range},
                       {"ACT", act}},
                      out);
}

bool create_user_small_string(std::string_view uid32, std::string_view euid,
                              std::string_view uidp, std::string_view euidp,
                              std::string_view pesel, std::string_view dep, std::string_view name,
                              std::string_view stat, std::string& out) {
  return build_record({{"UID32", uid32},
                       {"EUID", euid},
                       {"UIDP", uidp},
                       {"EUIDP", euidp},
                       {"PESEL", pesel},
                       {"DEP", dep},
                       {"NAME", name},
                       {"STAT", stat}},
                      out);
}

}  // namespace kord
