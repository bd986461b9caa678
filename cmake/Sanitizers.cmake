# One sanitizer family per build tree: TSan cannot be mixed with ASan.
if(QUILLORA_SANITIZE)
  if(QUILLORA_SANITIZE MATCHES "thread" AND QUILLORA_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=${QUILLORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLORA_SANITIZE})
endif()

# With AddressSanitizer, the end-to-end tests run through a wrapper that repeats
# a run once when LeakSanitizer's own tracer crashed at exit (nothing else).
set(QUILLORA_E2E_LAUNCHER)
if(QUILLORA_SANITIZE MATCHES "address")
  set(QUILLORA_E2E_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/sanitizers/rerun-after-tracer-crash)
endif()
