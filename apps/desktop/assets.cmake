# The page, built by Vite, compiled into the program: ui/dist -> generated/embedded_assets_data.cpp.
set(UI_DIR ${DESKTOP}/ui)
set(UI_DIST ${UI_DIR}/dist)
set(UI_STAMP ${CMAKE_BINARY_DIR}/generated/ui_build.stamp)
set(ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cpp)

find_program(NPM_PROGRAM npm REQUIRED)

add_executable(corvella_asset_gen ${DESKTOP}/tools/asset_gen.cpp)
target_compile_options(corvella_asset_gen PRIVATE ${CORVELLA_WARNINGS})
target_link_libraries(corvella_asset_gen PRIVATE nlohmann_json::nlohmann_json PkgConfig::BROTLI PkgConfig::CRYPTO)

# Rebuild the page whenever one of its sources or its build settings changes.
file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS
  ${UI_DIR}/src/*.ts ${UI_DIR}/src/*.tsx ${UI_DIR}/src/*.css ${UI_DIR}/src/*.json
  ${UI_DIR}/public/*)
list(FILTER UI_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
add_custom_command(
  OUTPUT ${UI_STAMP}
  COMMAND ${NPM_PROGRAM} run build --silent
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_STAMP}
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_SOURCES} ${UI_DIR}/index.html ${UI_DIR}/package.json ${UI_DIR}/package-lock.json
          ${UI_DIR}/vite.config.ts ${UI_DIR}/tsconfig.json
  COMMENT "Building the page (npm run build)"
  VERBATIM)

add_custom_command(
  OUTPUT ${ASSETS_CPP}
  COMMAND corvella_asset_gen ${UI_DIST} ${DESKTOP}/corvella.conf.json ${ASSETS_CPP}
  DEPENDS ${UI_STAMP} corvella_asset_gen ${DESKTOP}/corvella.conf.json
  COMMENT "Embedding the page"
  VERBATIM)

target_sources(corvella_core PRIVATE ${ASSETS_CPP})
