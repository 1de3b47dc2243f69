// Held changes: the registrations of one turn are kept in memory, seen by the lookups that
// follow them, and written once per file at the turn's end. Whatever happens to that write (a
// fault, a file changed by someone else, no index), the files and the answers are those of the
// same requests served one at a time.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "central/programs/storage_setup.h"
#include "central/service/audit.h"
#include "central/service/central_service.h"
#include "central/store/record_index.h"
#include "central/store/storage_layout.h"
#include "central/store/store.h"
#include "common/installation.h"
#include "common/sys_io.h"
#include "proto/scrambler.h"
#include "tests/central/local_nodes.h"
#include "tests/central/registry_requests.h"
#include "tests/support/index_cap.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

using Files = std::map<std::string, std::string>;

// Replies carry the time of their record: compared without it.
std::string reply_without_date(const std::string& text) {
  static const std::regex kDate("DATE=[^&\n]*&");
  return std::regex_replace(text, kDate, "DATE=&");
}

// A trail record without its time and the microseconds its request took.
std::string timeless_record(const std::string& line) {
  std::vector<std::string> columns;
  std::size_t at = 0;
  for (std::size_t blank; (blank = line.find(' ', at)) != std::string::npos; at = blank + 1)
    columns.push_back(line.substr(at, blank - at));
  columns.push_back(line.substr(at));
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (i != 0 && i != 6) out.append(columns[i]).push_back(' ');
  return out;
}

// The nth column of a trail record.
std::string record_column(const std::string& line, int nth) {
  std::size_t at = 0;
  for (int column = 0; column < nth; ++column) at = line.find(' ', at) + 1;
  return line.substr(at, line.find(' ', at) - at);
}

bool is_done(const std::string& answer) { return value_of(answer, "STATUS") == "done"; }

// The journals and working files of a tree, their dates masked; the trail is compared apart.
Files registry_files(Files files) {
  files.erase(kDefaultAuditFile);
  files.erase(kAuditKeyFile);
  return without_dates(std::move(files));
}

// What a run left: the answers in the order they came, the files, the trail.
struct Served {
  std::vector<std::string> answers;
  Files files;
  std::vector<std::string> records;  // timeless
};

// Where two files' lines part, by their departments, for a failure's message.
std::string where_lines_part(const std::string& got, const std::string& expected) {
  const std::vector<std::string> g = lines_of(got), e = lines_of(expected);
  std::size_t at = 0;
  while (at < g.size() && at < e.size() && g[at] == e[at]) ++at;
  auto around = [at](const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = at >= 2 ? at - 2 : 0; i < lines.size() && i < at + 4; ++i) {
      const std::string dep = value_of(lines[i], "DEP");
      out.append(dep == "<absent>" ? lines[i].substr(0, 40) : dep).push_back(' ');
    }
    return out;
  };
  return "lines part at line " + std::to_string(at + 1) + " of " + std::to_string(g.size()) +
         " (expected " + std::to_string(e.size()) + ")\n   got: " + around(g) +
         "\n  want: " + around(e);
}

void expect_same_files(const Files& got, const Files& expected) {
  Files paths = got;
  paths.insert(expected.begin(), expected.end());
  for (const auto& [path, unused] : paths) {
    const auto g = got.find(path);
    const auto e = expected.find(path);
    if (g == got.end() || e == expected.end())
      ADD_FAILURE() << path << (g == got.end() ? " missing" : " not expected");
    else if (g->second != e->second)
      ADD_FAILURE() << path << ": " << where_lines_part(g->second, e->second);
  }
}

void expect_same(const Served& got, const Served& expected) {
  ASSERT_EQ(got.answers.size(), expected.answers.size());
  for (std::size_t i = 0; i < got.answers.size(); ++i)
    EXPECT_EQ(reply_without_date(got.answers[i]), reply_without_date(expected.answers[i]))
        << "answer " << i;

  expect_same_files(got.files, expected.files);
  EXPECT_EQ(got.records, expected.records);
}

struct Company {
  std::string nip, regon;
  std::vector<std::string> departments;
};

