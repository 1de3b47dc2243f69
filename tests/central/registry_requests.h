/*
 * Builds request texts for the registry commands and works out, by plain string slicing, where
 * their results should lie on disk. A test fills a request struct, alters the fields it cares
 * about and sends text(). It then picks values from a reply or a stored line with value_of and
 * reads the file named by one of the path helpers.
 */
#pragma once
// Requests and stored-file paths shared by the registry command tests. Paths are spelled out
// here, independently of the code that derives them.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "central/store/identifiers.h"
#include "common/field_string.h"
#include "tests/support/scratch.h"

namespace kord::testing {

// Valid numbers (check digits fit).
inline const std::string kNip = "N5555555555";
inline const std::string kNip2 = "N9876543210";
// Prefix and digits make eleven characters, as long as a PESEL, so pesel_dir can split all three
// kinds of number.
inline const std::string kRegon = "RN123456785";
inline const std::string kRegon2 = "RN876543216";
inline const std::string kPesel = "80010112340";
inline const std::string kPesel2 = "90020212347";

// A request text from fields in the given order.
inline std::string request(const std::string& op,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = "OP=" + op + "&";
  // Values go in unescaped, so an "&" inside one would begin a new field.
  for (const auto& [k, v] : fields) text += k + "=" + v + "&";
  return text;
}

struct DepartmentRequest {
  std::string name = "Warehouse", dep = "D7", nip = kNip, regon = kRegon, puid = "9001",
              portp = "9002", portq = "9003", nodes = "2";
  std::string text() const {
    return request("add_department", {{"UID32", "null"}, {"EUID", "null"}, {"NAME", name},
                                      {"DEP", dep}, {"NIP", nip}, {"REGON", regon},
                                      {"PUID", puid}, {"PORTP", portp}, {"PORTQ", portq},
                                      {"NODES", nodes}});
  }
};

struct UserRequest {
  // uid32 and euid have no default: left unset, they are sent as empty values, not as "null".
  std::string uid32, euid, uidp = "null", euidp = "null", pesel = kPesel, dep = "D7",
                      name = "Jan Kowalski", stat = "user";
  // The marker leaves the field out of the request altogether, whereas "" or "null" would still be
  // sent.
  std::string range = "<absent>", act = "<absent>";
  std::string text(const std::string& op = "add_usr") const {
    std::vector<std::pair<std::string, std::string>> f = {
        {"UID32", uid32}, {"EUID", euid}, {"UIDP", uidp}, {"EUIDP", euidp},
        {"PESEL", pesel}, {"DEP", dep},   {"NAME", name}, {"STAT", stat}};
    if (range != "<absent>") f.emplace_back("RANGE", range);
    if (act != "<absent>") f.emplace_back("ACT", act);
    return request(op, f);
  }
};

// While it lives the random source fails, and with it every draw of identifiers.
class FailingDraws {
 public:
  FailingDraws() { set_identifier_sources({[](void*, std::size_t) { return -1; }, nullptr}); }
  // This installs empty sources, not the previous ones, so with two nested objects the inner one's
  // end also ends the outer one's failure.
  ~FailingDraws() { set_identifier_sources({}); }
  FailingDraws(const FailingDraws&) = delete;
  FailingDraws& operator=(const FailingDraws&) = delete;
};

// A key present with an empty value gives "", which keeps it distinct from a missing key.
inline std::string value_of(const std::string& text, const std::string& key) {
  auto v = find_value(text, key);
  return v ? std::string(*v) : std::string("<absent>");
}

// 80010112340 gives DISK/PESEL/80/01/01/12/34/0. An id under ten characters makes substr throw.
inline std::string pesel_dir(const std::string& id) {
  return "DISK/PESEL/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id.substr(4, 2) + "/" +
         id.substr(6, 2) + "/" + id.substr(8, 2) + "/" + id.substr(10, 1);
}
inline std::string company_file(const std::string& number) {
  return pesel_dir(number) + "/pesel.nod";
}
inline std::string person_file(const std::string& pesel) { return pesel_dir(pesel) + "/pesel.usr"; }
// An id beginning KQX1 lies under K/Q/X, in a directory named by the whole id.
inline std::string uid32_dir_of(const std::string& u) {
  return "DISK/UID32BASE/" + u.substr(0, 1) + "/" + u.substr(1, 1) + "/" + u.substr(2, 1) + "/" + u;
}
inline std::string node_file(const std::string& u) { return uid32_dir_of(u) + "/node.q"; }
inline std::string address_file(const std::string& u) { return uid32_dir_of(u) + "/ip.q"; }
inline std::string user_file(const std::string& u) { return uid32_dir_of(u) + "/usr.q"; }
inline std::string journal(const std::string& name) { return "DISK/LIST/" + name; }

inline std::vector<std::string> file_lines(const std::string& path) {
  return lines_of(read_file_or_empty(path));
}

// A regex fragment to join into larger patterns; it checks digit positions only, not that the date
// exists.
inline const std::string kStamp = R"(DATE=\d{8}-\d\d:\d\d:\d\d&)";
inline bool is_uid32(const std::string& v) {
  return std::regex_match(v, std::regex("[A-Z]{3}[0-9]{29}"));
}
inline bool is_euid(const std::string& v) { return std::regex_match(v, std::regex("[a-z]{32}")); }

}  // namespace kord::testing
