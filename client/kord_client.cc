/*
 * Turns command-line fields or standard input into fixed-size request frames, then sends one and
 * prints the reply text, or writes the frames to files. run drives the steps: parse_arguments
 * fills Options, build_request makes the text, request_frame packs it, send_frame or
 * send_frame_tls exchanges it, and read_reply unpacks the answer. The echo flag picks both frame
 * size and encoding, so it must stay the same from request to reply. Without echo, run loads the
 * key schedule before a frame is made. A failing step fills the problem string, which run prints.
 */
#include "client/kord_client.h"

#include <fcntl.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string_view>

#include "common/event_loop.h"
#include "common/field_string.h"
#include "common/sys_io.h"
#include "common/tls.h"
#include "common/unique_fd.h"
#include "proto/frame.h"
#include "proto/frame_exchange.h"
#include "proto/scrambler.h"

namespace kord::client {
namespace {

constexpr int kTimeoutMs = 10000;  // for the connection, the request and the reply together

std::size_t frame_size(bool echo) { return echo ? ECHO_FRAME_SIZE : FRAME_SIZE; }
// Characters of text a frame carries, its NUL not counted.
std::size_t text_capacity(bool echo) { return echo ? ECHO_FRAME_SIZE - 1 : PLAIN_SIZE - 1; }

bool parse_port(std::string_view text, int* port) {
  if (!all_digits(text, 5)) return false;
  int value = atoi_like(text);
  // Zero is refused because Options uses port 0 for "none given"; "--port 0" would otherwise turn
  // silently into the default.
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// A field argument: a key of letters, digits and "_", "=", a value without "&" or line breaks.
bool field_usable(std::string_view field, std::string* problem) {
  // The first "=" divides the field, so "A=B=C" has the key A and the value "B=C"; "=x" has an
  // empty key and is refused.
  std::size_t eq = field.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    *problem = "not a KEY=VALUE field: " + std::string(field);
    return false;
  }
  for (char c : field.substr(0, eq)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      *problem = "a key holds letters, digits and _ only: " + std::string(field);
      return false;
    }
  }
  // build_request closes each field with "&", so a value holding one, as in "A=1&B=2", would read
  // as two fields. The search can start at the "=" because the key has passed its own check.
  if (field.find_first_of("&\r\n", eq) != std::string_view::npos) {
    *problem = "a value cannot hold \"&\" or a line break: " + std::string(field);
    return false;
  }
  return true;
}

}  // namespace

std::string usage() {
  return "usage: kord_client [--host H] [--port P] [--echo] [--keys FILE] [--dump FILE] "
         "KEY=VALUE ...\n"
         "       kord_client --tls --port P [--ca FILE] [--cert FILE --key FILE] [options] "
         "KEY=VALUE ...\n"
         "       kord_client [options] -        (one request text from standard input)\n"
         "\n"
         "Sends one request and prints the reply text. The request is the fields given, in\n"
         "order, each closed by \"&\".\n"
         "  --host H     server address (default 127.0.0.1)\n"
         "  --port P     server port (default " +
         std::to_string(kDefaultCentralPort) + ", or " + std::to_string(kDefaultEchoPort) +
         " with --echo)\n"
         "  --echo       a plain 256-byte frame for vexaRIDA instead of a scrambled 1024-byte one\n"
         "  --tls        speak TLS to vexaKORD's TLS_PORT (give --port); the server's certificate\n"
         "               must chain to the CA and name the host given\n"
         "  --ca FILE    the CA the server's certificate chains to (default: the system's)\n"
         "  --cert FILE  a client certificate to show (PEM), with --key FILE its key\n"
         "  --keys FILE  key schedule of the scrambled frame (default ./" +
         kKeyScheduleFile + ")\n"
         "  --dump FILE  write the request frame to FILE instead of sending it; a scrambled\n"
         "               frame stays valid for the local date it was made on\n"
         "  --dump-dir DIR  one frame per request line of standard input, written to\n"
         "               DIR/000000.bin, DIR/000001.bin, ... (for load generators)\n"
         "  --help       this text\n"
         "  --version    the installation's version (BIN/version)\n"
         "Exit status: 0 a reply, 1 the plain \"I love you.\" answer, 2 a usage or connection "
         "error.\n";
}

