# Dependencies, all from Debian packages. The Linux build uses the installed
# packages; the Windows build compiles the header-only and single-file
# libraries from a private include folder (never the host's /usr/include).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

if(WIN32)
  set(src ${CMAKE_SOURCE_DIR}/third_party/src)
  if(NOT EXISTS ${src}/httplib.h OR NOT EXISTS ${src}/simdjson.cpp)
    message(FATAL_ERROR "run scripts/fetch-sources.sh first (third_party/src is missing)")
  endif()
  set(inc ${CMAKE_BINARY_DIR}/win-include)
  file(MAKE_DIRECTORY ${inc})
  file(COPY /usr/include/nlohmann DESTINATION ${inc})
  file(COPY ${src}/simdjson.h DESTINATION ${inc})

  # httplib.h carries its implementation between two marker lines. As in
  # Debian's Linux library (its split.py), the implementation is compiled once
  # into a library, and the header that the sources include keeps only the
  # declarations: every source that includes it would otherwise compile all of
  # httplib again.
  file(READ ${src}/httplib.h httplib_text)
  set(border "// ----------------------------------------------------------------------------\n")
  string(FIND "${httplib_text}" "${border}" first)
  string(FIND "${httplib_text}" "${border}" last REVERSE)
  if(first EQUAL -1 OR first EQUAL last)
    message(FATAL_ERROR "${src}/httplib.h lacks the two lines that mark its implementation")
  endif()
  string(LENGTH "${border}" border_length)
  math(EXPR impl_start "${first} + ${border_length}")
  math(EXPR impl_length "${last} - ${impl_start}")
  math(EXPR tail_start "${last} + ${border_length}")
  string(SUBSTRING "${httplib_text}" 0 ${first} httplib_head)
  string(SUBSTRING "${httplib_text}" ${impl_start} ${impl_length} httplib_impl)
  string(SUBSTRING "${httplib_text}" ${tail_start} -1 httplib_tail)
  string(REPLACE "inline " "" httplib_impl "${httplib_impl}")
  set(httplib_dir ${CMAKE_BINARY_DIR}/httplib)
  file(MAKE_DIRECTORY ${httplib_dir})
  # Written only when they change, so that a new configure rebuilds nothing.
  file(WRITE ${httplib_dir}/httplib.h.new "${httplib_head}${httplib_tail}")
  file(WRITE ${httplib_dir}/httplib.cc.new
       "#include \"httplib.h\"\nnamespace httplib {\n${httplib_impl}} // namespace httplib\n")
  foreach(pair "httplib.h.new;${inc}/httplib.h" "httplib.cc.new;${httplib_dir}/httplib.cc")
    list(GET pair 0 from)
    list(GET pair 1 to)
    execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${httplib_dir}/${from} ${to})
  endforeach()

  add_library(brantel_json INTERFACE)
  target_include_directories(brantel_json SYSTEM INTERFACE ${inc})

  add_library(brantel_simdjson STATIC ${src}/simdjson.cpp)
  target_include_directories(brantel_simdjson SYSTEM PUBLIC ${inc})
  target_compile_options(brantel_simdjson PRIVATE -w)

  add_library(brantel_http STATIC ${httplib_dir}/httplib.cc)
  target_include_directories(brantel_http SYSTEM PUBLIC ${inc})
  target_compile_options(brantel_http PRIVATE -w)
  target_link_libraries(brantel_http PUBLIC ws2_32)
  # The backlog of the listening socket (see widenBacklog).
  target_compile_definitions(brantel_http PUBLIC CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN)

  # bcrypt.dll is loaded at run time from the system folder (platform/bcrypt_windows.h).
  add_library(brantel_crypto INTERFACE)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  add_library(brantel_json INTERFACE)
  target_link_libraries(brantel_json INTERFACE nlohmann_json::nlohmann_json)

  find_package(simdjson REQUIRED)
  add_library(brantel_simdjson INTERFACE)
  target_link_libraries(brantel_simdjson INTERFACE simdjson::simdjson)

  find_path(HTTPLIB_INCLUDE httplib.h REQUIRED)
  find_library(HTTPLIB_LIB cpp-httplib REQUIRED)
  add_library(brantel_http INTERFACE)
  target_include_directories(brantel_http SYSTEM INTERFACE ${HTTPLIB_INCLUDE})
  target_link_libraries(brantel_http INTERFACE ${HTTPLIB_LIB})
  # The installed library was built with these (Debian's cpp-httplib.pc);
  # the header's classes change their layout without them.
  target_compile_definitions(brantel_http INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT
                             CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)

  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(brantel_crypto INTERFACE)
  target_link_libraries(brantel_crypto INTERFACE OpenSSL::Crypto)
endif()
