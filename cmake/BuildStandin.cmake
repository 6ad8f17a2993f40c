# Brings the stand-in of the build folder of preset PRESET up to date, configuring that
# folder first if it has never been. Run with -P by builds that borrow their stand-in.
if(NOT EXISTS "${SOURCE_DIR}/build/${PRESET}/CMakeCache.txt")
  execute_process(COMMAND "${CMAKE_COMMAND}" --preset "${PRESET}"
                  WORKING_DIRECTORY "${SOURCE_DIR}" COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build --preset "${PRESET}" --target ferrox-standin
                WORKING_DIRECTORY "${SOURCE_DIR}" COMMAND_ERROR_IS_FATAL ANY)
