# BoringSSL from Debian's android-libboringssl-dev. OpenSSL 3 is usually installed too and has no
# QUIC interface, so its headers and libraries must never be picked up: name BoringSSL's own
# include and library directories explicitly and link its shared objects with an rpath.
find_path(BORINGSSL_INCLUDE_DIR openssl/ssl.h
  PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
set(_bssl_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
find_library(BORINGSSL_SSL_LIB NAMES ssl libssl.so.0 PATHS ${_bssl_libdir} NO_DEFAULT_PATH REQUIRED)
find_library(BORINGSSL_CRYPTO_LIB NAMES crypto libcrypto.so.0 PATHS ${_bssl_libdir} NO_DEFAULT_PATH REQUIRED)

add_library(boringssl::crypto SHARED IMPORTED)
set_target_properties(boringssl::crypto PROPERTIES
  IMPORTED_LOCATION ${BORINGSSL_CRYPTO_LIB}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR}
  INTERFACE_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR})
add_library(boringssl::ssl SHARED IMPORTED)
set_target_properties(boringssl::ssl PROPERTIES
  IMPORTED_LOCATION ${BORINGSSL_SSL_LIB}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR}
  INTERFACE_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES boringssl::crypto)
# Every executable finds the shared objects at run time without LD_LIBRARY_PATH.
set(CMAKE_BUILD_RPATH ${_bssl_libdir})
set(CMAKE_INSTALL_RPATH ${_bssl_libdir})

# libevent 2.1 (the host daemon's loop only; the QUIC stack never links it).
find_path(LIBEVENT_INCLUDE_DIR event2/event.h REQUIRED)
find_library(LIBEVENT_CORE_LIB NAMES event_core REQUIRED)
add_library(libevent::core UNKNOWN IMPORTED)
set_target_properties(libevent::core PROPERTIES
  IMPORTED_LOCATION ${LIBEVENT_CORE_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBEVENT_INCLUDE_DIR})

find_package(Threads REQUIRED)

# nlohmann-json (header only): the host daemon's configuration file and control API.
find_package(nlohmann_json 3 REQUIRED)
