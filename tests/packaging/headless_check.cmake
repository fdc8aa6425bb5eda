# Installs the build BUILD into WORK/prefix and tries the installed programs the way a new user
# does, from a shell in a scratch folder:
#  - every program answers --help and --version and leaves the folder as it was; an unknown
#    option is refused with the usage on standard error and exit status 2;
#  - `trevana --process survey --out results` (and "sub dir/results") writes below the current
#    folder; an output folder that cannot be created or written is still refused;
#  - a flat survey folder (base and rover observation files beside the trigger file, as
#    trevana-synth writes it) solves with the right roles, also with the two files' names swapped;
#  - a choice of rover the data cannot settle is said with its reason;
#  - console lines follow the language of the settings, counted nouns read as sentences, and the
#    "done:" line keeps its fixed form.
# DEMO is the build's trevana-demo (the demo maker is not installed).
cmake_policy(VERSION 3.25)
set(prefix ${WORK}/prefix)
set(bin ${prefix}/bin)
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

# Settings of their own: the network off, and the language each case asks for.
function(use_language code)
  file(WRITE ${WORK}/config-${code}/Velmora/Trevana/settings.json
       "{\n  \"language\": \"${code}\",\n  \"telemetry_enabled\": false,\n  \"extra\": {\"network_services\": false}\n}\n")
endfunction()
use_language(en)
use_language(tr)

# run(<var prefix> <folder> <language> <program> args...): runs in <folder>; sets <prefix>_rc,
# <prefix>_out and <prefix>_err.
function(run var dir lang)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env XDG_CONFIG_HOME=${WORK}/config-${lang} ${ARGN}
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${var}_rc "${rc}" PARENT_SCOPE)
  set(${var}_out "${out}" PARENT_SCOPE)
  set(${var}_err "${err}" PARENT_SCOPE)
endfunction()

function(expect_contains what text wanted)
  string(FIND "${text}" "${wanted}" at)
  if(at EQUAL -1)
    fail("${what}: lacks '${wanted}':\n${text}")
  endif()
endfunction()

