#pragma once
// The central server's executor: one scrambled request frame in, one reply frame out, in place.

#include <cstdint>

namespace kord {

// Unscrambles the frame, hands the text to the dispatcher and scrambles its reply into the frame.
// A request that names no command is answered with the plain "I love you." and a NUL over the
// frame's first 12 bytes, the rest of the frame left as it is; the result is then 0, otherwise
// the dispatcher's. The frame is FRAME_SIZE bytes.
int executor(std::uint8_t* frame, const char* caller_address);

}  // namespace kord