// The loop only stores the arguments; combinations are tested after it, so the order of the
// options does not matter. On false, options may be partly filled.
bool parse_arguments(const std::vector<std::string>& args, Options* options, std::string* problem) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, so the loop does not read it again. Its look
    // does not matter: "--dump --echo" names a file "--echo".
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        *problem = a + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help") {
      options->help = true;
    } else if (a == "--echo") {
      options->echo = true;
    } else if (a == "--tls") {
      options->tls = true;
    } else if (a == "--ca" || a == "--cert" || a == "--key") {
      std::string* file = a == "--ca" ? &options->ca : a == "--cert" ? &options->cert : &options->key;
      if (!value(file)) return false;
      if (file->empty()) {
        *problem = a + " needs a file name";
        return false;
      }
    } else if (a == "--host") {
      if (!value(&options->host)) return false;
      if (options->host.empty()) {
        *problem = "--host needs an address";
        return false;
      }
    } else if (a == "--port") {
      if (!value(&v)) return false;
      if (!parse_port(v, &options->port)) {
        *problem = "not a port number: " + v;
        return false;
      }
    } else if (a == "--keys") {
      if (!value(&options->keys)) return false;
    } else if (a == "--dump") {
      if (!value(&options->dump)) return false;
      if (options->dump.empty()) {
        *problem = "--dump needs a file name";
        return false;
      }
    } else if (a == "--dump-dir") {
      if (!value(&options->dump_dir)) return false;
      if (options->dump_dir.empty()) {
        *problem = "--dump-dir needs a directory";
        return false;
      }
    } else if (a == "-") {
      options->from_stdin = true;
    } else if (a.size() > 1 && a[0] == '-' && a.find('=') == std::string::npos) {
      *problem = "unknown option " + a;
      return false;
    } else {
      // An argument with a leading "-" and a "=" lands here too: "--port=80" counts as a field,
      // and field_usable refuses its key for the "-".
      options->fields.push_back(a);
    }
  }
  if (options->help) return true;
  if (!options->tls && !(options->ca.empty() && options->cert.empty() && options->key.empty())) {
    *problem = "--ca, --cert and --key go with --tls";
    return false;
  }
  if (options->cert.empty() != options->key.empty()) {
    *problem = "--cert and --key go together";
    return false;
  }
  if (options->tls && options->echo) {
    *problem = "vexaRIDA has no TLS port: --tls and --echo do not go together";
    return false;
  }
  // Port 0 is accepted when frames go to files, since those modes never connect.
  if (options->tls && options->port == 0 && options->dump.empty() && options->dump_dir.empty()) {
    *problem = "--tls needs --port: the TLS port has no default";
    return false;
  }
  if (!options->dump_dir.empty()) {
    if (options->from_stdin || !options->fields.empty()) {
      *problem = "--dump-dir reads its requests from standard input: give no fields";
      return false;
    }
    // Leaves before the one-request checks and the default port: this mode takes many requests
    // from the input and does not connect.
    return true;
  }
  if (options->from_stdin && !options->fields.empty()) {
    *problem = "give either fields or \"-\", not both";
    return false;
  }
  if (!options->from_stdin && options->fields.empty()) {
    *problem = "no request: give KEY=VALUE fields or \"-\"";
    return false;
  }
  if (options->port == 0) options->port = options->echo ? kDefaultEchoPort : kDefaultCentralPort;
  return true;
}