// On file before every test: one company under both numbers, one under its NIP alone, one under
// its REGON alone.
const Company kCompanies[] = {
    {kNip, kRegon, {"A1", "A2"}},
    {kNip2, "null", {"B1"}},
    {"null", kRegon2, {"C1"}},
};

DepartmentRequest department(const std::string& dep, const std::string& nip,
                             const std::string& regon) {
  DepartmentRequest d;
  d.dep = dep;
  d.nip = nip;
  d.regon = regon;
  return d;
}

// A registry laid out afresh in a scratch directory of its own from the files of a setup (the
// trail's key among them, so that both hash alike), with a service whose loop the test turns:
// requests are taken as a round of accepts hands them on, and answered at the turn's end.
class Replica {
 public:
  Replica(const Files& files, KordSettings& settings) {
    // The areas with their markers and every file of the setup; no request here makes a
    // directory of the letter trees, which are left out for speed.
    for (const std::string& area : {settings.areas.pesel_base, settings.areas.list_base,
                                    settings.areas.uid32base, settings.areas.start_base})
      make_dirs(area);
    for (const auto& [path, bytes] : files) write_file(path, bytes, 0600);
    // What the process knows of another directory's files stays there.
    record_index().clear();
    drop_kept_record_files();
    std::string problem;
    bool made = false;
    audit_ = AuditTrail::open(settings, ::geteuid(), problem, made);
    EXPECT_TRUE(audit_) << problem;
    service_.emplace(settings, in_process_options(), audit_ ? &*audit_ : nullptr);
    // A journal or trail this process has not appended to yet has a tail it has not seen
    // whole: a held write to it gives way, and its requests are carried out again. A running
    // server has written to them before: a probe and a registration warm them here (the same
    // in every replica), and their answers and records are left out below.
    alone("TEST=H00&");
    alone(department("C1", "null", kRegon2).text());
    answers_.clear();
    answered_ = 0;
    trail_from_ = file_lines(kDefaultAuditFile).size();
  }

  void take(const std::string& text) {
    const std::size_t index = answers_.size();
    answers_.emplace_back("not answered");
    std::uint8_t frame[FRAME_SIZE];
    codeV1(text, frame);
    const RequestId id{-1, static_cast<std::uint32_t>(index + 1)};
    service_->take(frame, Caller{"127.0.0.1"}, id, [this, index](const Answer& a) {
      EXPECT_EQ(index, answered_) << "answered out of order";
      ++answered_;
      answers_[index] = a.frame != nullptr ? std::string(a.text) : "unanswered";
    });
  }
  void end_turn() { service_->server().loop().run_once(0); }
  std::string alone(const std::string& text) {
    take(text);
    end_turn();
    return answers_.back();
  }

  std::size_t answered() const { return answered_; }
  const std::vector<std::string>& answers() const { return answers_; }
  std::vector<std::string> trail() const {
    const std::vector<std::string> lines = file_lines(kDefaultAuditFile);
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(trail_from_, lines.size())),
            lines.end()};
  }
  Served served() const {
    Served r{answers_, registry_files(files_below("DISK")), {}};
    for (const std::string& line : trail()) r.records.push_back(timeless_record(line));
    return r;
  }

 private:
  ScratchDir dir_;
  std::optional<AuditTrail> audit_;
  std::optional<CentralService> service_;
  std::vector<std::string> answers_;
  std::size_t answered_ = 0;
  std::size_t trail_from_ = 0;
};

const Company& both_numbers() { return kCompanies[0]; }

// What the random turns met, summed over their seeds.
struct RandomTotals {
  int held_turns = 0;    // two or more changes waited for the turn's end
  int mended_turns = 0;  // a fault met the turn's end, and every registration still stands
  int refused_by_faults = 0;
};

class HeldChangesTest : public StorageTest {
 protected:
  void SetUp() override {
    use_shared_key_schedule();
    for (const Company& c : kCompanies) {
      for (const std::string& dep : c.departments) {
        const std::string reply = call(department(dep, c.nip, c.regon).text());
        ASSERT_TRUE(is_done(reply)) << reply;
        uid32_[c.nip + c.regon] = value_of(reply, "UID32");
      }
    }
    // Its nodes' address, which a department's data names.
    plant(address_file(uid32_of(both_numbers())), "IPADDR=10.0.0.1&\n");
    // The trail's key, made once: every replica hashes with it.
    std::string problem;
    bool made = false;
    ASSERT_TRUE(AuditTrail::open(settings(), ::geteuid(), problem, made)) << problem;
    setup_ = files_below("DISK");
  }
  void TearDown() override { set_write_fault({}); }

