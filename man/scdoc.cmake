# cmake -DSCDOC=<scdoc> -DIN=<page>.scd -DOUT=<page> -P scdoc.cmake
# scdoc reads the source on its standard input and writes roff on its output.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.tmp
                ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "scdoc ${IN}: exit ${rc}: ${err}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
