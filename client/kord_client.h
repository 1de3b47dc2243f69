#pragma once
// kord_client: one request to vexaKORD (a scrambled 1024-byte frame) or vexaRIDA (a plain
// 256-byte frame) from the command line, the reply text printed.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/installation.h"
#include "proto/scrambler.h"

namespace kord::client {

// Exit statuses.
inline constexpr int kExitReply = 0;          // a reply was printed (also --dump and --help)
inline constexpr int kExitNotUnderstood = 1;  // the plain "I love you." answer
inline constexpr int kExitFailure = 2;        // usage, key schedule, connection or reply error

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the default of the frame kind
  bool echo = false;
  bool tls = false;      // speak to the TLS port (its number must be given)
  std::string ca;        // with tls: the server's certificate must chain to it (default: system)
  std::string cert;      // with tls: a client certificate to show, and its key
  std::string key;
  std::string keys = kKeyScheduleFile;
  std::string dump;  // write the request frame here instead of sending it
  std::string dump_dir;  // one frame per request line of standard input, written here
  bool from_stdin = false;
  bool help = false;
  std::vector<std::string> fields;  // KEY=VALUE, in order
};

// The options of the command line (without the program name); false with *problem on misuse.
bool parse_arguments(const std::vector<std::string>& args, Options* options, std::string* problem);

// The request text: each field as "KEY=VALUE&", in order, or the text read from in for "-" (one
// trailing line break dropped). False with *problem when a field is malformed or the text does
// not fit the frame.
bool build_request(const Options& options, std::istream& in, std::string* text,
                   std::string* problem);

// The request frame: codeV1 of the text into 1024 bytes, or with echo the text, a NUL and zeros
// in 256 bytes.
std::vector<std::uint8_t> request_frame(const std::string& text, bool echo);

// The reply frame's text, and whether it is the plain "I love you." answer.
struct Reply {
  std::string text;
  bool not_understood = false;
};
Reply read_reply(std::vector<std::uint8_t> frame, bool echo);

// Connects, sends the frame, reads one frame of the same size back, within 10 s for the whole
// exchange (each address of host is tried in turn until one takes the connection). False with
// *problem on any connection failure, a short reply or the limit passing.
bool send_frame(const std::string& host, int port, const std::vector<std::uint8_t>& frame,
                std::vector<std::uint8_t>* reply, std::string* problem);

// The same over TLS: the server's certificate checked against options.ca and options.host.
bool send_frame_tls(const Options& options, const std::vector<std::uint8_t>& frame,
                    std::vector<std::uint8_t>* reply, std::string* problem);

// Frames for load generators: every non-empty line of in is one request text; its frame is
// written to dir as 000000.bin, 000001.bin, ... in order. Returns the count, or -1 with *problem.
long dump_frames(std::istream& in, const std::string& dir, bool echo, std::string* problem);

// The whole program; messages on err, the reply on out. Returns the exit status.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

std::string usage();

}  // namespace kord::client
