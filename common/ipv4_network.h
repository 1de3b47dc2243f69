#pragma once
// IPv4 addresses and networks as the configuration writes them: the address a server binds
// (LISTEN) and the networks it lets in (CALLERS). Addresses are held in host byte order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kord {

// A network: the addresses whose first prefix bits equal those of address.
struct Ipv4Network {
  std::uint32_t address = 0;  // host bits are zero
  int prefix = 32;            // 0 to 32
  bool contains(std::uint32_t a) const;
  bool operator==(const Ipv4Network&) const = default;
};

// More networks than this in one list are refused.
inline constexpr std::size_t kMaxNetworks = 64;

// Whether a part of a dotted address may have leading zeros ("010"): the configuration and
// add_ip_node refuse them, as some readers take them for octal; the local-network test of the
// commands takes them as decimal.
enum class LeadingZeros { refused, allowed };

// The one IPv4 parser: dotted decimal, four parts of 1 to 3 digits each at most 255, nothing
// else. A lone "0" is a part in either case.
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4_address(
    std::string_view text, LeadingZeros zeros = LeadingZeros::refused);

// "a.b.c.d/n" (n from 0 to 32, no leading zeros) or "a.b.c.d" for that one address. An address
// with bits set past the prefix ("10.1.2.3/8") is refused: it cannot tell which was meant.
[[nodiscard]] std::optional<Ipv4Network> parse_ipv4_network(std::string_view text);

// Networks joined by "," with no blanks: one to kMaxNetworks of them.
std::optional<std::vector<Ipv4Network>> parse_ipv4_networks(std::string_view text);

std::string ipv4_text(std::uint32_t address);
// "a.b.c.d/n", the prefix always written.
std::string network_text(const Ipv4Network& network);
// The networks as parse_ipv4_networks reads them back.
std::string networks_text(const std::vector<Ipv4Network>& networks);

bool any_contains(const std::vector<Ipv4Network>& networks, std::uint32_t address);

// The two settings' values as every reader of vexaKORD.config takes them: "null" stands for the
// default (all addresses, any caller). false for a value that is neither; the setting is then
// left as it was.
[[nodiscard]] bool read_listen_value(std::string_view value, std::string& listen_address);
[[nodiscard]] bool read_callers_value(std::string_view value, std::vector<Ipv4Network>& callers);

}  // namespace kord
