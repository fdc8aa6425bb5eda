# Damaged and unusual inputs through the whole headless job. Each case takes a fresh copy of the
# demo survey (two flights), damages it, runs --process and checks that the flight concerned is
# processed or named with its reason (on standard error and at the top of the report), that the
# other flight is still processed, and that the exit status follows the rule: 0 complete, 3 the
# report written but a flight or an output missing.
cmake_policy(SET CMP0007 NEW)  # empty fields of a case row stay fields
set(pristine ${WORK}/pristine)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${DEMO} ${pristine} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "trevana-demo failed: ${rc}")
endif()
cmake_host_system_information(RESULT host QUERY HOSTNAME)
# A process id above the kernel's limit: a process that no longer exists.
set(dead_pid 2147483600)

# Damage recipes; each works on the survey folder `s`.
macro(damage_rtcm3_only s)  # the rover RINEX gone, only an empty raw RTCM 3 log left
  file(REMOVE ${s}/flight_1/ROVER1.obs)
  file(WRITE ${s}/flight_1/DJI_0001.rtcm3 "")
endmacro()
macro(damage_empty_bin s)  # the rover RINEX gone, an empty camera payload log to convert
  file(REMOVE ${s}/flight_1/ROVER1.obs)
  file(WRITE ${s}/flight_1/DJI_20260607_0001_PPKRAW.bin "")
endmacro()
macro(damage_no_rover s)
  file(REMOVE ${s}/flight_1/ROVER1.obs)
endmacro()
macro(damage_empty_mrk s)
  file(WRITE ${s}/flight_2/FLIGHT2_Timestamp.MRK "")
endmacro()
macro(damage_noise_mrk s)  # 256 KiB of random bytes under the trigger file's name
  execute_process(COMMAND head -c 262144 /dev/urandom OUTPUT_FILE ${s}/flight_2/FLIGHT2_Timestamp.MRK)
endmacro()
macro(damage_long_names s)  # legal names near the 255-byte limit
  string(REPEAT "x" 231 pad)
  file(RENAME ${s}/flight_1 ${s}/flight_1_${pad})
  string(REPEAT "p" 237 ppad)
  file(RENAME ${s}/flight_1_${pad}/DJI_0001.JPG ${s}/flight_1_${pad}/DJI_0001${ppad}.JPG)
endmacro()
macro(damage_output_blocked s)  # a file where flight_1's output folder belongs
  file(WRITE ${s}/Trevana/flight_1 "not a folder")
endmacro()
macro(damage_killed_earlier_job s)  # what a kill -9 of an earlier job leaves behind
  file(WRITE ${s}/Trevana/.trevana-job-${host}-${dead_pid} "host=${host}\npid=${dead_pid}\nstarted=2026-06-07T05:00:00Z\n")
  file(WRITE ${s}/Trevana/.trv${dead_pid}-9.part "half a report")
  file(WRITE ${s}/Trevana/flight_1/.DJI_0001.JPG.${dead_pid}-3.part "half a photo")
  file(WRITE ${s}/Trevana/flight_1/DJI_0001.JPG "the earlier job's copy")
endmacro()

# case | damage | exit status | text on standard error ("" = none; the command line's own lines
# speak the settings' language, so only their language-free start is matched) | a file the other
# flight (or this one) must have written
set(cases
  "rtcm3_only|damage_rtcm3_only|3|flight_1: no rover observation file, and the raw rover log(s) DJI_0001.rtcm3 are not converted|flight_2/flight_2.pos"
  "empty_bin|damage_empty_bin|3|flight_1: raw rover log not usable: DJI_20260607_0001_PPKRAW.bin: RTCM3 conversion failed|flight_2/flight_2.pos"
  "no_rover|damage_no_rover|3|  flight_1: |flight_2/flight_2.pos"
  "empty_mrk|damage_empty_mrk|0|flight_2: FLIGHT2_Timestamp.MRK: the trigger file is empty|flight_1/flight_1_cameras.csv"
  "noise_mrk|damage_noise_mrk|0|flight_2: FLIGHT2_Timestamp.MRK: none of its|flight_1/flight_1_cameras.csv"
  "long_names|damage_long_names|0||flight_2/flight_2.pos"
  "output_blocked|damage_output_blocked|3|flight_1: geotagged copies not written|flight_2/flight_2.pos"
  "killed_earlier_job|damage_killed_earlier_job|0|earlier job that did not finish (process ${dead_pid}|flight_1/DJI_0001_2.JPG")

