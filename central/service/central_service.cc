#include "central/service/central_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "central/commands/dispatcher.h"
#include "central/store/record_index.h"
#include "central/service/request_metrics.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/sys_io.h"
#include "proto/scrambler.h"

namespace kord {
namespace {

// Room for any reply a handler writes, so that serving a request allocates nothing.
constexpr std::size_t kReplyCapacity = 2 * PLAIN_SIZE;
// Requests closed for want of room in the held queue are logged at most this often.
constexpr std::int64_t kHeldFullLogIntervalMs = 60000;
// The commands that never write a change, and so never their own record: their records may wait
// for the turn's end behind others without coming out of order. The probe and a request naming
// no command are of them too.
constexpr std::string_view kLookupsOnly[] = {"check_user", "get_node", "get_dep_data"};

// The commands whose changes may be held for the round's one write per file: their lookups
// are answered by the record index, which holds the held lines, and their changes only append.
constexpr std::string_view kHoldable[] = {"add_department"};

bool may_hold(std::string_view text) {
  const std::optional<std::string_view> op = find_value(text, "OP");
  return op && std::find(std::begin(kHoldable), std::end(kHoldable), *op) != std::end(kHoldable);
}

bool writes_no_change(std::string_view command) {
  return command.empty() ||
         std::find(std::begin(kLookupsOnly), std::end(kLookupsOnly), command) !=
             std::end(kLookupsOnly);
}

char request_text[PLAIN_SIZE + 1];

std::string& cleared_reply_buffer() {
  static std::string reply;
  reply.reserve(kReplyCapacity);  // a no-op once done, unless a handler swapped the buffer out
  reply.clear();
  return reply;
}

void unscramble(const KordSettings& settings, std::uint8_t* frame) {
  decodeV1(frame, request_text);
  if (settings.test_mode) {
    std::printf("EXEC REC[2]: %s\n", request_text);
    std::fflush(stdout);
  }
}

RequestOutcome outcome_of_result(int result) {
  switch (result) {
    case 1: return RequestOutcome::probe;
    case 0: return RequestOutcome::done;
    case -2: return RequestOutcome::not_understood;
    default: return RequestOutcome::refused;
  }
}

// The reply into the frame and on to answer_to: the plain "I love you." over the frame's start
// for a request that named no command (result -2), else the reply text scrambled.
void answer_with(const KordSettings& settings, int result, const std::string& reply,
                 std::uint8_t* frame, const AnswerTo& answer_to) {
  const RequestOutcome outcome = outcome_of_result(result);
  if (outcome == RequestOutcome::not_understood) {
    if (settings.test_mode) {
      std::printf("TEST: %.*s\n", static_cast<int>(kNotUnderstood.size()), kNotUnderstood.data());
      std::fflush(stdout);
    }
    write_not_understood(frame);
    answer_to(Answer{outcome, {}, frame});
    return;
  }
  if (settings.test_mode) {
    std::printf("EXEC OUT[2]: %s\n", reply.c_str());
    std::fflush(stdout);
  }
  codeV1(reply, frame);
  answer_to(Answer{outcome, reply, frame});
}

void answer_unanswered(const AnswerTo& answer_to) { answer_to(Answer{}); }

// A request whose record could not be written: its command's refusal for a failed file into
// result and reply, or false when it has none and must go unanswered.
bool refuse_unrecorded(std::string_view command, int& result, std::string& reply) {
  std::optional<std::string> refusal = audit_failure_reply(command);
  if (!refusal) return false;
  reply = std::move(*refusal);
  result = -1;
  return true;
}

ServerOptions with_unanswered(ServerOptions options, UnansweredHook hook) {
  options.unanswered = std::move(hook);
  return options;
}

// The service whose idle connections give way when the store finds no descriptor left.
EventLoop* relieving_loop = nullptr;

bool relieve_from_idle_connection() {
  return relieving_loop && relieving_loop->relieve_descriptor_shortage();
}

}  // namespace

CentralService::CentralService(const KordSettings& settings, ServerOptions options,
                               AuditTrail* audit)
    : settings_(settings),
      audit_(audit),
      server_(with_unanswered(std::move(options),
                              audit == nullptr ? UnansweredHook()
                                               : [this](const Caller& caller,
                                                        std::string_view why) {
                                                   record_unanswered(caller, why);
                                                 }),
              [this](std::uint8_t* frame, const Caller& caller, RequestId id) {
                take(frame, caller, id, [this, id](const Answer& answer) {
                  if (answer.frame != nullptr)
                    server_.reply(id, answer.frame);
                  else
                    server_.close_unanswered(id);
                });
                return kReplyLater;
              }),
      held_gauge_(metrics::gauge(metrics::kHeldRequests,
                                 [this] { return static_cast<double>(held_.size()); })),
      open_connections_gauge_(metrics::gauge(metrics::kOpenConnections, [this] {
        return static_cast<double>(server_.open_connections());
      })),
      index_memory_gauge_(metrics::gauge(
          metrics::kIndexMemory, [] { return static_cast<double>(index_memory_bytes()); })) {
  relieving_loop = &server_.loop();
  set_descriptor_relief(relieve_from_idle_connection);
  server_.on_caller_gone([this](RequestId id) { caller_gone(id); });
  // The records of a round of accepts are written, and its requests answered, before the loop
  // waits again: their connections need no watch.
  server_.on_round_end([this] { write_deferred_now(); });
}

CentralService::~CentralService() {
  if (relieving_loop == &server_.loop()) {
    relieving_loop = nullptr;
    set_descriptor_relief(nullptr);
  }
  server_.loop().cancel(sweep_finished_);
  write_deferred_now();
}

void CentralService::take(std::uint8_t* frame, const Caller& caller, RequestId id,
                          AnswerTo answer_to) {
  const std::int64_t arrived_ns = metrics::monotonic_ns();
  unscramble(settings_, frame);
  const std::string_view text(request_text);
  const char* caller_address = caller.address;
  AuditedRequest audited;
  if (audit_ != nullptr) audited = audited_request(caller, text, audit_->hasher());
  // Only while a command is suspended does it matter what a request touches.
  if (!suspended_.empty() || !held_.empty()) {
    RecordKeys keys = request_keys(settings_.areas, text);
    if (must_wait(keys, held_.size())) {
      hold(id, std::move(answer_to), frame, text, caller_address, std::move(keys),
           std::move(audited), arrived_ns);
      return;
    }
  }
  carry_out(frame, text, caller_address, id, answer_to, audited, arrived_ns);
}

RequestRecord CentralService::record_for(const AuditedRequest& audited) const {
  RequestRecord record;
  if (audit_ == nullptr) return record;
  record.fd = audit_->fd();
  record.path = audit_->path();
  record.ends_whole_at = audit_->ends_whole_at();
  record.line = [&audited](std::string_view outcome) { return audit_line(audited, outcome); };
  return record;
}

bool CentralService::write_record(RequestRecord& record) {
  // Those of earlier requests go first, the held changes' with them.
  write_held();
  write_deferred_records();
  return write_record_now(record);
}

bool CentralService::write_record_now(RequestRecord& record) {
  Change change(settings_);
  RequestRecordScope scope(&record);
  if (change.append_request_record() && change.commit()) return true;
  log_store_error(change.error());
  return false;
}

bool CentralService::record_reply(RequestRecord& record, const AuditedRequest& audited,
                                  int& result, std::string& reply) {
  if (audit_ == nullptr || record.written) return true;
  record.outcome = outcome_of(result, reply);
  return write_record(record) || refuse_unrecorded(audited.command, result, reply);
}

void CentralService::record_dropped(const AuditedRequest& audited, std::string_view why) {
  if (audit_ == nullptr) return;
  RequestRecord record = record_for(audited);
  record.outcome.assign("dropped:").append(why);
  write_record(record);
}

void CentralService::record_unanswered(const Caller& caller, std::string_view why) {
  record_dropped(audited_connection(caller), why);
}

void CentralService::hold(RequestId id, AnswerTo answer_to, const std::uint8_t* frame,
                          std::string_view text, const char* caller_address, RecordKeys keys,
                          AuditedRequest audited, std::int64_t arrived_ns) {
  if (held_.size() < static_cast<std::size_t>(std::max(settings_.held_limit, 1))) {
    held_.push_back({id, std::vector<std::uint8_t>(frame, frame + FRAME_SIZE), std::string(text),
                     caller_address, std::move(answer_to), std::move(keys), std::move(audited),
                     arrived_ns});
    return;
  }
  // Past the cap a request is neither kept nor carried out: its caller sees the connection
  // closed without a reply, as for a connection over CALLER_LIMIT.
  record_dropped(audited, "held_limit");
  answer_unanswered(answer_to);
  metrics::count(metrics::kConnectionsRefused, "reason", "held_cap");
  ++held_full_closed_;
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  if (held_full_logged_ms_ != 0 && now_ms - held_full_logged_ms_ < kHeldFullLogIntervalMs) return;
  held_full_logged_ms_ = now_ms;
  std::fprintf(stderr,
               "held requests at HELD_LIMIT (%d): request from %s closed unanswered (%zu since "
               "the last such line)\n",
               settings_.held_limit, caller_address, held_full_closed_);
  std::fflush(stderr);
  held_full_closed_ = 0;
}

void CentralService::caller_gone(RequestId id) {
  // A held request whose caller has gone is never carried out: no one waits for it.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->id.fd != id.fd || it->id.serial != id.serial) continue;
    record_dropped(it->audited, "gone");
    held_.erase(it);
    // Requests held behind it alone may go now.
    serve_held();
    return;
  }
}

