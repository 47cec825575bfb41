# Builds the arm preset into BINARY (configuring it the first time), so that
# the tests of the image never run against a missing or stale one:
#   cmake -DSOURCE=<source tree> -DBINARY=<arm build directory> -P build_image.cmake
if(NOT EXISTS ${BINARY}/CMakeCache.txt)
    execute_process(COMMAND ${CMAKE_COMMAND} --preset arm -B ${BINARY}
                    WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "configuring the arm preset in ${BINARY} failed")
    endif()
endif()
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --parallel ${cores} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the image in ${BINARY} failed")
endif()