function(expect_lacks what text unwanted)
  string(FIND "${text}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    fail("${what}: has '${unwanted}':\n${text}")
  endif()
endfunction()

# ---- --help, --version, unknown options --------------------------------------------------------
set(scratch ${WORK}/scratch)
file(MAKE_DIRECTORY ${scratch})
set(programs ${bin}/trevana ${bin}/trevana-geoid-pack ${bin}/trevana-synth ${bin}/trevana-rinex-check ${DEMO})
foreach(exe IN LISTS programs)
  get_filename_component(name ${exe} NAME)
  run(h ${scratch} en ${exe} --help)
  if(NOT h_rc EQUAL 0 OR NOT h_out MATCHES "Usage: ${name}")
    fail("${name} --help: exit ${h_rc}\n${h_out}\n${h_err}")
  endif()
  run(v ${scratch} en ${exe} --version)
  if(NOT v_rc EQUAL 0 OR NOT v_out MATCHES "^${name} [0-9]+\\.[0-9]+\n$")
    fail("${name} --version: exit ${v_rc}\n${v_out}\n${v_err}")
  endif()
  foreach(args "--no-such-option" "x;--no-such-option")
    run(u ${scratch} en ${exe} ${args})
    if(NOT u_rc EQUAL 2 OR NOT u_err MATCHES "Usage: ${name}" OR NOT u_err MATCHES "--no-such-option"
       OR NOT u_out STREQUAL "")
      fail("${name} ${args}: exit ${u_rc}, wanted 2 with the usage and the option on stderr\n"
           "stdout: ${u_out}\nstderr: ${u_err}")
    endif()
  endforeach()
  file(GLOB left LIST_DIRECTORIES true ${scratch}/*)
  if(left)
    fail("${name}: --help, --version or an unknown option left files behind: ${left}")
  endif()
endforeach()

# ---- a flat survey folder, processed into relative output folders -------------------------------
set(home ${WORK}/home)
file(MAKE_DIRECTORY ${home})
run(s ${home} en ${bin}/trevana-synth survey)
if(NOT s_rc EQUAL 0 OR NOT EXISTS ${home}/survey/BASE.obs OR NOT EXISTS ${home}/survey/ROVER.obs)
  fail("trevana-synth survey: exit ${s_rc}\n${s_out}\n${s_err}")
endif()
# The same flight with the two observation files' names swapped: the base station's recording is
# called ROVER.obs, the drone's BASE.obs.
file(COPY ${home}/survey/ DESTINATION ${home}/swapped)
file(RENAME ${home}/swapped/BASE.obs ${home}/swapped/tmp.obs)
file(RENAME ${home}/swapped/ROVER.obs ${home}/swapped/BASE.obs)
file(RENAME ${home}/swapped/tmp.obs ${home}/swapped/ROVER.obs)

# English, a bare relative output folder.
run(p ${home} en ${bin}/trevana --process survey --out results)
if(NOT p_rc EQUAL 0)
  fail("trevana --process survey --out results: exit ${p_rc}\n${p_out}\n${p_err}")
endif()
if(NOT EXISTS ${home}/results/Trevana_Report.html OR EXISTS ${home}/survey/Trevana)
  fail("--out results: no report in ${home}/results\n${p_out}")
endif()
expect_contains("english run" "${p_out}" "  survey: base BASE.obs (0 photos)\n")
expect_contains("english run" "${p_out}" "\n1 flight processed: ")
if(NOT p_out MATCHES "\ndone: 1 flights, counts=\\{'fixed': [1-9][0-9]*, 'float': [0-9]+, 'single': [0-9]+, 'none': [0-9]+\\}, [1-9][0-9]* events, 0 photos tagged, 0 culled \\(blurred, tagged anyway\\)\nreport: ")
  fail("english run: the done line lost its form or nothing was fixed\n${p_out}")
endif()
# One language, each thing said once.
foreach(turkish "telemetri" "uçuş" "ortam verisi" "baz ")
  expect_lacks("english run" "${p_out}${p_err}" "${turkish}")
endforeach()

# Turkish, a relative output folder with a space whose parent does not exist yet, over the
# swapped names: the roles still follow the data.
run(q ${home} tr ${bin}/trevana --process swapped --out "sub dir/results")
if(NOT q_rc EQUAL 0 OR NOT EXISTS "${home}/sub dir/results/Trevana_Report.html")
  fail("trevana --process swapped --out \"sub dir/results\": exit ${q_rc}\n${q_out}\n${q_err}")
endif()
expect_contains("turkish run" "${q_out}" "  swapped: baz ROVER.obs (0 fotoğraf)\n")
expect_contains("turkish run" "${q_out}" "\n1 uçuş işlendi: ")
if(NOT q_out MATCHES "\ndone: 1 flights, counts=\\{'fixed': [1-9]")
  fail("turkish run: the swapped flight did not solve\n${q_out}")
endif()
expect_lacks("turkish run" "${q_out}${q_err}" "skipped")
# The same data under swapped names gives the same solution.
string(REGEX MATCH "done: [^\n]*" done_p "${p_out}")
string(REGEX MATCH "done: [^\n]*" done_q "${q_out}")
if(NOT done_p STREQUAL done_q)
  fail("the swapped names changed the solution:\n${done_p}\n${done_q}")
endif()

# Nothing in the data tells the two files apart when the base file's header loses its base
# station marks: the choice is said, with its reason.
file(COPY ${home}/survey/ DESTINATION ${home}/plain)
file(READ ${home}/plain/BASE.obs text)
string(REPLACE "SYNBASE" "SITEAAA" text "${text}")
string(REGEX REPLACE "SYNTHETIC BASE STATION *COMMENT\n" "" text "${text}")
file(WRITE ${home}/plain/BASE.obs "${text}")
run(a ${home} en ${bin}/trevana --process plain --out plain_out)
if(NOT a_rc EQUAL 0)
  fail("trevana --process plain: exit ${a_rc}\n${a_out}\n${a_err}")
endif()
expect_contains("ambiguous rover" "${a_err}"
                "  plain: rover BASE.obs taken from 2 observation files because the data did not tell the files apart")

# Refused before any work, in the settings' language: a pseudo file system, and a relative
# folder below one nobody may write.
run(r ${home} en ${bin}/trevana --process survey --out /proc/trv_no_out/x)
if(NOT r_rc EQUAL 1 OR NOT r_out STREQUAL "")
  fail("--out /proc/...: exit ${r_rc}, wanted 1 before any work\n${r_out}\n${r_err}")
endif()
expect_contains("refusal" "${r_err}" "output folder /proc/trv_no_out/x cannot be used")
run(r ${home} tr ${bin}/trevana --process survey --out /proc/trv_no_out/x)
expect_contains("turkish refusal" "${r_err}" "çıktı klasörü /proc/trv_no_out/x kullanılamıyor")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  file(MAKE_DIRECTORY ${home}/locked)
  file(CHMOD ${home}/locked PERMISSIONS OWNER_READ OWNER_EXECUTE)
  run(r ${home} en ${bin}/trevana --process survey --out locked/results)
  file(CHMOD ${home}/locked PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  if(NOT r_rc EQUAL 1 OR NOT r_out STREQUAL "")
    fail("--out locked/results: exit ${r_rc}, wanted 1 before any work\n${r_out}\n${r_err}")
  endif()
  expect_contains("relative refusal" "${r_err}" "output folder locked/results cannot be used")
endif()

file(REMOVE_RECURSE ${WORK})
