#pragma once
// One request text to a program listening on 127.0.0.1, through the protocol's own frame
// exchange, as the program's callers send it: for the tests that ask a server or a node they
// started.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/frame.h"
#include "proto/frame_exchange.h"
#include "proto/scrambler.h"

namespace kord::testing {

// The reply text to text from the program on port; nullopt when no whole reply came within
// limit_ms, or the answer was the plain "I love you.".
inline std::optional<std::string> ask_loopback(int port, std::string_view text,
                                               std::int64_t limit_ms = 10000) {
  FramePeer peer;
  if (!ipv4_peer("127.0.0.1", port, &peer)) return std::nullopt;
  std::uint8_t request[FRAME_SIZE], reply[FRAME_SIZE];
  codeV1(text, request);
  if (!exchange_frames(peer, request, FRAME_SIZE, reply, limit_ms).replied() ||
      is_not_understood(reply, FRAME_SIZE))
    return std::nullopt;
  char plain[PLAIN_SIZE + 1];
  decodeV1(reply, plain);
  return std::string(plain);
}

}  // namespace kord::testing
