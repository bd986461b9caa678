# The checked-in .clang-format, enforced: `format-check` fails on any file it
# would change, `reformat` applies it. The same check runs as a test.
find_program(CLANG_FORMAT NAMES clang-format-14 clang-format)
if(NOT CLANG_FORMAT)
  message(STATUS "clang-format not found: no format-check target")
  return()
endif()
file(GLOB_RECURSE QUILLORA_FORMATTED_SOURCES CONFIGURE_DEPENDS
  LIST_DIRECTORIES false RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/platform/*.cpp ${CMAKE_SOURCE_DIR}/platform/*.h
  ${CMAKE_SOURCE_DIR}/hosts/*.cpp ${CMAKE_SOURCE_DIR}/hosts/*.h
  ${CMAKE_SOURCE_DIR}/runtime/*.cpp ${CMAKE_SOURCE_DIR}/runtime/*.h
  ${CMAKE_SOURCE_DIR}/tests/*.cpp ${CMAKE_SOURCE_DIR}/tests/*.h
  ${CMAKE_SOURCE_DIR}/fuzz/*.cpp ${CMAKE_SOURCE_DIR}/fuzz/*.h
  ${CMAKE_SOURCE_DIR}/bench/*.cpp ${CMAKE_SOURCE_DIR}/bench/*.h)
add_custom_target(format-check
  COMMAND ${CLANG_FORMAT} --dry-run --Werror ${QUILLORA_FORMATTED_SOURCES}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Checking the format of ${CMAKE_PROJECT_NAME}'s sources"
  VERBATIM)
add_custom_target(reformat
  COMMAND ${CLANG_FORMAT} -i ${QUILLORA_FORMATTED_SOURCES}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  VERBATIM)
if(QUILLORA_BUILD_TESTS)
  add_test(NAME format_check
    COMMAND ${CLANG_FORMAT} --dry-run --Werror ${QUILLORA_FORMATTED_SOURCES}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(format_check PROPERTIES LABELS format)
endif()