  // The requests served one at a time, each in a turn of its own, in a fresh replica of the
  // setup; before(i) runs before the ith.
  Served served_alone(const std::vector<std::string>& texts,
                      const std::function<void(std::size_t)>& before = {}) {
    Replica alone(setup_, settings());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (before) before(i);
      alone.alone(texts[i]);
    }
    return alone.served();
  }

  std::string uid32_of(const Company& c) { return uid32_[c.nip + c.regon]; }
  void check_random_turns(std::uint32_t seed, RandomTotals& totals);

  Files setup_;
  std::map<std::string, std::string> uid32_;
};

// ---------------------------------------------------------------------------------------------

// Random turns of registrations, re-registrations and refused requests, with write faults
// before some requests and before some turns' ends (where they meet the held write, and now and
// then a request carried out again after it):
// the files are exactly those the requests answered done leave when served alone, in order,
// without faults; every request is answered once, in order, and the trail records each answer.
void HeldChangesTest::check_random_turns(std::uint32_t seed, RandomTotals& totals) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto random_fault = [&] {
    return WriteFault{static_cast<long>(1 + random() % 9), random() % 2 == 0 ? ENOSPC : EIO,
                      random() % 2 == 0};
  };
  const std::string new_departments[] = {"N1", "N2", "N3", "N4"};
  // Each draw is a request and whether it is well formed.
  auto random_request = [&]() -> std::pair<std::string, bool> {
    const std::string fresh = new_departments[random() % std::size(new_departments)];
    const Company& a = kCompanies[0];
    switch (random() % 7) {
      case 0: {
        const Company& c = kCompanies[random() % std::size(kCompanies)];
        return {department(c.departments[random() % c.departments.size()], c.nip, c.regon).text(),
                true};
      }
      case 1: return {department(fresh, a.nip, a.regon).text(), true};
      case 2: return {department(fresh, a.nip, "null").text(), true};
      case 3: return {department(fresh, "null", a.regon).text(), true};
      case 4: return {department("B" + fresh, kCompanies[1].nip, "null").text(), true};
      case 5: return {department("C" + fresh, "null", kCompanies[2].regon).text(), true};
      default: {
        DepartmentRequest bad = department(fresh, a.nip, a.regon);
        bad.nodes = "null";
        return {bad.text(), false};
      }
    }
  };

  std::vector<std::string> texts;
  std::vector<bool> well_formed;
  int& held_turns = totals.held_turns;
  int& mended_turns = totals.mended_turns;
  Served run;
  std::vector<std::string> trail;
  {
    Replica registry(setup_, settings());
    for (int turn = 0; turn < 40; ++turn) {
      const std::size_t first = texts.size();
      const int requests = 1 + static_cast<int>(random() % 8);
      for (int r = 0; r < requests; ++r) {
        if (random() % 5 == 0) set_write_fault(random_fault());
        auto [text, ok] = random_request();
        texts.push_back(text);
        well_formed.push_back(ok);
        registry.take(text);
        set_write_fault({});
      }
      if (held_change_count() >= 2) ++held_turns;
      // Some fail a later write too, of a request carried out again. Their first fault is the
      // held write's first, which wrote nothing: an undo that fails then loses nothing either.
      const bool fault_at_end = random() % 2 == 0;
      if (fault_at_end) {
        WriteFault fault = random_fault();
        if (random() % 3 == 0) {
          fault.nth = 1;
          fault.partial = false;
          fault.again = static_cast<long>(1 + random() % 12);
        }
        set_write_fault(fault);
      }
      registry.end_turn();
      const bool hit = write_fault_hit();
      set_write_fault({});
      ASSERT_EQ(registry.answered(), texts.size()) << "turn " << turn << " left answers waiting";
      bool all_done = true;
      for (std::size_t i = first; i < texts.size(); ++i) {
        const bool done = is_done(registry.answers()[i]);
        if (!well_formed[i]) {
          EXPECT_FALSE(done) << texts[i];
        }
        all_done = all_done && (done || !well_formed[i]);
      }
      if (fault_at_end && hit && all_done) ++mended_turns;
    }
    run = registry.served();
    trail = registry.trail();
  }

  // The trail against the answers, in order. A refusal with the failed file's code may have
  // failed at the company file, and then be recorded, or at its record, and then not.
  const std::string failed_file = audit_failure_reply("add_department").value_or("none");
  std::size_t next = 0;
  std::vector<std::string> done_records, done_texts;
  int& refused_by_faults = totals.refused_by_faults;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& answer = run.answers[i];
    ASSERT_NE(answer, "unanswered") << texts[i];
    const std::string outcome = outcome_of(is_done(answer) ? 0 : -1, answer);
    const bool next_is_its = next < trail.size() &&
                             record_column(trail[next], 4) == "add_department" &&
                             record_column(trail[next], 5) == outcome;
    if (well_formed[i] && !is_done(answer)) ++refused_by_faults;
    if (answer == failed_file && !next_is_its) continue;
    if (!next_is_its) {
      ADD_FAILURE() << "no record of request " << i << " answered " << answer << "; next: "
                    << (next < trail.size() ? timeless_record(trail[next]) : "none");
      break;  // what follows is out of step
    }
    if (is_done(answer)) done_records.push_back(run.records[next]);
    ++next;
  }
  EXPECT_EQ(next, trail.size()) << "records of requests not answered so";

  std::vector<std::string> done_answers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!is_done(run.answers[i])) continue;
    done_answers.push_back(run.answers[i]);
    done_texts.push_back(texts[i]);
  }
  Served expected = served_alone(done_texts);
  Served got{done_answers, run.files, done_records};
  expect_same(got, expected);
  EXPECT_GT(done_texts.size(), texts.size() / 2);
}

