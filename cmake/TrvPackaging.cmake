# Install layout and the Debian package.
#
# The program finds its files relative to its own executable (core/data_dir.h), so the layout
# below is fixed rather than taken from GNUInstallDirs: bin/ beside share/trevana/{assets,data}.
#
#   bin/trevana, trevana-geoid-pack, trevana-synth, trevana-rinex-check
#   share/trevana/assets/          images the report and the window read at run time
#   share/trevana/data/README      which calibration files go into that folder
#   share/applications/trevana.desktop, share/icons/hicolor/128x128/apps/trevana.png  (desktop builds)
#   share/man/man1/trevana.1.gz and one page per tool
#   share/doc/trevana/copyright, changelog.gz
#
# `cpack -G DEB` in a build folder makes trevana_<version>_<arch>.deb with its dependencies read
# from the linked shared libraries.

set(TRV_PACKAGE_MAINTAINER "Velmora <packages@velmora.example>" CACHE STRING
    "Maintainer field of the Debian package (name <address>)")

# The package carries the program's own version: a mismatch would install a "1.3" package that
# reports itself as 1.2 to the update check and in every report.
file(STRINGS ${PROJECT_SOURCE_DIR}/core/version.h _trv_version_line REGEX "PROGRAM_VERSION = \"")
string(REGEX MATCH "\"([^\"]+)\"" _ "${_trv_version_line}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "project version ${PROJECT_VERSION} differs from PROGRAM_VERSION ${CMAKE_MATCH_1} in core/version.h")
endif()

# Directories the install creates are world-readable whatever the umask of the one building.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(_trv_programs trevana trevana-geoid-pack trevana-synth trevana-rinex-check)
foreach(t IN LISTS _trv_programs)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endif()
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION share/trevana/assets)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/data_README.txt DESTINATION share/trevana/data RENAME README)
install(FILES ${TRV_MANUAL_PAGE} DESTINATION share/man/man1)
# The small tools' pages come from their --help screens.
foreach(t IN ITEMS trevana-geoid-pack trevana-synth trevana-rinex-check)
  if(TARGET ${t})
    set(_page ${PROJECT_BINARY_DIR}/man/${t}.1.gz)
    add_custom_command(OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${t}> -DNAME=${t} -DVERSION=${PROJECT_VERSION} -DOUT=${_page}
              -P ${PROJECT_SOURCE_DIR}/cmake/TrvHelpToMan.cmake
      DEPENDS ${t} ${PROJECT_SOURCE_DIR}/cmake/TrvHelpToMan.cmake
      COMMENT "Writing the ${t} manual page"
      VERBATIM)
    add_custom_target(${t}-man ALL DEPENDS ${_page})
    install(FILES ${_page} DESTINATION share/man/man1)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION share/doc/trevana RENAME copyright)

# Debian wants a changelog beside the copyright, compressed without a time stamp in the header.
find_program(TRV_GZIP gzip)
if(TRV_GZIP)
  string(TIMESTAMP TRV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
  execute_process(COMMAND ${TRV_GZIP} -9n -c ${PROJECT_BINARY_DIR}/packaging/changelog
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz RESULT_VARIABLE _trv_gzip_rc)
  if(_trv_gzip_rc EQUAL 0)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/trevana)
  endif()
endif()

# The menu entry only where there is a desktop to start.
if(TARGET trv_ui)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/trevana.desktop DESTINATION share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icon.png DESTINATION share/icons/hicolor/128x128/apps RENAME trevana.png)
endif()

# ---- Debian package -------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trevana)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PPK post-processing and geotagging for survey drones")
# Lines of the long description stay under 80 columns, as Debian tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "Trevana groups the flights of a survey folder, pairs each with a base\n"
    "station, computes a PPK trajectory (double-difference Kalman filter with\n"
    "LAMBDA ambiguity resolution), positions the camera exposures, writes\n"
    "geotagged copies of the photos, corrects LiDAR trajectories and writes one\n"
    "self-contained HTML report. Desktop application and headless command line.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${TRV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmora.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The EPSG database and the EGM96 geoid grid the program reads through PROJ at run time.
set(TRV_DEBIAN_DEPENDS "proj-data")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(TARGET trv_ui)
  # Qt's platform plugins are only a recommendation of its libraries, yet without one the
  # desktop cannot open a window.
  string(APPEND TRV_DEBIAN_DEPENDS ", qt6-qpa-plugins")
  # The window's texts use a few symbols (folder, satellite, info mark, full-width plus) that a
  # bare system's fonts lack; without these they show as empty boxes.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, fonts-symbola, fonts-droid-fallback")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TRV_DEBIAN_DEPENDS}")
include(CPack)
