#include "central/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "central/commands/commands.h"
#include "central/programs/storage_setup.h"
#include "common/kord_settings.h"
#include "tests/central/registry_requests.h"
#include "tests/support/scratch.h"

namespace kord {
namespace {

struct Row {
  const char* op;
  CommandHandler handler;
  bool gets_caller_address;
  TellingHandler tells = nullptr;
};

// The command table as the registry's clients know it, in the order of comparison.
const Row kExpected[] = {
    {"get_start_code", start_code, true},
    {"chk_scode", chk_start_code, false},
    {"get_UID64", get_UID64, false},
    {"get_special_pesel", get_special_pesel, false},
    {"add_department", add_department, false},
    {"block_department", nullptr, false, block_department},
    {"get_dep_data", get_dep_data, false},
    {"add_usr", add_usr, false},
    {"check_user", check_user, false},
    {"block_user_by_central_admin", nullptr, false, block_user_by_central_admin},
    {"block_user", block_user, false},
    {"add_pesel_obj", add_pesel_obj, false},
    {"get_nlines_pesel", get_nlines_pesel, false},
    {"get_line_pesel_obj", get_line_pesel_obj, false},
    {"get_node", get_node, false},
    {"add_ip_node", add_ip_node, false},
    {"versionKORD", versionKORD, false},
    {"restore_files_local", restore_files_local, true},
    {"get_kord_config", get_kord_config, false},
    {"chg_kord_config", chg_kord_config, true},
    {"log_adm", log_adm, false},
    {"get_last_log", get_last_log, false},
};

TEST(CommandTable, EveryOpReachesItsOwnHandler) {
  ASSERT_EQ(std::size(kExpected), kCommands.size());
  std::set<CommandHandler> handlers;
  std::set<TellingHandler> tellers;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    EXPECT_EQ(kCommands[i].op, kExpected[i].op) << "row " << i + 1;
    const Command* c = find_command(kExpected[i].op);
    ASSERT_NE(c, nullptr) << kExpected[i].op;
    EXPECT_EQ(c->handler, kExpected[i].handler) << kExpected[i].op;
    EXPECT_EQ(c->tells, kExpected[i].tells) << kExpected[i].op;
    EXPECT_EQ(c->gets_caller_address, kExpected[i].gets_caller_address) << kExpected[i].op;
    if (c->handler != nullptr) handlers.insert(c->handler);
    if (c->tells != nullptr) tellers.insert(c->tells);
  }
  // Each row has one handler of its own, of one kind or the other.
  EXPECT_EQ(handlers.size() + tellers.size(), kCommands.size());
}

TEST(CommandTable, OnlyTheBlocksTellNodesAndOnlyTheRestoreTouchesEverything) {
  const std::set<std::string_view> telling = {"block_department", "block_user_by_central_admin"};
  const std::set<std::string_view> untouching = {"get_UID64", "versionKORD", "get_kord_config",
                                                 "chg_kord_config"};
  for (const Command& c : kCommands) {
    EXPECT_EQ(c.tells != nullptr, telling.count(c.op) == 1) << c.op;
    const Touches want = c.op == "restore_files_local" ? Touches::all
                         : untouching.count(c.op)     ? Touches::nothing
                                                      : Touches::by_fields;
    EXPECT_EQ(c.touches, want) << c.op;
  }
}

// The records a request touches, by its command and its fields.
TEST(RequestKeys, NamedByTheNumberAndIdentifierFields) {
  struct Case {
    std::string request;
    bool any, every;
    std::vector<std::string> keys;
  } cases[] = {
      {"TEST=H00&OP=add_usr&PESEL=80010112340&", false, false, {}},
      {"OP=no_such&PESEL=80010112340&", false, false, {}},
      {"OP=versionKORD&UID32=ABC1&", false, false, {}},
      {"OP=chg_kord_config&PORTKORD=1&", false, false, {}},
      {"OP=restore_files_local&", true, true, {}},
      {"OP=get_start_code&VDATE=1&", true, false, {}},
      {"OP=add_department&UID32=null&EUID=null&NAME=W&DEP=D7&NIP=N5555555555&REGON=RN123456785&",
       true, false, {"PN5555555555", "PRN123456785"}},
      {"OP=block_department&DEP=D7&NIP=null&REGON=RN123456785&", true, false, {"PRN123456785"}},
      {"OP=check_user&UID32=ABC1&EUID=e&UIDP=DEF2&EUIDP=f&", true, false, {"UABC1", "UDEF2"}},
      {"OP=block_user&UID32=ABC1&EUID=e&UIDP=DEF2&EUIDP=f&PESEL=80010112340&", true, false,
       {"P80010112340", "UABC1", "UDEF2"}},
      {"OP=get_node&UID32=ABC1&DEP=D7&", true, false, {"UABC1"}},
      // A longer key that ends in a name is not that field.
      {"OP=add_pesel_obj&XPESEL=1&PESEL=80010112340&", true, false, {"P80010112340"}},
  };
  for (const Case& c : cases) {
    const RecordKeys k = request_keys(c.request);
    EXPECT_EQ(k.any, c.any) << c.request;
    EXPECT_EQ(k.every, c.every) << c.request;
    EXPECT_EQ(k.keys, c.keys) << c.request;
  }
}

TEST(RequestKeys, OverlapIsASharedDirectoryOrTheRestore) {
  auto keys = [](const std::string& r) { return request_keys(r); };
  const RecordKeys company = keys("OP=add_department&NIP=N5555555555&REGON=null&UID32=null&");
  const RecordKeys same_dir = keys("OP=add_pesel_obj&PESEL=N5555555555&");  // one PESEL directory
  const RecordKeys other = keys("OP=add_department&NIP=N9876543210&REGON=null&UID32=null&");
  const RecordKeys restore = keys("OP=restore_files_local&");
  const RecordKeys start_code = keys("OP=get_start_code&");
  const RecordKeys probe = keys("TEST=H00&");
  EXPECT_TRUE(company.overlaps(same_dir));
  EXPECT_FALSE(company.overlaps(other));
  EXPECT_TRUE(restore.overlaps(company));
  EXPECT_TRUE(start_code.overlaps(restore));
  EXPECT_FALSE(start_code.overlaps(company));
  EXPECT_FALSE(probe.overlaps(restore));
  EXPECT_FALSE(restore.overlaps(probe));
  RecordKeys learned;
  learned.add_uid32_area("ABC1");
  EXPECT_TRUE(learned.overlaps(keys("OP=get_node&UID32=ABC1&DEP=D7&")));
  EXPECT_FALSE(learned.overlaps(keys("OP=get_node&UID32=ABC2&DEP=D7&")));
}

TEST(CommandTable, OpValuesAreComparedAsWholeTexts) {
  // Each of these is a prefix, an extension or another spelling of a command.
  for (const char* op : {"block_user_by_central", "block_user_", "block_use", "block_users",
                         "Block_user", "BLOCK_USER", "block_user ", " block_user", "get_UID6",
                         "get_UID644", "get_uid64", "versionkord", "add_usr\t", "log", "", "NULL",
                         "get_start_codes", "chk_scod"}) {
    EXPECT_EQ(find_command(op), nullptr) << '"' << op << '"';
  }
  EXPECT_EQ(find_command("block_user")->handler, block_user);
  EXPECT_EQ(find_command("block_user_by_central_admin")->tells, block_user_by_central_admin);
  EXPECT_EQ(find_command(std::string(200, 'a')), nullptr);
}

// The dispatcher's result for a request that tells no node: such a request is answered at once.
int dispatched(const KordSettings& settings, std::string_view request, std::string& reply,
               std::string_view caller) {
  NodeTelling telling;
  const int result = dispatch(settings, request, reply, caller, telling);
  EXPECT_TRUE(telling.notices.empty()) << request;
  return result;
}

struct DispatchCase {
  std::string request;
  int result;
  const char* reply;
};

TEST(Dispatcher, AnswersTheProbeAndWhatNamesNoCommand) {
  const std::string long_op = "OP=" + std::string(80, 'g') + "&";
  const std::string long_test = "TEST=" + std::string(80, '1') + "&OP=get_UID64&";
  const DispatchCase cases[] = {
      // The probe wins over everything else in the request.
      {"TEST=H00&", 1, "REPLY=vexaKORD&"},
      {"TEST=H00&OP=get_UID64&", 1, "REPLY=vexaKORD&"},
      {"OP=block_user&TEST=H00&", 1, "REPLY=vexaKORD&"},
      {"TEST=H00&OP=no_such&", 1, "REPLY=vexaKORD&"},
      // Anything else is no probe.
      {"TEST=h00&", -2, "I love you."},
      {"TEST=H00 &", -2, "I love you."},
      {"TEST=H000&", -2, "I love you."},
      {"TEST=H00", -2, "I love you."},
      // No readable OP, or one the table does not hold.
      {"", -2, "I love you."},
      {"OP=", -2, "I love you."},
      {"a&b", -2, "I love you."},
      {"OP=&", -2, "I love you."},
      {"A=1&B=2&", -2, "I love you."},
      {"OP=get_UID64", -2, "I love you."},
      {"OP=nothing&", -2, "I love you."},
      {"OP=GET_UID64&", -2, "I love you."},
      {"OP=get_UID64 &", -2, "I love you."},
      {"OP=NULL&", -2, "I love you."},
      {"OP=get_UID64\n&", -2, "I love you."},
      {"XOP=get_UID64&", -2, "I love you."},
      {"NAME=OP=get_UID64&", -2, "I love you."},
      // Values longer than their field name nothing, even next to a valid OP.
      {long_op, -2, "I love you."},
      {long_test, -2, "I love you."},
      {"TEST=" + std::string(500, 'H') + "&", -2, "I love you."},
  };
  for (const auto& c : cases) {
    std::string reply = "previous reply";
    EXPECT_EQ(dispatched(KordSettings{}, c.request, reply, "127.0.0.1"), c.result) << c.request;
    EXPECT_EQ(reply, c.reply) << c.request;
  }
}

// A working directory with empty storage areas, for requests that the handlers refuse before
// touching any file.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    testing::make_dirs("DISK/PESEL");
    testing::make_dirs("DISK/LIST");
    testing::make_dirs("DISK/UID32BASE");
    testing::make_dirs("DISK/START");
  }
  testing::ScratchDir dir_;
  KordSettings settings_;
};