bool CentralService::must_wait(const RecordKeys& keys, std::size_t held_before) const {
  if (!keys.any) return false;
  for (const auto& s : suspended_)
    if (s->keys.overlaps(keys)) return true;
  // Nor may it overtake a request held before it that touches the same records.
  for (std::size_t i = 0; i < held_before && i < held_.size(); ++i)
    if (held_[i].keys.overlaps(keys)) return true;
  return false;
}

void CentralService::carry_out(std::uint8_t* frame, std::string_view text,
                               std::string_view caller_address, RequestId id,
                               AnswerTo& answer_to, AuditedRequest& audited,
                               std::int64_t arrived_ns) {
  // Only the commands that may hold their change run before the held changes are written.
  const bool hold = may_hold(text);
  if (!hold) write_held();
  // A command that may write its own record writes it after those of the requests before it.
  if (!writes_no_change(audited.command)) write_deferred_records();
  std::string& reply = cleared_reply_buffer();
  NodeTelling telling;
  RequestRecord record = record_for(audited);
  const std::size_t held_before = held_change_count();
  const int result = dispatch_request(text, reply, caller_address, telling, record, hold);
  if (result == kTellsNodes) {
    suspend(id, std::move(answer_to), text, std::move(telling), std::move(audited), arrived_ns);
    return;
  }
  // The audit record has found the request's command already.
  const std::string_view op = audit_ != nullptr ? command_op_label(audited.command, result)
                                                : request_op_label(text, result);
  // Every answer waits for the turn's end, those of changes too: sent together, the turn's
  // replies find their callers' threads awake more often, which spares each send a wake-up.
  defer(frame, answer_to, audited, result, reply, op, arrived_ns,
        audit_ == nullptr || record.written);
  if (held_change_count() > held_before) {
    Deferred& d = deferred_[deferred_count_ - 1];
    d.held = true;
    d.text.assign(text);
    d.caller.assign(caller_address);
  }
}

