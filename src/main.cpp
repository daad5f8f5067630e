// Nimbra Device Console: the start-up console of a body-scanner station.
// Start reading at lib::run (src/lib/startup.cpp). Command-line arguments are ignored.
#include "lib/startup.h"

int main() {
  nimbra::lib::run();
}
