/*
 * Keeps the process's counters, histograms and gauges in one registry and renders them as text.
 * Events reach a series through counter() or histogram(), which turn the labels into a map key and
 * return a reference into the registry, so a caller may look a series up once and keep it. Gauges
 * work the other way round: a callback is stored and runs only when exposition_text() builds the
 * text. That function first creates the preset series, then walks the family table and writes each
 * family according to its kind. The registry has no locking, so calls must all come from one
 * thread.
 */
#include "common/metrics.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

namespace kord::metrics {

// The address of each of these objects is its key in the registry, so callers must pass the object
// itself; a copy would count into a separate entry that the text doesn't list.
const Family kRequests{"vexakord_requests_total", Kind::counter,
                       "Requests answered, by OP (probe, unknown for none in the command table) "
                       "and outcome (done, or the refusal code CP)."};
const Family kRequestSeconds{"vexakord_request_duration_seconds", Kind::histogram,
                             "Time from a request's arrival to its reply, by OP; a block's "
                             "includes the wait for its nodes, a held request's its wait."};
const Family kNodeExchanges{"vexakord_node_exchanges_total", Kind::counter,
                            "Notices sent to local nodes, by result: accepted, refused, silent "
                            "(connected, no reply in time), unreachable (no connection)."};
const Family kConnectionsRefused{"vexakord_connections_refused_total", Kind::counter,
                                 "Connections closed unread at accept, by reason: CALLERS, "
                                 "CALLER_LIMIT, descriptors, held_cap."};
const Family kHeldRequests{"vexakord_held_requests", Kind::gauge,
                           "Requests held behind a block waiting for its nodes."};
const Family kOpenConnections{"vexakord_open_connections", Kind::gauge,
                              "Connections of callers open now."};
const Family kJournalAppends{"vexakord_journal_appends_total", Kind::counter,
                             "Lines appended to the journals of the LIST area."};
const Family kJournalFlushSeconds{"vexakord_journal_flush_duration_seconds", Kind::histogram,
                                  "Time to flush a change's journals to disk (SYNC=1 only)."};
const Family kIndexMemory{"vexakord_index_memory_bytes", Kind::gauge,
                          "Memory held by the in-memory record index."};
const Family kStartTime{"vexakord_start_time_seconds", Kind::gauge,
                        "When the server started, in seconds since the epoch."};
const Family kBuildInfo{"vexakord_build_info", Kind::gauge,
                        "The server's version (BIN/version); the value is always 1."};

namespace {

// In the order the text lists them.
const Family* const kFamilies[] = {
    &kRequests,       &kRequestSeconds,  &kNodeExchanges, &kConnectionsRefused,
    &kHeldRequests,   &kOpenConnections, &kJournalAppends, &kJournalFlushSeconds,
    &kIndexMemory,    &kStartTime,       &kBuildInfo,
};

// Series that are listed at 0 before their first event, so that a dashboard's rate has a
// start and a reason that never happens still shows.
struct Preset {
  const Family* family;
  std::string_view label;
  // A row needs all four values: a missing one would be an empty view and be listed as a series
  // with an empty label value.
  std::string_view values[4];
};
const Preset kPresets[] = {
    {&kNodeExchanges, "result", {"accepted", "refused", "silent", "unreachable"}},
    {&kConnectionsRefused, "reason", {"CALLERS", "CALLER_LIMIT", "descriptors", "held_cap"}},
};

// Only the maps that fit the family's kind are written out, so a counter made on a gauge family
// would count without ever showing.
struct FamilyState {
  // Keyed by the series' labels as written between the braces.
  std::map<std::string, Counter, std::less<>> counters;
  std::map<std::string, Histogram, std::less<>> histograms;
  std::map<std::string, double, std::less<>> constants;
  // Ids only grow, so the highest key is the newest callback; when its handle goes, the one
  // registered before it is read again.
  std::map<std::uint64_t, std::function<double()>> gauges;  // the last one is read
};

struct Registry {
  std::map<const Family*, FamilyState> families;
  // Starts at 1 because a handle with id 0 owns no callback.
  std::uint64_t next_gauge = 1;
};

// Built at the first call, so code that runs during static initialisation finds it ready.
Registry& registry() {
  static Registry r;
  return r;
}

FamilyState& state(const Family& family) { return registry().families[&family]; }

void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// An empty label adds nothing, which gives an unlabelled series the key "". Two labels become
// op="X",outcome="done", the comma written only when something precedes it.
void append_label(std::string& out, std::string_view label, std::string_view value) {
  if (label.empty()) return;
  if (!out.empty()) out += ',';
  out.append(label).append("=\"");
  append_escaped(out, value);
  out += '"';
}

// The labels of a series as written between the braces, in a buffer kept for the next call:
// finding a series that is there already allocates nothing. Valid until the next call.
const std::string& labels_text(std::string_view label, std::string_view value,
                               std::string_view label2 = {}, std::string_view value2 = {}) {
  static std::string labels;
  labels.clear();
  append_label(labels, label, value);
  append_label(labels, label2, value2);
  return labels;
}

// Map nodes don't move when others are inserted, which is what keeps the returned reference valid.
// The key is copied into a string only when the series is new.
template <typename Map>
typename Map::mapped_type& series(Map& map, std::string_view labels) {
  auto it = map.find(labels);
  if (it == map.end()) it = map.emplace(std::string(labels), typename Map::mapped_type{}).first;
  return it->second;
}

void append_number(std::string& out, double value) {
  char buf[32];
  const auto [end, error] = std::to_chars(buf, buf + sizeof buf, value);
  if (error != std::errc()) return out.append("NaN"), void();
  out.append(buf, end);
}

// The largest 64-bit value has 20 digits, so the buffer always suffices and the error code needs
// no check.
void append_number(std::string& out, std::uint64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// name{labels} value
template <typename Number>
void append_sample(std::string& out, std::string_view name, std::string_view labels,
                   Number value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out += ' ';
  append_number(out, value);
  out += '\n';
}

// Buckets are cumulative, as the format requires: every line counts all observations up to its
// bound, so the +Inf line equals _count. The le label follows the series' own labels.
void append_histogram(std::string& out, std::string_view name, const std::string& labels,
                      const Histogram& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i <= Histogram::kBucketCount; ++i) {
    std::string with_le = labels;
    if (i < Histogram::kBucketCount) {
      // Fixed notation, as the client libraries write bounds: "0.0005", not "5e-04".
      char bound[32];
      const auto written = std::to_chars(bound, bound + sizeof bound,
                                         Histogram::kBucketBounds[i], std::chars_format::fixed);
      append_label(with_le, "le", std::string_view(bound, written.ptr));
    } else {
      append_label(with_le, "le", "+Inf");
    }
    append_sample(out, bucket, with_le, h.at_or_below(i));
  }
  append_sample(out, std::string(name) + "_sum", labels, h.sum());
  append_sample(out, std::string(name) + "_count", labels, h.count());
}

constexpr std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::counter: return "counter";
    case Kind::gauge: return "gauge";
    case Kind::histogram: return "histogram";
  }
  return "untyped";
}

