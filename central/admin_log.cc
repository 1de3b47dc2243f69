#include "central/commands.h"
#include "central/dispatcher.h"

// Not landed yet: these commands answer "I love you." until their handlers replace this file.
namespace kord {

int log_adm(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

int get_last_log(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

}  // namespace kord
