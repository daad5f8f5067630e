// Nimbra Device Console: the start-up console of a body-scanner station.
// Start reading at lib::run (src/lib/startup.cpp). Command-line arguments are ignored, but for
// one: `--check-web-app` alone runs the self-check's web app probe once for a technician's
// shell (src/lib/web_app_check.h) and ends, without a window.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/startup.h"
#include "lib/web_app_check.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == nimbra::lib::kCheckWebAppArgument) {
    const int status = nimbra::lib::check_web_app();
    // As the console itself: nothing is torn down, the client's worker included.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  nimbra::lib::run();
}