int CentralService::dispatch_request(std::string_view text, std::string& reply,
                                     std::string_view caller_address, NodeTelling& telling,
                                     RequestRecord& record, bool hold) {
  RequestRecordScope scope(audit_ != nullptr ? &record : nullptr);
  {
    HoldScope held(hold);
    const int result = dispatch(settings_, text, reply, caller_address, telling);
    if (!hold || !hold_abandoned()) return result;
  }
  // What it answered stands for nothing: it wrote nothing, and is carried out unheld after the
  // changes held before it (and the records of any of their requests carried out again).
  write_held();
  write_deferred_records();
  reply.clear();
  record.written = false;
  record.outcome = RequestRecord().outcome;
  return dispatch(settings_, text, reply, caller_address, telling);
}

void CentralService::write_held() {
  // None held: also while their requests are carried out again below, whose marks stay.
  if (held_change_count() == 0) return;
  if (write_held_changes(settings_.sync_journals())) {
    for (std::size_t i = 0; i < deferred_count_; ++i) deferred_[i].held = false;
    return;
  }
  // Every held write is undone: each held request is carried out again on its own, as if it
  // had come alone, and answers for itself.
  for (std::size_t i = 0; i < deferred_count_; ++i) {
    Deferred& d = deferred_[i];
    if (!d.held) continue;
    d.held = false;
    write_deferred_records(i);
    std::string& reply = cleared_reply_buffer();
    NodeTelling telling;
    RequestRecord record = record_for(d.audited);
    d.result = dispatch_request(d.text, reply, d.caller, telling, record, false);
    d.reply.assign(reply);
    d.op = audit_ != nullptr ? command_op_label(d.audited.command, d.result)
                             : request_op_label(d.text, d.result);
    d.recorded = audit_ == nullptr || record.written;
    if (!d.recorded) ++unrecorded_count_;
  }
}

