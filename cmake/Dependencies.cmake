# Third-party libraries, all from Debian's packages. The Windows build sees only the header-only
# ones (through a folder of links, so mingw never reads /usr/include) and a cross-built libsodium.

add_library(korvel_deps INTERFACE)
# Asio picks aligned_alloc/free or operator new/delete by whether a standard header came before its
# own, so two files with a different include order disagree, and whichever copy the linker keeps
# may free memory the other allocated. Fix the choice for every file.
target_compile_definitions(korvel_deps INTERFACE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)

if(WIN32)
  set(xinclude ${CMAKE_BINARY_DIR}/xinclude)
  file(MAKE_DIRECTORY ${xinclude})
  foreach(entry asio asio.hpp nlohmann fmt)
    file(CREATE_LINK /usr/include/${entry} ${xinclude}/${entry} SYMBOLIC)
  endforeach()
  # The cached prefix may name a folder that has since gone (a cleared cache, another machine's
  # cache file): the script then builds it again.
  if(NOT KORVEL_SODIUM_PREFIX OR NOT EXISTS "${KORVEL_SODIUM_PREFIX}/lib/libsodium.a")
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-sodium-mingw.sh
      OUTPUT_VARIABLE sodium_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(KORVEL_SODIUM_PREFIX ${sodium_prefix} CACHE PATH "Cross-built libsodium" FORCE)
  endif()
  target_include_directories(korvel_deps SYSTEM INTERFACE ${xinclude} ${KORVEL_SODIUM_PREFIX}/include)
  target_compile_definitions(korvel_deps INTERFACE
    FMT_HEADER_ONLY SODIUM_STATIC WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  target_link_libraries(korvel_deps INTERFACE
    ${KORVEL_SODIUM_PREFIX}/lib/libsodium.a
    winhttp advapi32 shell32 user32 gdi32 ole32 shlwapi setupapi cfgmgr32 powrprof iphlpapi ws2_32 mswsock bcrypt)
  target_link_options(korvel_deps INTERFACE -static)
else()
  find_package(Threads REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(CURL REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
  target_link_libraries(korvel_deps INTERFACE
    fmt::fmt nlohmann_json::nlohmann_json CURL::libcurl PkgConfig::sodium Threads::Threads)
endif()
