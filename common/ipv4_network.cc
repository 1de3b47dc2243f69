/*
 * Converts between dotted text and host-order integers, and tests addresses against networks.
 * Parsing is layered: a list is cut at commas, a network at its slash, an address at its dots, and
 * small_number checks each number. A failure at any layer refuses the whole text, so the setting
 * readers assign their output only after a complete parse.
 */
#include "common/ipv4_network.h"

namespace kord {
namespace {

constexpr std::string_view kDefaultValue = "null";

// 1 to max_digits decimal digits, without a leading zero unless allowed (a lone "0" is fine), at
// most max_value.
std::optional<unsigned> small_number(std::string_view text, std::size_t max_digits,
                                     unsigned max_value,
                                     LeadingZeros zeros = LeadingZeros::refused) {
  // The length bound also keeps the sum below from overflowing: callers pass at most 3 digits, so
  // value stays within 999.
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  if (zeros == LeadingZeros::refused && text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max_value) return std::nullopt;
  return value;
}

// Prefix 0 is a case of its own, since shifting a 32-bit value by 32 is undefined. Prefix 8 gives
// 0xff000000.
std::uint32_t prefix_mask(int prefix) {
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

}  // namespace

bool Ipv4Network::contains(std::uint32_t a) const {
  // Relies on address having no host bits; with any set, the comparison could never hold.
  return (a & prefix_mask(prefix)) == address;
}

std::optional<std::uint32_t> parse_ipv4_address(std::string_view text, LeadingZeros zeros) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    // The first three parts need a dot after them and the last must have none: "1.2.3" fails at
    // its third part, "1.2.3.4.5" at its fourth.
    if ((part < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto octet = small_number(text.substr(0, dot), 3, 255, zeros);
    if (!octet) return std::nullopt;
    address = address << 8 | *octet;
    text = part < 3 ? text.substr(dot + 1) : std::string_view{};
  }
  return address;
}

std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto address = parse_ipv4_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  Ipv4Network network{*address, 32};
  if (slash != std::string_view::npos) {
    auto prefix = small_number(text.substr(slash + 1), 2, 32);
    if (!prefix) return std::nullopt;
    network.prefix = static_cast<int>(*prefix);
  }
  if ((network.address & ~prefix_mask(network.prefix)) != 0) return std::nullopt;
  return network;
}

std::optional<std::vector<Ipv4Network>> parse_ipv4_networks(std::string_view text) {
  std::vector<Ipv4Network> networks;
  for (;;) {
    const std::size_t comma = text.find(',');
    auto network = parse_ipv4_network(text.substr(0, comma));
    // An empty piece, as after a trailing comma, fails to parse. The count is tested before
    // adding, so the 64th network is kept and a 65th refuses the list.
    if (!network || networks.size() == kMaxNetworks) return std::nullopt;
    networks.push_back(*network);
    if (comma == std::string_view::npos) return networks;
    text = text.substr(comma + 1);
  }
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." +
         std::to_string(a >> 8 & 0xff) + "." + std::to_string(a & 0xff);
}

std::string network_text(const Ipv4Network& network) {
  return ipv4_text(network.address) + "/" + std::to_string(network.prefix);
}

std::string networks_text(const std::vector<Ipv4Network>& networks) {
  std::string text;
  for (const Ipv4Network& n : networks) {
    if (!text.empty()) text += ',';
    text += network_text(n);
  }
  return text;
}

// False for an empty list, though read_callers_value leaves one for "any caller": whoever asks
// must handle empty first.
bool any_contains(const std::vector<Ipv4Network>& networks, std::uint32_t address) {
  for (const Ipv4Network& n : networks)
    if (n.contains(address)) return true;
  return false;
}

bool read_listen_value(std::string_view value, std::string& listen_address) {
  if (value == kDefaultValue) {
    listen_address.clear();
    return true;
  }
  auto address = parse_ipv4_address(value);
  if (!address) return false;
  listen_address = ipv4_text(*address);
  return true;
}

bool read_callers_value(std::string_view value, std::vector<Ipv4Network>& callers) {
  if (value == kDefaultValue) {
    callers.clear();
    return true;
  }
  auto networks = parse_ipv4_networks(value);
  if (!networks) return false;
  callers = std::move(*networks);
  return true;
}

}  // namespace kord
