// setup_pesel: prepares its storage area from the installation directory.

#include "central/storage_setup.h"

int main() { return kord::setup_pesel(); }
