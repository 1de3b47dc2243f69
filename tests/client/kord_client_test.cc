// kord_client: its command line, its frames, and whole runs against loopback servers.

#include "client/kord_client.h"

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/server_frame.h"
#include "proto/scrambler.h"
#include "tests/central/running_service.h"
#include "tests/support/scratch.h"

namespace kord::client {
namespace {

using kord::testing::ScratchDir;

// Plain 256-byte frames as the address-echo server answers them: the probe, or the refusal.
int echo_executor(std::uint8_t* frame, const char*) {
  // The probe is looked for anywhere in the text, not only at its start; a request without it,
  // such as "OP=nothing&", gets the refusal.
  const char* reply = std::strstr(reinterpret_cast<char*>(frame), "TEST=H00&") ? "REPLY=vexaRIDA&"
                                                                              : "I love you.";
  std::memcpy(frame, reply, std::strlen(reply) + 1);
  return 0;
}

// Port "0" lets the system choose a free port, so tests do not collide with each other or with a
// running server. The number chosen must then be asked of the server, which is what the port()
// methods below are for.
ServerOptions any_port(std::size_t frame_size) {
  ServerOptions options(frame_size);
  options.port = "0";
  return options;
}

// Runs a Server on a thread of its own for as long as the object lives. Tests call port() straight
// after construction without waiting for the thread, so the port must already be known once
// server_ is built.
class LoopbackServer {
 public:
  LoopbackServer(std::size_t frame_size, Executor executor)
      : server_(any_port(frame_size), executor),
        thread_([this] { server_.run(&stop_); }) {}
  ~LoopbackServer() {
    // The flag has to be set before the join: join() waits for run() to return, and this flag is
    // what tells run() to end. The join itself cannot be dropped, since destroying a joinable
    // std::thread terminates the program.
    stop_ = true;
    thread_.join();
  }
  std::string port() const { return std::to_string(server_.listening_port()); }

 private:
  Server server_;
  std::atomic<bool> stop_{false};
  // Declared last on purpose. Members are built in declaration order, and the thread starts using
  // server_ and stop_ as soon as it exists.
  std::thread thread_;
};

// The central server itself, with its default settings.
class CentralServer {
 public:
  CentralServer() : service_(settings_, any_port(FRAME_SIZE)) {}
  std::string port() const { return std::to_string(service_.port()); }

 private:
  // Must stay above service_, whose constructor is given it; the reverse destruction order also
  // keeps it alive until service_ is gone.
  KordSettings settings_;
  kord::testing::RunningService service_;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Calls the client's run() inside the test process, with string streams in place of the standard
// ones. Without an input argument, standard input is at its end from the first read.
Outcome run_with(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = run(args, in, out, err);
  return {status, out.str(), err.str()};
}

TEST(KordClientArguments, DefaultsAndOptions) {
  Options o;
  std::string problem;
  ASSERT_TRUE(parse_arguments({"TEST=H00"}, &o, &problem)) << problem;
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, kDefaultCentralPort);
  EXPECT_EQ(o.keys, "keyschedule.config");
  EXPECT_FALSE(o.echo);

  // With no --port given, --echo alone moves the default from the central port to the echo port.
  Options e;
  ASSERT_TRUE(parse_arguments({"--echo", "TEST=H00"}, &e, &problem)) << problem;
  EXPECT_EQ(e.port, kDefaultEchoPort);

  Options all;
  ASSERT_TRUE(parse_arguments({"--host", "10.0.0.7", "--port", "9000", "--keys", "k.conf", "--dump",
                               "f.bin", "OP=get_UID64", "X=1"},
                              &all, &problem))
      << problem;
  EXPECT_EQ(all.host, "10.0.0.7");
  EXPECT_EQ(all.port, 9000);
  EXPECT_EQ(all.keys, "k.conf");
  EXPECT_EQ(all.dump, "f.bin");
  // Arguments that are not options are kept as fields, in the order given and not yet checked or
  // joined; build_request does that later.
  EXPECT_EQ(all.fields, (std::vector<std::string>{"OP=get_UID64", "X=1"}));

