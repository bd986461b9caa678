# Strict warnings for our own targets only; third-party headers come in as SYSTEM.
add_library(quillora_warnings INTERFACE)
target_compile_options(quillora_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-missing-field-initializers>)
