// Addresses and networks of the LISTEN and CALLERS settings: what is read, what is refused, and
// which addresses a network holds.

#include "common/ipv4_network.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kord {
namespace {

// Tables pair a text with the value wanted from it, and nullopt marks a refusal, so one comparison
// checks both acceptance and value. Single addresses come first, then networks with a prefix, then
// comma-separated lists, and last the setting readers, which write through a reference and return
// false on a refusal. The containment test parses its own operands, so a parser fault shows up
// there too. No state passes from one test to another.
TEST(Ipv4Address, OnlyPlainDottedDecimalIsRead) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> address;
  } cases[] = {
      {"10.1.2.3", 0x0a010203},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff},
      {"127.0.0.1", 0x7f000001},
      {"192.168.100.200", 0xc0a864c8},
      {"", std::nullopt},
      {"10.1.2", std::nullopt},      // the short forms some readers take
      {"10.1.2.3.4", std::nullopt},
      {"10.1.2.256", std::nullopt},
      {"10.01.2.3", std::nullopt},   // octal to some readers
      {"010.1.2.3", std::nullopt},
      {"10.1.2.3 ", std::nullopt},
      {" 10.1.2.3", std::nullopt},
      {"10..2.3", std::nullopt},
      {"10.1.2.", std::nullopt},
      {"10.1.2.-3", std::nullopt},
      {"10.1.2.3/32", std::nullopt},
      {"0x0a.1.2.3", std::nullopt},
      {"1000.1.2.3", std::nullopt},
      {"::1", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4_address(c.text), c.address) << c.text;
}

// A part is read in base ten, so 010 is 10 and not octal 8. The limits on digits and on the value
// still hold.
TEST(Ipv4Address, LeadingZerosReadAsDecimalWhereAllowed) {
  // The local-network test of the commands takes them; nothing else changes.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> address;
  } cases[] = {
      {"010.1.2.3", 0x0a010203},       {"127.000.000.001", 0x7f000001},
      {"192.168.01.2", 0xc0a80102},    {"10.1.2.3", 0x0a010203},
      {"0010.1.2.3", std::nullopt},    // four digits are never a part
      {"10.1.2.0256", std::nullopt},   {"10.1.2.256", std::nullopt},
      {"10.1.2", std::nullopt},        {"10.1.2.3 ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_ipv4_address(c.text, LeadingZeros::allowed), c.address) << c.text;
}

TEST(Ipv4Network, NetworksWithTheirPrefixAndSingleAddresses) {
  struct Case {
    const char* text;
    std::optional<Ipv4Network> network;
  } cases[] = {
      {"10.0.0.0/8", Ipv4Network{0x0a000000, 8}},
      {"192.168.0.0/16", Ipv4Network{0xc0a80000, 16}},
      {"10.1.2.3", Ipv4Network{0x0a010203, 32}},
      {"10.1.2.3/32", Ipv4Network{0x0a010203, 32}},
      {"0.0.0.0/0", Ipv4Network{0, 0}},
      {"172.16.0.0/12", Ipv4Network{0xac100000, 12}},
      {"10.1.2.3/8", std::nullopt},   // bits past the prefix: which was meant?
      {"0.0.0.1/0", std::nullopt},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/08", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/-8", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"/8", std::nullopt},
      {"10.0.0/8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4_network(c.text), c.network) << c.text;
}

TEST(Ipv4Network, HoldsExactlyTheAddressesOfItsPrefix) {
  struct Case {
    const char* network;
    const char* address;
    bool held;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},       {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},      {"10.0.0.0/8", "9.255.255.255", false},
      {"192.168.0.0/16", "192.168.7.1", true}, {"192.168.0.0/16", "192.169.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true}, {"172.16.0.0/12", "172.32.0.0", false},
      {"10.1.2.3", "10.1.2.3", true},         {"10.1.2.3", "10.1.2.4", false},
      {"0.0.0.0/0", "8.8.8.8", true},         {"0.0.0.0/0", "255.255.255.255", true},
      {"127.0.0.0/31", "127.0.0.1", true},    {"127.0.0.0/31", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    auto network = parse_ipv4_network(c.network);
    auto address = parse_ipv4_address(c.address);
    // Ends the test before the dereferences below, which are undefined on an empty optional.
    ASSERT_TRUE(network && address) << c.network << " " << c.address;
    EXPECT_EQ(network->contains(*address), c.held) << c.network << " " << c.address;
  }
}

TEST(Ipv4Network, ListsAreCommaSeparatedAndBounded) {
  auto two = parse_ipv4_networks("10.0.0.0/8,192.168.0.0/16");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<Ipv4Network>{{0x0a000000, 8}, {0xc0a80000, 16}}));
  EXPECT_EQ(networks_text(*two), "10.0.0.0/8,192.168.0.0/16");
  EXPECT_TRUE(any_contains(*two, 0xc0a80101));
  EXPECT_TRUE(any_contains(*two, 0x0a0a0a0a));
  EXPECT_FALSE(any_contains(*two, 0x7f000001));
  EXPECT_FALSE(any_contains({}, 0x7f000001)) << "an empty list holds nothing";

  // A single address is written back with its prefix.
  EXPECT_EQ(networks_text(*parse_ipv4_networks("127.0.0.1")), "127.0.0.1/32");

  // One bad item refuses the whole list, even when its neighbours are valid.
  for (const char* bad : {"", ",", "10.0.0.0/8,", ",10.0.0.0/8", "10.0.0.0/8,,192.168.0.0/16",
                          "10.0.0.0/8, 192.168.0.0/16", "10.0.0.0/8;192.168.0.0/16",
                          "10.0.0.0/8,10.1.2.3/8"})
    EXPECT_FALSE(parse_ipv4_networks(bad)) << bad;

  std::string many;
  for (std::uint32_t i = 0; i < kMaxNetworks; ++i)
    many += (i ? "," : "") + ipv4_text(0x0a000000 + i);
  auto at_limit = parse_ipv4_networks(many);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxNetworks);
  // The added address is well formed, so only the count can cause this refusal.
  EXPECT_FALSE(parse_ipv4_networks(many + ",10.9.9.9")) << "one more than the limit";
}

TEST(Ipv4Network, SettingValuesTakeNullForTheDefaultAndKeepTheOldValueOnARefusal) {
  std::string listen = "10.1.2.3";
  EXPECT_TRUE(read_listen_value("null", listen));
  EXPECT_EQ(listen, "");
  EXPECT_TRUE(read_listen_value("127.0.0.2", listen));
  EXPECT_EQ(listen, "127.0.0.2");
  // "NULL" shows that the match on "null" is case-sensitive, and the /32 that this setting takes
  // an address, not a network.
  for (const char* bad : {"", "NULL", "all", "10.1.2", "127.0.0.2/32", "::"}) {
    EXPECT_FALSE(read_listen_value(bad, listen)) << bad;
    EXPECT_EQ(listen, "127.0.0.2") << bad;
  }

  // Starts filled, so that the clearing by "null" is visible.
  std::vector<Ipv4Network> callers = {{0x0a000000, 8}};
  EXPECT_TRUE(read_callers_value("null", callers));
  EXPECT_TRUE(callers.empty());
  EXPECT_TRUE(read_callers_value("10.0.0.0/8,192.168.0.0/16", callers));
  EXPECT_EQ(callers.size(), 2u);
  for (const char* bad : {"", "any", "10.0.0.0/8,", "10.1.2.3/8"}) {
    EXPECT_FALSE(read_callers_value(bad, callers)) << bad;
    EXPECT_EQ(callers.size(), 2u) << bad;
  }
}

}  // namespace
}  // namespace kord
