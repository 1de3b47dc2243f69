#include "rida/rida.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/field_string.h"
#include "common/line_reads.h"
#include "common/server_frame.h"
#include "common/sys_io.h"
#include "proto/frame.h"

namespace kord::rida {
namespace {

using Handler = int (*)(std::string_view request, std::string& reply,
                        std::string_view caller_address);

struct Command {
  std::string_view op;
  Handler handler;
};

// Compared in this order, as whole case-sensitive texts.
constexpr std::array<Command, 3> kCommands{{
    {"my_ip", [](std::string_view, std::string& reply, std::string_view caller) {
       return my_ip(caller, reply);
     }},
    {"my_ip_time", [](std::string_view, std::string& reply, std::string_view caller) {
       return my_ip_time(caller, reply);
     }},
    {"versionRIDA", [](std::string_view request, std::string& reply, std::string_view) {
       return versionRIDA(request, reply);
     }},
}};

bool is_dotted_ipv4(std::string_view address) {
  return std::count(address.begin(), address.end(), '.') == 3;
}

// Enough of the version file for two lines of kVersionLineMax characters and far more; a file
// that is not a version file at all is not read whole on every request.
constexpr std::size_t kVersionReadLimit = 64 * 1024;

// The next line of the version file, its line feed dropped, cut to kVersionLineMax characters.
// false when no line is left.
bool next_version_line(LineReads& lines, std::string& line) {
  auto read = lines.next();
  if (!read) return false;
  line.assign(read->substr(0, kVersionLineMax));
  return true;
}

}  // namespace

int read_config(RidaSettings& settings) {
  return read_config_lines(kRidaConfigFile, [&](std::string_view line) {
    apply_config_key(line, "PORT_RIDA",
                     [&](std::string_view v) { settings.port_rida = atoi_like(v); });
    apply_test_key(line, settings.test_mode);
  });
}

int analizator(std::string_view request, std::string& reply, std::string_view caller_address) {
  // A text of three characters or fewer carries no fields: the values must read as missing.
  std::string test(kNotFoundMark), op(kNotFoundMark);
  select_value(request, "TEST", test, kMaxTestOrOp);
  if (test == "H00") {
    reply.assign(kProbeReply);
    return 1;
  }
  select_value(request, "OP", op, kMaxTestOrOp);
  for (const Command& c : kCommands)
    if (op == c.op) return c.handler(request, reply, caller_address);
  reply.assign(kNotUnderstood);
  return -2;
}

int my_ip(std::string_view caller_address, std::string& reply) {
  if (!is_dotted_ipv4(caller_address)) {
    reply.assign("IP=null&");
    return -1;
  }
  reply.assign("IP=");
  reply.append(caller_address);
  reply.append("&");
  return 1;
}

int my_ip_time(std::string_view caller_address, std::string& reply) {
  if (my_ip(caller_address, reply) != 1) return -1;
  std::string clock;
  get_qtime(clock);
  reply.append(clock);
  return 1;
}

int get_qtime(std::string& out) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    out.assign("SEC=null&NS=null&");
    return -1;
  }
  out.assign("SEC=");
  out.append(std::to_string(static_cast<long long>(ts.tv_sec)));
  out.append("&NS=");
  out.append(std::to_string(static_cast<long>(ts.tv_nsec)));
  out.append("&");
  return 0;
}

void fit_version_lines(std::string& version, std::string& system) {
  if (version.size() > kVersionLineMax) version.resize(kVersionLineMax);
  if (system.size() > kVersionLineMax) system.resize(kVersionLineMax);
  if (version.size() + system.size() <= kVersionLinesTogetherMax) return;
  constexpr std::size_t half = kVersionLinesTogetherMax / 2;
  if (version.size() <= half) {
    system.resize(kVersionLinesTogetherMax - version.size());
  } else if (system.size() <= half) {
    version.resize(kVersionLinesTogetherMax - system.size());
  } else {
    version.resize(half);
    system.resize(kVersionLinesTogetherMax - half);
  }
}

int versionRIDA(std::string_view /*request*/, std::string& reply) {
  UniqueFd fd = open_file(kVersionFile, O_RDONLY);
  if (!fd) {
    reply.assign("RE=versionRIDA&VER=null&SYS=null&CP=no_file&");
    return -1;
  }
  std::string content(kVersionReadLimit, '\0');
  ssize_t got = read_full(fd.get(), content.data(), content.size());
  fd.reset();
  content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);

  LineReads lines(content);
  std::string version, system;
  if (!next_version_line(lines, version)) {
    // Not a single line to report.
    reply.assign("RE=versionRIDA&VER=null&SYS=null&");
    return -1;
  }
  if (!next_version_line(lines, system)) system = version;
  fit_version_lines(version, system);
  reply.assign("RE=versionRIDA&VER=");
  reply.append(version);
  reply.append("&SYS=");
  reply.append(system);
  reply.append("&");
  return 0;
}

int executor(const RidaSettings& settings, std::uint8_t* frame, const char* caller_address) {
  auto* text = reinterpret_cast<char*>(frame);
  // A frame without a NUL reads as its first 255 characters.
  std::string_view request(text, strnlen(text, ECHO_FRAME_SIZE - 1));
  if (settings.test_mode) {
    std::printf("EXEC REC[2]: %.*s\n", static_cast<int>(request.size()), request.data());
    std::fflush(stdout);
  }
  std::string reply;
  int result = analizator(request, reply, caller_address);
  if (result == -2) {
    if (settings.test_mode)
      std::printf("TEST: %.*s\n", static_cast<int>(kNotUnderstood.size()), kNotUnderstood.data());
    write_not_understood(frame);
    return 0;
  }
  if (reply.size() > kMaxReply) reply.resize(kMaxReply);
  if (settings.test_mode) {
    std::printf("EXEC OUT[2]: %s\n", reply.c_str());
    std::fflush(stdout);
  }
  // The reply and its NUL over the start of the frame; the rest stays as received.
  std::memcpy(frame, reply.data(), reply.size());
  frame[reply.size()] = 0;
  return result;
}

int run() {
  // Read once, here, and fixed from then on.
  RidaSettings settings;
  read_config(settings);  // a missing file leaves the defaults
  if (!settings.port_usable()) {
    std::printf("\n\n   Error: Incorrect port number in config file\n\n");
    return 0;
  }
  std::printf("\n ... vexaRIDA works ...\n\n");
  std::fflush(stdout);
  ServerOptions options(ECHO_FRAME_SIZE);
  options.port = std::to_string(settings.port_rida);
  options.test_mode = settings.test_mode != 0;
  Server server(options, [&settings](std::uint8_t* frame, const Caller& caller, RequestId) {
    return executor(settings, frame, caller.address);
  });
  if (const auto& failure = server.setup_failure()) return report_setup_failure(*failure);
  server.run(nullptr);
  return 1;  // run(nullptr) returns only for a server that could not be set up
}

}  // namespace kord::rida
