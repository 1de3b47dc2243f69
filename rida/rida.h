#pragma once
// vexaRIDA: tells a caller the IPv4 address its connection came from, the server's clock and
// the server's version, over plain frames of ECHO_FRAME_SIZE bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/installation.h"

namespace kord::rida {

// The settings of vexaRIDA, read once at start-up from vexaRIDA.config in the working directory
// and handed to what needs them.
struct RidaSettings {
  int port_rida = kDefaultEchoPort;  // PORT_RIDA
  int test_mode = 0;                 // 1: trace every request and reply
  // As the central server has it: whatever no TCP port can be is no port.
  bool port_usable() const { return port_rida >= 1 && port_rida <= 65535; }
};

inline constexpr std::string_view kProbeReply = "REPLY=vexaRIDA&";
// A reply text fills at most the frame less its NUL.
inline constexpr std::size_t kMaxReply = 255;
// Each version line is read up to kVersionLineMax characters; both together must leave room
// for the rest of the versionRIDA reply in the frame.
inline constexpr std::size_t kVersionLinesTogetherMax = 230;

// Reads vexaRIDA.config into settings: 0, or -1 when it cannot be opened (the settings then keep
// what they held).
int read_config(RidaSettings& settings);

// 1 after the probe, -2 when no command matched (reply kNotUnderstood, "I love you."), else the
// handler's result.
int analizator(std::string_view request, std::string& reply, std::string_view caller_address);

int my_ip(std::string_view caller_address, std::string& reply);
int my_ip_time(std::string_view caller_address, std::string& reply);
// "SEC=...&NS=...&" into out and 0, or "SEC=null&NS=null&" and -1.
int get_qtime(std::string& out);
int versionRIDA(std::string_view request, std::string& reply);

// The two version lines as they go into the reply: each cut to kVersionLineMax, then together
// to kVersionLinesTogetherMax (the longer one gives way first).
void fit_version_lines(std::string& version, std::string& system);

// The loop's executor: the frame (ECHO_FRAME_SIZE bytes) is the request and receives the reply.
// With TEST=1 in settings the request and the reply are traced.
int executor(const RidaSettings& settings, std::uint8_t* frame, const char* caller_address);

// The whole program: configuration, port check, start message, loop. Returns only the exit
// status of a refused start: 0 for an unusable port, the loop's status when it cannot be set up
// (common/server_frame.h).
int run();

}  // namespace kord::rida
