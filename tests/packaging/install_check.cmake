# Installs the build BUILD into WORK/prefix and checks it as a user would meet it:
#  - exactly the expected files (no headers, static libraries or test programs leak in);
#  - every installed program starts (--help exits 0);
#  - the manual pages are valid compressed roff; trevana's names every option of its --help;
#  - the menu entry passes desktop-file-validate (when that tool is present);
#  - the installed trevana solves the demo survey (its flight solves run in worker processes
#    started from the installed executable) and finds its images and its data folder inside the
#    prefix: the report carries the logo, and the calibration it misses is looked for in
#    <prefix>/share/trevana/data.
cmake_policy(VERSION 3.25)
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("cmake --install failed (${rc}); build every installed target first\n${out}\n${err}")
endif()

# ---- layout ----------------------------------------------------------------------------------
set(programs trevana trevana-geoid-pack trevana-synth trevana-rinex-check)
set(expected
    share/trevana/data/README share/man/man1/trevana.1.gz
    share/doc/trevana/copyright share/doc/trevana/changelog.gz)
foreach(p IN LISTS programs)
  list(APPEND expected bin/${p})
  if(NOT p STREQUAL "trevana")
    list(APPEND expected share/man/man1/${p}.1.gz)
  endif()
endforeach()
file(GLOB assets RELATIVE ${SOURCE}/assets ${SOURCE}/assets/*)
foreach(a IN LISTS assets)
  list(APPEND expected share/trevana/assets/${a})
endforeach()
if(UI)
  list(APPEND expected share/applications/trevana.desktop share/icons/hicolor/128x128/apps/trevana.png)
endif()
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(SORT expected)
list(SORT installed)
if(NOT installed STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${installed})
  set(extra ${installed})
  list(REMOVE_ITEM extra ${expected})
  fail("installed files differ from the expected layout\nmissing: ${missing}\nunexpected: ${extra}")
endif()

foreach(p IN LISTS programs)
  execute_process(COMMAND ${prefix}/bin/${p} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Usage")
    fail("installed ${p} --help: exit ${rc}\n${out}\n${err}")
  endif()
  if(p STREQUAL "trevana")
    set(trevana_help "${out}")
  endif()
endforeach()

# ---- manual page -----------------------------------------------------------------------------
find_program(GZIP gzip)
if(GZIP)
  execute_process(COMMAND ${GZIP} -dc ${prefix}/share/man/man1/trevana.1.gz
                  RESULT_VARIABLE rc OUTPUT_VARIABLE page ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("manual page is not valid gzip: ${err}")
  endif()
  if(NOT page MATCHES "^\\.TH TREVANA 1 ")
    fail("manual page does not start with its title line:\n${page}")
  endif()
  string(REGEX MATCHALL "--[a-z0-9][a-z0-9-]*" help_options "${trevana_help}")
  list(REMOVE_DUPLICATES help_options)
  foreach(o IN LISTS help_options)
    string(REPLACE "-" "\\-" roff_name "${o}")
    string(FIND "${page}" "\\fB${roff_name}\\fR" at)
    if(at EQUAL -1)
      fail("manual page does not describe ${o}")
    endif()
  endforeach()
endif()
# man reports roff it cannot format (unknown macros, bad escapes) as warnings on stderr.
find_program(MAN man)
if(MAN)
  foreach(p IN LISTS programs)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
                            ${MAN} --warnings -E UTF-8 -l ${prefix}/share/man/man1/${p}.1.gz
                    RESULT_VARIABLE rc OUTPUT_VARIABLE shown ERROR_VARIABLE warnings)
    if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "" OR NOT shown MATCHES "SYNOPSIS")
      fail("man -l ${p}.1.gz: exit ${rc}\n${warnings}")
    endif()
  endforeach()
endif()

# ---- menu entry ------------------------------------------------------------------------------
if(UI)
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
  if(DESKTOP_FILE_VALIDATE)
    execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} ${prefix}/share/applications/trevana.desktop
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
      fail("desktop-file-validate: ${out}${err}")
    endif()
  else()
    message(STATUS "desktop-file-validate not installed: menu entry not validated")
  endif()
  file(STRINGS ${prefix}/share/applications/trevana.desktop entry)
  if(NOT "Exec=trevana" IN_LIST entry OR NOT "Icon=trevana" IN_LIST entry)
    fail("menu entry does not start the installed trevana with its themed icon: ${entry}")
  endif()
endif()

# ---- the installed programs at work ------------------------------------------------------------
# The demo survey (two flights, one base, photos) comes from the build: the demo maker is not
# installed.
execute_process(COMMAND ${DEMO} ${WORK}/survey RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("trevana-demo: exit ${rc}\n${out}\n${err}")
endif()
execute_process(COMMAND ${prefix}/bin/trevana --process ${WORK}/survey --out ${WORK}/out
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "done: 2 flights, counts=\\{'fixed': [1-9]")
  fail("installed trevana --process: exit ${rc}\n${out}\n${err}")
endif()
string(REGEX MATCH "report: ([^\n]*)" _ "${out}")
set(report "${CMAKE_MATCH_1}")
if(NOT EXISTS "${report}")
  fail("no report from the installed trevana\n${out}\n${err}")
endif()
file(READ "${report}" html)
string(FIND "${html}" "data:image/png;base64," logo_at)
if(logo_at EQUAL -1)
  fail("the report of the installed trevana has no logo: share/trevana/assets not found")
endif()
string(FIND "${err}" "missing at ${prefix}/share/trevana/data/igs20.atx.gz" data_at)
if(data_at EQUAL -1)
  fail("the installed trevana did not look for its calibrations in ${prefix}/share/trevana/data\n${err}")
endif()
file(REMOVE_RECURSE ${WORK})