  Options tls;
  ASSERT_TRUE(parse_arguments({"--tls", "--port", "8810", "--ca", "ca.crt", "--cert", "c.crt",
                               "--key", "c.key", "TEST=H00"},
                              &tls, &problem))
      << problem;
  EXPECT_TRUE(tls.tls);
  EXPECT_EQ(tls.port, 8810);
  EXPECT_EQ(tls.ca, "ca.crt");
  EXPECT_EQ(tls.cert, "c.crt");
  EXPECT_EQ(tls.key, "c.key");
}

TEST(KordClientArguments, MisuseIsRefused) {
  // Where a row carries "A=1" it has a valid request, so the refusal must come from the rule its
  // comment names. 65536 is one above the highest port, and "80x" shows that a number followed by
  // other characters is not cut down to 80.
  const std::vector<std::vector<std::string>> bad = {
      {},                               // no request
      {"--port"},                       // option without its value
      {"--port", "0", "A=1"},           // not a port
      {"--port", "65536", "A=1"},
      {"--port", "80x", "A=1"},
      {"--port", "-5", "A=1"},
      {"--host", "", "A=1"},
      {"--dump", "", "A=1"},
      {"--frobnicate", "A=1"},          // unknown option
      {"-", "A=1"},                     // both stdin and fields
      {"--tls", "A=1"},                 // the TLS port has no default
      {"--tls", "--echo", "--port", "9000", "A=1"},  // vexaRIDA has no TLS port
      {"--ca", "ca.crt", "A=1"},        // TLS files without --tls
      {"--tls", "--port", "9000", "--cert", "c.crt", "A=1"},  // a certificate without its key
      {"--tls", "--port", "9000", "--ca", "", "A=1"},
  };
  for (const auto& args : bad) {
    // Both are fresh for each row, so a message left by the row before cannot satisfy the check
    // that the problem is told.
    Options o;
    std::string problem;
    EXPECT_FALSE(parse_arguments(args, &o, &problem)) << ::testing::PrintToString(args);
    EXPECT_FALSE(problem.empty());
  }
}

TEST(KordClientRequest, FieldsAreJoinedInOrderEachClosedByAmpersand) {
  struct Case {
    std::vector<std::string> fields;
    bool echo;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {{"TEST=H00"}, false, "TEST=H00&"},
      {{"OP=add_usr", "PESEL=44051401458", "NAME="}, false, "OP=add_usr&PESEL=44051401458&NAME=&"},
      {{"A=x=y"}, false, "A=x=y&"},           // a value may hold "="
      {{"NOVALUE"}, false, nullptr},          // no "="
      {{"=x"}, false, nullptr},               // no key
      {{"A=b&C=d"}, false, nullptr},          // "&" would make a second field
      {{"A=line\nbreak"}, false, nullptr},
      {{"K Y=1"}, false, nullptr},
  };
  for (const Case& c : cases) {
    Options o;
    // The options are filled in by hand, without parse_arguments, so a refusal here is
    // build_request's own.
    o.fields = c.fields;
    o.echo = c.echo;
    std::istringstream in;
    std::string text, problem;
    bool ok = build_request(o, in, &text, &problem);
    if (c.expected) {
      EXPECT_TRUE(ok) << problem;
      EXPECT_EQ(text, c.expected);
    } else {
      EXPECT_FALSE(ok) << ::testing::PrintToString(c.fields) << " gave " << text;
    }
  }
}

TEST(KordClientRequest, TextMustFitItsFrame) {
  // The three characters around the value are "A=" and "&". A value of 508 makes a text of 511,
  // the longest a scrambled frame takes, and 509 makes 512, which is refused. For the plain
  // 256-byte frame the same step lies between 255 and 256, which leaves one byte for the closing
  // NUL.
  struct Case {
    std::size_t value_length;
    bool echo;
    bool fits;
  } cases[] = {
      {511 - 3, false, true}, {512 - 3, false, false},  // "A=" + value + "&"
      {255 - 3, true, true},  {256 - 3, true, false},
  };
  for (const Case& c : cases) {
    Options o;
    o.echo = c.echo;
    o.fields = {"A=" + std::string(c.value_length, 'v')};
    std::istringstream in;
    std::string text, problem;
    EXPECT_EQ(build_request(o, in, &text, &problem), c.fits) << c.value_length << " " << c.echo;
  }
}

TEST(KordClientRequest, StandardInputGivesOneTextWithoutItsLineBreak) {
  // Text from standard input is passed on as it stands apart from one closing LF or CRLF. Empty
  // input is accepted and gives an empty request, whereas an empty command line is refused by
  // parse_arguments.
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"TEST=H00&\n", "TEST=H00&"},
      {"TEST=H00&\r\n", "TEST=H00&"},
      {"OP=x&A=b&", "OP=x&A=b&"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Options o;
    o.from_stdin = true;
    std::istringstream in(c.input);
    std::string text, problem;
    ASSERT_TRUE(build_request(o, in, &text, &problem)) << problem;
    EXPECT_EQ(text, c.expected);
  }
}

TEST(KordClientFrames, ScrambledAndPlainFramesCarryTheText) {
  std::vector<std::uint8_t> scrambled = request_frame("TEST=H00&", false);
  ASSERT_EQ(scrambled.size(), FRAME_SIZE);
  // Shows that the text is not left readable at the head of the frame; the next line then shows
  // that read_reply gets it back.
  EXPECT_NE(std::memcmp(scrambled.data(), "TEST", 4), 0);
  EXPECT_EQ(read_reply(scrambled, false).text, "TEST=H00&");

  std::vector<std::uint8_t> plain = request_frame("TEST=H00&", true);
  ASSERT_EQ(plain.size(), ECHO_FRAME_SIZE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data())), "TEST=H00&");
  // The text is 9 characters long, so everything from byte 9 on must be zero padding.
  EXPECT_TRUE(std::all_of(plain.begin() + 9, plain.end(), [](std::uint8_t b) { return b == 0; }));

  // A refusal arrives in plain text even where frames are scrambled, so read_reply has to
  // recognise it before unscrambling. The 12 bytes copied include the NUL, and the 0x33 filler
  // behind them must not matter.
  std::vector<std::uint8_t> refusal(FRAME_SIZE, 0x33);
  std::memcpy(refusal.data(), "I love you.", 12);
  EXPECT_TRUE(read_reply(refusal, false).not_understood);
  EXPECT_TRUE(read_reply(std::vector<std::uint8_t>(refusal.begin(), refusal.begin() + 256), true)
                  .not_understood);

  // A plain frame without a NUL is read to its end, not past it.
  std::vector<std::uint8_t> full(ECHO_FRAME_SIZE, 'z');
  EXPECT_EQ(read_reply(full, true).text, std::string(ECHO_FRAME_SIZE, 'z'));
}

