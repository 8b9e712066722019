# The rule for the service authority, shared by the configure-time check and its test: a host of
# letters, digits, dots and hyphens that begins and ends with a letter or digit, then an optional
# port of one to five digits up to 65535. The update loop applies the same rule when it forms its
# address (src/updater/update_loop.cpp); tests/updater/service_authorities.inc holds the cases both
# are tested on. Sets `out` to what is wrong with `authority`, or to the empty text.
function(korvel_authority_error authority out)
  set(error "")
  if(NOT "${authority}" MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9][0-9]?[0-9]?[0-9]?[0-9]?)?$")
    set(error "is not a domain name with an optional port")
  elseif("${authority}" MATCHES ":([0-9]+)$" AND CMAKE_MATCH_1 GREATER 65535)
    set(error "has a port above 65535")
  endif()
  set(${out} "${error}" PARENT_SCOPE)
endfunction()
