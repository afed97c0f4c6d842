# Compiler flags shared by every target.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
if(CW_WERROR)
  add_compile_options(-Werror)
endif()
if(CW_SANITIZE)
  add_compile_options(-fsanitize=${CW_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${CW_SANITIZE})
endif()
# Shared objects export nothing unless asked to.
set(CMAKE_CXX_VISIBILITY_PRESET default)
