#pragma once
// What a command handler is handed besides its request text and its reply.

#include <string_view>

#include "common/kord_settings.h"

namespace kord {

// The settings the server started with (the storage areas every path is derived from, whether
// journals are flushed to disk), and the caller's address for the commands that check where a
// request comes from; the others get an empty address.
struct CommandContext {
  const KordSettings& settings;
  std::string_view caller_address;

  const StorageAreas& areas() const { return settings.areas; }
};

}  // namespace kord
