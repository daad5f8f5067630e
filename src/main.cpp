// Nimbra Device Console: the start-up console of a body-scanner station.
// Start reading at lib::run (src/lib/startup.cpp). Command-line arguments are ignored, but for
// two: `--check-web-app` alone runs the self-check's web app probe once for a technician's
// shell (src/lib/web_app_check.h), and `--check-settings FILE` judges a settings file before
// it reaches a station (src/lib/settings_check.h); both end without a window.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/settings_check.h"
#include "lib/startup.h"
#include "lib/web_app_check.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == nimbra::lib::kCheckWebAppArgument) {
    const int status = nimbra::lib::check_web_app();
    // As the console itself: nothing is torn down, the client's worker included.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  if (argc == 3 && std::string_view(argv[1]) == nimbra::lib::kCheckSettingsArgument) {
    const nimbra::lib::SettingsVerdict verdict = nimbra::lib::check_settings_file(argv[2]);
    std::fwrite(verdict.report.data(), 1, verdict.report.size(), stdout);
    std::fflush(nullptr);
    std::_Exit(verdict.status);
  }
  nimbra::lib::run();
}
