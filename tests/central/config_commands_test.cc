// The version command and the configuration commands, on files in the working directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/storage_fixture.h"

namespace kord {
namespace {

using ::kord::testing::StorageTest;
using ::kord::testing::exists;

// Relative names, so the tests plant, read and look for both files in the working directory.
const std::string kConfig = "vexaKORD.config";
// The new configuration is written here first. A change that cannot write it must leave kConfig as
// it was, and a finished or refused one must leave no such file behind.
const std::string kTmp = "vexaTALO.tmp";
const std::string kChanged = "RE=chg_kord_config&STATUS=done&";
// The reply of a read without a configuration file. A failed change answers with this same head,
// adding the number of the failed step: no_file[1] or no_file[2].
const std::string kNoConfig = "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file&";

std::string port_reply(const std::string& port) {
  return "RE=get_kord_config&PORTKORD=" + port + "&";
}
// The port goes into the request unescaped and unchecked, so a test can send an empty value or one
// holding a line feed.
std::string chg(const std::string& port) { return "OP=chg_kord_config&PORTKORD=" + port + "&"; }
std::string refused(const std::string& code) {
  return "RE=chg_kord_config&STATUS=refused&CP=" + code + "&";
}

class VersionTest : public StorageTest {};

TEST_F(VersionTest, RepliesWithTheFirstTwoLines) {
  // A reply starts with both fields as null, and each line found fills one. A final line needs no
  // line feed, and lines after the second are ignored.
  struct {
    const char* content;
    const char* reply;
  } cases[] = {
      {"1.0.0\nLinux registry service\n", "RE=versionKORD&VER=1.0.0&SYS=Linux registry service&"},
      {"V1\nS1\nthird\n", "RE=versionKORD&VER=V1&SYS=S1&"},
      {"V1\nS1", "RE=versionKORD&VER=V1&SYS=S1&"},
      {"V1\n", "RE=versionKORD&VER=V1&SYS=null&"},  // one line
      {"", "RE=versionKORD&VER=null&SYS=null&"},     // no lines: the form stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    plant("BIN/version", c.content);
    EXPECT_EQ(call("OP=versionKORD&"), c.reply);
    EXPECT_EQ(last_outcome(), RequestOutcome::done);
  }
  // An over-long first line keeps its first 127 characters and does not spill into the second.
  plant("BIN/version", std::string(200, 'v') + "\nS1\n");
  // The remaining 73 characters of the long line are dropped; were they read as the next line, SYS
  // would show them instead of S1.
  EXPECT_EQ(call("OP=versionKORD&"), "RE=versionKORD&VER=" + std::string(127, 'v') + "&SYS=S1&");
}

TEST_F(VersionTest, MissingFileIsNoFile) {
  // Unlike an empty file, which gives the same two nulls but counts as done, a missing one adds a
  // CP code and counts as refused.
  EXPECT_EQ(call("OP=versionKORD&"), "RE=versionKORD&VER=null&SYS=null&CP=no_file&");
  EXPECT_EQ(last_outcome(), RequestOutcome::refused);
}

class ConfigTest : public StorageTest {};

TEST_F(ConfigTest, ChangedPortIsWhatTheFileThenNames) {
  plant(kConfig, "PORT_CENTRAL=5000&TEST=1&\nUIDBASE=null&DIR=UID32BASE&\n");
  EXPECT_EQ(call("OP=get_kord_config&"), port_reply("5000"));
  // The second argument is the caller's address, which a change checks before it accepts the port.
  EXPECT_EQ(call(chg("5010"), "192.168.1.5"), kChanged);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  EXPECT_EQ(call("OP=get_kord_config&"), port_reply("5010"));
  // The whole line is replaced (its TEST key goes with it); other lines stay as they were.
  EXPECT_EQ(read(kConfig), "PORT_CENTRAL=5010&\nUIDBASE=null&DIR=UID32BASE&\n");
  EXPECT_FALSE(exists(kTmp));
}

TEST_F(ConfigTest, CommentedPortLineAfterTheActiveOne) {
  plant(kConfig, "PORT_CENTRAL=5000&\n#PORT_CENTRAL=5001&\nTEST=0&\n");
  // The port the server takes at its next start: comment lines are not read at start-up.
  EXPECT_EQ(call("OP=get_kord_config&"), port_reply("5000"));
  // Every line naming the key is replaced, the comment included, which so becomes active.
  EXPECT_EQ(call(chg("5010"), "127.0.0.1"), kChanged);
  // Two matching lines give two identical new lines: the rewrite works line by line and does not
  // merge duplicates.
  EXPECT_EQ(read(kConfig), "PORT_CENTRAL=5010&\nPORT_CENTRAL=5010&\nTEST=0&\n");
  EXPECT_EQ(call("OP=get_kord_config&"), port_reply("5010"));
}

TEST_F(ConfigTest, LastReadablePortLineDecides) {
  // A line counts when one of its fields starts with the key and ends in "&", and the last such
  // line wins. The value is handed back as text with no range check, so a twenty-digit port is
  // reported although a change would refuse it.
  struct {
    const char* content;
    const char* port;
  } cases[] = {
      {"PORT_CENTRAL=5000&\nPORT_CENTRAL=5002&\n", "5002"},
      {"PORT_CENTRAL=5000&\n# PORT_CENTRAL is the listening port\n", "5000"},
      {"PORT_CENTRAL=5000&\nPORT_CENTRAL=5003\n", "5000"},  // no closing "&": unreadable
      {" #PORT_CENTRAL=5000&\n", "null"},                    // no field starts with the key
      {"TEST=1&PORT_CENTRAL=5004&\n", "5004"},
      {"TEST=0&\n", "null"},
      {"PORT_CENTRAL=5000&\nPORT_CENTRAL=12345678901234567890&\n", "12345678901234567890"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    plant(kConfig, c.content);
    EXPECT_EQ(call("OP=get_kord_config&"), port_reply(c.port));
    // A null port is still a successful read, because the file itself was there.
    EXPECT_EQ(last_outcome(), RequestOutcome::done);
  }
}

TEST_F(ConfigTest, PortTooLongForAReplyIsNull) {
  // The reply holds 511 characters: the head, the value and its closing "&".
  const std::string head = "RE=get_kord_config&PORTKORD=";
  // The head has 28 characters, so 511 - 28 - 1 leaves 482 digits. One digit more gives null
  // rather than a cut-off port, which would look like a valid one.
  const std::string fits(511 - head.size() - 1, '7');
  plant(kConfig, "PORT_CENTRAL=" + fits + "&\n");
  EXPECT_EQ(call("OP=get_kord_config&"), port_reply(fits));
  plant(kConfig, "PORT_CENTRAL=" + fits + "7&\n");
  EXPECT_EQ(call("OP=get_kord_config&"), port_reply("null"));
}

TEST_F(ConfigTest, MissingConfigurationIsNoFile) {
  EXPECT_EQ(call("OP=get_kord_config&"), kNoConfig);
  EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  // The change names its step in the code, where the plain read answers no_file without a number.
  EXPECT_EQ(call(chg("5010"), "127.0.0.1"),
            "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file[1]&");
  EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  // A change edits an existing configuration and does not create one.
  EXPECT_FALSE(exists(kConfig));
  EXPECT_FALSE(exists(kTmp));
}

TEST_F(ConfigTest, FileWithoutPortLineIsRewrittenUnchanged) {
  const std::string content = "UIDBASE=null&DIR=UID32BASE&\n\n# a comment\nTEST=0&\n";
  plant(kConfig, content);
  // The change still answers done here: it replaces port lines and never adds one, so the reply
  // alone does not prove that the port was stored.
  EXPECT_EQ(call(chg("5010"), "10.0.0.2"), kChanged);
  EXPECT_EQ(read(kConfig), content);
  plant(kConfig, "TEST=0&");  // a last line without a line feed gains one
  EXPECT_EQ(call(chg("5010"), "10.0.0.2"), kChanged);
  EXPECT_EQ(read(kConfig), "TEST=0&\n");
}

TEST_F(ConfigTest, LongLinesComeThroughWhole) {
  const std::string long_value(3000, 'x');
  // The key stands 1506 characters into its line, so a reader that worked in shorter pieces could
  // miss it or replace just the tail. The NOTE field before it goes with the line.
  const std::string long_port_line = "NOTE=" + std::string(1500, 'y') + "&PORT_CENTRAL=5000&";
  plant(kConfig, "NOTE=" + long_value + "&\n" + long_port_line + "\nTEST=0&\n");
  EXPECT_EQ(call(chg("6000"), "127.0.0.1"), kChanged);
  EXPECT_EQ(read(kConfig), "NOTE=" + long_value + "&\nPORT_CENTRAL=6000&\nTEST=0&\n");
}

TEST_F(ConfigTest, ChangeRefusedForNonLocalCallersAndBadPorts) {
  const std::string content = "PORT_CENTRAL=5000&\n";
  plant(kConfig, content);
  for (const char* caller : {"8.8.8.8", "192.0.2.1", "203.0.113.5", "nodots"}) {
    SCOPED_TRACE(caller);
    EXPECT_EQ(call(chg("5010"), caller), refused("wrong_lan_ip"));
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  }
  // 0 and 65536 lie just outside the range 1 to 65535. Signs and a leading space are refused too,
  // though the usual number parsers accept them, and a line feed would split the line written to
  // the file.
  for (const std::string port : {"0", "50a0", "65536", "99999", "123456", "50\n10", "", "-1",
                                 " 5010", "+5010"}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(call(chg(port), "192.168.1.5"), refused("incorrect_qvector"));
  }
  // A request without the field gets the same code as one with an empty value.
  EXPECT_EQ(call("OP=chg_kord_config&", "192.168.1.5"), refused("incorrect_qvector"));
  // One comparison after both loops is enough, since a write by any of the refused requests would
  // still show here.
  EXPECT_EQ(read(kConfig), content);
  EXPECT_FALSE(exists(kTmp));

  // Both ends of the range are accepted. 05010 is stored as sent, leading zero included, so the
  // next read returns that text and not 5010.
  for (const std::string port : {"1", "65535", "05010"}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(call(chg(port), "192.168.1.5"), kChanged);
    EXPECT_EQ(call("OP=get_kord_config&"), port_reply(port));
  }
}

TEST_F(ConfigTest, TemporaryFileThatCannotBeWrittenLeavesTheConfiguration) {
  const std::string content = "PORT_CENTRAL=5000&\n";
  plant(kConfig, content);
  // Opening a directory for writing fails even for root, whom permission bits would not stop.
  testing::make_dirs(kTmp);  // something that is not a file stands in its place
  EXPECT_EQ(call(chg("5010"), "127.0.0.1"),
            "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file[2]&");
  EXPECT_EQ(read(kConfig), content);
}

TEST_F(ConfigTest, RewriteKeepsTheFileMode) {
  plant(kConfig, "PORT_CENTRAL=5000&\n");
  // 0600 differs from the 0644 a new file gets under the common umask 022, so a rewrite that let
  // the temporary file's default mode through would be noticed.
  chmod(kConfig.c_str(), 0600);
  ASSERT_EQ(call(chg("5010"), "127.0.0.1"), kChanged);
  struct stat st;
  ASSERT_EQ(stat(kConfig.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kord
