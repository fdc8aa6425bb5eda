# Headless runs that must stop before any work, with the reason and the exit status:
#   a folder that does not exist (2), unknown constellation letters (2), an output folder that
#   cannot be created (1). The survey is a real one, so a late check would show flights listed
#   and processed first.
set(survey ${WORK}/survey)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${DEMO} ${survey} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "trevana-demo failed: ${rc}")
endif()

function(expect name want_rc want_err)
  execute_process(COMMAND ${EXE} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL want_rc)
    message(FATAL_ERROR "${name}: exit ${rc}, wanted ${want_rc}\nstdout: ${out}\nstderr: ${err}")
  endif()
  string(FIND "${err}" "${want_err}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: stderr lacks '${want_err}'\nstderr: ${err}")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "${name}: work was done before stopping\nstdout: ${out}")
  endif()
endfunction()

# The test settings name no language: the console speaks Turkish, the default.
expect("missing folder" 2 "klasör yok: ${WORK}/no_such_survey" --process ${WORK}/no_such_survey)
expect("unknown constellations" 2 "X, Y, Z" --process ${survey} --systems XYZ)
expect("pseudo file system output" 1 "çıktı klasörü /proc/trv_no_out/x kullanılamıyor"
       --process ${survey} --out /proc/trv_no_out/x)
if(EXISTS ${survey}/Trevana)
  message(FATAL_ERROR "an output folder was made")
endif()
file(REMOVE_RECURSE ${WORK})