void CentralService::defer(const std::uint8_t* frame, AnswerTo& answer_to,
                           AuditedRequest& audited, int result, const std::string& reply,
                           std::string_view op, std::int64_t arrived_ns, bool recorded) {
  if (deferred_count_ == deferred_.size()) deferred_.emplace_back();
  Deferred& d = deferred_[deferred_count_++];
  d.answer_to = std::move(answer_to);
  d.audited = std::move(audited);
  d.reply.assign(reply);
  d.op = op;
  d.result = result;
  d.arrived_ns = arrived_ns;
  d.recorded = recorded;
  d.unanswerable = false;
  if (!recorded) ++unrecorded_count_;
  if (outcome_of_result(result) == RequestOutcome::not_understood)
    std::copy(frame, frame + FRAME_SIZE, d.frame.begin());
  if (write_deferred_.id == 0)
    write_deferred_ = server_.loop().after(0, [this] {
      write_deferred_ = {};
      write_deferred();
    });
}

void CentralService::write_deferred_now() {
  server_.loop().cancel(write_deferred_);
  write_deferred();
}

void CentralService::write_deferred_records(std::size_t end) {
  if (unrecorded_count_ == 0) return;
  write_held();  // their records come before these
  end = std::min(end, deferred_count_);
  deferred_lines_.clear();
  const Deferred* first = nullptr;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const Deferred& d = deferred_[i];
    if (d.recorded) continue;
    ++taken;
    if (first == nullptr)
      first = &d;
    else
      deferred_lines_.push_back('\n');
    deferred_lines_.append(audit_line(d.audited, outcome_of(d.result, d.reply)));
  }
  if (first == nullptr) return;
  unrecorded_count_ -= taken;  // before the write, which would otherwise come back here first
  RequestRecord record = record_for(first->audited);
  record.line = [this](std::string_view) { return deferred_lines_; };
  const bool written = write_record_now(record);
  for (std::size_t i = 0; i < end; ++i) {
    Deferred& d = deferred_[i];
    if (d.recorded) continue;
    d.recorded = true;
    if (!written && !refuse_unrecorded(d.audited.command, d.result, d.reply))
      d.unanswerable = true;
  }
}

void CentralService::write_deferred() {
  write_held();
  write_deferred_records();
  if (deferred_count_ == 0) return;
  const std::size_t count = deferred_count_;
  deferred_count_ = 0;
  std::uint8_t frame[FRAME_SIZE] = {};
  // An answer only writes to its connection, or to the test's copy: nothing here brings a new
  // request that would take one of these places meanwhile. Each keeps its reply's room for the
  // next turn.
  for (std::size_t i = 0; i < count; ++i) {
    Deferred& d = deferred_[i];
    const AnswerTo answer_to = std::move(d.answer_to);
    if (d.unanswerable) {
      answer_unanswered(answer_to);
      continue;
    }
    count_request(d.op, d.result, d.reply, d.arrived_ns);
    const bool over_its_frame = outcome_of_result(d.result) == RequestOutcome::not_understood;
    answer_with(settings_, d.result, d.reply, over_its_frame ? d.frame.data() : frame, answer_to);
  }
}

