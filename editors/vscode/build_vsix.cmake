# cmake -DSOURCE=... -DSTAGE=... -DLICENSE=... -DVERSION=... -DVSIX=... -DNPM=... -P build_vsix.cmake
# Copies the extension into STAGE with VERSION in its package.json, installs
# its npm packages there as package-lock.json pins them (again only when the
# lock changed), and packs it into VSIX with @vscode/vsce. A failed step
# leaves no VSIX behind.
foreach(var SOURCE STAGE LICENSE VERSION VSIX NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_vsix.cmake: ${var} is not given")
  endif()
endforeach()

file(MAKE_DIRECTORY ${STAGE})
file(REMOVE_RECURSE ${STAGE}/src ${STAGE}/syntaxes ${STAGE}/out)
file(COPY ${SOURCE}/src ${SOURCE}/syntaxes DESTINATION ${STAGE})
file(COPY ${SOURCE}/package-lock.json ${SOURCE}/tsconfig.json ${SOURCE}/language-configuration.json
          ${SOURCE}/.vscodeignore ${SOURCE}/README.md ${LICENSE} DESTINATION ${STAGE})
file(READ ${SOURCE}/package.json manifest)
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")
file(WRITE ${STAGE}/package.json "${manifest}\n")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    file(REMOVE ${VSIX})
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}")
  endif()
endfunction()

set(stamp ${STAGE}/node_modules/.plexa-lock)
set(installed FALSE)
if(EXISTS ${stamp})
  file(SHA256 ${stamp} had)
  file(SHA256 ${SOURCE}/package-lock.json have)
  if(had STREQUAL have)
    set(installed TRUE)
  endif()
endif()
if(NOT installed)
  message(STATUS "npm ci in ${STAGE}")
  run(${NPM} ci --no-audit --no-fund --loglevel=error)
  file(COPY_FILE ${SOURCE}/package-lock.json ${stamp})
endif()

file(REMOVE ${VSIX})
run(${STAGE}/node_modules/.bin/vsce package --allow-missing-repository --out ${VSIX})
message(STATUS "Built ${VSIX}")
