# Generates an adaptor header from an interface XML with sdbus-c++-xml2cpp:
#   cmake -DTOOL=... -DXML=... -DOUT=... -P xml2cpp.cmake
# The tool notes every annotation it does not use (the help texts, the
# dispatch identifiers); those notes are shown only when it fails.
execute_process(COMMAND ${TOOL} ${XML} --adaptor=${OUT}.tmp
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT EXISTS ${OUT}.tmp)
  message(FATAL_ERROR "sdbus-c++-xml2cpp failed on ${XML}:\n${out}${err}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
