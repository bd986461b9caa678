# One sanitizer family per build tree: TSan cannot be mixed with ASan.
if(QUILLORA_SANITIZE)
  if(QUILLORA_SANITIZE MATCHES "thread" AND QUILLORA_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=${QUILLORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLORA_SANITIZE})
endif()
