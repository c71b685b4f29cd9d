# Installation layout and Debian packages.
#
#   cmake --install <build> --prefix /usr        binaries, configuration, unit, man pages
#   cpack --config <build>/CPackConfig.cmake     vorn_<version>_<arch>.deb (agent + vornctl)
#                                                vorn-tpm_<version>_<arch>.deb (the TPM helper)
#                                                vorn-cloud_<version>_<arch>.deb
#
# <version> is the project's version, the Debian revision and VORN_DEBIAN_VERSION_SUFFIX
# ("~deb12", "~deb13" for a build made for one Debian release, empty for a
# build of the machine's own release); <arch> is VORN_DEBIAN_ARCH, or the
# target's Debian architecture (VORN_DEB_HOST_ARCH: arm64 in a cross build)
# when that is empty.
#
# Included at the end of the root CMakeLists.txt, once every target exists.
# The configuration, the registry file and the units live at fixed absolute
# paths (/etc/vorn, VORN_UNIT_INSTALL_DIR) whatever the prefix: the agent and
# vornctl look for /etc/vorn/registry.d by default, and systemd only reads
# units from its own directories.

include(GNUInstallDirs)

set(VORN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VORN_CONFIG_INSTALL_DIR /etc/vorn)
# Where the units go follows the release the package is built for (the build
# machine's, or the release root's for scripts/package --release): Debian 12's
# own packages install units under /lib/systemd/system; from Debian 13 on every
# file belongs under /usr (lintian refuses the aliased /lib there). Moving the
# units between the two within this one package is safe on an upgrade from 12
# to 13: dpkg keeps a file of the new version that the old path aliases.
set(_vorn_default_unit_dir /usr/lib/systemd/system)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _vorn_os_version_id REGEX "^VERSION_ID=")
  if(_vorn_os_version_id MATCHES "^VERSION_ID=\"?([0-9]+)")
    if(CMAKE_MATCH_1 LESS 13)
      set(_vorn_default_unit_dir /lib/systemd/system)
    endif()
  endif()
endif()
set(VORN_UNIT_INSTALL_DIR ${_vorn_default_unit_dir}
    CACHE STRING "Directory of the systemd units (absolute; by default the build release's)")

# --- binaries ---------------------------------------------------------------
install(TARGETS vorn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vorn)
install(TARGETS vornctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vorn)
# The TPM helper is a package of its own: only it links the TPM software stack,
# so a machine that never turns the device key on installs none of it. The
# unit's access to the TPM device goes with it (see the drop-in).
install(TARGETS vorn-tpm RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/vorn COMPONENT vorn-tpm)
install(FILES ${VORN_PACKAGING_DIR}/systemd/vorn-tpm.conf
        DESTINATION ${VORN_UNIT_INSTALL_DIR}/vorn.service.d
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT vorn-tpm)
install(TARGETS vorn-cloud RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vorn-cloud)