bool build_request(const Options& options, std::istream& in, std::string* text,
                   std::string* problem) {
  text->clear();
  if (options.from_stdin) {
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // One "\n" goes first and then one "\r", so "A=1&\r\n" becomes "A=1&", while "A=1&\n\n" keeps
    // a line break.
    if (!text->empty() && text->back() == '\n') text->pop_back();
    if (!text->empty() && text->back() == '\r') text->pop_back();
    if (text->find('\0') != std::string::npos) {
      *problem = "the request text holds a NUL byte";
      return false;
    }
  } else {
    for (const std::string& field : options.fields) {
      if (!field_usable(field, problem)) return false;
      *text += field;
      *text += '&';
    }
  }
  // The limit holds for both sources and counts each closing "&": the field "A=1" takes four
  // characters. request_frame relies on this check, since for echo it would cut a longer text
  // silently.
  const std::size_t capacity = text_capacity(options.echo);
  if (text->size() > capacity) {
    *problem = "the request has " + std::to_string(text->size()) + " characters; a " +
               std::to_string(frame_size(options.echo)) + "-byte frame carries at most " +
               std::to_string(capacity);
    return false;
  }
  return true;
}

std::vector<std::uint8_t> request_frame(const std::string& text, bool echo) {
  // Starting from zeros gives the echo text its NUL and padding; the copy leaves the last byte
  // alone, so even the longest text keeps a NUL. codeV1 needs the key schedule, so
  // load_key_schedule must have succeeded before a call without echo.
  std::vector<std::uint8_t> frame(frame_size(echo), 0);
  if (echo)
    std::memcpy(frame.data(), text.data(), std::min(text.size(), frame.size() - 1));
  else
    codeV1(text, frame.data());
  return frame;
}

Reply read_reply(std::vector<std::uint8_t> frame, bool echo) {
  Reply reply;
  // Tested on the raw bytes before any decoding, because this answer comes unscrambled even to a
  // scrambled request.
  if (is_not_understood(frame.data(), frame.size())) {
    reply.not_understood = true;
    reply.text = kNotUnderstood;
    return reply;
  }
  if (echo) {
    const char* start = reinterpret_cast<const char*>(frame.data());
    // strnlen stops at the end of the frame, so a reply without a NUL is taken whole and not read
    // past.
    reply.text.assign(start, strnlen(start, frame.size()));
  } else {
    char plain[PLAIN_SIZE + 1];
    decodeV1(frame.data(), plain);
    reply.text = plain;
  }
  return reply;
}

bool send_frame(const std::string& host, int port, const std::vector<std::uint8_t>& frame,
                std::vector<std::uint8_t>* reply, std::string* problem) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *problem = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  // One limit for the whole exchange, whichever of the host's addresses takes the connection.
  const std::int64_t until = monotonic_ms() + kTimeoutMs;
  ExchangeEnd end;
  int connect_error = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    FramePeer peer;
    if (a->ai_addrlen > sizeof peer.to) continue;
    std::memcpy(&peer.to, a->ai_addr, a->ai_addrlen);
    peer.to_length = a->ai_addrlen;
    reply->assign(frame.size(), 0);
    // Each attempt gets what is left of the limit: if the first address used 4000 of the 10000 ms,
    // the second gets 6000. Once the limit has passed the result is 0, not a negative time.
    end = exchange_frames(peer, frame.data(), frame.size(), reply->data(),
                          std::max<std::int64_t>(until - monotonic_ms(), 0));
    // Only a connection that could not be made sends the next address a try.
    if (end.step != ExchangeEnd::Step::opening && end.step != ExchangeEnd::Step::connecting)
      break;
    // Only a failed connection gets here, and the last address's error is the one reported. After
    // a connection the loop has ended, since that server may already have the request and another
    // try could deliver it twice.
    connect_error = end.error;
  }
  freeaddrinfo(found);
  using Step = ExchangeEnd::Step;
  switch (end.step) {
    case Step::replied:
      return true;
    case Step::opening:
    case Step::connecting:
      *problem = "cannot connect to " + host + " port " + service + ": " +
                 std::strerror(connect_error);
      return false;
    case Step::sending:
      *problem = std::string("cannot send the request: ") + std::strerror(end.error);
      return false;
    case Step::receiving:
      break;
  }
  // The receiving step can end in three ways: the limit passed, the read failed, or the server
  // closed early. The last has no error code, so the message gives the count instead, as in "short
  // reply: 100 of 1024 bytes".
  if (end.timed_out)
    *problem = std::string("no reply: ") + std::strerror(end.error);
  else if (end.error != 0)
    *problem = std::string("cannot read the reply: ") + std::strerror(end.error);
  else
    *problem = "short reply: " + std::to_string(end.received) + " of " +
               std::to_string(reply->size()) + " bytes before the server closed";
  return false;
}

