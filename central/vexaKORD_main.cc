// vexaKORD: the central registry server.

#include "central/executor.h"
#include "central/startup.h"

int main() { return kord::vexaKORD_main(kord::executor); }
