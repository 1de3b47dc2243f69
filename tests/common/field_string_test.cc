#include "common/field_string.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace kord {
namespace {

struct LookupCase {
  const char* text;
  const char* key;
  int result;
  const char* value;
};

TEST(SelectValue, ReadsFieldsOnlyWhereTheyStart) {
  const LookupCase cases[] = {
      {"OP=add_usr&", "OP", 0, "add_usr"},
      {"UIDP=u&EUIDP=e&", "UIDP", 0, "u"},
      {"EUIDP=e&UIDP=u&", "UIDP", 0, "u"},  // "UIDP=" inside "EUIDP=" is not a field
      {"EUIDP=e&", "UIDP", -1, "NULL"},
      {"NAME=OP=z&OP=get_node&", "OP", 0, "get_node"},  // a value never spoofs another field
      {"NAME=xNIP=1&NIP=N1111111111&", "NIP", 0, "N1111111111"},
      {"VDATE=20991231&", "DATE", -1, "NULL"},
      {"DEP=&", "DEP", 0, ""},
      {"K=a=b&", "K", 0, "a=b"},
      {"OP=get_node", "OP", -1, "NULL"},  // no closing "&"
      {"OP=x\ny&", "OP", -1, "NULL"},
      {"OP=x\ry&", "OP", -1, "NULL"},
      {"A=NULL&", "A", 0, "NULL"},  // indistinguishable from a missing field
      {"OP=first&OP=second&", "OP", 0, "first"},
      {"XX=1&YY=2&", "ZZ", -1, "NULL"},
      {"A=1&\nB=2&", "B", -1, "NULL"},  // after a line break no field starts
      {"s\n&=&", "", 0, ""},             // an empty key names a field that starts with "="
      {"A=1&=x&", "", 0, "x"},
  };
  for (const auto& c : cases) {
    std::string out = "before";
    EXPECT_EQ(select_value(c.text, c.key, out), c.result) << c.text << " / " << c.key;
    EXPECT_EQ(out, c.value) << c.text << " / " << c.key;
  }
}

// The field rule stated plainly: split at "&", a field is KEY=VALUE, the first field of the key
// decides, and it needs its closing "&" and a value without line breaks.
std::optional<std::string> reference_value(const std::string& text, const std::string& key) {
  if (text.size() <= 3) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = text.find('&', start);
    std::string field = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (field.rfind(key + "=", 0) == 0) {
      std::string value = field.substr(key.size() + 1);
      if (amp == std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
      return value;
    }
    if (amp == std::string::npos) return std::nullopt;
    start = amp + 1;
  }
}

TEST(SelectValue, AgreesWithThePlainRuleOnEveryText) {
  // Small alphabets make every corner frequent: keys inside longer keys and inside values,
  // empty values, a missing closing "&", line breaks, repeated keys, short texts. Each key is
  // looked up alone (find_value) and with all the others in one pass (find_values); find_value
  // also with keys that hold "=" (find_values takes field names only), and with the empty key.
  const std::string alphabet = "AB=&\n\rx";
  const std::vector<std::string_view> keys = {"A", "AB", "B", "BA", "x", "A", ""};
  const std::vector<std::string_view> odd_keys = {"A=", "=B"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 14);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    std::vector<std::optional<std::string_view>> together(keys.size(), "stale");
    find_values(text, keys, together);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::string key(keys[k]);
      auto want = reference_value(text, key);
      for (auto got : {find_value(text, key), together[k]}) {
        ASSERT_EQ(got.has_value(), want.has_value()) << "text [" << text << "] key " << key;
        if (want) {
          ASSERT_EQ(std::string(*got), *want) << "text [" << text << "] key " << key;
        }
      }
    }
    for (std::string_view key : odd_keys) {
      auto want = reference_value(text, std::string(key));
      auto got = find_value(text, key);
      ASSERT_EQ(got.has_value(), want.has_value()) << "text [" << text << "] key " << key;
      if (want) {
        ASSERT_EQ(std::string(*got), *want) << "text [" << text << "] key " << key;
      }
    }
  }
}

TEST(SelectValue, ShortTextLeavesOutputUntouched) {
  for (const char* text : {"", "A", "A=", "A=&"}) {
    std::string out = "kept";
    EXPECT_EQ(select_value(text, "A", out), -1) << text;
    EXPECT_EQ(out, "kept") << text;
  }
  std::string out = "kept";
  EXPECT_EQ(select_value("A=1&", "A", out), 0);
  EXPECT_EQ(out, "1");
}

TEST(SelectValue, ReportsValuesLongerThanTheField) {
  std::string out;
  EXPECT_EQ(select_value("DEP=123456789&", "DEP", out, 9), kFieldFound);
  EXPECT_EQ(out, "123456789");
  EXPECT_EQ(select_value("DEP=1234567890&", "DEP", out, 9), kFieldTooLong);
  EXPECT_EQ(out, "NULL");
}

TEST(AtoiLike, ConvertsTheWayAtoiDoes) {
  const std::pair<const char*, int> cases[] = {
      {"8809", 8809}, {"  42x", 42}, {"-7", -7}, {"+5", 5}, {"", 0},       {"abc", 0},
      {"0", 0},       {"50a0", 50},  {"\t9", 9}, {"99999999999999", 2147483647},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(atoi_like(text), value) << text;
}

class ConfigLines : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;

  // Applies PORT and TEST the way a start-up reader does; returns {port, test_mode}.
  std::pair<std::string, int> read(const std::string& content) {
    testing::write_file("x.config", content);
    std::string port = "default";
    int test = 0;
    EXPECT_EQ(read_config_lines("x.config",
                                [&](std::string_view line) {
                                  apply_config_key(line, "PORT",
                                                   [&](std::string_view v) { port = v; });
                                  apply_test_key(line, test);
                                }),
              0);
    return {port, test};
  }
};

TEST_F(ConfigLines, FollowTheLineRules) {
  struct Case {
    const char* content;
    const char* port;
    int test;
  } cases[] = {
      {"PORT=1&\n", "1", 0},
      {"#PORT=1&\n", "default", 0},
      {" #PORT=1&\n", "default", 0},  // applied, but " #PORT" is no field start
      {"PORT=1\n", "default", 0},  // no closing "&"
      {"PORT=1&TEST=1&\n", "1", 1},
      {"TEST=1&\nTEST=0&\n", "default", 0},
      {"TEST=1&\nTEST=yes&\n", "default", 0},
      {"TEST=1&\nNAME=TEST&\n", "default", 0},  // "TEST" in a value resets the mode
      {"PORT=1&\nPORT=2&\n", "2", 0},
      {"PORT=1&\nPORT=\n", "1", 0},
      {"OTHER=5&\n", "default", 0},
      {"X=1& #c&PORT=3&\n", "3", 0},
  };
  for (const auto& c : cases) {
    auto [port, test] = read(c.content);
    EXPECT_EQ(port, c.port) << c.content;
    EXPECT_EQ(test, c.test) << c.content;
  }
}

TEST_F(ConfigLines, MissingFileChangesNothing) {
  int calls = 0;
  EXPECT_EQ(read_config_lines("absent.config", [&](std::string_view) { ++calls; }), -1);
  EXPECT_EQ(calls, 0);
}

TEST_F(ConfigLines, LongLinesArriveInPiecesOf999) {
  std::string content = std::string(999, 'x') + "PORT=7&\n";
  EXPECT_EQ(read(content).first, "7");  // the second piece starts with the field
}

}  // namespace
}  // namespace kord
