#include "common/kord_settings.h"

#include "common/field_string.h"

namespace kord {
namespace {

class SettingsReader {
 public:
  SettingsReader(KordSettings& settings, const RefusedValue& refused)
      : settings_(settings), refused_(refused) {}

  void apply(std::string_view line) {
    apply_config_key(line, "PORT_CENTRAL", [&](std::string_view v) {
      settings_.port_central = atoi_like(v);
      settings_.port_central_text.emplace(v);
    });
    for (const AreaSetting& area : kAreaSettings) apply_area(line, area);
    apply_test_key(line, settings_.test_mode);
    apply_config_key(line, "SYNC", [&](std::string_view v) {
      if (v == "0" || v == "1")
        settings_.sync_mode = v == "1" ? 1 : 0;
      else
        refuse("SYNC");
    });
    // A value that is no address (or no list of networks) keeps what the setting held.
    apply_config_key(line, "LISTEN", [&](std::string_view v) {
      if (!read_listen_value(v, settings_.listen_address)) refuse("LISTEN");
    });
    apply_config_key(line, "CALLERS", [&](std::string_view v) {
      if (!read_callers_value(v, settings_.callers)) refuse("CALLERS");
    });
    apply_config_key(line, "CALLER_LIMIT", [&](std::string_view v) {
      if (v == kNoValueMark)
        settings_.caller_limit = kDefaultCallerLimit;
      else if (all_digits(v, kCallerLimitDigits))
        settings_.caller_limit = atoi_like(v);
      else
        refuse("CALLER_LIMIT");
    });
    apply_config_key(line, "TLS_PORT", [&](std::string_view v) {
      if (all_digits(v, 5) && atoi_like(v) <= 65535)
        settings_.tls_port = atoi_like(v);
      else
        refuse("TLS_PORT");
    });
    apply_config_key(line, "TLS_LISTEN", [&](std::string_view v) {
      if (!read_listen_value(v, settings_.tls_listen_address)) refuse("TLS_LISTEN");
    });
    for (const TlsFileSetting& file : kTlsFileSettings)
      apply_config_key(line, file.key,
                       [&](std::string_view v) { assign_file_name(settings_.*file.path, v); });
    apply_config_key(line, "HELD_LIMIT", [&](std::string_view v) {
      if (v == kNoValueMark)
        settings_.held_limit = kDefaultHeldLimit;
      else if (all_digits(v, kHeldLimitDigits) && atoi_like(v) > 0)
        settings_.held_limit = atoi_like(v);
      else
        refuse("HELD_LIMIT");
    });
    apply_config_key(line, "AUDIT", [&](std::string_view v) {
      if (v == kNoValueMark)
        settings_.audit_file.clear();
      else if (!v.empty())
        settings_.audit_file.assign(v);
      else
        refuse("AUDIT");
    });
    apply_config_key(line, "INDEX_MEMORY", [&](std::string_view v) {
      if (v == kNoValueMark)
        settings_.index_memory_mb = kDefaultIndexMemoryMb;
      else if (all_digits(v, kIndexMemoryDigits))
        settings_.index_memory_mb = static_cast<std::size_t>(atoi_like(v));
      else
        refuse("INDEX_MEMORY");
    });
    apply_config_key(line, "METRICS",
                     [&](std::string_view v) { assign_file_name(settings_.metrics_path, v); });
  }

 private:
  // A file name setting: "null" names no file.
  static void assign_file_name(std::string& into, std::string_view v) {
    into.assign(v == kNoValueMark ? std::string_view() : v);
  }

  void refuse(std::string_view key) {
    if (refused_) refused_(key);
  }

  // A device reaches the mount programs as an argument of its own: it must fit its setting, and
  // it must not read as an option.
  static bool device_acceptable(std::string_view device) {
    return !device.empty() && device.size() <= kDeviceMax && device.front() != '-';
  }

  void apply_area(std::string_view line, const AreaSetting& area) {
    if (line.find(area.key) == std::string_view::npos) return;
    apply_config_key(line, area.key, [&](std::string_view device) {
      if (device_acceptable(device))
        (settings_.*area.device).assign(device);
      else
        refuse(area.key);
    });
    // The folder is read on its own: a line may change it without a readable device, and a line
    // that names this area only inside a value changes it as well.
    auto dir = find_value(line, "DIR");
    if (!dir || *dir == kNotFoundMark) return;
    // The folder is the storage root, "/" and the DIR value.
    const std::string_view root = kStorageDir;
    if (root.size() + 1 + dir->size() > area.folder_max) {
      refuse(area.key);
      return;
    }
    std::string& folder = settings_.areas.*area.folder;
    folder.assign(root).append("/").append(*dir);
  }

  KordSettings& settings_;
  const RefusedValue& refused_;
};

}  // namespace

int read_kord_settings(const std::string& path, KordSettings& settings,
                       const RefusedValue& refused) {
  SettingsReader reader(settings, refused);
  return read_config_lines(path, [&](std::string_view line) { reader.apply(line); });
}

}  // namespace kord
