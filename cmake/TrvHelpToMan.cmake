# cmake -DEXE=program -DNAME=name -DVERSION=x.y -DOUT=name.1.gz -P TrvHelpToMan.cmake
#
# A manual page (section 1, gzip-compressed) made from the --help screen of one of the small
# command-line tools, whose parser writes it in a fixed shape:
#
#   <one-line description>
#   Usage: <program> [OPTIONS] ...
#
#   Positionals:
#     obs TEXT REQUIRED           RINEX observation file (2.x, 3.x or 4.x)
#   Options:
#     --profile TEXT:{default,hard}
#                                 starting values: ...
#
# `trevana` itself has a fuller page made from its option table (app/manual.cpp).
cmake_policy(VERSION 3.25)

execute_process(COMMAND ${EXE} --help RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --help: exit ${rc}\n${err}")
endif()

# CMake lists split on ';', which help texts use, and not inside square brackets, which they use
# too: these travel as control characters until the text is written.
string(ASCII 31 semicolon)
string(ASCII 29 open)
string(ASCII 30 close)
string(REPLACE ";" "${semicolon}" help "${help}")
string(REPLACE "[" "${open}" help "${help}")
string(REPLACE "]" "${close}" help "${help}")

# roff text: backslashes escaped, a dash that starts a word written as a minus sign (twice, for
# "--"), no line starting with a control character.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  foreach(i 1 2)
    string(REGEX REPLACE "(^|[^A-Za-z0-9\\])-" "\\1\\\\-" text "${text}")
  endforeach()
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  string(REPLACE "${semicolon}" ";" text "${text}")
  string(REPLACE "${open}" "[" text "${text}")
  string(REPLACE "${close}" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" title)
set(page ".TH ${title} 1 \"\" \"Trevana ${VERSION}\" \"User Commands\"\n")
string(REPLACE "\n" ";" lines "${help}")
set(section "")
set(pending "")  # an option whose description comes on the next line
foreach(line IN LISTS lines)
  if(line MATCHES "^Usage: [^ ]+ *(.*)$")
    roff(rest "${CMAKE_MATCH_1}")
    string(APPEND page ".SH SYNOPSIS\n.B ${NAME}\n${rest}\n")
  elseif(line MATCHES "^(Positionals|Options):$")
    if(CMAKE_MATCH_1 STREQUAL "Positionals")
      string(APPEND page ".SH ARGUMENTS\n")
    else()
      string(APPEND page ".SH OPTIONS\n")
    endif()
    set(section option)
  elseif(section STREQUAL "" AND NOT line STREQUAL "")
    roff(what "${line}")
    string(APPEND page ".SH NAME\n${NAME} \\- ${what}\n")
  elseif(section STREQUAL "option" AND line MATCHES "^  +([^ ].*)$")
    set(entry "${CMAKE_MATCH_1}")
    if(NOT pending STREQUAL "")
      set(head "${pending}")
      set(text "${entry}")
      set(pending "")
    elseif(entry MATCHES "^(.*[^ ])  +([^ ].*)$")
      set(head "${CMAKE_MATCH_1}")
      set(text "${CMAKE_MATCH_2}")
    else()
      set(pending "${entry}")
      continue()
    endif()
    # The option's names in bold, its value kind in italics.
    if(head MATCHES "^([^ ]+) (.*)$")
      roff(names "${CMAKE_MATCH_1}")
      roff(kind "${CMAKE_MATCH_2}")
      set(head "\\fB${names}\\fR \\fI${kind}\\fR")
    else()
      roff(names "${head}")
      set(head "\\fB${names}\\fR")
    endif()
    roff(text "${text}")
    string(APPEND page ".TP\n${head}\n${text}\n")
  endif()
endforeach()
string(APPEND page ".SH SEE ALSO\n.BR trevana (1)\n")

find_program(GZIP gzip REQUIRED)
get_filename_component(stem "${OUT}" NAME_WLE)
set(plain "${OUT}.tmp/${stem}")
file(WRITE "${plain}" "${page}")
execute_process(COMMAND ${GZIP} -9n -c "${plain}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${OUT}.tmp")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${OUT}")
endif()
