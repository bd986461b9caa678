# Script mode (cmake -P): writes a C++ header that holds a script's text, so
# the scripts the panel injects into its page live in .js files of their own
# (tested under Node) and still ship inside the program.
#
#   -DINPUT=<file.js> -DOUTPUT=<header> -DNAME=<C++ name>
#       writes `inline constexpr std::string_view NAME` in namespace
#       quillora::scripts, the file's text byte for byte.

cmake_minimum_required(VERSION 3.25)

if(NOT INPUT OR NOT OUTPUT OR NOT NAME)
  message(FATAL_ERROR "EmbedScript.cmake needs INPUT, OUTPUT and NAME")
endif()
file(READ "${INPUT}" text)
# Printable ASCII, tabs and line breaks only, as the page library: the text
# goes into a raw string literal unchanged.
string(REGEX MATCH "[^\t\n\r -~]" stray "${text}")
if(NOT stray STREQUAL "")
  message(FATAL_ERROR "${INPUT} holds a character outside printable ASCII")
endif()
set(delimiter "QUILLORA_JS")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's end )${delimiter}\"")
endif()
get_filename_component(source "${INPUT}" NAME)
set(header "// Generated from ${source} by cmake/EmbedScript.cmake; edit the .js file.
#pragma once

#include <string_view>

namespace quillora::scripts {

inline constexpr std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";

}  // namespace quillora::scripts
")
# Rewritten only when it changes, so nothing that includes it rebuilds for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL header)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${header}")
