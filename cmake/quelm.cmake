# Build helpers shared by every folder of the tree.
find_package(Threads REQUIRED)

macro(quelm_warnings)
  add_compile_options(-Wall -Wextra -Wshadow -Wformat=2)
  if(QUELM_WERROR)
    add_compile_options(-Werror)
  endif()
endmacro()

macro(quelm_sanitizers list)
  if(NOT "${list}" STREQUAL "")
    add_compile_options(-fsanitize=${list} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${list})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC's flow analysis under the sanitizers reports uninitialised members inside the
      # standard library (std::regex, std::function) that plain builds do not; keep them
      # visible without failing the build on library code.
      add_compile_options(-Wno-error=maybe-uninitialized)
    endif()
  endif()
endmacro()

# Libraries that exist so far, in link order (highest layer first once all are added).
set(QUELM_LIBS "")

# quelm_library(name folder deps...): a static library of every .cpp in the folder.
# A folder that holds no sources yet builds nothing, so the tree can fill layer by layer.
function(quelm_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  set(deps "")
  foreach(dep ${ARGN})
    if(TARGET ${dep})
      list(APPEND deps ${dep})
    endif()
  endforeach()
  target_link_libraries(${name} PUBLIC ${deps} Threads::Threads)
  set(QUELM_LIBS ${name} ${QUELM_LIBS} PARENT_SCOPE)
endfunction()
