#pragma once
// The central server's executor: one scrambled request frame in, one reply frame out.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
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

// Unscrambles the frame, hands the text to the dispatcher and scrambles its reply into the frame.
// A request that names no command is answered with the plain "I love you." and a NUL over the
// frame's first 12 bytes, the rest of the frame left as it is; the result is then 0, otherwise
// the dispatcher's. The frame is FRAME_SIZE bytes. A command that tells local nodes waits for
// them here; the server's loop uses CentralService instead. With TEST=1 in settings the request
// and the reply are traced.
int executor(const KordSettings& settings, std::uint8_t* frame, const char* caller_address);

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
// such refusal, closed unanswered.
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
  // Serves until *stop turns true; forever when stop is null.
  void run(const std::atomic<bool>* stop = nullptr) { server_.run(stop); }

 private:
  // A request held until the commands whose records it touches have answered.
  struct Held {
    RequestId id;
    std::vector<std::uint8_t> frame;  // as unscrambled
    std::string text;
    std::string caller;
    RecordKeys keys;
    AuditedRequest audited;
    std::int64_t arrived_ns = 0;
  };
  // A command waiting for its local nodes.
  struct Suspended {
    RequestId id;
    RecordKeys keys;
    NodeTelling telling;
    std::unique_ptr<NoticeRound> round;
    std::string_view op;  // its request's OP label: a command table name
    AuditedRequest audited;
    std::int64_t arrived_ns = 0;
  };

  int serve(std::uint8_t* frame, const Caller& caller, RequestId id);
  void hold(RequestId id, const std::uint8_t* frame, std::string_view text,
            const char* caller_address, RecordKeys keys, AuditedRequest audited,
            std::int64_t arrived_ns);
  void caller_gone(RequestId id);
  int carry_out(std::uint8_t* frame, std::string_view text, std::string_view caller_address,
                RequestId id, AuditedRequest& audited, std::int64_t arrived_ns);
  // The request's record, for the changes its command makes.
  RequestRecord record_for(const AuditedRequest& audited) const;
  // Writes the record unless the command's change has: false when the request must go
  // unanswered; reply holds its refusal when the record could not be written.
  bool record_reply(RequestRecord& record, const AuditedRequest& audited, int result,
                    std::string& reply);
  bool write_record(RequestRecord& record);
  void record_dropped(const AuditedRequest& audited, std::string_view why);
  void record_unanswered(const Caller& caller, std::string_view why);
  bool must_wait(const RecordKeys& keys, std::size_t held_before) const;
  void suspend(RequestId id, std::string_view text, NodeTelling telling, AuditedRequest audited,
               std::int64_t arrived_ns);
  void resume(Suspended* command, const std::vector<bool>& accepted);
  void serve_held();

  const KordSettings& settings_;
  AuditTrail* audit_;
  Server server_;
  std::vector<std::unique_ptr<Suspended>> suspended_;
  std::vector<std::unique_ptr<Suspended>> finished_;  // ended within their own callback
  EventLoop::Timer sweep_finished_;
  std::deque<Held> held_;
  metrics::Gauge held_gauge_;
  metrics::Gauge open_connections_gauge_;
  metrics::Gauge index_memory_gauge_;
  std::int64_t held_full_logged_ms_ = 0;  // when the last request over HELD_LIMIT was logged
  std::size_t held_full_closed_ = 0;      // closed unanswered since then
};

}  // namespace kord
