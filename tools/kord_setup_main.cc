#include "tools/kord_setup.h"

int main() { return kord::setup::run(); }