void append_family(std::string& out, const Family& family, FamilyState& s) {
  out.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
  out.append("# TYPE ").append(family.name).append(" ").append(kind_text(family.kind));
  out += '\n';
  switch (family.kind) {
    case Kind::counter:
      for (const auto& [labels, c] : s.counters) append_sample(out, family.name, labels, c.value());
      break;
    case Kind::histogram:
      for (const auto& [labels, h] : s.histograms) append_histogram(out, family.name, labels, h);
      break;
    case Kind::gauge:
      // A registered callback hides any constants of the family; with neither, a single 0 is
      // written.
      if (!s.gauges.empty())
        append_sample(out, family.name, "", s.gauges.rbegin()->second());
      else if (!s.constants.empty())
        for (const auto& [labels, v] : s.constants) append_sample(out, family.name, labels, v);
      else
        append_sample(out, family.name, "", 0.0);
      break;
  }
}

}  // namespace

void Histogram::observe(double seconds) {
  const auto* at = std::lower_bound(std::begin(kBucketBounds), std::end(kBucketBounds), seconds);
  ++per_bucket_[static_cast<std::size_t>(at - std::begin(kBucketBounds))];
  sum_ += seconds;
  ++count_;
}

std::uint64_t Histogram::at_or_below(std::size_t i) const {
  std::uint64_t total = 0;
  for (std::size_t b = 0; b <= i && b <= kBucketCount; ++b) total += per_bucket_[b];
  return total;
}

Gauge::~Gauge() {
  if (id_ == 0) return;
  // The handle doesn't know its family, so every family is searched; ids are unique across
  // families, so at most one callback goes.
  for (auto& [family, s] : registry().families) s.gauges.erase(id_);
}

Gauge::Gauge(Gauge&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Gauge& Gauge::operator=(Gauge&& other) noexcept {
  if (this != &other) {
    // Takes over the current id and unregisters it at the end of this block. Without the
    // self-assignment check, the handle would drop its own callback.
    Gauge old(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Counter& counter(const Family& family, std::string_view label, std::string_view value) {
  return series(state(family).counters, labels_text(label, value));
}

// The order of the labels is part of the key: the same pairs swapped make a different series.
Counter& counter(const Family& family, std::string_view label1, std::string_view value1,
                 std::string_view label2, std::string_view value2) {
  return series(state(family).counters, labels_text(label1, value1, label2, value2));
}

Histogram& histogram(const Family& family, std::string_view label, std::string_view value) {
  return series(state(family).histograms, labels_text(label, value));
}

// Whatever read captures must outlive the returned handle, since the callback can run until the
// handle is destroyed.
Gauge gauge(const Family& family, std::function<double()> read) {
  const std::uint64_t id = registry().next_gauge++;
  state(family).gauges.emplace(id, std::move(read));
  return Gauge(id);
}

// The same labels overwrite the earlier value, while a different label value adds a second series
// beside it.
void set_constant(const Family& family, double value, std::string_view label,
                  std::string_view label_value) {
  state(family).constants[labels_text(label, label_value)] = value;
}

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so that the product is computed in 64 bits whatever the size of
  // time_t.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Timing::Timing(Histogram& into) : into_(into), start_ns_(monotonic_ns()) {}

Timing::~Timing() { into_.observe(static_cast<double>(monotonic_ns() - start_ns_) / 1e9); }

std::string exposition_text() {
  // Looking a counter up creates it at 0 and leaves an existing count as it is.
  for (const Preset& p : kPresets)
    for (std::string_view v : p.values) counter(*p.family, p.label, v);
  std::string out;
  for (const Family* family : kFamilies) append_family(out, *family, state(*family));
  return out;
}

// Gauge callbacks and constants are left as they are.
void reset_for_tests() {
  // Series stay (references to them stay valid); only their counts start again.
  for (auto& [family, s] : registry().families) {
    for (auto& [labels, c] : s.counters) c = Counter{};
    for (auto& [labels, h] : s.histograms) h = Histogram{};
  }
}

}  // namespace kord::metrics