bool send_frame_tls(const Options& options, const std::vector<std::uint8_t>& frame,
                    std::vector<std::uint8_t>* reply, std::string* problem) {
  // tls_exchange_frames writes straight into this buffer, so it must have its full size before the
  // call.
  reply->assign(frame.size(), 0);
  TlsExchangeEnd end =
      tls_exchange_frames(options.host, options.port, {options.ca, options.cert, options.key},
                          frame.data(), frame.size(), reply->data(), kTimeoutMs);
  if (!end.replied) *problem = end.problem;
  return end.replied;
}

long dump_frames(std::istream& in, const std::string& dir, bool echo, std::string* problem) {
  if (!make_directory(dir, 0755)) {
    *problem = "cannot make " + dir + ": " + std::strerror(errno);
    return -1;
  }
  const std::size_t most = text_capacity(echo);
  long count = 0;
  std::string line;
  for (long number = 1; std::getline(in, line); ++number) {
    // getline has removed the "\n"; this drops the rest of a "\r\n" ending, so a line holding only
    // "\r" counts as empty and is skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.size() > most || line.find('\0') != std::string::npos) {
      *problem = "line " + std::to_string(number) + " does not fit a frame";
      return -1;
    }
    std::vector<std::uint8_t> frame = request_frame(line, echo);
    char name[32];
    // Six digits are the least, not the most: frame 1000000 gets seven. Even a 19-digit count
    // needs only 25 bytes with its NUL.
    std::snprintf(name, sizeof name, "/%06ld.bin", count);
    // Scratch frames: no flush to disk per file.
    UniqueFd fd = open_file(dir + name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The close is checked as well, since some write errors show only there. The chain stops at
    // the first failure, which leaves errno for the message.
    if (!fd || !write_full(fd.get(), frame.data(), frame.size()) || fd.close() != 0) {
      *problem = "cannot write " + dir + name + ": " + std::strerror(errno);
      return -1;
    }
    ++count;
  }
  return count;
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  auto failure = [&err](const std::string& problem) {
    err << "kord_client: " << problem << "\n";
    return kExitFailure;
  };
  Options options;
  std::string problem;
  if (!parse_arguments(args, &options, &problem))
    return failure(problem + " (kord_client --help tells how to use it)");
  if (options.help) {
    out << usage();
    return kExitReply;
  }
  // Comes before build_request, which would read all of the input as one single request.
  if (!options.dump_dir.empty()) {
    if (!options.echo && !load_key_schedule(options.keys, &problem)) return failure(problem);
    long count = dump_frames(in, options.dump_dir, options.echo, &problem);
    if (count < 0) return failure(problem);
    out << count << " frames in " << options.dump_dir << "\n";
    return kExitReply;
  }
  std::string text;
  if (!build_request(options, in, &text, &problem)) return failure(problem);
  // The plain echo frame needs no key schedule.
  if (!options.echo && !load_key_schedule(options.keys, &problem)) return failure(problem);

  std::vector<std::uint8_t> frame = request_frame(text, options.echo);
  if (!options.dump.empty()) {
    // The view needs an explicit size, as the frame can hold zero bytes that would end a C string.
    std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
    if (!replace_file_atomically(options.dump, bytes))
      return failure("cannot write " + options.dump + ": " + std::strerror(errno));
    return kExitReply;
  }

  std::vector<std::uint8_t> reply_frame;
  const bool sent = options.tls ? send_frame_tls(options, frame, &reply_frame, &problem)
                                : send_frame(options.host, options.port, frame, &reply_frame,
                                             &problem);
  if (!sent) return failure(problem);
  Reply reply = read_reply(std::move(reply_frame), options.echo);
  out << reply.text << "\n";
  // The text is printed in both cases; the exit status alone tells a script whether the request
  // was understood.
  return reply.not_understood ? kExitNotUnderstood : kExitReply;
}

}  // namespace kord::client