// Over the seeds: changes were held, and the faults met held writes that only carrying their
// requests out again mends, and also refused some requests outright.
void expect_faults_met_held_writes(const RandomTotals& totals) {
  EXPECT_GE(totals.held_turns, 20);
  EXPECT_GT(totals.mended_turns, 0);
  EXPECT_GT(totals.refused_by_faults, 0);
}

// A few fixed seeds: each draws other sequences of the same kinds.
constexpr std::uint32_t kSeeds[] = {20261226, 1, 4, 5};

TEST_F(HeldChangesTest, RandomTurnsWithFaultsLeaveWhatTheirDoneRequestsLeaveServedAlone) {
  RandomTotals totals;
  for (const std::uint32_t seed : kSeeds) check_random_turns(seed, totals);
  expect_faults_met_held_writes(totals);
}

// The same where every read of a held file gives way: no index to answer it.
TEST_F(HeldChangesTest, RandomTurnsWithFaultsAndNoIndexLeaveWhatTheirDoneRequestsLeaveServedAlone) {
  IndexCap no_index(0);
  RandomTotals totals;
  for (const std::uint32_t seed : kSeeds) check_random_turns(seed, totals);
  expect_faults_met_held_writes(totals);
}

// A registration held in a turn is seen by the next of the same department in that turn, which
// is held too; a lookup that cannot be held finds the held changes written before it.
TEST_F(HeldChangesTest, RequestsOfTheSameTurnSeeTheHeldLines) {
  const Company& a = both_numbers();
  const std::string added = department("N1", a.nip, a.regon).text();
  const std::string other = department("N2", a.nip, a.regon).text();
  const std::string lookup = request("get_dep_data", {{"DEP", "N2"}, {"UID32", uid32_of(a)}});
  Served run;
  {
    Replica registry(setup_, settings());
    const std::string company = company_file(a.nip);
    const std::string before = read(company);
    registry.take(added);
    EXPECT_EQ(held_change_count(), 1u);
    registry.take(added);
    EXPECT_EQ(held_change_count(), 2u) << "the second found the first's lines in the index";
    EXPECT_EQ(read(company), before) << "nothing written before the turn's end";
    registry.end_turn();
    EXPECT_EQ(held_change_count(), 0u);

    registry.take(other);
    EXPECT_EQ(held_change_count(), 1u);
    registry.take(lookup);
    EXPECT_EQ(held_change_count(), 0u) << "written before the lookup";
    registry.end_turn();
    run = registry.served();
  }
  ASSERT_EQ(run.answers.size(), 4u);
  for (const std::string& answer : run.answers) EXPECT_TRUE(is_done(answer)) << answer;
  EXPECT_EQ(value_of(run.answers[0], "UID32"), value_of(run.answers[1], "UID32"));
  EXPECT_EQ(value_of(run.answers[0], "EUID"), value_of(run.answers[1], "EUID"));
  EXPECT_EQ(value_of(run.answers[3], "DEP"), "N2");
  EXPECT_EQ(value_of(run.answers[3], "EUID"), value_of(run.answers[2], "EUID"));
  // Each registration once, in order, at the company file's end.
  const std::vector<std::string> lines = lines_of(run.files[company_file(a.nip)]);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[lines.size() - 3].find("DEP=N1&"), std::string::npos);
  EXPECT_NE(lines[lines.size() - 2].find("DEP=N1&"), std::string::npos);
  EXPECT_NE(lines[lines.size() - 1].find("DEP=N2&"), std::string::npos);
  expect_same(run, served_alone({added, added, other, lookup}));
}