void CentralService::suspend(RequestId id, AnswerTo answer_to, std::string_view text,
                             NodeTelling telling, AuditedRequest audited,
                             std::int64_t arrived_ns) {
  auto command = std::make_unique<Suspended>();
  Suspended* raw = command.get();
  raw->id = id;
  raw->answer_to = std::move(answer_to);
  raw->op = request_op_label(text, kTellsNodes);
  raw->arrived_ns = arrived_ns;
  raw->audited = std::move(audited);
  raw->keys = request_keys(text);
  raw->keys.add(telling.keys);
  raw->telling = std::move(telling);
  std::vector<Notice> notices = std::move(raw->telling.notices);
  suspended_.push_back(std::move(command));
  raw->round = std::make_unique<NoticeRound>(
      server_.loop(), std::move(notices),
      [this, raw](std::vector<bool> accepted) { resume(raw, accepted); }, node_limit_ms_);
}

void CentralService::resume(Suspended* command, const std::vector<bool>& accepted) {
  write_held();  // its writes come after them
  std::string& reply = cleared_reply_buffer();
  int result;
  RequestRecord record = record_for(command->audited);
  {
    CommandScope scope(command->telling.op);
    RequestRecordScope record_scope(audit_ != nullptr ? &record : nullptr);
    result = command->telling.finish(accepted, reply);
  }
  if (record_reply(record, command->audited, result, reply)) {
    count_request(command->op, result, reply, command->arrived_ns);
    std::uint8_t frame[FRAME_SIZE] = {};
    // A caller that has gone meanwhile gets nothing; the command's writes stand.
    answer_with(settings_, result, reply, frame, command->answer_to);
  } else {
    answer_unanswered(command->answer_to);
  }

  // The command leaves the suspended ones; it is destroyed once its round has returned.
  for (auto it = suspended_.begin(); it != suspended_.end(); ++it) {
    if (it->get() != command) continue;
    finished_.push_back(std::move(*it));
    suspended_.erase(it);
    break;
  }
  if (sweep_finished_.id == 0)
    sweep_finished_ = server_.loop().after(0, [this] {
      sweep_finished_ = {};
      finished_.clear();
    });
  serve_held();
}

void CentralService::serve_held() {
  for (std::size_t i = 0; i < held_.size();) {
    if (must_wait(held_[i].keys, i)) {
      ++i;
      continue;
    }
    Held request = std::move(held_[i]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    carry_out(request.frame.data(), request.text, request.caller, request.id, request.answer_to,
              request.audited, request.arrived_ns);
  }
}

ServerOptions in_process_options() {
  ServerOptions options(FRAME_SIZE);
  // Built whole rather than assigned: GCC 12 at -O3 warns (-Wrestrict) on assigning these
  // literals, wrongly.
  options.port = std::string(1, '0');
  options.listen_address = std::string(std::string_view("127.0.0.1"));
  return options;
}

ServedRequest serve_frame(CentralService& service, const std::uint8_t* frame,
                          const Caller& caller) {
  std::array<std::uint8_t, FRAME_SIZE> request;
  std::copy(frame, frame + FRAME_SIZE, request.begin());
  ServedRequest served;
  bool answered = false;
  // Numbers no connection's descriptor shares: the loop never tells of such a caller gone.
  static std::uint32_t serial = 0;
  service.take(request.data(), caller, RequestId{-1, ++serial}, [&](const Answer& answer) {
    served.outcome = answer.outcome;
    served.reply.assign(answer.text);
    if (answer.frame != nullptr)
      std::copy(answer.frame, answer.frame + FRAME_SIZE, served.frame.begin());
    answered = true;
  });
  while (!answered) service.server().loop().run_once(-1);
  return served;
}

ServedRequest serve_text(CentralService& service, std::string_view text, const Caller& caller) {
  std::uint8_t frame[FRAME_SIZE];
  codeV1(text, frame);
  return serve_frame(service, frame, caller);
}

}  // namespace kord