TEST_F(Dispatch, ARequestGetsExactlyWhatItsHandlerAnswers) {
  // Requests that lack their fields, or come from outside the local networks: every handler
  // answers them the same way each time, so a call through the dispatcher must give what the
  // handler itself gives. The probe value TEST=1 does not stop the dispatch.
  const char* caller = "8.8.8.8";
  for (const Row& row : kExpected) {
    const std::string op = row.op;
    if (op == "get_UID64" || op == "get_special_pesel") continue;  // fresh values every time
    for (const std::string& request : {"OP=" + op + "&", "TEST=1&OP=" + op + "&"}) {
      std::string direct = request, routed = request;
      const CommandContext context{settings_, row.gets_caller_address ? caller : ""};
      NodeTelling telling;
      const int expected = row.handler != nullptr
                               ? row.handler(context, request, direct)
                               : row.tells(context, request, direct, telling);
      EXPECT_EQ(dispatched(settings_, request, routed, caller), expected) << request;
      EXPECT_EQ(routed, direct) << request;
    }
  }
}

TEST_F(Dispatch, GetUid64IsRoutedWithoutAnyOtherField) {
  std::string reply;
  EXPECT_EQ(dispatched(settings_, "OP=get_UID64&", reply, "127.0.0.1"), 0);
  EXPECT_EQ(reply.rfind("OP=get_UID64&UID32=", 0), 0u) << reply;
}

