#pragma once
// The central server: scrambled request frames in, in order, one reply frame out for each.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "central/service/audit.h"
#include "central/service/node_notices.h"
#include "central/store/record_keys.h"
#include "central/store/store.h"
#include "common/kord_settings.h"
#include "common/metrics.h"
#include "common/server_frame.h"
#include "proto/frame.h"

namespace kord {

// What became of one request handed to the service.
enum class RequestOutcome : std::uint8_t {
  probe,           // the probe's reply
  done,            // its command's done reply
  refused,         // its command's refusal
  not_understood,  // it named no command: the plain "I love you." over the frame's first bytes
  unanswered,      // its connection is closed without a reply
};

// A request's reply as the service hands it on: the frame to send, and for callers that read
// it, the reply's text before it was scrambled and what the request came to. The texts and the
// frame hold only during the call.
struct Answer {
  RequestOutcome outcome = RequestOutcome::unanswered;
  std::string_view text;                // "" when not understood or unanswered
  const std::uint8_t* frame = nullptr;  // FRAME_SIZE bytes; nullptr: unanswered
};
using AnswerTo = std::function<void(const Answer& answer)>;

// The central server on its loop. A command that must tell local nodes is suspended while the
// loop carries its notices, and goes on when the nodes have answered; its reply then goes to its
// own caller. A request that touches the records of a suspended command (request_keys, and what
// the command learned while planning) is held until that command has answered, then served in
// the order the held requests arrived; every other request is served at once. A request's
// company numbers count with the UID32s their company files name. A caller of a suspended
// command that hangs up meanwhile loses only its reply: the command's file work is done all the
// same. A held request whose caller hangs up is dropped unserved; a request that would hold
// more than HELD_LIMIT is closed unanswered, which is logged at most once a minute.
//
// With an audit trail, every request leaves its record before its reply goes out (a registering
// command's within its Change), and so does every connection and request closed unanswered. A
// request whose record cannot be written is refused as for a failed file, or, when it has no
// such refusal, closed unanswered. The records the service writes itself wait for the end of
// the loop's turn and go to the trail in one write, in the order the requests came, before any
// of their replies; a command that may write its own record first has the waiting ones written.
class CentralService {
 public:
  // settings, the server's, and audit (none: no trail) must outlive the service; the loop runs
  // with options.
  CentralService(const KordSettings& settings, ServerOptions options,
                 AuditTrail* audit = nullptr);
  ~CentralService();
  CentralService(const CentralService&) = delete;
  CentralService& operator=(const CentralService&) = delete;

  Server& server() { return server_; }
  // One request as the loop has read it whole: frame (FRAME_SIZE bytes, as they came; changed
  // here) from caller, id naming it until it is answered. Its answer goes to answer_to, at once
  // or later from the loop, exactly once unless its caller hangs up while it is held. Every
  // request of the server's connections comes in here.
  void take(std::uint8_t* frame, const Caller& caller, RequestId id, AnswerTo answer_to);
  // Each exchange with a local node ends after limit_ms instead of kNodeExchangeLimitMs: for
  // tests and fuzz targets that must not wait for a node that never answers.
  void limit_node_exchanges(std::int64_t limit_ms) { node_limit_ms_ = limit_ms; }
  // Serves until *stop turns true; forever when stop is null.
  void run(const std::atomic<bool>* stop = nullptr) { server_.run(stop); }

 private:
  // A request held until the commands whose records it touches have answered.
  struct Held {
    RequestId id;
    std::vector<std::uint8_t> frame;  // as unscrambled
    std::string text;
    std::string caller;
    AnswerTo answer_to;
    RecordKeys keys;
    AuditedRequest audited;
    std::int64_t arrived_ns = 0;
  };
  // A request answered in this turn of the loop, its reply kept for the turn's end. Its record is
  // in the trail already when its command's change wrote it, else it is written with the turn's.
  struct Deferred {
    AnswerTo answer_to;
    AuditedRequest audited;
    std::string reply;
    std::string_view op;  // its OP label
    int result = 0;
    std::int64_t arrived_ns = 0;
    bool recorded = false;
    bool unanswerable = false;  // its record failed, and its command has no refusal for that
    // Its change waits with the held changes; if their writing fails, the request is carried out
    // again from its text.
    bool held = false;
    std::string text;
    std::string caller;
    // A request naming no command is answered over its own frame as the unscrambling left it.
    std::array<std::uint8_t, FRAME_SIZE> frame{};
  };
  // A command waiting for its local nodes.
  struct Suspended {
    RequestId id;
    AnswerTo answer_to;
    RecordKeys keys;
    NodeTelling telling;
    std::unique_ptr<NoticeRound> round;
    std::string_view op;  // its request's OP label: a command table name
    AuditedRequest audited;
    std::int64_t arrived_ns = 0;
  };

