# The scripting tests run scripts through a plain lua5.2 with the built module
# as well as through the program's engines.
find_program(TRELLAN_LUA_PROGRAM lua5.2 REQUIRED)
add_dependencies(${target} ostrix_lua)
set(lua_preload "")
if(TRELLAN_SANITIZE STREQUAL "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE lua_preload OUTPUT_STRIP_TRAILING_WHITESPACE)
elseif(TRELLAN_SANITIZE STREQUAL "thread")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                    OUTPUT_VARIABLE lua_preload OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
target_compile_definitions(${target} PRIVATE
    TRELLAN_LUA_PROGRAM="${TRELLAN_LUA_PROGRAM}"
    TRELLAN_LUA_MODULE_DIR="${CMAKE_BINARY_DIR}/lua"
    TRELLAN_LUA_PRELOAD="${lua_preload}")
