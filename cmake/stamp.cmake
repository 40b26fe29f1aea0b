# Writes the build stamp source (the short git revision, or "unknown" outside a checkout).
# Run at every build; the file is only rewritten when the stamp changes, so nothing relinks
# needlessly.
execute_process(COMMAND git rev-parse --short HEAD
    WORKING_DIRECTORY ${SRC}
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
    set(rev "unknown")
endif()
set(text "// generated at build time\nnamespace virel { const char* buildStamp() { return \"${rev}\"; } }\n")
if(EXISTS ${OUT})
    file(READ ${OUT} old)
else()
    set(old "")
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUT} "${text}")
endif()
