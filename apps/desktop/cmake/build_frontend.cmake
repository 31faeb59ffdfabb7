# Builds the front end (cmake -P): `npm ci` when node_modules is missing or
# older than package-lock.json, then `npm run build`, which writes dist/.
# Arguments: FRONTEND_DIR, NPM, STAMP (touched when the build succeeded).
set(_lock "${FRONTEND_DIR}/package-lock.json")
set(_installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${_installed}" OR (EXISTS "${_lock}" AND "${_lock}" IS_NEWER_THAN "${_installed}"))
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR}")
  endif()
endif()
execute_process(COMMAND "${NPM}" run build
  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${FRONTEND_DIR}")
endif()
if(NOT EXISTS "${FRONTEND_DIR}/dist/index.html")
  message(FATAL_ERROR "the front-end build wrote no dist/index.html")
endif()
file(TOUCH "${STAMP}")