foreach(row IN LISTS cases)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 damage)
  list(GET f 2 want_rc)
  list(GET f 3 want_err)
  list(GET f 4 want_file)
  set(s ${WORK}/${name})
  file(COPY ${pristine}/ DESTINATION ${s})
  file(MAKE_DIRECTORY ${s}/Trevana/flight_1)
  if(NOT name STREQUAL "killed_earlier_job")
    file(REMOVE_RECURSE ${s}/Trevana)
    if(name STREQUAL "output_blocked")
      file(MAKE_DIRECTORY ${s}/Trevana)
    endif()
  endif()
  cmake_language(CALL ${damage} ${s})

  execute_process(COMMAND ${EXE} --process ${s} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(context "${name}: exit ${rc}\nstdout: ${out}\nstderr: ${err}")
  if(NOT rc EQUAL want_rc)
    message(FATAL_ERROR "wanted exit ${want_rc}\n${context}")
  endif()
  string(REGEX MATCH "report: ([^\n]*)" _ "${out}")
  set(report "${CMAKE_MATCH_1}")
  if(NOT EXISTS "${report}")
    message(FATAL_ERROR "no report\n${context}")
  endif()
  file(READ "${report}" html)
  if(NOT want_err STREQUAL "")
    string(FIND "${err}" "${want_err}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "standard error does not say '${want_err}'\n${context}")
    endif()
    # The report names the flight (or the whole job) in its list at the top.
    string(FIND "${html}" "id=\"job-notes\"" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the report lists nothing\n${context}")
    endif()
  endif()
  if(err MATCHES "(flight_[12]): \\1: ")
    message(FATAL_ERROR "a doubled flight prefix\n${context}")
  endif()
  if(want_rc EQUAL 3 AND NOT err MATCHES "job not complete")
    message(FATAL_ERROR "an incomplete job that does not say so\n${context}")
  endif()
  if(want_rc EQUAL 0 AND err MATCHES "job not complete")
    message(FATAL_ERROR "a complete job that says otherwise\n${context}")
  endif()
  if(NOT EXISTS ${s}/Trevana/${want_file})
    message(FATAL_ERROR "no ${want_file}\n${context}")
  endif()
  # No temporary file and no job marker outlives a job that ended.
  file(GLOB_RECURSE leftovers LIST_DIRECTORIES false ${s}/Trevana/.*.part ${s}/Trevana/.trevana-job-*)
  if(leftovers)
    message(FATAL_ERROR "left behind: ${leftovers}\n${context}")
  endif()
  message(STATUS "${name}: exit ${rc} as wanted")
endforeach()

# Long names: the copy of the 245-byte photo and the 240-byte flight's exports were written.
string(REPEAT "x" 231 pad)
string(REPEAT "p" 237 ppad)
foreach(f DJI_0001${ppad}.JPG flight_1_${pad}.pos flight_1_${pad}_backward.pos flight_1_${pad}_cameras.csv)
  if(NOT EXISTS ${WORK}/long_names/Trevana/flight_1_${pad}/${f})
    message(FATAL_ERROR "long_names: ${f} not written")
  endif()
endforeach()
# The earlier job's copy was left alone, this job's copy beside it.
file(READ ${WORK}/killed_earlier_job/Trevana/flight_1/DJI_0001.JPG earlier)
if(NOT earlier STREQUAL "the earlier job's copy")
  message(FATAL_ERROR "killed_earlier_job: the earlier job's output was replaced")
endif()
file(REMOVE_RECURSE ${WORK})
