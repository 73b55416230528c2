# Fuzz targets of the decoders of outside bytes.
#
# qor_add_fuzz_target(<name> SOURCES <harness.cpp ...> LIBS <libraries> SEEDS <folder>)
#
# A harness defines LLVMFuzzerTestOneInput(data, size) and aborts (or lets a sanitizer abort) when a
# decoder breaks one of its own invariants. Two builds use it:
# - the regular build links the harness with replay_main.cpp into <name>_replay, and ctest replays
#   every file below SEEDS (the seed frames and every crash found so far) as the test
#   FuzzCorpus.<name>, so CI always runs the corpus;
# - a build configured with clang++ and -DQOR_FUZZ=ON (scripts/fuzz makes one) links the harness
#   with libFuzzer into <name>_fuzz; the custom target `fuzz` builds them all and
#   fuzz_targets.txt in the build folder lists "<name> <binary> <seeds>" for scripts/fuzz.
set(QOR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
if(QOR_FUZZ AND NOT TARGET fuzz)
  add_custom_target(fuzz)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
endif()

function(qor_add_fuzz_target name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SEEDS OR NOT F_SOURCES)
    message(FATAL_ERROR "qor_add_fuzz_target(${name}) needs SOURCES and SEEDS")
  endif()
  add_executable(${name}_replay ${F_SOURCES} ${QOR_FUZZ_DIR}/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS} qor_warnings)
  add_test(NAME FuzzCorpus.${name} COMMAND ${name}_replay ${F_SEEDS})
  set_tests_properties(FuzzCorpus.${name} PROPERTIES LABELS unit TIMEOUT 120)
  if(QOR_FUZZ)
    add_executable(${name}_fuzz EXCLUDE_FROM_ALL ${F_SOURCES})
    target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS} qor_warnings)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz ${name}_fuzz)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt
      "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz ${F_SEEDS}\n")
  endif()
endfunction()

# Each target lives in a folder of its own with a target.cmake that calls qor_add_fuzz_target.
file(GLOB qor_fuzz_target_files CONFIGURE_DEPENDS ${QOR_FUZZ_DIR}/*/target.cmake)
foreach(f ${qor_fuzz_target_files})
  include(${f})
endforeach()
