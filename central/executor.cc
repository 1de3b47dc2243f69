#include "central/executor.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "central/dispatcher.h"
#include "central/scrambler.h"
#include "central/settings.h"
#include "common/server_frame.h"

namespace kord {
namespace {

// The plain answer to a request that names no command, with its NUL: never scrambled.
constexpr char kNotUnderstoodFrame[] = "I love you.";
static_assert(sizeof kNotUnderstoodFrame == 12);

// Room for any reply a handler writes, so that serving a request allocates nothing.
constexpr std::size_t kReplyCapacity = 2 * PLAIN_SIZE;

char request_text[PLAIN_SIZE + 1];

std::string& reply_text() {
  static std::string reply;
  return reply;
}

}  // namespace

int executor(std::uint8_t* frame, const char* caller_address) {
  decodeV1(frame, request_text);
  if (test_mode) {
    std::printf("EXEC REC[2]: %s\n", request_text);
    std::fflush(stdout);
  }

  std::string& reply = reply_text();
  reply.reserve(kReplyCapacity);  // a no-op once done, unless a handler swapped the buffer out
  reply.clear();
  int result = analizator(std::string_view(request_text), reply, caller_address);

  if (result == -2) {
    if (test_mode) {
      std::printf("TEST: I love you.\n");
      std::fflush(stdout);
    }
    std::memcpy(frame, kNotUnderstoodFrame, sizeof kNotUnderstoodFrame);
    return 0;
  }
  if (test_mode) {
    std::printf("EXEC OUT[2]: %s\n", reply.c_str());
    std::fflush(stdout);
  }
  codeV1(reply, frame);
  return result;
}

}  // namespace kord
