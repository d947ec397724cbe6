# version.h for the programs: the release, build and protocol, and the
# names of the system and processor the programs are built for, as the menu,
# the setup summary and the network's BBS list show them. Used by the main
# build and by the fuzz project, which compiles the door's sources too.
set(QB_RELEASE_VERSION "0.1.0")

function(qb_version_header out_dir)
  if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
    set(QB_TARGET_OS "FreeBSD")
  else()
    set(QB_TARGET_OS "${CMAKE_SYSTEM_NAME}")
  endif()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" QB_TARGET_CPU)
  if(QB_TARGET_CPU MATCHES "^(amd64|x86_64|x64)$")
    set(QB_TARGET_CPU "x86_64")
  elseif(QB_TARGET_CPU MATCHES "^(arm64|aarch64)$")
    set(QB_TARGET_CPU "aarch64")
  endif()
  set(PROJECT_VERSION "${QB_RELEASE_VERSION}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../common/version.h.in ${out_dir}/version.h @ONLY)
endfunction()
