#include "rida/rida.h"

int main() { return kord::rida::run(); }
