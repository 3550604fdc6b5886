# Applied to every target of the project, so that the libraries and the tests agree.
if(VANTREL_SANITIZE)
  string(REPLACE ";" "," _sanitizers "${VANTREL_SANITIZE}")
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_sanitizers})
endif()
