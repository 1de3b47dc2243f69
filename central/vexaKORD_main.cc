// vexaKORD: the central registry server.

#include "central/startup.h"

int main() { return kord::vexaKORD_main(); }
