# Build-time settings of the deployment, checked here so a bad value fails at configure time.

set(KORVEL_AUTHORITY "korvel.example" CACHE STRING
  "Service authority: the host (and, for local test services, port) after 'https://app.'")
set(KORVEL_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzlDMTBGNkIyMjc0RTc3RgpSV1IvNTNRaWF3L0JPUldqYm9pRGN6aXVQQzlzc09oNHN4MVBzS3V1NjRKc3ZiaitBNUNLU3JUNAo="
  CACHE STRING "Update-signature public key: base64 of a minisign public key file")

include(${CMAKE_CURRENT_LIST_DIR}/ServiceAuthority.cmake)
korvel_authority_error("${KORVEL_AUTHORITY}" authority_error)
if(authority_error)
  message(FATAL_ERROR "KORVEL_AUTHORITY '${KORVEL_AUTHORITY}' ${authority_error}")
endif()

# The key must decode to the two-line minisign public key file whose second line is base64 of
# "Ed" + 8-byte key id + 32-byte Ed25519 key.
function(korvel_check_pubkey key)
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 152 OR NOT key MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "KORVEL_UPDATE_PUBKEY must be 152 base64 characters")
  endif()
  execute_process(COMMAND sh -c "printf '%s' \"$1\" | base64 -d" sh "${key}"
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  string(REGEX MATCH "^untrusted comment: [^\n]*[0-9A-F]\n(RW[A-Za-z0-9+/]+)\n$" matched "${text}")
  if(NOT rc EQUAL 0 OR NOT matched)
    message(FATAL_ERROR "KORVEL_UPDATE_PUBKEY does not decode to a minisign public key file")
  endif()
  set(line "${CMAKE_MATCH_1}")
  execute_process(COMMAND sh -c "printf '%s' \"$1\" | base64 -d | head -c 2; printf '%s' \"$1\" | base64 -d | wc -c" sh "${line}"
    OUTPUT_VARIABLE decoded RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT decoded MATCHES "^Ed *42\n$")
    message(FATAL_ERROR "KORVEL_UPDATE_PUBKEY is not an Ed25519 minisign public key")
  endif()
endfunction()
korvel_check_pubkey("${KORVEL_UPDATE_PUBKEY}")


if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVEL_TSAN)
  # Asio's fenced blocks are redundant beside its mutex-guarded queues, and GCC refuses
  # atomic_thread_fence under TSan.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
  add_link_options(-fsanitize=thread)
endif()
if(WIN32)
  # The Windows release: every function and object in a section of its own, and the linker drops
  # what nothing reaches. The PE linker script keeps every unwind entry (.pdata, .xdata), and those
  # reach every function that has one, so mostly data and leaf functions go.
  # Optimised for size: the program spends its life waiting, and -Os takes a third off the shipped
  # file. Link-time optimisation would take a little more but costs every Windows link dearly, and
  # with -Os mingw's g++ 12 fails inside it.
  add_compile_options("$<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:C,CXX>>:-Os;-ffunction-sections;-fdata-sections>")
  add_link_options($<$<CONFIG:Release>:LINKER:--gc-sections>)
endif()
