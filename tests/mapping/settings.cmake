# The command-line mapper is run by its own test when the drivers are built.
if(TRELLAN_BUILD_BENCH)
    add_dependencies(${target} map_file)
    target_compile_definitions(${target} PRIVATE TRELLAN_MAP_FILE="$<TARGET_FILE:map_file>")
endif()
