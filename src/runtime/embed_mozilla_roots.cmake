# Writes the Mozilla root certificates of ROOTS_DIR (*.crt, PEM) into the C++ source OUTPUT.
# Sorted by file name so the same certificate set always gives the same program.
file(GLOB roots "${ROOTS_DIR}/*.crt")
list(SORT roots)
list(LENGTH roots count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates (*.crt) in ${ROOTS_DIR}")
endif()

set(bundle "")
foreach(root ${roots})
  file(READ "${root}" pem)
  if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----" OR pem MATCHES "\\)pem\"")
    message(FATAL_ERROR "${root} is not a PEM certificate")
  endif()
  string(STRIP "${pem}" pem)
  string(APPEND bundle "${pem}\n")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from ${ROOTS_DIR} at build time; do not edit.
#include \"runtime/mozilla_roots.h\"

namespace nimbra::runtime {
namespace {
constexpr std::string_view kBundle = R\"pem(${bundle})pem\";
}  // namespace

std::string_view mozilla_root_bundle() noexcept { return kBundle; }
std::size_t mozilla_root_count() noexcept { return ${count}; }

}  // namespace nimbra::runtime
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
