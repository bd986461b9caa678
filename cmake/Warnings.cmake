# Strict warnings for our own targets only; third-party headers come in as SYSTEM.
# Warnings stop the project's own builds (scripts/setup turns QUILLORA_WERROR
# on); a distribution building with its own flags and compiler gets them as
# warnings.
option(QUILLORA_WERROR "Treat warnings as errors" OFF)
add_library(quillora_warnings INTERFACE)
target_compile_options(quillora_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<BOOL:${QUILLORA_WERROR}>:-Werror>
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-missing-field-initializers>)
