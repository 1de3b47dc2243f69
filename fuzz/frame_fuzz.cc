// Arbitrary 1024-byte frames through the central server's request path (CentralService, as a
// connection's request): unscramble, dispatch, scramble the reply. Runs on a scratch working
// directory holding an empty registry; no local node listens.
//
// Checked on every input: the unscrambled text ends inside the plain block, the reply fits in a
// frame, and the scrambled reply unscrambles to exactly the reply, its noise bytes below 255.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "central/service/central_service.h"
#include "central/programs/storage_setup.h"
#include "common/server_frame.h"
#include "common/sys_io.h"
#include "proto/scrambler.h"

namespace {

const kord::KordSettings settings;

// Made once the scratch directory is entered. A static of its own, so that it ends before the
// metrics it registered with in its constructor.
kord::CentralService& service() {
  static kord::CentralService s(settings, kord::in_process_options());
  return s;
}

// Long enough for a notice to 127.0.0.1, short enough for a fuzzing run.
constexpr std::int64_t kNodeLimitMs = 100;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame_fuzz: %s\n", what);
  std::abort();
}

void prepare_registry() {
  char dir[] = "/tmp/kord-frame-fuzz-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) fail("no scratch directory");
  if (!kord::make_area_directory("DISK/PESEL") || !kord::make_area_directory("DISK/LIST") ||
      !kord::create_letter_tree("DISK/UID32BASE") || !kord::create_letter_tree("DISK/START") ||
      !kord::write_area_marker("DISK/UID32BASE", "UID32BASE") ||
      !kord::write_area_marker("DISK/START", "START") || !kord::make_area_directory("BIN") ||
      !kord::replace_file_atomically("vexaKORD.config", "PORT_CENTRAL=8809&\n") ||
      !kord::replace_file_atomically("BIN/version", "1.0\nfuzz\n"))
    fail("cannot prepare the registry");
  std::fprintf(stderr, "frame_fuzz: working in %s\n", dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepare_registry();
  kord::set_key_schedule(kord::KeySchedule{});
  service().limit_node_exchanges(kNodeLimitMs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the server reads: at most one frame, zeros after what arrived.
  std::uint8_t frame[kord::FRAME_SIZE] = {};
  std::memcpy(frame, data, size < sizeof frame ? size : sizeof frame);

  std::uint8_t copy[kord::FRAME_SIZE];
  std::memcpy(copy, frame, sizeof copy);
  char plain[kord::PLAIN_SIZE + 1];
  kord::decodeV1(copy, plain);
  if (plain[kord::PLAIN_SIZE] != '\0') fail("plain block not terminated");

  const kord::ServedRequest served = kord::serve_frame(service(), frame);
  if (served.outcome == kord::RequestOutcome::unanswered) fail("request left unanswered");
  if (served.outcome == kord::RequestOutcome::not_understood) {
    if (!kord::is_not_understood(served.frame.data(), kord::FRAME_SIZE))
      fail("unknown command not answered plainly");
    return 0;
  }
  const std::string& reply = served.reply;
  if (reply.size() > kord::PLAIN_SIZE - 1) fail("reply longer than a frame carries");

  std::uint8_t answer[kord::FRAME_SIZE];
  std::memcpy(answer, served.frame.data(), sizeof answer);
  char back[kord::PLAIN_SIZE + 1];
  kord::decodeV1(answer, back);
  if (std::string_view(back) != std::string_view(reply).substr(0, reply.find('\0')))
    fail("reply does not unscramble to itself");
  for (std::size_t i = 1; i < kord::FRAME_SIZE; i += 2)
    if (answer[i] == 255) fail("noise byte 255");
  return 0;
}
