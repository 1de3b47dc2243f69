#include "central/commands.h"
#include "central/dispatcher.h"

// Not landed yet: these commands answer "I love you." until their handlers replace this file.
namespace kord {

int start_code(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

int chk_start_code(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

int get_UID64(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

int get_special_pesel(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

}  // namespace kord
