# The sandbox tests against the unit's own armhf programs.
#
# The armhf build (a cross build, VOU_SANDBOX_PROGRAMS=ON) builds the programs
# under test and the ioctl interposer for ARM and describes them in
# armhf-sandbox.cmake. A native build given that tree (VOU_SANDBOX_ARMHF_DIR)
# registers every sandbox test a second time, named "armhf.<case>" and
# labelled "sandbox-qemu-arm" (ctest -L takes a regular expression: "sandbox"
# runs both ways, "qemu-arm" this one): the test programs stay native (they
# own the namespace, the ptys and the peer side) and start every ARM program
# through sbx_qemu_arm, which runs it under qemu-arm with the ARM interposer
# preloaded (sandbox.cpp decides, from the program's ELF header).

# ---- In the armhf build: describe the programs for the native build. ----
function(vou_describe_armhf_sandbox)
  if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "VOU_SANDBOX_PROGRAMS: only a cross build with an emulator serves the native sandbox tests")
  endif()
  # The host tool is a workstation program: the native build's own runs
  # against the armhf update.
  set(programs)
  foreach(entry IN LISTS sandbox_env)
    if(entry MATCHES "^VOU_PROGRAM_" AND NOT entry MATCHES "^VOU_PROGRAM_vou-update=")
      list(APPEND programs "${entry}")
    endif()
  endforeach()
  # The native build preloads the ARM interposer as "<dir>/$LIB/...": ask the
  # ARM loader the programs run with what it makes of $LIB, rather than
  # assume it (a wrong guess would start the programs without the interposer).
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=ld-linux-armhf.so.3
                  OUTPUT_VARIABLE loader OUTPUT_STRIP_TRAILING_WHITESPACE)
  # (Debian 12's armhf loader stops with an assertion part-way through the
  # list, after the line wanted here: only the output counts.)
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${loader} --list-diagnostics
                  OUTPUT_VARIABLE diagnostics ERROR_QUIET)
  if(NOT diagnostics MATCHES "dl_dst_lib=\"([^\"]+)\"")
    message(FATAL_ERROR "${loader} --list-diagnostics under the emulator: no dl_dst_lib line")
  endif()
  set(arm_lib "${CMAKE_MATCH_1}")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/armhf-sandbox.cmake CONTENT