TEST_F(Dispatch, TheCallersAddressReachesTheHandlersThatJudgeIt) {
  // chg_kord_config refuses a foreign caller before it looks at the request, and a local one
  // only for the missing port: the two replies tell which address the handler was given.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "RE=chg_kord_config&STATUS=refused&CP=incorrect_qvector&"},
      {"192.168.1.2", "RE=chg_kord_config&STATUS=refused&CP=incorrect_qvector&"},
      {"8.8.8.8", "RE=chg_kord_config&STATUS=refused&CP=wrong_lan_ip&"},
  };
  for (const auto& [caller, expected] : cases) {
    std::string reply;
    EXPECT_EQ(dispatched(settings_, "OP=chg_kord_config&", reply, caller), -1) << caller;
    EXPECT_EQ(reply, expected) << caller;
  }
}

TEST_F(Dispatch, HandlersFileUnderTheAreasOfTheSettingsTheyAreGiven) {
  // Two registries side by side in one working directory, told apart only by the settings each
  // request is served with.
  KordSettings other;
  other.areas = {"DISK/U2", "DISK/P2", "DISK/L2", "DISK/S2"};
  testing::make_dirs("DISK/P2");
  testing::make_dirs("DISK/L2");
  ASSERT_TRUE(create_letter_tree("DISK/U2"));
  ASSERT_TRUE(create_letter_tree("DISK/UID32BASE"));
  const std::string request = testing::DepartmentRequest{}.text();
  std::string reply;
  ASSERT_EQ(dispatched(other, request, reply, "127.0.0.1"), 0) << reply;

  EXPECT_TRUE(testing::exists("DISK/L2/list_pesel_nod.q"));
  EXPECT_TRUE(testing::exists("DISK/P2/N5/55/55/55/55/5/pesel.nod"));
  EXPECT_FALSE(testing::exists("DISK/LIST/list_pesel_nod.q"));
  EXPECT_FALSE(testing::exists("DISK/PESEL/N5"));
  // The same department under the default settings is a new company there.
  const std::string uid32_other(find_value(reply, "UID32").value_or(""));
  ASSERT_EQ(dispatched(settings_, request, reply, "127.0.0.1"), 0) << reply;
  EXPECT_TRUE(testing::exists("DISK/PESEL/N5/55/55/55/55/5/pesel.nod"));
  EXPECT_NE(find_value(reply, "UID32").value_or(""), uid32_other);
}

}  // namespace
}  // namespace kord
