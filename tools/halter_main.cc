#include "tools/halter.h"

int main() { return kord::halt::run(); }
