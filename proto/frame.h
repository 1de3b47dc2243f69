#pragma once
// The frames the programs exchange: their sizes, the probe, and the one frame that is never
// scrambled, the plain answer to a request that names no command.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kord {

inline constexpr std::size_t FRAME_SIZE = 1024;      // every vexaKORD request and reply
inline constexpr std::size_t PLAIN_SIZE = 512;       // the plain block inside a scrambled frame
inline constexpr std::size_t ECHO_FRAME_SIZE = 256;  // every vexaRIDA request and reply

// The liveness probe every server answers before it looks at OP, and vexaKORD's answer to it.
inline constexpr std::string_view kProbeRequest = "TEST=H00&";
inline constexpr std::string_view kCentralProbeReply = "REPLY=vexaKORD&";

// The answer to a request that names no command, as a reply text; on the wire it is this text
// and its NUL over the first 12 bytes of the frame, plain in every kind of frame.
inline constexpr std::string_view kNotUnderstood = "I love you.";
inline constexpr std::size_t kNotUnderstoodBytes = kNotUnderstood.size() + 1;

// Writes the plain answer over the start of frame (at least kNotUnderstoodBytes long); the rest
// of the frame is left as it is.
void write_not_understood(std::uint8_t* frame);
// True when a received frame of size bytes is the plain answer.
bool is_not_understood(const std::uint8_t* frame, std::size_t size);

}  // namespace kord
