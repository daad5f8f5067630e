# Client code of a Wayland protocol, made from its XML by wayland-scanner at build time. The
# build machine's scanner is used even when cross-building: it writes plain C for any target.
find_program(NIMBRA_WAYLAND_SCANNER wayland-scanner REQUIRED)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)

# Adds the protocol's client header (<name>-client-protocol.h, on the target's include path)
# and its interface code to `target`, and links the target with libwayland-client.
function(nimbra_wayland_protocol target xml)
  get_filename_component(name "${xml}" NAME_WE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/wayland_protocols")
  set(header "${out}/${name}-client-protocol.h")
  set(code "${out}/${name}-protocol.c")
  add_custom_command(
    OUTPUT "${header}" "${code}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out}"
    COMMAND ${NIMBRA_WAYLAND_SCANNER} client-header "${xml}" "${header}"
    COMMAND ${NIMBRA_WAYLAND_SCANNER} private-code "${xml}" "${code}"
    DEPENDS "${xml}"
    COMMENT "Generating the Wayland client code of ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}" "${code}")
  target_include_directories(${target} PRIVATE "${out}")
  target_link_libraries(${target} PRIVATE PkgConfig::WAYLAND_CLIENT)
endfunction()
