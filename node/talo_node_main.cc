// talo_node: the reference local registry node.

#include <iostream>
#include <string>
#include <vector>

#include "node/talo_node.h"

int main(int argc, char** argv) {
  return kord::talo::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
