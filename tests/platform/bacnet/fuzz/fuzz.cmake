# The libFuzzer target is a second, small build with clang++ (the main build may use another
# compiler): the BACnet decoders and dispatcher with AddressSanitizer and UBSan, run for 30 s from
# the seed frames. A crash, a leak or undefined behaviour fails the test.
find_program(QOR_CLANGXX NAMES clang++-14 clang++)
set(bacnet_fuzz_sources
  ${PROJECT_SOURCE_DIR}/platform/bacnet/tags.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/bvlc.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/npdu.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/apdu.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/services.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/texts.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/invoke_id_table.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/address_cache.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/device_object.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/stack.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/bip_port.cpp
  ${PROJECT_SOURCE_DIR}/platform/bacnet/udp_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bacnet_fuzz.cpp
)
file(GLOB bacnet_fuzz_headers ${PROJECT_SOURCE_DIR}/platform/bacnet/*.h)
set(bacnet_fuzz_binary ${CMAKE_CURRENT_BINARY_DIR}/bacnet_fuzz)
set(bacnet_fuzz_corpus ${CMAKE_CURRENT_BINARY_DIR}/bacnet_fuzz_corpus)
if(QOR_CLANGXX)
  add_custom_command(OUTPUT ${bacnet_fuzz_binary}
    COMMAND ${QOR_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=all -I${PROJECT_SOURCE_DIR} ${bacnet_fuzz_sources} -o ${bacnet_fuzz_binary}
    DEPENDS ${bacnet_fuzz_sources} ${bacnet_fuzz_headers}
    COMMENT "Building the BACnet fuzz target with clang++"
    VERBATIM)
  add_custom_target(bacnet_fuzz ALL DEPENDS ${bacnet_fuzz_binary})
  if(QOR_FUZZ AND TARGET fuzz)
    # scripts/fuzz runs this target with the others.
    add_dependencies(fuzz bacnet_fuzz)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt
      "bacnet ${bacnet_fuzz_binary} ${CMAKE_CURRENT_LIST_DIR}/seeds\n")
  endif()
  add_test(NAME BacnetFuzz.DecodersFor30Seconds
    COMMAND sh -c "mkdir -p \"$1\" && exec \"$0\" -max_total_time=30 -rss_limit_mb=2048 -print_final_stats=1 \"$1\" \"$2\""
            ${bacnet_fuzz_binary} ${bacnet_fuzz_corpus} ${CMAKE_CURRENT_LIST_DIR}/seeds)
  set_tests_properties(BacnetFuzz.DecodersFor30Seconds PROPERTIES LABELS unit TIMEOUT 180)
else()
  message(WARNING "clang++ not found: the BACnet fuzz test will fail (scripts/install-deps.sh installs it)")
  add_test(NAME BacnetFuzz.DecodersFor30Seconds COMMAND sh -c "echo 'clang++ is missing' >&2; exit 1")
  set_tests_properties(BacnetFuzz.DecodersFor30Seconds PROPERTIES LABELS unit)
endif()
