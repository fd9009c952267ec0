# Builds the page: `npm ci` when node_modules is missing or older than the lock file, then
# `npm run build` (writes dist/). Run with -DUI=<project> -DNPM=<npm> -DSTAMP=<file>.

set(installed ${UI}/node_modules/.package-lock.json)
set(need_ci FALSE)
if(NOT EXISTS ${installed})
  set(need_ci TRUE)
elseif(${UI}/package-lock.json IS_NEWER_THAN ${installed})
  set(need_ci TRUE)
endif()
if(need_ci)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "npm ci failed in ${UI}")
  endif()
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "npm run build failed in ${UI}")
endif()
file(TOUCH ${STAMP})
