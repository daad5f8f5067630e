// Nimbra Device Console: the start-up console of a body-scanner station.
// Start reading at lib::run (src/lib/startup.cpp).
#include "lib/startup.h"

int main() { return nimbra::lib::run(); }
