# Third-party libraries, all from Debian's packages. The Windows build sees only the header-only
# ones (through a folder of links, so mingw never reads /usr/include) and a cross-built libsodium.

add_library(korvel_deps INTERFACE)
# Asio decides between aligned_alloc and operator new by whether libstdc++'s configuration was seen
# before its own: a translation unit that includes Asio first frees with one and another allocates
# with the other. One allocator everywhere keeps its inline functions identical in every unit.
target_compile_definitions(korvel_deps INTERFACE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)

if(WIN32)
  set(xinclude ${CMAKE_BINARY_DIR}/xinclude)
  file(MAKE_DIRECTORY ${xinclude})
  foreach(entry asio asio.hpp nlohmann fmt)
    file(CREATE_LINK /usr/include/${entry} ${xinclude}/${entry} SYMBOLIC)
  endforeach()
  # Configuring changes nothing on the machine: the cross-built libsodium comes from a script run
  # beforehand (scripts/test.sh and scripts/setup-deps.sh run it). The cached prefix may name a
  # folder that has since gone (a cleared cache, another machine's cache file): ask the script
  # where the prefix for the installed version lives, without building it.
  if(NOT KORVEL_SODIUM_PREFIX OR NOT EXISTS "${KORVEL_SODIUM_PREFIX}/lib/libsodium.a")
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-sodium-mingw.sh --print-prefix
      OUTPUT_VARIABLE sodium_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT EXISTS "${sodium_prefix}/lib/libsodium.a")
      message(FATAL_ERROR "No cross-built libsodium in ${sodium_prefix}: run scripts/build-sodium-mingw.sh "
        "(as root; scripts/setup-deps.sh runs it too), then configure again.")
    endif()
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

# zlib's minizip, for the update packages that come as ZIP archives. Only the updater and its tests
# link it. The Windows build uses a cross-built copy from a script run beforehand, as with libsodium.
add_library(korvel_minizip INTERFACE)
if(WIN32)
  if(NOT KORVEL_MINIZIP_PREFIX OR NOT EXISTS "${KORVEL_MINIZIP_PREFIX}/lib/libminizip.a")
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-zlib-mingw.sh --print-prefix
      OUTPUT_VARIABLE minizip_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT EXISTS "${minizip_prefix}/lib/libminizip.a")
      message(FATAL_ERROR "No cross-built zlib and minizip in ${minizip_prefix}: run scripts/build-zlib-mingw.sh "
        "(as root; scripts/setup-deps.sh runs it too), then configure again.")
    endif()
    set(KORVEL_MINIZIP_PREFIX ${minizip_prefix} CACHE PATH "Cross-built zlib and minizip" FORCE)
  endif()
  target_include_directories(korvel_minizip SYSTEM INTERFACE ${KORVEL_MINIZIP_PREFIX}/include)
  target_link_libraries(korvel_minizip INTERFACE
    ${KORVEL_MINIZIP_PREFIX}/lib/libminizip.a ${KORVEL_MINIZIP_PREFIX}/lib/libz.a)
else()
  find_package(ZLIB REQUIRED)
  pkg_check_modules(minizip REQUIRED IMPORTED_TARGET minizip)
  # Included as <minizip/unzip.h> on both targets.
  target_include_directories(korvel_minizip SYSTEM INTERFACE ${minizip_INCLUDEDIR}/..)
  target_link_libraries(korvel_minizip INTERFACE PkgConfig::minizip ZLIB::ZLIB)
endif()