# --- configuration (Debian conffiles) ---------------------------------------
# bs.json will hold the installer key: readable by root only.
install(FILES ${VORN_PACKAGING_DIR}/config/bs.json
        DESTINATION ${VORN_CONFIG_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE
        COMPONENT vorn)
install(FILES ${VORN_PACKAGING_DIR}/config/id.json
        DESTINATION ${VORN_CONFIG_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT vorn)
install(FILES ${VORN_PACKAGING_DIR}/config/vorn.reg
        DESTINATION ${VORN_CONFIG_INSTALL_DIR}/registry.d
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT vorn)

# --- systemd units ----------------------------------------------------------
# ExecStart names the installed agent, so the unit is written at install time,
# when the prefix is known (cpack installs with its own prefix, /usr).
install(CODE "
  set(VORN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${VORN_PACKAGING_DIR}/systemd/vorn.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/packaging/unit/vorn.service\" @ONLY)
  file(INSTALL DESTINATION \"${VORN_UNIT_INSTALL_DIR}\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/packaging/unit/vorn.service\")
" COMPONENT vorn)
install(FILES ${VORN_PACKAGING_DIR}/systemd/vorn.socket
        DESTINATION ${VORN_UNIT_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT vorn)

# --- man pages --------------------------------------------------------------
# Compressed as Debian ships them (man reads them either way).
find_program(VORN_GZIP gzip)
function(vorn_install_man page section component)
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page}.${section})
  set(VORN_VERSION ${PROJECT_VERSION})
  configure_file(${VORN_PACKAGING_DIR}/man/${page}.${section} ${configured} @ONLY)
  if(VORN_GZIP)
    execute_process(COMMAND ${VORN_GZIP} -9 -n -f -k ${configured} RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      set(configured ${configured}.gz)
    endif()
  endif()
  install(FILES ${configured}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT ${component})
endfunction()
vorn_install_man(vorn 8 vorn)
vorn_install_man(vornctl 8 vorn)
vorn_install_man(vorn-cloud 1 vorn-cloud)

# --- Debian documentation ---------------------------------------------------
# Every Debian package carries its copyright file and its changelog (gzipped,
# like the man pages, without a timestamp so that builds are reproducible) in
# /usr/share/doc/<package>/.
function(vorn_install_debian_doc package)
  set(doc ${CMAKE_CURRENT_BINARY_DIR}/packaging/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  configure_file(${VORN_PACKAGING_DIR}/debian/changelog ${doc}/changelog.Debian COPYONLY)
  set(changelog ${doc}/changelog.Debian)
  if(VORN_GZIP)
    execute_process(COMMAND ${VORN_GZIP} -9 -n -f -k ${doc}/changelog.Debian RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      set(changelog ${doc}/changelog.Debian.gz)
    endif()
  endif()
  install(FILES ${VORN_PACKAGING_DIR}/debian/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT ${package})
endfunction()
vorn_install_debian_doc(vorn)
vorn_install_debian_doc(vorn-tpm)
vorn_install_debian_doc(vorn-cloud)

# --- Debian packages --------------------------------------------------------
set(VORN_PACKAGE_COMPONENTS vorn vorn-tpm vorn-cloud)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR "Zanto")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A build for one Debian release carries the release in its version, below
# the plain version and ordered by release, so that after a distribution
# upgrade installing the new release's build replaces the old one.
set(VORN_DEBIAN_VERSION_SUFFIX "" CACHE STRING
    "Suffix of the Debian package version naming the target release, e.g. ~deb13")
if(VORN_DEBIAN_VERSION_SUFFIX AND NOT VORN_DEBIAN_VERSION_SUFFIX MATCHES "^[~+][a-z0-9.~+]+$")
  message(FATAL_ERROR "VORN_DEBIAN_VERSION_SUFFIX must look like ~deb13 or +deb12u1")
endif()
# The Debian revision counts packaging changes of one agent version: the
# maintainer scripts compare against it (postinst mends the sockets an agent
# of an earlier revision may have shut down), so it only ever goes up.
set(VORN_DEBIAN_REVISION 1)
set(VORN_DEBIAN_VERSION
    ${PROJECT_VERSION}-${VORN_DEBIAN_REVISION}${VORN_DEBIAN_VERSION_SUFFIX})
set(CPACK_DEBIAN_PACKAGE_VERSION ${VORN_DEBIAN_VERSION})
# The architecture the programs were built for (VORN_DEB_HOST_ARCH, from the
# compiler); CPack would otherwise label a cross build with the build
# machine's. VORN_DEBIAN_ARCH, when set, overrides it.
set(VORN_DEBIAN_ARCH "" CACHE STRING
    "Debian architecture of the packages (empty: the target's)")
if(VORN_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VORN_DEBIAN_ARCH})
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VORN_DEB_HOST_ARCH})
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${VORN_PACKAGE_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<arch>.deb
# A mail host that Debian's checks accept (a maintainer at localhost is an error
# to lintian); the same address signs packaging/debian/changelog.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vorn maintainers <vorn@zanto.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime library dependencies come from dpkg-shlibdeps (libcurl, libssl,
# libcjson, SQLite for vorn-cloud), which cannot see the block-device probing
# library: the agent loads it when it first needs it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VORN_PACKAGE_DEPENDS "libblkid1")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VORN_PACKAGE_NAME vorn)
set(CPACK_DEBIAN_VORN_PACKAGE_RECOMMENDS "ca-certificates")
string(CONCAT CPACK_COMPONENT_VORN_DESCRIPTION
    "device identity agent\n"
    "Collects hardware, OS, network and sibling-product attributes, obtains a\n"
    "stable identity for the machine from a cloud identity service over HTTPS and\n"
    "keeps it in a locked store. Includes the systemd service and vornctl, the\n"
    "local client.")
# Every file under /etc is a conffile: dpkg keeps an administrator's edits of
# bs.json across upgrades and removes the files only on purge. CPack does not
# mark them by itself.
set(VORN_CONFFILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/conffiles)
file(WRITE ${VORN_CONFFILES}
     "${VORN_CONFIG_INSTALL_DIR}/bs.json\n"
     "${VORN_CONFIG_INSTALL_DIR}/id.json\n"
     "${VORN_CONFIG_INSTALL_DIR}/registry.d/vorn.reg\n")
set(CPACK_DEBIAN_VORN_PACKAGE_CONTROL_EXTRA
    ${VORN_CONFFILES}
    ${VORN_PACKAGING_DIR}/debian/postinst
    ${VORN_PACKAGING_DIR}/debian/prerm
    ${VORN_PACKAGING_DIR}/debian/postrm)

# The helper is started by the agent of exactly this build (their pipe
# protocol is private to one version) and needs the TSS libraries, which
# dpkg-shlibdeps names.
set(CPACK_DEBIAN_VORN-TPM_PACKAGE_NAME vorn-tpm)
set(CPACK_DEBIAN_VORN-TPM_PACKAGE_DEPENDS "vorn (= ${VORN_DEBIAN_VERSION})")
# The kernel's resource manager (/dev/tpmrm0) is group tss, mode 0660, once
# tpm-udev has run.
set(CPACK_DEBIAN_VORN-TPM_PACKAGE_RECOMMENDS "tpm-udev")
string(CONCAT CPACK_COMPONENT_VORN-TPM_DESCRIPTION
    "TPM device key helper for vorn\n"
    "The helper program the vorn agent starts to keep its device key in the\n"
    "machine's TPM 2.0, when the device key is turned on in its configuration.\n"
    "Only needed on machines that use that option.")

set(CPACK_DEBIAN_VORN-CLOUD_PACKAGE_NAME vorn-cloud)
string(CONCAT CPACK_COMPONENT_VORN-CLOUD_DESCRIPTION
    "reference identity service for vorn\n"
    "An HTTPS identity service answering the vorn agent, for development,\n"
    "demonstrations and tests.")

include(CPack)

# --- test -------------------------------------------------------------------
if(VORN_BUILD_TESTS)
  add_test(NAME packaging_test
           COMMAND ${VORN_PACKAGING_DIR}/tests/packaging_test.sh
                   ${CMAKE_BINARY_DIR} ${VORN_DEBIAN_VERSION} vorn,vornctl,vorn-cloud)
  # cpack, dpkg and lintian keep both cores busy for a while; counted as two
  # processors, the test runs alone instead of starving timing-sensitive ones.
  set_tests_properties(packaging_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 PROCESSORS 2)
  # The packages under a booted systemd in a container (needs both the agent
  # and the reference service; the first run builds and caches the roots, and
  # the distribution upgrade builds this tree's Debian 13 packages once per
  # source state and downloads Debian 13 once: the first run takes far longer
  # than the next).
  add_test(NAME systemd_test
           COMMAND ${VORN_PACKAGING_DIR}/tests/systemd_test.sh ${CMAKE_BINARY_DIR} ${VORN_DEBIAN_VERSION})
  set_tests_properties(systemd_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3600 PROCESSORS 2
                       LABELS system)
endif()
