/*
 * Serves the two blocking notices as a local node. The run function parses the command line, loads
 * the key schedule, stores the options for the whole file and starts a server around
 * node_executor. For each request the executor unscrambles the frame, lets answer decide on the
 * text, and writes the reply over the same frame. A notice is checked against the kNotices table
 * and goes into the journal before it is confirmed.
 */
#include "node/talo_node.h"

#include <ostream>
#include <string>

#include "common/field_string.h"
#include "common/server_frame.h"
#include "common/sys_io.h"
#include "proto/frame.h"
#include "proto/numbers.h"
#include "proto/scrambler.h"

namespace kord::talo {
namespace {

// The executor receives only a frame and an address, so it finds its options here; they must be
// set before serving starts.
NodeOptions node_options;

// The length must match exactly, and a capital, digit or other character outside a to z refuses
// the whole value.
bool lowercase_identifier(std::string_view v) {
  if (v.size() != kIdentifierLength) return false;
  for (char c : v)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// A department code as the central server files it: not "null", at most 39 characters. The
// empty code is one the central server registers ("DEP=&") and so may block.
bool department_code(std::string_view v) {
  // kNotFoundMark is what select_value stores for a missing field, so it cannot pass as a code.
  return v.size() <= 39 && v != "null" && v != kNotFoundMark;
}

// One row for each command, with its own check for the first field; the second field is checked
// the same way for both commands.
struct Notice {
  std::string_view command;
  std::string_view first_key;   // DEP or PESEL
  bool (*first_ok)(std::string_view);
  std::string_view second_key;  // EUID or EUIDP
};

bool personal_number(std::string_view v) { return check_form_pesel(v) == 1; }

const Notice kNotices[] = {
    {"block_department", "DEP", department_code, "EUID"},
    {"block_user_by_KORD", "PESEL", personal_number, "EUIDP"},
};

// The tail brings its own closing "&": block_department with "done&" gives
// "RE=block_department&STATUS=done&".
std::string reply_for(std::string_view command, std::string_view status_tail) {
  std::string r = "RE=";
  r.append(command).append("&STATUS=").append(status_tail);
  return r;
}

}  // namespace

std::string usage() {
  return "usage: talo_node [--port P] [--keys FILE] [--journal FILE] [--refuse]\n"
         "\n"
         "The reference local registry node. Answers the central server's notices\n"
         "\"block_department\" and \"block_user_by_KORD\" and appends each accepted one to\n"
         "its journal.\n"
         "  --port P        listening port (default " + std::to_string(kDefaultPort) + ")\n"
         "  --keys FILE     key schedule shared with the central server\n"
         "                  (default ./" + std::string(kKeyScheduleFile) + ")\n"
         "  --journal FILE  where accepted notices are appended (default ./" +
         kDefaultJournal + ")\n"
         "  --refuse        refuse every notice\n"
         "  --help          this text\n"
         "  --version       the installation's version (BIN/version)\n";
}

// Options are stored as they are met, so a repeated one keeps its last value, and a failure leaves
// the earlier ones set.
bool parse_arguments(const std::vector<std::string>& args, NodeOptions* options,
                     std::string* problem) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like and moves i past it: "--keys --refuse" names
    // a key file "--refuse".
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        *problem = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--port") {
      if (!value(v)) return false;
      // The digit check comes first, so a text such as "80x" is refused before any conversion; 0
      // fails the range.
      if (!all_digits(v, 5) || atoi_like(v) < 1 || atoi_like(v) > 65535) {
        *problem = "--port takes a number from 1 to 65535";
        return false;
      }
      options->port = atoi_like(v);
    } else if (a == "--keys") {
      if (!value(options->keys)) return false;
    } else if (a == "--journal") {
      if (!value(options->journal)) return false;
    } else if (a == "--refuse") {
      options->refuse = true;
    } else if (a == "--help" || a == "-h") {
      options->help = true;
    } else {
      *problem = "unknown option " + a;
      return false;
    }
  }
  return true;
}

// The probe is looked at first, so a text with both TEST=H00 and an OP gets the probe reply and
// leaves no journal line. A refused notice still returns true; false means that OP is missing or
// unknown.
bool answer(std::string_view request, const NodeOptions& options, std::string& reply) {
  auto test = find_value(request, "TEST");
  if (test && *test == "H00") {
    reply.assign(kProbeReply);
    return true;
  }
  auto op = find_value(request, "OP");
  if (!op) return false;
  for (const Notice& n : kNotices) {
    if (*op != n.command) continue;
    auto first = find_value(request, n.first_key);
    auto second = find_value(request, n.second_key);
    // The journal keeps one notice a line: a text holding a line break would add lines of its
    // own, notices the node never took.
    if (!first || !second || !n.first_ok(*first) || !lowercase_identifier(*second) ||
        request.find_first_of("\r\n") != std::string_view::npos) {
      // Form is checked before the refuse option, so a malformed notice gets this reason even from
      // a node that refuses everything.
      reply = reply_for(n.command, "refused&CP=incorrect_qvector&");
    } else if (options.refuse) {
      reply = reply_for(n.command, "refused&CP=node_refuses&");
    } else if (append_line(options.journal, request) != 0) {
      reply = reply_for(n.command, "refused&CP=no_file&");
    } else {
      // Reached only after the journal line was appended, so "done" is never sent for a notice
      // that append_line failed to record.
      reply = reply_for(n.command, "done&");
    }
    return true;
  }
  return false;
}

void set_options(const NodeOptions& options) { node_options = options; }

int node_executor(std::uint8_t* frame, const char*) {
  // One byte more than the plain block, for the NUL that ends the text.
  char text[PLAIN_SIZE + 1];
  decodeV1(frame, text);
  std::string reply;
  if (!answer(text, node_options, reply)) {
    // This answer goes out unscrambled, so it must not pass through codeV1.
    write_not_understood(frame);
    return 0;
  }
  codeV1(reply, frame);
  return 0;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  NodeOptions options;
  std::string problem;
  if (!parse_arguments(args, &options, &problem)) {
    err << "talo_node: " << problem << "\n" << usage();
    return 2;
  }
  // Help is answered before the key schedule is loaded, so it works without a key file.
  if (options.help) {
    out << usage();
    return 0;
  }
  if (!load_key_schedule(options.keys, &problem)) {
    err << "talo_node: " << problem << "\n";
    return 2;
  }
  set_options(options);
  ServerOptions server_options(FRAME_SIZE);
  server_options.port = std::to_string(options.port);
  Server s(server_options, node_executor);
  // std::endl flushes the line now, since s.run() then holds this thread while serving.
  out << "talo_node: listening on port " << s.listening_port() << ", journal " << options.journal
      << (options.refuse ? ", refusing every notice" : "") << std::endl;
  s.run();
  return 0;
}

}  // namespace kord::talo