// Someone else changes a held company file between two requests of a turn: the held changes give
// way, and the requests answer and write as they would one at a time against the changed file,
// which keeps its change.
TEST_F(HeldChangesTest, AHeldFileChangedByAnotherWithinTheTurnLosesAndDoublesNothing) {
  const Company& a = both_numbers();
  const std::string company = company_file(a.nip);
  struct HandChange {
    const char* name;
    std::function<void()> make;
  } changes[] = {
      {"its last line appended again",
       [&] {
         // Appended in place, as another writer would: the inode stays.
         const std::string line = file_lines(company).back() + "\n";
         FILE* f = std::fopen(company.c_str(), "a");
         ASSERT_NE(f, nullptr);
         std::fputs(line.c_str(), f);
         std::fclose(f);
       }},
      {"replaced by a copy (another inode)",
       [&] {
         write_file(company + ".new", read(company));
         ASSERT_EQ(::rename((company + ".new").c_str(), company.c_str()), 0);
       }},
      {"cut back to its first line",
       [&] {
         const std::string bytes = read(company);
         ASSERT_EQ(::truncate(company.c_str(), static_cast<off_t>(bytes.find('\n') + 1)), 0);
       }},
  };
  const std::string first = department("N1", a.nip, a.regon).text();
  const std::string second = department("N2", a.nip, a.regon).text();
  for (const HandChange& change : changes) {
    SCOPED_TRACE(change.name);
    Served run;
    {
      Replica registry(setup_, settings());
      registry.take(first);
      ASSERT_EQ(held_change_count(), 1u);
      change.make();
      registry.take(second);
      registry.end_turn();
      run = registry.served();
    }
    for (const std::string& answer : run.answers) EXPECT_TRUE(is_done(answer)) << answer;
    expect_same(run, served_alone({first, second}, [&](std::size_t i) {
                      if (i == 0) change.make();
                    }));
  }
}

// Without a record index, or with one far beyond its cap, nothing held can be looked up: a
// request that reads a held file is carried out unheld after the held changes are written, and
// every answer and file is that of the requests served one at a time.
TEST_F(HeldChangesTest, WithoutAnIndexOrBeyondItsCapRequestsAnswerAsServedAlone) {
  const Company& a = both_numbers();
  const std::vector<std::string> texts = {
      department("N1", a.nip, a.regon).text(), department("N1", a.nip, a.regon).text(),
      department("N2", a.nip, "null").text(), department("A1", a.nip, a.regon).text(),
      department("B1", kCompanies[1].nip, "null").text()};
  for (const std::size_t bytes : {0, 1}) {
    SCOPED_TRACE("an index of " + std::to_string(bytes) + " bytes");
    IndexCap cap(bytes);
    Served run;
    {
      Replica registry(setup_, settings());
      registry.take(texts[0]);
      EXPECT_EQ(held_change_count(), 1u);
      registry.take(texts[1]);
      EXPECT_EQ(held_change_count(), 0u) << "given up and carried out after the held write";
      for (std::size_t i = 2; i < texts.size(); ++i) registry.take(texts[i]);
      registry.end_turn();
      run = registry.served();
    }
    for (const std::string& answer : run.answers) EXPECT_TRUE(is_done(answer)) << answer;
    expect_same(run, served_alone(texts));
  }
}

