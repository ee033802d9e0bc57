# cmake -DSOURCE=... -DSTAGE=... -DLICENSE=... -DLISTS=... -DVERSION=... -DVSIX=... -DNPM=... -P build_vsix.cmake
# Copies the extension into STAGE with VERSION in its package.json and the
# shared lists (LISTS: the file kinds and settings defaults that plexac and
# plexac-lsp are built from) in its package.json and next to its code,
# installs its npm packages there as package-lock.json pins them (again only
# when the lock changed), type-checks and bundles it with esbuild, and packs
# it into VSIX with @vscode/vsce. A failed step leaves no VSIX behind.
foreach(var SOURCE STAGE LICENSE LISTS VERSION VSIX NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_vsix.cmake: ${var} is not given")
  endif()
endforeach()

file(MAKE_DIRECTORY ${STAGE})
file(REMOVE_RECURSE ${STAGE}/src ${STAGE}/syntaxes ${STAGE}/out ${STAGE}/media ${STAGE}/images)
file(COPY ${SOURCE}/src ${SOURCE}/syntaxes ${SOURCE}/media ${SOURCE}/images DESTINATION ${STAGE})
file(COPY ${SOURCE}/package-lock.json ${SOURCE}/tsconfig.json ${SOURCE}/language-configuration.json
          ${SOURCE}/.vscodeignore ${SOURCE}/README.md ${SOURCE}/CHANGELOG.md ${LICENSE} DESTINATION ${STAGE})
file(COPY_FILE ${LISTS} ${STAGE}/src/shared_lists.json)

# The language's file extensions (in both cases) and the settings defaults
# from the shared lists.
file(READ ${LISTS} lists)
string(JSON count LENGTH "${lists}" files)
math(EXPR last "${count} - 1")
set(language "")
set(sources "")
foreach(i RANGE ${last})
  string(JSON extension GET "${lists}" files ${i} extension)
  string(JSON kind GET "${lists}" files ${i} kind)
  string(TOUPPER ${extension} upper)
  if(kind STREQUAL "source" OR kind STREQUAL "preprocessed" OR kind STREQUAL "include")
    list(APPEND language "\".${extension}\"" "\".${upper}\"")
  endif()
  if(kind STREQUAL "source")
    list(APPEND sources ${extension} ${upper})
  endif()
endforeach()
list(JOIN language ", " language)
list(JOIN sources "," sources)
string(JSON default_user GET "${lists}" defaults user)
string(JSON default_build GET "${lists}" defaults build)
file(READ ${SOURCE}/package.json manifest)
string(REPLACE "\"@PLEXA_LANGUAGE_EXTENSIONS@\"" "${language}" manifest "${manifest}")
string(REPLACE "@PLEXA_SOURCE_GLOB@" "**/*.{${sources}}" manifest "${manifest}")
string(REPLACE "@PLEXA_DEFAULT_USER@" "${default_user}" manifest "${manifest}")
string(REPLACE "@PLEXA_DEFAULT_BUILD@" "${default_build}" manifest "${manifest}")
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
run(${STAGE}/node_modules/.bin/vsce package --out ${VSIX})
message(STATUS "Built ${VSIX}")
