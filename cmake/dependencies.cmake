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
  file(COPY ${src}/httplib.h ${src}/simdjson.h DESTINATION ${inc})

  add_library(brantel_json INTERFACE)
  target_include_directories(brantel_json SYSTEM INTERFACE ${inc})

  add_library(brantel_simdjson STATIC ${src}/simdjson.cpp)
  target_include_directories(brantel_simdjson SYSTEM PUBLIC ${inc})
  target_compile_options(brantel_simdjson PRIVATE -w)

  add_library(brantel_http INTERFACE)
  target_include_directories(brantel_http SYSTEM INTERFACE ${inc})
  target_link_libraries(brantel_http INTERFACE ws2_32)
  # The backlog of the listening socket (see widenBacklog).
  target_compile_definitions(brantel_http INTERFACE CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN)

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
