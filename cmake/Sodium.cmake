# libsodium, the one source of cryptography in every build (SHA-256, BLAKE2b,
# Ed25519): Debian's libsodium-dev on Linux, found with pkg-config; for the
# Windows programs and the page the same version built from Debian's source
# package by scripts/build-libsodium.sh (mingw or emscripten) into
# build-libsodium/, or where UPDATER_SODIUM_PREFIX says. Defines the target
# updater_sodium.
if(WIN32 OR EMSCRIPTEN)
  if(WIN32)
    set(sodium_target mingw)
  else()
    set(sodium_target emscripten)
  endif()
  # The script's own default place.
  set(UPDATER_SODIUM_PREFIX ${PROJECT_SOURCE_DIR}/build-libsodium/${sodium_target}/prefix CACHE PATH
      "libsodium built by scripts/build-libsodium.sh for this target")
  set(sodium_library ${UPDATER_SODIUM_PREFIX}/lib/libsodium.a)
  if(NOT EXISTS ${sodium_library} OR NOT EXISTS ${UPDATER_SODIUM_PREFIX}/include/sodium.h)
    message(FATAL_ERROR "no libsodium for this target in '${UPDATER_SODIUM_PREFIX}': run "
                        "scripts/build-libsodium.sh ${sodium_target} (scripts/test-windows.sh and "
                        "scripts/build-web.sh do), or give the prefix it printed as -DUPDATER_SODIUM_PREFIX")
  endif()
  add_library(updater_sodium STATIC IMPORTED)
  set_target_properties(updater_sodium PROPERTIES
    IMPORTED_LOCATION ${sodium_library}
    INTERFACE_INCLUDE_DIRECTORIES ${UPDATER_SODIUM_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium>=1.0.18)
  add_library(updater_sodium INTERFACE)
  target_link_libraries(updater_sodium INTERFACE PkgConfig::SODIUM)
endif()
