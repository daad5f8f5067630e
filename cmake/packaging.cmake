# Install rules and the Debian package of the station product. Included at the end of the
# top-level CMakeLists.txt, after the executable target exists.
#
#   cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-pkg --target nimbra-device-console
#   (cd build-pkg && cpack)          # -> nimbra-device-console_0.2.4_<arch>.deb
include_guard(GLOBAL)
include(GNUInstallDirs)

set(NIMBRA_PACKAGE_NAME nimbra-device-console)
set(NIMBRA_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}/../packaging")
set(NIMBRA_DOCS_DIR "${CMAKE_CURRENT_LIST_DIR}/../docs")
set(NIMBRA_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${NIMBRA_PACKAGE_NAME}")

install(TARGETS nimbra-device-console nimbra-device-console-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Who may own and call the console's control interface on the system bus (read by dbus-daemon
# from the vendor folder; a site's own changes go in /etc/dbus-1/system.d/).
install(FILES "${NIMBRA_PACKAGING_DIR}/dbus/com.local.NimbraDeviceConsole.conf"
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/dbus-1/system.d)

# The admin group that policy names, made at install (systemd-sysusers reads the file at boot as
# well); the maintainer scripts make it before the policy is unpacked and reload the bus after.
install(FILES "${NIMBRA_PACKAGING_DIR}/sysusers/nimbra-device-console.conf"
        DESTINATION lib/sysusers.d)

install(FILES "${NIMBRA_DOCS_DIR}/deploy.md" DESTINATION ${NIMBRA_INSTALL_DOCDIR})
# What the guide's steps copy lives beside the program's own data, not under the doc folder:
# station images made small drop /usr/share/doc (dpkg's path-exclude), and a step would then
# have nothing to copy.
set(NIMBRA_INSTALL_DATADIR "${CMAKE_INSTALL_DATAROOTDIR}/${NIMBRA_PACKAGE_NAME}")
install(FILES "${NIMBRA_PACKAGING_DIR}/device-console.env.example"
        DESTINATION ${NIMBRA_INSTALL_DATADIR})
install(FILES "${NIMBRA_PACKAGING_DIR}/x11/openbox-autostart" "${NIMBRA_PACKAGING_DIR}/x11/xinitrc"
              "${NIMBRA_PACKAGING_DIR}/x11/openbox-rc.xml"
        DESTINATION ${NIMBRA_INSTALL_DATADIR}/examples)
# The X11 session's screen turn and touch mapping, run by its autostart (on PATH, so that the
# autostart finds it wherever the package was installed).
install(PROGRAMS "${NIMBRA_PACKAGING_DIR}/x11/nimbra-device-console-x11-rotate"
        DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Wayland kiosk session (cage on tty1), an alternative to the X11 one, with the udev rule
# that turns touch input as cage turns the output.
install(FILES "${NIMBRA_PACKAGING_DIR}/wayland/nimbra-device-console-cage.service"
              "${NIMBRA_PACKAGING_DIR}/wayland/nimbra-device-console-cage-retry.service"
              "${NIMBRA_PACKAGING_DIR}/wayland/90-nimbra-touchscreen-rotation.rules"
        DESTINATION ${NIMBRA_INSTALL_DATADIR}/examples)
# What the X11 session tiles over the root window while no console window covers it.
install(FILES "${NIMBRA_PACKAGING_DIR}/x11/console-not-running.xbm"
        DESTINATION ${NIMBRA_INSTALL_DATADIR})
# The remote Web Inspector's loopback port kept to root's sockets (an nftables table, loaded by
# the guard's system unit), and the admins' way in: a root:nimbra-admin unix socket, proxied
# to the port by root.
install(FILES "${NIMBRA_PACKAGING_DIR}/nftables/nimbra-device-console-inspector.nft"
        DESTINATION ${NIMBRA_INSTALL_DATADIR} RENAME inspector-guard.nft)

# The kiosk user may add and activate the system connection the Wi-Fi screen makes
# (docs/deploy.md, "Wi-Fi from the screen").
install(FILES "${NIMBRA_PACKAGING_DIR}/polkit/50-nimbra-device-console-wifi.rules"
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/rules.d)

# The unit names the executable by absolute path, which is only known at install time: cpack
# installs under /usr, a developer's `cmake --install --prefix` anywhere. The file in the source
# tree says /usr and is rewritten for the prefix actually used.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(nimbra_bindir_for_unit "${CMAKE_INSTALL_BINDIR}")
else()
  set(nimbra_bindir_for_unit "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
install(CODE "
  set(nimbra_unit_source \"${NIMBRA_PACKAGING_DIR}/systemd/${NIMBRA_PACKAGE_NAME}.service\")
  set(nimbra_unit_staged \"${CMAKE_CURRENT_BINARY_DIR}/packaging/${NIMBRA_PACKAGE_NAME}.service\")
  set(nimbra_unit_bindir \"${nimbra_bindir_for_unit}\")
  set(nimbra_unit_docdir \"\${CMAKE_INSTALL_PREFIX}/${NIMBRA_INSTALL_DOCDIR}\")
  set(nimbra_unit_datadir \"\${CMAKE_INSTALL_PREFIX}/${NIMBRA_INSTALL_DATADIR}\")
")
install(CODE [[
  foreach(nimbra_unit_name nimbra-device-console.service nimbra-device-console-retry.service)
    get_filename_component(nimbra_unit_dir "${nimbra_unit_source}" DIRECTORY)
    file(READ "${nimbra_unit_dir}/${nimbra_unit_name}" nimbra_unit)
    string(REPLACE "ExecStart=/usr/bin/nimbra-device-console" "ExecStart=${nimbra_unit_bindir}/nimbra-device-console"
           nimbra_unit "${nimbra_unit}")
    string(REPLACE "file:///usr/share/doc/nimbra-device-console/" "file://${nimbra_unit_docdir}/"
           nimbra_unit "${nimbra_unit}")
    get_filename_component(nimbra_unit_staged_dir "${nimbra_unit_staged}" DIRECTORY)
    file(WRITE "${nimbra_unit_staged_dir}/${nimbra_unit_name}" "${nimbra_unit}")
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
         FILES "${nimbra_unit_staged_dir}/${nimbra_unit_name}")
  endforeach()
  # The package's system units: node_exporter's metrics, written by the control tool every
  # 30 s (enabled by the package's postinst), and the inspector's port guard, socket and proxy.
  foreach(nimbra_unit_name nimbra-device-console-metrics.service nimbra-device-console-metrics.timer
          nimbra-device-console-inspector-guard.service nimbra-device-console-inspector.socket
          nimbra-device-console-inspector.service)
    get_filename_component(nimbra_unit_dir "${nimbra_unit_source}" DIRECTORY)
    file(READ "${nimbra_unit_dir}/${nimbra_unit_name}" nimbra_unit)
    string(REPLACE "ExecStart=/usr/bin/nimbra-device-console-ctl" "ExecStart=${nimbra_unit_bindir}/nimbra-device-console-ctl"
           nimbra_unit "${nimbra_unit}")
    string(REPLACE "file:///usr/share/doc/nimbra-device-console/" "file://${nimbra_unit_docdir}/"
           nimbra_unit "${nimbra_unit}")
    string(REPLACE "/usr/share/nimbra-device-console/" "${nimbra_unit_datadir}/"
           nimbra_unit "${nimbra_unit}")
    get_filename_component(nimbra_unit_staged_dir "${nimbra_unit_staged}" DIRECTORY)
    file(WRITE "${nimbra_unit_staged_dir}/${nimbra_unit_name}" "${nimbra_unit}")
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
         FILES "${nimbra_unit_staged_dir}/${nimbra_unit_name}")
  endforeach()
]])
# Example Prometheus alert rules for the metrics, with their promtool tests.
install(FILES "${NIMBRA_PACKAGING_DIR}/prometheus/nimbra-device-console.rules.yml"
              "${NIMBRA_PACKAGING_DIR}/prometheus/nimbra-device-console.rules.test.yml"
        DESTINATION ${NIMBRA_INSTALL_DATADIR}/examples/prometheus)

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${NIMBRA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Body scanner diagnostics kiosk")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Start-up console of a 3D body scanner station: a fullscreen touch kiosk that checks the\n"
       "scanner service, turntable, depth camera, storage, touchscreen and the remote web app,\n"
       "then hands the window over to the remote web app.")
set(CPACK_PACKAGE_CONTACT "Nimbra station team <station@nimbra.invalid>")
set(CPACK_DEBIAN_PACKAGE_NAME ${NIMBRA_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Library dependencies come from dpkg-shlibdeps; what it cannot see is listed here: the
# touchscreen check runs udevadm. The probe's TLS roots are compiled into the program, but the
# window loads the web app through glib-networking, which trusts the system store
# (/etc/ssl/certs) and depends on no package that fills it: without ca-certificates the probe
# passes and the hand-off fails on TLS. The page is Simplified Chinese and its theme asks for
# Noto Sans SC; neither WebKitGTK nor fontconfig brings a font with Chinese glyphs, so a station
# made without recommended packages would draw every Chinese text as empty boxes. The theme's
# font first, then the smaller sans-serif fonts Debian has for Chinese.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The admin group before the bus policy is read (preinst), the bus told afterwards and the
# metrics timer enabled and started (postinst, with deb-systemd-helper as Debian's own), the timer
# stopped on removal (prerm, postrm).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${NIMBRA_PACKAGING_DIR}/debian/preinst"
    "${NIMBRA_PACKAGING_DIR}/debian/postinst" "${NIMBRA_PACKAGING_DIR}/debian/prerm"
    "${NIMBRA_PACKAGING_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The web app's video plays through WebKit's GStreamer. WebKitGTK itself brings only the base
# and good plugins (VP8/VP9, Opus, Vorbis), and a station image made without recommended
# packages would not play H.264/AAC in MP4, the web's common video, nor HEVC: those decoders
# are in the libav plugin (tests/e2e/web_app_media_test.cpp plays each after the hand-off).
# The on-screen keyboard's pinyin reads the dictionary libgooglepinyin0 installs beside its
# library at the first Chinese letter; named here so the dictionary is there whatever the
# shared-library dependencies find. nft loads the rule that keeps the inspector's port to root
# (the console refuses to switch the inspector on without it).
# The console turns WebKit's web-process sandbox on (bubblewrap, and xdg-dbus-proxy before the
# session bus); without them WebKit cannot start a web process. Debian's WebKitGTK depends on
# both today; they are named here because the Wi-Fi rights rest on them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "udev, nftables, gstreamer1.0-libav, ca-certificates, fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei, libgooglepinyin0, bubblewrap, xdg-dbus-proxy")
# AV1 decodes only with the bad plugins (aom); few web apps need it yet. The control tool
# reaches the console over the system bus, which dbus brings (any station with a desktop session
# has it already). The Wi-Fi screen joins networks through NetworkManager; a station on a cable
# alone does without it (the screen then says that Wi-Fi cannot be set here).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-bad, dbus, network-manager")
# Under cage without a GPU the console draws through cage's Xwayland (docs/benchmarks.md).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openbox, x11-xserver-utils, unclutter | unclutter-xfixes, cage, xwayland")

# The architecture is the target's: dpkg --print-architecture when building natively, the
# toolchain's processor when cross-building, where dpkg-shlibdeps must also be told the host
# architecture to search the right multiarch library directories.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    message(FATAL_ERROR "no Debian architecture known for processor ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(nimbra_cpack_project_config "${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-cross.cmake")
  file(WRITE "${nimbra_cpack_project_config}"
       "set(ENV{DEB_HOST_ARCH} \"${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}\")\n")
  set(CPACK_PROJECT_CONFIG_FILE "${nimbra_cpack_project_config}")
else()
  find_program(NIMBRA_DPKG dpkg)
  if(NIMBRA_DPKG)
    execute_process(COMMAND "${NIMBRA_DPKG}" --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

include(CPack)
