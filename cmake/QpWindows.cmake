# Dependencies of the cross build. Debian's CMake packages for nlohmann-json and fmt would put
# /usr/include on the cross compiler's path, so their headers are staged in the build folder instead;
# fmt is used header-only. GoogleTest builds from its sources with the cross compiler.
set(qp_staged ${CMAKE_BINARY_DIR}/staged-include)
file(MAKE_DIRECTORY ${qp_staged})
file(COPY /usr/include/nlohmann /usr/include/fmt DESTINATION ${qp_staged})

add_library(qp_staged_json INTERFACE)
target_include_directories(qp_staged_json SYSTEM INTERFACE ${qp_staged})
add_library(nlohmann_json::nlohmann_json ALIAS qp_staged_json)
add_library(qp_staged_fmt INTERFACE)
target_include_directories(qp_staged_fmt SYSTEM INTERFACE ${qp_staged})
target_compile_definitions(qp_staged_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS qp_staged_fmt)

# Windows 10 API level; no min/max macros from the system headers.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

if(QP_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # The in-process HTTP stand-ins of the tests are header-only.
  file(COPY /usr/include/httplib.h DESTINATION ${qp_staged})
endif()
