add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror)
# Trace lines and the fatal assertion name their source file relative to the repository.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# Doubles are computed in SSE2 registers, as on the host. The x87 would keep their sums in 80 bits, and round numbers
# as text differently. Hosts built elsewhere may call in with the stack aligned to 4 bytes only.
if(WIN32)
    add_compile_options(-msse2 -mfpmath=sse -mstackrealign)
endif()

if(KDS_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_definitions(_GLIBCXX_ASSERTIONS)
    add_link_options(-fsanitize=address,undefined)
endif()

if(KDS_FUZZ)
    # Tracing every comparison, those of the checksums and cache scans included, costs more runs than it saves.
    add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp)
endif()

# kds_add_layer(<name> SOURCES <file>... [USES <lower layer>...])
# Headers are included by their path from the repository's root.
function(kds_add_layer name)
    cmake_parse_arguments(ARG "" "" "SOURCES;USES" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_USES})
endfunction()
