# Runs EXE with ARGS (a ;-list) and fails unless it exits with status WANT.
execute_process(COMMAND ${EXE} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL WANT)
  message(FATAL_ERROR "exit status ${rc}, wanted ${WANT}\nstdout: ${out}\nstderr: ${err}")
endif()
