kds_add_layer(kds_exports
    SOURCES
        Discovery.cpp
        Entries.cpp
        ImageTransfer.cpp
        OpenMeter.cpp
        Progress.cpp
        RawAccess.cpp
        exporter.cpp
    USES kds_dataflash kds_enumeration
)
target_include_directories(kds_exports INTERFACE ${PROJECT_SOURCE_DIR}/include)

if(WIN32)
    include(${PROJECT_SOURCE_DIR}/cmake/Dll.cmake)
endif()
