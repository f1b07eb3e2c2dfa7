# The DLL, its import library and the installed package.

set(definition ${PROJECT_SOURCE_DIR}/sources/application/mains/KymraDiskServices.def)

add_library(KymraDiskServices SHARED ${definition})
add_library(KymraDiskServices::KymraDiskServices ALIAS KymraDiskServices)
set_target_properties(KymraDiskServices PROPERTIES PREFIX "" LINKER_LANGUAGE CXX)
target_sources(KymraDiskServices PRIVATE ${PROJECT_SOURCE_DIR}/sources/application/mains/exporter.cpp)
# Nothing in the DLL calls the console front end, so the linker has to be told to take it in.
target_link_libraries(KymraDiskServices PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,kds_console> kds_exports)
# With the compiler's runtime inside, it needs only Windows' own DLLs.
target_link_options(KymraDiskServices PRIVATE -static)
target_include_directories(KymraDiskServices INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)

# The linker's own import library would define `open` and `close`, and capture the host's calls to the C library.
# It is replaced by one that binds the header's names to the exports: "open = kdsOpen@4" becomes "kdsOpen@4 == open".
file(READ ${definition} exports)
string(REGEX REPLACE "([A-Za-z0-9]+) = (kds[A-Za-z0-9]+@[0-9]+)" "\\2 == \\1" imports "${exports}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/imports.def "${imports}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${definition})
add_custom_command(TARGET KymraDiskServices POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --input-def imports.def --output-lib $<TARGET_LINKER_FILE:KymraDiskServices>
    VERBATIM)

set(package lib/cmake/KymraDiskServices)
install(TARGETS KymraDiskServices EXPORT KymraDiskServices RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/include/KymraDiskServices.h DESTINATION include)
install(EXPORT KymraDiskServices NAMESPACE KymraDiskServices:: FILE KymraDiskServicesConfig.cmake DESTINATION ${package})

include(CMakePackageConfigHelpers)
write_basic_package_version_file(KymraDiskServicesConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KymraDiskServicesConfigVersion.cmake DESTINATION ${package})
