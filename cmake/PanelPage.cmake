# Script mode (cmake -P). The panel shows its page as a string under the
# sign-in host's https URL, so "./quillora-bridge.js" would be fetched from
# that host on the network, never from the bundle. The page therefore carries
# the library in an import map whose entry is a data: URL of the module.
#
#   -DMODE=importmap -DMODULE=<quillora-bridge.js> -DOUTPUT=<file>
#       writes the import map element alone, for pages of one's own;
#   -DMODE=page -DMODULE=<quillora-bridge.js> -DINPUT=<page> -DOUTPUT=<page>
#       -DWEB_HOST=<host>
#       writes the page with the import map in place of the marker
#       <!-- @QUILLORA_BRIDGE_IMPORTMAP@ --> and the web host in place of
#       @vendorWebHost@.

cmake_minimum_required(VERSION 3.25)

function(quillora_bridge_importmap module out)
  file(READ "${module}" text)
  # Printable ASCII, tabs and line breaks only: every other byte would need
  # encoding as UTF-8 escapes, and the library has no use for them.
  string(REGEX MATCH "[^\t\n\r -~]" stray "${text}")
  if(NOT stray STREQUAL "")
    message(FATAL_ERROR "${module} holds a character outside printable ASCII")
  endif()
  # "%" first, then what would end the URL (# ?), the JSON string (" \), the
  # script element (< >) or be stripped by the URL parser (tabs, line breaks).
  string(REPLACE "%" "%25" text "${text}")
  string(REPLACE "#" "%23" text "${text}")
  string(REPLACE "?" "%3F" text "${text}")
  string(REPLACE "\"" "%22" text "${text}")
  string(REPLACE "\\" "%5C" text "${text}")
  string(REPLACE "<" "%3C" text "${text}")
  string(REPLACE ">" "%3E" text "${text}")
  string(REPLACE "\t" "%09" text "${text}")
  string(REPLACE "\n" "%0A" text "${text}")
  string(REPLACE "\r" "%0D" text "${text}")
  set(${out}
    "<script type=\"importmap\">{\"imports\": {\"./quillora-bridge.js\": \"data:text/javascript;charset=utf-8,${text}\"}}</script>"
    PARENT_SCOPE)
endfunction()

if(NOT MODULE OR NOT OUTPUT)
  message(FATAL_ERROR "PanelPage.cmake needs MODULE and OUTPUT")
endif()
quillora_bridge_importmap("${MODULE}" element)

if(MODE STREQUAL "importmap")
  file(WRITE "${OUTPUT}" "${element}\n")
elseif(MODE STREQUAL "page")
  if(NOT INPUT OR NOT WEB_HOST)
    message(FATAL_ERROR "PanelPage.cmake -DMODE=page needs INPUT and WEB_HOST")
  endif()
  file(READ "${INPUT}" page)
  string(FIND "${page}" "<!-- @QUILLORA_BRIDGE_IMPORTMAP@ -->" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${INPUT} has no <!-- @QUILLORA_BRIDGE_IMPORTMAP@ --> marker")
  endif()
  string(REPLACE "<!-- @QUILLORA_BRIDGE_IMPORTMAP@ -->" "${element}" page "${page}")
  string(REPLACE "@vendorWebHost@" "${WEB_HOST}" page "${page}")
  file(WRITE "${OUTPUT}" "${page}")
else()
  message(FATAL_ERROR "PanelPage.cmake: MODE must be importmap or page")
endif()
