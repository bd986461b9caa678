# One sanitizer family per build tree: TSan cannot be mixed with ASan.
if(QUILLORA_SANITIZE)
  if(QUILLORA_SANITIZE MATCHES "thread" AND QUILLORA_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=${QUILLORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLORA_SANITIZE})
endif()

# With LeakSanitizer, no executable unloads a module (see the source): the
# object is made here, as it must be on every executable's link line.
if(QUILLORA_SANITIZE MATCHES "address")
  set(_keep ${CMAKE_BINARY_DIR}/keep-modules-loaded.o)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -c -O2 -fPIC
      ${PROJECT_SOURCE_DIR}/tests/sanitizers/keep-modules-loaded.cpp -o ${_keep}
    RESULT_VARIABLE _keep_result)
  if(NOT _keep_result EQUAL 0)
    message(FATAL_ERROR "cannot build ${_keep}")
  endif()
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_keep} -Wl,--export-dynamic-symbol=dlclose")
endif()

# With AddressSanitizer, the end-to-end tests run through a wrapper that repeats
# a run once when LeakSanitizer's own tracer crashed at exit (nothing else).
set(QUILLORA_E2E_LAUNCHER)
if(QUILLORA_SANITIZE MATCHES "address")
  set(QUILLORA_E2E_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/sanitizers/rerun-after-tracer-crash)
endif()
