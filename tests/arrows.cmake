# Builds each arrow probe (see CMakeLists.txt) and checks that a module
# cannot include a header of a module its arrows do not point at, and can
# include one they do point at.
#
#   cmake -DBUILD_DIR=DIR -DPROBES=FILE -P arrows.cmake
#
# FILE has a line per probe: its target, the header it includes, and the
# modules its module sees, joined by commas.
file(STRINGS "${PROBES}" lines)
set(failures 0)
foreach(line IN LISTS lines)
  string(REPLACE " " ";" parts "${line}")
  list(GET parts 0 target)
  list(GET parts 1 header)
  list(GET parts 2 seen)
  string(REPLACE "," ";" seen "${seen}")
  string(REGEX REPLACE "/.*" "" header_module "${header}")
  list(FIND seen "${header_module}" allowed)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target "${target}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(allowed GREATER -1)
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${target}: ${header} may be included, yet it did not build:\n${output}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "${target}: ${header} was included against the arrows")
    math(EXPR failures "${failures} + 1")
  elseif(NOT output MATCHES "${header}")
    message(SEND_ERROR "${target}: failed, but not for want of ${header}:\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${target}: ${header} is out of its reach, as the arrows say")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} arrow probes failed")
endif()
