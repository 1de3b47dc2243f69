// Feeds every command handler, through the server's request path (CentralService, as a
// connection's request), request texts built from the command's own
// keys with values chosen by the fuzzer: well-formed samples, identifiers harvested from earlier
// replies (so that commands chain: a department, then its users, then a block), "null", "NULL",
// empty, over-long, path-breaking and arbitrary bytes. Runs on a scratch registry; no local node
// listens, so a block's notice fails at once (or within the short node limit).
//
// Checked on every input: no reply exceeds what a frame carries, and nothing is created outside
// the storage areas of the scratch directory.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "central/service/central_service.h"
#include "central/programs/storage_setup.h"
#include "common/field_string.h"
#include "common/kord_settings.h"

namespace {

struct CommandKeys {
  std::string_view op;
  std::vector<std::string_view> keys;
  int weight;  // how often it is drawn; the restore has a target of its own (restore_fuzz)
};

const std::array<CommandKeys, 22> kCommandKeys = {{
    {"get_start_code", {"VDATE"}, 4},
    {"chk_scode", {"CODE"}, 4},
    {"get_UID64", {}, 2},
    {"get_special_pesel", {}, 1},
    {"add_department",
     {"UID32", "EUID", "NAME", "DEP", "NIP", "REGON", "PUID", "PORTP", "PORTQ", "NODES"}, 8},
    {"block_department", {"DEP", "NIP", "REGON"}, 4},
    {"get_dep_data", {"DEP", "UID32"}, 4},
    {"add_usr",
     {"UID32", "EUID", "UIDP", "EUIDP", "PESEL", "DEP", "NAME", "STAT", "RANGE", "ACT"}, 8},
    {"check_user", {"UID32", "EUID", "UIDP", "EUIDP"}, 4},
    {"block_user_by_central_admin", {"PESEL"}, 3},
    {"block_user",
     {"UID32", "EUID", "UIDP", "EUIDP", "PESEL", "DEP", "NAME", "STAT", "RANGE", "ACT"}, 4},
    {"add_pesel_obj", {"PESEL", "UID32", "DEP"}, 4},
    {"get_nlines_pesel", {"PESEL"}, 3},
    {"get_line_pesel_obj", {"PESEL", "NLINE"}, 3},
    {"get_node", {"UID32", "DEP"}, 4},
    {"add_ip_node", {"UID32", "IPNODE"}, 4},
    {"versionKORD", {}, 1},
    {"restore_files_local", {}, 0},
    {"get_kord_config", {}, 1},
    {"chg_kord_config", {"PORTKORD"}, 2},
    {"log_adm", {"PESEL", "NICK"}, 4},
    {"get_last_log", {"PESEL", "NICK"}, 4},
}};

// Values that mean something to the registry, per key.
std::string_view sample(std::string_view key, unsigned pick) {
  static const char* pesel[] = {"12345678903", "N1111111111", "RN123456785", "RS123456789",
                                "RN100000050", "12345678904"};
  if (key == "PESEL" || key == "NIP" || key == "REGON") return pesel[pick % 6];
  if (key == "DEP") return pick % 2 ? "D7" : "12";
  if (key == "STAT") return pick % 2 ? "admin" : "user";
  if (key == "PUID") return pick % 2 ? "1" : "0";  // never a port anything listens on
  if (key == "IPNODE") return pick % 2 ? "127.0.0.1" : "127.0.0";  // loopback only
  if (key == "NLINE") return pick % 2 ? "1" : "-3";
  if (key == "VDATE") return pick % 2 ? "20991231" : "20000101";
  if (key == "PORTKORD") return pick % 2 ? "5010" : "65536";
  if (key == "NICK") return pick % 2 ? "nick1" : "abcdefghijklmnopqrstu";
  return "QWE17044423150123456789012345678";
}

// Identifiers seen in replies, reused in later requests.
std::vector<std::string> g_harvest;

void harvest(std::string_view reply) {
  for (std::string_view key : {"UID32", "EUID", "UIDP", "EUIDP", "CODE", "PESEL"}) {
    if (auto v = kord::find_value(reply, key); v && !v->empty() && v->size() < 64) {
      if (g_harvest.size() > 64) g_harvest.erase(g_harvest.begin());
      g_harvest.emplace_back(*v);
    }
  }
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  unsigned byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string bytes(std::size_t n) {
    std::string s;
    while (n-- > 0 && pos_ < size_) s += static_cast<char>(data_[pos_++]);
    return s;
  }
  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::string value_for(std::string_view key, Input& in) {
  unsigned kind = in.byte();
  switch (kind % 10) {
    case 0: return "null";
    case 1: return "NULL";
    case 2: return "";
    case 3: return std::string(40 + in.byte() * 2, 'A');  // over any field width
    case 4: return "../../x";
    case 5: return g_harvest.empty() ? "x" : g_harvest[in.byte() % g_harvest.size()];
    case 6: {
      std::string raw = in.bytes(in.byte() % 48);
      // An "&" would only end the value early; a line break makes it unreadable: both are
      // worth keeping, except that IPNODE must never name anything but loopback.
      if (key == "IPNODE") return "127.0.0.1";
      return raw;
    }
    default: return std::string(sample(key, kind / 10));
  }
}

std::string build_request(Input& in, std::string& caller) {
  int total = 0;
  for (const auto& c : kCommandKeys) total += c.weight;
  int pick = static_cast<int>(in.byte() << 8 | in.byte()) % total;
  const CommandKeys* command = &kCommandKeys[0];
  for (const auto& c : kCommandKeys) {
    if (pick < c.weight) {
      command = &c;
      break;
    }
    pick -= c.weight;
  }
  static const char* callers[] = {"127.0.0.1", "192.168.1.5", "8.8.8.8", "192.0.2.1", "::1"};
  caller = callers[in.byte() % 5];

  std::string request = "OP=" + std::string(command->op) + "&";
  for (std::string_view key : command->keys) {
    unsigned how = in.byte();
    if (how % 8 == 0) continue;  // the field is absent
    std::string field = std::string(key) + "=" + value_for(key, in) + "&";
    if (how % 8 == 1) request.insert(0, field);  // before OP
    else request += field;
  }
  if (!in.empty() && in.byte() % 4 == 0) request += in.bytes(32);  // trailing noise
  return request;
}

std::set<std::string> top_level_entries() {
  std::set<std::string> names;
  if (DIR* d = opendir(".")) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

std::set<std::string> g_expected_top;

const kord::KordSettings g_settings;

// Made once the scratch directory is entered. A static of its own, so that it ends before the
// metrics it registered with in its constructor.
kord::CentralService& service() {
  static kord::CentralService s(g_settings, kord::in_process_options());
  return s;
}

// Long enough for a notice to 127.0.0.1, short enough for a fuzzing run.
constexpr std::int64_t kNodeLimitMs = 100;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/dev/shm/kord-commands-fuzz-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
  mkdir("DISK", 0755);
  mkdir("DISK/PESEL", 0755);
  mkdir("DISK/LIST", 0755);
  for (const char* area : {"DISK/UID32BASE", "DISK/START"}) {
    mkdir(area, 0755);
    if (!kord::create_letter_tree(area)) abort();
  }
  FILE* cfg = std::fopen("vexaKORD.config", "w");
  std::fputs("PORT_CENTRAL=8809&\n", cfg);
  std::fclose(cfg);
  mkdir("BIN", 0755);
  FILE* version = std::fopen("BIN/version", "w");
  std::fputs("1.0\nfuzz\n", version);
  std::fclose(version);
  // Files the commands themselves keep in the working directory.
  g_expected_top = top_level_entries();
  g_expected_top.insert("vexaTALO.tmp");
  service().limit_node_exchanges(kNodeLimitMs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  std::string caller;
  std::string request = build_request(in, caller);
  if (request.size() > 511) request.resize(511);  // what one plain block carries

  const kord::ServedRequest served =
      kord::serve_text(service(), request, kord::Caller{caller.c_str()});
  if (served.outcome == kord::RequestOutcome::unanswered) {
    std::fprintf(stderr, "no reply to: %s\n", request.c_str());
    abort();
  }
  if (served.reply.size() > 511) {
    std::fprintf(stderr, "reply of %zu characters to: %s\n", served.reply.size(),
                 request.c_str());
    abort();
  }
  harvest(served.reply);

  for (const auto& name : top_level_entries()) {
    if (!g_expected_top.count(name)) {
      std::fprintf(stderr, "created outside the areas: %s by %s\n", name.c_str(), request.c_str());
      abort();
    }
  }
  return 0;
}