  void hold(RequestId id, AnswerTo answer_to, const std::uint8_t* frame, std::string_view text,
            const char* caller_address, RecordKeys keys, AuditedRequest audited,
            std::int64_t arrived_ns);
  void caller_gone(RequestId id);
  void carry_out(std::uint8_t* frame, std::string_view text, std::string_view caller_address,
                 RequestId id, AnswerTo& answer_to, AuditedRequest& audited,
                 std::int64_t arrived_ns);
  // The request's record, for the changes its command makes.
  RequestRecord record_for(const AuditedRequest& audited) const;
  // Writes the record unless the command's change has: false when the request must go
  // unanswered; reply holds its refusal when the record could not be written.
  bool record_reply(RequestRecord& record, const AuditedRequest& audited, int& result,
                    std::string& reply);
  bool write_record(RequestRecord& record);
  // The same without writing the records kept before it.
  bool write_record_now(RequestRecord& record);
  // Keeps the answer until the turn's end (write_deferred), and the record with it unless the
  // command's change has written it.
  void defer(const std::uint8_t* frame, AnswerTo& answer_to, AuditedRequest& audited, int result,
             const std::string& reply, std::string_view op, std::int64_t arrived_ns,
             bool recorded);
  // Dispatches the request, its change held when hold (see HoldScope); a request that could not
  // be held is carried out again, unheld, after the held changes are written.
  int dispatch_request(std::string_view text, std::string& reply,
                       std::string_view caller_address, NodeTelling& telling,
                       RequestRecord& record, bool hold);
  // Writes the held changes; when that fails (and undoes them all), their requests are carried
  // out again, one at a time and in order, and their kept answers replaced.
  void write_held();
  // The records of the first end kept answers still to be written, in one change, after the
  // held changes; the answers stay kept.
  void write_deferred_records(std::size_t end = SIZE_MAX);
  // Those records, then the kept answers, in the order they were given.
  void write_deferred();
  // The same at once, before the turn's end (a round of accepts ends, the service ends).
  void write_deferred_now();
  void record_dropped(const AuditedRequest& audited, std::string_view why);
  void record_unanswered(const Caller& caller, std::string_view why);
  bool must_wait(const RecordKeys& keys, std::size_t held_before) const;
  void suspend(RequestId id, AnswerTo answer_to, std::string_view text, NodeTelling telling,
               AuditedRequest audited, std::int64_t arrived_ns);
  void resume(Suspended* command, const std::vector<bool>& accepted);
  void serve_held();

  const KordSettings& settings_;
  AuditTrail* audit_;
  Server server_;
  std::vector<std::unique_ptr<Suspended>> suspended_;
  std::vector<std::unique_ptr<Suspended>> finished_;  // ended within their own callback
  EventLoop::Timer sweep_finished_;
  std::deque<Held> held_;
  // The first deferred_count_ hold answers; the others keep their texts' room for the next.
  std::vector<Deferred> deferred_;
  std::size_t deferred_count_ = 0;
  std::size_t unrecorded_count_ = 0;  // of those, the ones whose record is still to be written
  EventLoop::Timer write_deferred_;
  std::string deferred_lines_;
  metrics::Gauge held_gauge_;
  metrics::Gauge open_connections_gauge_;
  metrics::Gauge index_memory_gauge_;
  std::int64_t held_full_logged_ms_ = 0;  // when the last request over HELD_LIMIT was logged
  std::size_t held_full_closed_ = 0;      // closed unanswered since then
  std::int64_t node_limit_ms_ = kNodeExchangeLimitMs;
};

// What became of one request served without a connection.
struct ServedRequest {
  RequestOutcome outcome = RequestOutcome::unanswered;
  std::string reply;  // the reply text; "" when not understood or unanswered
  std::array<std::uint8_t, FRAME_SIZE> frame{};  // the reply frame as sent; zeros when unanswered
};

// Options for a service whose requests come in through serve_frame and serve_text: its loop
// listens on a free port of 127.0.0.1 that nobody is told of.
ServerOptions in_process_options();

// Hands service one request frame from caller, through take as the loop hands a connection's,
// and runs the service's loop here until it has been answered (a command that tells its nodes
// reaches them meanwhile): for the tests, benchmarks and fuzz targets, which serve requests
// without a connection. One at a time, on the thread that runs the service.
[[nodiscard]] ServedRequest serve_frame(CentralService& service, const std::uint8_t* frame,
                                        const Caller& caller = Caller{"127.0.0.1"});
// The same for a request text, scrambled as a caller scrambles it (at most 511 characters go).
[[nodiscard]] ServedRequest serve_text(CentralService& service, std::string_view text,
                                       const Caller& caller = Caller{"127.0.0.1"});

}  // namespace kord
