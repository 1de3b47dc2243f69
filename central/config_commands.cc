#include "central/commands.h"
#include "central/dispatcher.h"

// Not landed yet: these commands answer "I love you." until their handlers replace this file.
namespace kord {

int versionKORD(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

int get_kord_config(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

int chg_kord_config(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

}  // namespace kord
