#include "tools/starter.h"

int main() { return kord::starter::run(); }
