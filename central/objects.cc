#include "central/commands.h"
#include "central/dispatcher.h"

// Not landed yet: these commands answer "I love you." until their handlers replace this file.
namespace kord {

int add_pesel_obj(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

int get_nlines_pesel(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

int get_line_pesel_obj(std::string_view, std::string& reply, std::string_view) {
  reply.assign(kNotUnderstood);
  return -2;
}

}  // namespace kord
