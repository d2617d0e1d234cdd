# Writes OUTPUT with the build version and the 40-hex source revision,
# touching the file only when its content changes.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000000000000000000000000000000000000")
endif()
set(content "// Generated at build time.\n#include \"cli/build_info.h\"\n\nnamespace brev {\nconst char* const kBuildVersion = \"${VERSION}\";\nconst char* const kBuildRevision = \"${revision}\";\n}  // namespace brev\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