TEST(KordClientRun, CentralServerProbeAndUnknownCommand) {
  ScratchDir dir;
  CentralServer server;
  Outcome probe = run_with({"--port", server.port(), "TEST=H00"});
  EXPECT_EQ(probe.status, kExitReply) << probe.err;
  EXPECT_EQ(probe.out, "REPLY=vexaKORD&\n");

  Outcome unknown = run_with({"--port", server.port(), "OP=no_such_command"});
  EXPECT_EQ(unknown.status, kExitNotUnderstood) << unknown.err;
  EXPECT_EQ(unknown.out, "I love you.\n");

  Outcome from_stdin = run_with({"--port", server.port(), "-"}, "TEST=H00&\n");
  EXPECT_EQ(from_stdin.status, kExitReply) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, "REPLY=vexaKORD&\n");
}

TEST(KordClientRun, EchoServerGetsPlainFrames) {
  LoopbackServer server(ECHO_FRAME_SIZE, echo_executor);
  Outcome probe = run_with({"--echo", "--port", server.port(), "TEST=H00"});
  EXPECT_EQ(probe.status, kExitReply) << probe.err;
  // The server's reply has no line break; the client adds the one seen here.
  EXPECT_EQ(probe.out, "REPLY=vexaRIDA&\n");
  Outcome other = run_with({"--echo", "--port", server.port(), "OP=nothing"});
  EXPECT_EQ(other.status, kExitNotUnderstood);
  EXPECT_EQ(other.out, "I love you.\n");
}

