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

# ... and through a plain python3.11 with the built modules `_ostrix` and
# `ostrix`: Debian's, the one the program embeds.
add_dependencies(${target} ostrix_python)
target_compile_definitions(${target} PRIVATE
    TRELLAN_PYTHON_PROGRAM="${Python3_EXECUTABLE}"
    TRELLAN_PYTHON_MODULE_DIR="${CMAKE_BINARY_DIR}/python"
    TRELLAN_PYTHON_PRELOAD="${lua_preload}")
