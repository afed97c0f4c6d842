# Compiler flags shared by every target.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
if(CW_WERROR)
  add_compile_options(-Werror)
endif()
if(CW_FUZZ)
  # Every library a fuzzer links is instrumented for coverage, not only the fuzzer's own file.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(CW_SANITIZE)
  add_compile_options(-fsanitize=${CW_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${CW_SANITIZE})
endif()
# Shared objects export nothing unless asked to: symbols are hidden by default and what a loader
# or a linking program looks up carries CW_EXPORT (platform/win/Export.h).  The platform
# libraries, whose whole API the program, the modules and the tests link, say so on their target.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
# GCC 12 at -O2/-O3 reports impossible sizes inside libstdc++'s own string code (restrict,
# stringop and array-bounds false positives); keep them as warnings so -Werror stays usable.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=stringop-overread
                      -Wno-error=array-bounds)
endif()
# The streaming classes keep the names of their platform models, where a pin's Run(time) and a
# worker's Run() command live side by side; clang's -Wall reports that as hiding.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wno-overloaded-virtual)
endif()