"# Written by the armhf build for the native build's sandbox tests.
set(VOU_ARMHF_EMULATOR \"${CMAKE_CROSSCOMPILING_EMULATOR}\")
# What the ARM loader makes of $LIB in LD_PRELOAD.
set(VOU_ARMHF_LIB \"${arm_lib}\")
set(VOU_ARMHF_INTERPOSER \"$<TARGET_FILE:vou_interposer>\")
set(VOU_ARMHF_PROGRAMS \"${programs}\")
")
endfunction()

# ---- In the native build: the launcher and the second registration. ----
# The label of every test of the second registration.
set(vou_armhf_label sandbox-qemu-arm)
set(vou_armhf_ready OFF)
if(VOU_SANDBOX_TESTS AND VOU_SANDBOX_ARMHF_DIR)
  set(description ${VOU_SANDBOX_ARMHF_DIR}/tests/sandbox/armhf-sandbox.cmake)
  if(EXISTS ${description})
    include(${description})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${description})
    set(vou_armhf_ready ON)
  else()
    message(WARNING "${description} is missing: configure the armhf preset first; "
                    "the armhf sandbox tests report it and fail")
    add_test(NAME armhf.not_configured
             COMMAND ${CMAKE_COMMAND} -E echo "no ${description}: run cmake --preset armhf first")
    set_tests_properties(armhf.not_configured PROPERTIES LABELS ${vou_armhf_label} WILL_FAIL TRUE)
  endif()
endif()

if(vou_armhf_ready)
  # One LD_PRELOAD entry for both kinds of process: the ARM loader expands
  # $LIB to the ARM multiarch dir, this machine's loader to its own, so a
  # native child of an ARM program (a shell the service runs) preloads the
  # native interposer as it would in the native run, and is never handed an
  # ARM library it cannot load.
  set(preload_dir ${CMAKE_CURRENT_BINARY_DIR}/armhf-preload)
  set(preload "${preload_dir}/$LIB/libvou_interposer.so")
  set(arm_interposer ${preload_dir}/${VOU_ARMHF_LIB}/libvou_interposer.so)
  # (Debian's loader makes "lib/<multiarch triplet>" of $LIB; the update
  # tests fail if the native children find no interposer there.)
  set(native_interposer ${preload_dir}/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libvou_interposer.so)
  if(preload MATCHES ",")
    # qemu's -E splits its argument at commas.
    message(FATAL_ERROR "${preload}: a build path with a comma cannot pass through qemu-arm -E")
  endif()

  add_executable(sbx_qemu_arm progs/sbx_qemu_arm.cpp)
  target_link_libraries(sbx_qemu_arm PRIVATE vou_warnings)
  # The emulator by its full path: the launcher also runs under a PATH that
  # holds BusyBox's applets alone (the unit's tests of its shell scripts).
  set(emulator ${VOU_ARMHF_EMULATOR})
  list(GET emulator 0 emulator_program)
  find_program(VOU_ARMHF_EMULATOR_PATH ${emulator_program} REQUIRED)
  list(REMOVE_AT emulator 0)
  list(PREPEND emulator ${VOU_ARMHF_EMULATOR_PATH})
  set(emulator_args)
  foreach(arg IN LISTS emulator)
    string(APPEND emulator_args "\"${arg}\", ")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sbx_qemu_arm_config.h CONTENT
"// Generated from the armhf build's emulator and interposer.
static const char *const kEmulator[] = {${emulator_args}nullptr};
static const char kArmInterposer[] = \"${arm_interposer}\";
static const char kGuestPreload[] = \"${preload}\";
")
  target_include_directories(sbx_qemu_arm PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(sbx_qemu_arm vou_interposer)
  add_custom_command(TARGET sbx_qemu_arm POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${preload_dir}/${VOU_ARMHF_LIB}
            ${preload_dir}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${VOU_ARMHF_INTERPOSER} ${arm_interposer}
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:vou_interposer> ${native_interposer}
    VERBATIM)

  # The native environment, with the ARM programs and the launcher over it.
  set(armhf_env ${sandbox_env} ${VOU_ARMHF_PROGRAMS}
      "VOU_INTERPOSER=${preload}"
      VOU_LAUNCHER=$<TARGET_FILE:sbx_qemu_arm>
      VOU_SANDBOX_ARMHF_DIR=${VOU_SANDBOX_ARMHF_DIR})
  list(JOIN armhf_env "\n" armhf_env_lines)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sandbox-armhf.env CONTENT "${armhf_env_lines}\n")

  # The launcher's own cases, for the armhf run only.
  vou_test(armhf_launcher_test SOURCES armhf_launcher_test.cpp sandbox_main.cpp LIBS vou_sandbox
           TEST_PREFIX armhf. LABEL ${vou_armhf_label}
           PROPERTIES TIMEOUT 600 ENVIRONMENT VOU_SANDBOX_ENV=${CMAKE_CURRENT_BINARY_DIR}/sandbox-armhf.env)
  add_dependencies(armhf_launcher_test sbx_qemu_arm)

  # What cannot run under qemu-user, one "<what> <why>" a line: a whole test
  # program (by name) or gtest cases (a pattern). Each is registered as a
  # skipped test that prints why, so ctest's summary lists it.
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/armhf-native-only.txt native_only REGEX "^[^#]")
  set(armhf_filter)
  set(VOU_ARMHF_NATIVE_PROGRAMS)
  foreach(line IN LISTS native_only)
    string(REGEX MATCH "^([^ ]+) +(.*)$" whole "${line}")
    set(what "${CMAKE_MATCH_1}")
    set(why "${CMAKE_MATCH_2}")
    if(what MATCHES "[.]")
      list(APPEND armhf_filter ${what})
    else()
      list(APPEND VOU_ARMHF_NATIVE_PROGRAMS ${what})
    endif()
    add_test(NAME armhf.${what} COMMAND sh -c "echo \"$1\"; exit 77" - "native only: ${why}")
    set_tests_properties(armhf.${what} PROPERTIES LABELS ${vou_armhf_label} SKIP_RETURN_CODE 77)
  endforeach()
  list(JOIN armhf_filter ":" armhf_filter)
  set(VOU_ARMHF_FILTER "-${armhf_filter}")
endif()

# Registers the cases of one sandbox test program for the armhf run.
function(vou_armhf_sandbox_tests name)
  if(NOT vou_armhf_ready OR name IN_LIST VOU_ARMHF_NATIVE_PROGRAMS)
    return()
  endif()
  add_dependencies(${name} sbx_qemu_arm)
  # A case that waits for ever on something the ARM program never does ends
  # here rather than at the CI's own limit.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX armhf. TEST_FILTER "${VOU_ARMHF_FILTER}"
                       PROPERTIES LABELS ${vou_armhf_label} TIMEOUT 600
                                  ENVIRONMENT VOU_SANDBOX_ENV=${CMAKE_CURRENT_BINARY_DIR}/sandbox-armhf.env)
endfunction()
