#pragma once
// vexaRIDA: tells a caller the IPv4 address its connection came from, the server's clock and
// the server's version, over plain frames of ECHO_FRAME_SIZE bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kord::rida {

// Settings, read once at start-up from vexaRIDA.config in the working directory.
extern int port_rida;     // PORT_RIDA
extern std::string port;  // its decimal text, what the loop listens on
extern int test_mode;     // 1: trace every request and reply

inline constexpr const char* kConfigFile = "vexaRIDA.config";
inline constexpr const char* kVersionFile = "BIN/version";
inline constexpr int kDefaultPort = 8750;
inline constexpr std::string_view kProbeReply = "REPLY=vexaRIDA&";
inline constexpr std::size_t kMaxTestOrOp = 79;
// A reply text fills at most the frame less its NUL.
inline constexpr std::size_t kMaxReply = 255;
// Each version line is read up to this many characters; both together must leave room for the
// rest of the versionRIDA reply in the frame.
inline constexpr std::size_t kVersionLineMax = 127;
inline constexpr std::size_t kVersionLinesTogetherMax = 230;

void reset_settings();

// 0, or -1 when vexaRIDA.config cannot be opened (the settings then keep their defaults).
int read_config();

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
int executor(std::uint8_t* frame, const char* caller_address);

// The whole program: configuration, port check, start message, loop. Returns only the exit
// status of a refused start.
int run();

}  // namespace kord::rida
