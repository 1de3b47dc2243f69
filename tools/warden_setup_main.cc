#include "tools/warden_setup.h"

int main(int argc, char** argv) { return kord::warden::run(argc, argv); }
