# Makes the Debian package of the build BUILD into WORK with cpack and runs
# scripts/check-package.sh on it (control fields, file list, menu entry, the unpacked program's
# self-test, apt's dry run, lintian when installed).
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK}
                        -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc})\n${out}\n${err}")
endif()
file(GLOB debs ${WORK}/trevana_*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one trevana_*.deb in ${WORK}, found: ${debs}\n${out}")
endif()
execute_process(COMMAND bash ${SOURCE}/scripts/check-package.sh ${debs} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check-package.sh failed (${rc})")
endif()
file(REMOVE_RECURSE ${WORK})
