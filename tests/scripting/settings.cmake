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

# The binary-template package as the build ships it (build/bintemp), through a
# plain python3.11; the adapter's tests add its results to a Results of the
# built module `ostrix`.
foreach(suite interpreter adapter)
    add_test(NAME bintemp.${suite}
             COMMAND ${Python3_EXECUTABLE} -m unittest discover -s ${CMAKE_CURRENT_SOURCE_DIR}/scripting/bintemp
                     -p test_${suite}.py
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(bintemp_environment PYTHONPATH=${CMAKE_BINARY_DIR}:${CMAKE_BINARY_DIR}/python PYTHONDONTWRITEBYTECODE=1)
    if(lua_preload)
        list(APPEND bintemp_environment LD_PRELOAD=${lua_preload} ASAN_OPTIONS=detect_leaks=0)
    endif()
    set_tests_properties(bintemp.${suite} PROPERTIES LABELS scripting TIMEOUT 600
                         ENVIRONMENT "${bintemp_environment}")
endforeach()

# ... and mapped end to end by the program's binary-template engine, with the
# package from the build folder.
add_dependencies(${target} bintemp)
target_compile_definitions(${target} PRIVATE TRELLAN_BINTEMP_PROGRAM_DIR="${CMAKE_BINARY_DIR}")
