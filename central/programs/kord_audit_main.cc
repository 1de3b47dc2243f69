// kord_audit: reads the audit trail for a subject, a caller, an OP or an outcome.

#include "central/programs/kord_audit.h"

int main(int argc, char** argv) { return kord::kord_audit_main(argc, argv); }
