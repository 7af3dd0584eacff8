# Lays out a USB stick's content as stick_load takes it in: install/<program>.brv for every
# program, and net_setup/wpa_supplicant.conf and net_setup/netconfig.brv when given. stick_load
# copies a net_setup file only when it is readable and executable, so both get mode 0755.
# With SIGNING_KEY (a private key of `stick_sign keypair`) and SIGNER (the stick_sign tool),
# every file of the stick that stick_load copies gets its signature NAME.sig beside it, as a
# box built with BOX_STICK_KEY asks.
#
#   cmake -DSTICK_DIR=DIR -DPROGRAMS=FILE|FILE... [-DWPA_SUPPLICANT=FILE] [-DNETCONFIG=FILE]
#         [-DSIGNING_KEY=FILE -DSIGNER=FILE] -P stick_image.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT STICK_DIR OR NOT PROGRAMS)
  message(FATAL_ERROR "usage: cmake -DSTICK_DIR=DIR -DPROGRAMS=FILE|FILE... -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
set(executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
               WORLD_EXECUTE)

# Only the two folders that stick_load reads are replaced; whatever else the folder holds stays.
file(REMOVE_RECURSE ${STICK_DIR}/install ${STICK_DIR}/net_setup)
file(MAKE_DIRECTORY ${STICK_DIR}/install)
string(REPLACE "|" ";" programs "${PROGRAMS}")
foreach(program IN LISTS programs)
  get_filename_component(name ${program} NAME)
  file(COPY_FILE ${program} ${STICK_DIR}/install/${name}.brv ONLY_IF_DIFFERENT)
  file(CHMOD ${STICK_DIR}/install/${name}.brv PERMISSIONS ${executable})
endforeach()

function(net_setup_file source name)
  if(NOT source)
    return()
  endif()
  if(NOT EXISTS ${source} OR IS_DIRECTORY ${source})
    message(FATAL_ERROR "no such file for net_setup/${name}: ${source}")
  endif()
  file(MAKE_DIRECTORY ${STICK_DIR}/net_setup)
  file(COPY_FILE ${source} ${STICK_DIR}/net_setup/${name})
  file(CHMOD ${STICK_DIR}/net_setup/${name} PERMISSIONS ${executable})
endfunction()
net_setup_file("${WPA_SUPPLICANT}" wpa_supplicant.conf)
net_setup_file("${NETCONFIG}" netconfig.brv)

# monitor takes wlan0's address from the script's first line alone; any other first line
# switches its address watchdog off without a word, so say so here.
if(NETCONFIG)
  file(STRINGS ${NETCONFIG} first_line LIMIT_COUNT 1)
  if(NOT first_line MATCHES "^[ \t]*ifconfig[ \t]+wlan0[ \t]+[0-9]")
    message(WARNING "the first line of ${NETCONFIG} is not \"ifconfig wlan0 <address> ...\": "
                    "monitor will find no address in it")
  endif()
endif()

if(SIGNING_KEY)
  if(NOT SIGNER OR NOT EXISTS "${SIGNER}")
    message(FATAL_ERROR "SIGNING_KEY needs SIGNER, the stick_sign tool (no such file: ${SIGNER})")
  endif()
  execute_process(COMMAND ${SIGNER} sign ${SIGNING_KEY} ${STICK_DIR} RESULT_VARIABLE signed
                  OUTPUT_QUIET)
  if(NOT signed EQUAL 0)
    message(FATAL_ERROR "signing the stick in ${STICK_DIR} with ${SIGNING_KEY} failed")
  endif()
endif()
