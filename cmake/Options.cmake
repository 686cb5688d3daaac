add_compile_options(-Wall -Wextra -Werror)
if(KVD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KVD_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# libFuzzer targets (fuzz/) link into the sanitizer tree itself: every object
# carries the coverage instrumentation, so no second build of the code is
# needed. GCC stays the -Werror compiler of record; clang's extra warnings stay
# visible but do not fail a build.
if(KVD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KVD_FUZZ needs clang (e.g. -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  if(NOT KVD_SANITIZE)
    message(FATAL_ERROR "KVD_FUZZ is meant for the sanitizer tree: add -DKVD_SANITIZE=ON")
  endif()
  # The compiler reads the ignore list but neither ninja nor ccache knows it
  # is an input: its hash in a definition makes ninja rebuild everything when
  # it changes, and ccache hashes its content (a definition alone would not
  # miss: ccache's preprocessor mode ignores -D).
  set(kvd_ignorelist ${CMAKE_SOURCE_DIR}/fuzz/coverage_ignore.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kvd_ignorelist})
  file(SHA256 ${kvd_ignorelist} kvd_ignorelist_hash)
  string(SUBSTRING ${kvd_ignorelist_hash} 0 16 kvd_ignorelist_hash)
  add_compile_options(-fsanitize=fuzzer-no-link -Wno-error
    -fsanitize-coverage-ignorelist=${kvd_ignorelist}
    -DKVD_COVERAGE_IGNORELIST_HASH=${kvd_ignorelist_hash})
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache")
      set(CMAKE_${lang}_COMPILER_LAUNCHER env CCACHE_EXTRAFILES=${kvd_ignorelist}
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()