TEST(KordClientRun, ConnectionAndReplyFailuresExitWithTwo) {
  ScratchDir dir;
  int nobody = kord::testing::free_port();
  Outcome refused = run_with({"--port", std::to_string(nobody), "TEST=H00"});
  EXPECT_EQ(refused.status, kExitFailure);
  EXPECT_NE(refused.err.find("cannot connect"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  // A server of the other frame size answers 256 bytes to a 1024-byte client and closes: a
  // short reply, or a reset when the close finds request bytes unread.
  LoopbackServer echo(ECHO_FRAME_SIZE, echo_executor);
  Outcome short_reply = run_with({"--port", echo.port(), "TEST=H00"});
  EXPECT_EQ(short_reply.status, kExitFailure);
  // Only the word "reply" is matched because the run may end in either of the two ways above, each
  // with its own message.
  EXPECT_NE(short_reply.err.find("reply"), std::string::npos) << short_reply.err;
  EXPECT_EQ(short_reply.out, "");

  Outcome usage_error = run_with({"--port", "x", "TEST=H00"});
  EXPECT_EQ(usage_error.status, kExitFailure);
  // Misuse shares its exit status with a failed connection, so the pointer to --help is what tells
  // them apart.
  EXPECT_NE(usage_error.err.find("--help"), std::string::npos);
}

TEST(KordClientRun, UnusableKeyScheduleIsRefused) {
  ScratchDir dir;
  kord::testing::write_file(dir / "bad.config", "KEY_POWER=11&\n");
  Outcome r = run_with({"--keys", dir / "bad.config", "--dump", dir / "f.bin", "TEST=H00"});
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_FALSE(r.err.empty());
  // With --dump no server is involved, and the missing file shows that the key schedule is checked
  // before any frame is written.
  EXPECT_FALSE(kord::testing::exists(dir / "f.bin"));
}

TEST(KordClientRun, DumpWritesTheRequestFrameInsteadOfSending) {
  ScratchDir dir;
  // No server is started and no port given: a dump ends with the status of a successful reply
  // although nothing was sent.
  Outcome scrambled = run_with({"--dump", dir / "probe.bin", "TEST=H00"});
  EXPECT_EQ(scrambled.status, kExitReply) << scrambled.err;
  std::string bytes = kord::testing::read_file_or_empty(dir / "probe.bin");
  ASSERT_EQ(bytes.size(), FRAME_SIZE);
  EXPECT_EQ(read_reply(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), false).text,
            "TEST=H00&");

  Outcome plain = run_with({"--echo", "--dump", dir / "echo.bin", "-"}, "TEST=H00&\n");
  EXPECT_EQ(plain.status, kExitReply) << plain.err;
  std::string echo = kord::testing::read_file_or_empty(dir / "echo.bin");
  // The 9 characters of the text and 247 NULs make up the 256 bytes of a plain frame.
  EXPECT_EQ(echo, "TEST=H00&" + std::string(ECHO_FRAME_SIZE - 9, '\0'));
}

TEST(KordClientRun, DumpDirWritesOneFramePerRequestLineInOrder) {
  ScratchDir dir;
  // Four lines give three frames: the empty one is skipped, the CRLF is stripped like a bare LF,
  // and the last line counts without a line break.
  Outcome r = run_with({"--dump-dir", dir / "frames"}, "TEST=H00&\n\nOP=get_UID64&\r\nOP=x&");
  EXPECT_EQ(r.status, kExitReply) << r.err;
  EXPECT_EQ(r.out, "3 frames in " + (dir / "frames") + "\n");
  const char* expected[] = {"TEST=H00&", "OP=get_UID64&", "OP=x&"};
  for (int i = 0; i < 3; ++i) {
    // File names are six digits counted from 000000. The fixed "00000" prefix holds only while i
    // is a single digit.
    std::string bytes = kord::testing::read_file_or_empty(dir / ("frames/00000" + std::to_string(i) + ".bin"));
    ASSERT_EQ(bytes.size(), FRAME_SIZE) << i;
    EXPECT_EQ(read_reply(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), false).text,
              expected[i]);
  }
  // The skipped empty line must not use up a number.
  EXPECT_FALSE(kord::testing::exists(dir / "frames/000003.bin"));

  // 512 characters is one more than fits; the message counts input lines from 1, while files count
  // from 0.
  Outcome too_long = run_with({"--dump-dir", dir / "long"}, std::string(512, 'x') + "\n");
  EXPECT_EQ(too_long.status, kExitFailure);
  EXPECT_NE(too_long.err.find("line 1 does not fit a frame"), std::string::npos) << too_long.err;
  // With --dump-dir the requests come from standard input, so a field on the command line is
  // misuse.
  EXPECT_EQ(run_with({"--dump-dir", dir / "f", "OP=x"}).status, kExitFailure);
}

TEST(KordClientRun, HelpTellsTheOptions) {
  Outcome r = run_with({"--help"});
  EXPECT_EQ(r.status, kExitReply);
  for (const char* word : {"--host", "--port", "--echo", "--keys", "--dump", "--dump-dir", "--help"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(KordClientProgram, ExitStatusesOfTheBuiltProgram) {
  ScratchDir dir;
  CentralServer server;
  const std::string program = kord::testing::built_program("client", "kord_client");
  // Statuses are written as plain numbers because they are what a calling script sees: 0 for a
  // reply, 1 for a request not understood, 2 for a failure. The failing rows expect empty output,
  // as their messages go to standard error.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;
  } cases[] = {
      {{"--port", server.port(), "TEST=H00"}, 0, "REPLY=vexaKORD&\n"},
      {{"--port", server.port(), "OP=nothing"}, 1, "I love you.\n"},
      {{"--port", std::to_string(kord::testing::free_port()), "TEST=H00"}, 2, ""},
      {{}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramResult r = run_program(argv);
    // Separates a program that could not be started from one that ran and returned the wrong
    // status.
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.output, c.output) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kord::client