struct FaultKind {
  const char* name;
  int error;
  bool partial;
};
const FaultKind kFaultKinds[] = {{"full disk", ENOSPC, false},
                                 {"half written, then EIO", EIO, true}};

// A fault at each write of the held write (journals, working files, trail, flushes): every held
// write is undone and its requests carried out again, which then stand done, with the files and
// the trail of a run without faults.
TEST_F(HeldChangesTest, AFaultAtEachWriteOfTheHeldWriteIsMendedByCarryingItsRequestsOutAgain) {
  const Company& a = both_numbers();
  const std::vector<std::string> texts = {department("N1", a.nip, a.regon).text(),
                                          department("A1", a.nip, a.regon).text(),
                                          department("BN", kCompanies[1].nip, "null").text()};
  auto turn_with_fault = [&](const WriteFault& fault, long* calls) {
    Replica registry(setup_, settings());
    for (const std::string& text : texts) registry.take(text);
    EXPECT_EQ(held_change_count(), texts.size());
    set_write_fault(fault);
    registry.end_turn();
    if (calls != nullptr) *calls = write_calls_counted();
    EXPECT_EQ(write_fault_hit(), fault.nth != 0);
    set_write_fault({});
    return registry.served();
  };
  long calls = 0;
  const Served clean = turn_with_fault({}, &calls);
  for (const std::string& answer : clean.answers) ASSERT_TRUE(is_done(answer)) << answer;
  // Two journals, five working files, the trail, and their flushes.
  ASSERT_GE(calls, 7);
  for (const FaultKind& kind : kFaultKinds) {
    for (long nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(kind.name) + " at write " + std::to_string(nth));
      expect_same(turn_with_fault({nth, kind.error, kind.partial}, nullptr), clean);
    }
  }
}

// A held write fails, and so does a later write (of the undo, or of a request carried out
// again): each request is done with its lines on disk once, or refused with none of them, and
// the files are those of the done requests served alone. The first fault is the held write's
// first write, which puts nothing: an undo that fails after it has nothing to take back.
TEST_F(HeldChangesTest, RequestsCarriedOutAgainThatFailTooAreRefusedAndLeaveNothing) {
  const Company& a = both_numbers();
  const std::vector<std::string> texts = {department("N1", a.nip, a.regon).text(),
                                          department("A1", a.nip, a.regon).text(),
                                          department("BN", kCompanies[1].nip, "null").text()};
  std::map<std::vector<std::string>, Files> alone_by_done;
  int refused = 0, done = 0;
  for (long again = 1; again < 80; ++again) {
    SCOPED_TRACE("a second fault " + std::to_string(again) + " writes later");
    Served run;
    long hits = 0;
    {
      Replica registry(setup_, settings());
      for (const std::string& text : texts) registry.take(text);
      ASSERT_EQ(held_change_count(), texts.size());
      set_write_fault({1, EIO, false, false, {}, again});
      registry.end_turn();
      hits = write_faults_hit();
      set_write_fault({});
      run = registry.served();
    }
    ASSERT_EQ(run.answers.size(), texts.size());
    std::vector<std::string> done_texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (is_done(run.answers[i])) {
        ++done;
        done_texts.push_back(texts[i]);
      } else {
        ++refused;
        EXPECT_EQ(value_of(run.answers[i], "STATUS"), "refused") << run.answers[i];
      }
    }
    auto expected = alone_by_done.find(done_texts);
    if (expected == alone_by_done.end())
      expected = alone_by_done.emplace(done_texts, served_alone(done_texts).files).first;
    expect_same_files(run.files, expected->second);
    if (hits < 2) break;  // the second fault came after the last write
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(done, 0);
}

}  // namespace
}  // namespace kord::testing
