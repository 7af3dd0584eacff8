# The box's /home/work tree for whoever builds the board's image, and the USB-stick folder
# through which a box in the field takes new programs:
#   cmake --install BUILD --prefix IMAGE      IMAGE/home/work: the programs as <program>.brv,
#                                             an example start list and network script, the
#                                             empty staging folder install/; the mount point
#                                             IMAGE/ramfs and the picture root IMAGE/brivane2
#   cmake --build BUILD --target stick_image  BOX_STICK_DIR: install/<program>.brv and, when
#                                             given, net_setup/ for stick_load
set(BOX_PROGRAMS main cam_pull warden monitor age_purge clockset stick_load)

# Never the host's own /usr/local or /home/work unless a prefix is named.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/image CACHE PATH "Root of the board image" FORCE)
endif()

set(box_program_files "")
foreach(program ${BOX_PROGRAMS})
  if(TARGET ${program})
    # monitor's purge runs /home/work/age_purge.brv; the others are found through the list.
    install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION home/work RENAME ${program}.brv)
    list(APPEND box_program_files $<TARGET_FILE:${program}>)
  else()
    install(CODE "message(FATAL_ERROR \"the box is incomplete: no program ${program}\")")
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/examples/startconfig.brv DESTINATION home/work)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/netconfig.brv DESTINATION home/work)
# The folders that the box's paths begin with: /ramfs is mounted in RAM over its mount point,
# /brivane2 may be a mount of the picture disk, and stick_load stages programs in install/.
install(DIRECTORY DESTINATION ramfs)
install(DIRECTORY DESTINATION brivane2)
install(DIRECTORY DESTINATION home/work/install)

set(BOX_STICK_DIR ${CMAKE_BINARY_DIR}/stick CACHE PATH
    "Folder that the stick_image target fills with a USB stick's content")
set(BOX_STICK_WPA_SUPPLICANT "" CACHE FILEPATH
    "wpa_supplicant.conf to put in the stick's net_setup/ (empty: none)")
set(BOX_STICK_NETCONFIG "" CACHE FILEPATH
    "Network script to put in the stick's net_setup/ as netconfig.brv (empty: none)")
# The list travels as one word: a ';' would split the command line.
string(REPLACE ";" "|" box_program_words "${box_program_files}")
add_custom_target(stick_image
  COMMAND ${CMAKE_COMMAND} -DSTICK_DIR=${BOX_STICK_DIR} -DPROGRAMS=${box_program_words}
          -DWPA_SUPPLICANT=${BOX_STICK_WPA_SUPPLICANT} -DNETCONFIG=${BOX_STICK_NETCONFIG}
          -P ${CMAKE_CURRENT_LIST_DIR}/stick_image.cmake
  COMMENT "USB stick folder in ${BOX_STICK_DIR}"
  VERBATIM)
foreach(program ${BOX_PROGRAMS})
  if(TARGET ${program})
    add_dependencies(stick_image ${program})
  endif()
endforeach()
