#pragma once
// A scratch working directory holding DISK with its storage areas, for the benchmarks: under
// $TMPDIR (else /tmp), entered for the object's lifetime and removed at the end. Its requests are
// handed to the central server as a connection's are, and served with settings, the defaults
// unless a benchmark changes them.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <stdexcept>
#include <string>

#include "central/service/audit.h"
#include "central/service/central_service.h"
#include "central/programs/storage_setup.h"
#include "central/store/storage.h"
#include "common/field_string.h"
#include "common/kord_settings.h"

namespace kord::bench {

class ScratchRegistry {
 public:
  explicit ScratchRegistry(const char* name, bool with_start_area = true) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    char cwd[4096];
    previous_ = getcwd(cwd, sizeof cwd) ? cwd : ".";
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
    if (!make_area_directory(settings.areas.pesel_base) ||
        !make_area_directory(settings.areas.list_base) ||
        !create_letter_tree(settings.areas.uid32base) ||
        (with_start_area && !create_letter_tree(settings.areas.start_base)))
      throw std::runtime_error("storage areas");
    service_ = std::make_unique<CentralService>(settings, in_process_options());
  }
  ~ScratchRegistry() {
    if (chdir(previous_.c_str()) != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchRegistry(const ScratchRegistry&) = delete;
  ScratchRegistry& operator=(const ScratchRegistry&) = delete;
  const std::string& path() const { return path_; }
  // The server, which reads settings at each request.
  CentralService& service() { return *service_; }
  // From now on the server keeps an audit trail (AUDIT as in settings, the key made in the
  // scratch DISK), as an installed one does; false, with problem saying why, when it cannot.
  bool keep_audit_trail(std::string& problem) {
    bool made = false;
    trail_ = AuditTrail::open(settings, ::geteuid(), problem, made);
    if (!trail_) return false;
    service_.reset();
    service_ = std::make_unique<CentralService>(settings, in_process_options(), &*trail_);
    return true;
  }

  KordSettings settings;

 private:
  std::optional<AuditTrail> trail_;
  std::unique_ptr<CentralService> service_;
  std::string path_;
  std::string previous_;
};

// The server's reply to request, as a caller on loopback gets it.
inline std::string call(ScratchRegistry& registry, const std::string& request) {
  return serve_text(registry.service(), request).reply;
}

// The value of key in a reply, or empty.
inline std::string value(const std::string& text, const char* key) {
  auto v = find_value(text, key);
  return v ? std::string(*v) : std::string();
}

}  // namespace kord::bench
