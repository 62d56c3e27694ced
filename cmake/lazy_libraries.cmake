# CURL::libcurl, PkgConfig::NFTABLES, PkgConfig::ICU, PkgConfig::LDNS,
# PkgConfig::LWIP and the QUIC stack's PkgConfig::NGTCP2, PkgConfig::NGHTTP3
# and PkgConfig::GNUTLS are the program's own loaders of those libraries
# (packages/lazylib): they define the C functions the program calls and open
# the library at the first of them, so a command that makes no HTTP request,
# sets up no redirect, reads no domain name, builds no DNS message, runs no
# in-process network stack and dials no QUIC carrier never maps libcurl,
# libnftables, ICU, libldns, liblwip, ngtcp2, nghttp3, GnuTLS and what they
# need.
# Packages keep naming the usual targets (their `if(NOT TARGET ...)` guards
# then find these); only the installed headers are used at build time.
# Included before the packages.
find_path(ZANTHERA_CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_path(ZANTHERA_NFTABLES_INCLUDE_DIR nftables/libnftables.h REQUIRED)
find_path(ZANTHERA_ICU_INCLUDE_DIR unicode/uidna.h REQUIRED)
find_path(ZANTHERA_NGTCP2_INCLUDE_DIR ngtcp2/ngtcp2_crypto_gnutls.h REQUIRED)
find_path(ZANTHERA_NGHTTP3_INCLUDE_DIR nghttp3/nghttp3.h REQUIRED)
find_path(ZANTHERA_GNUTLS_INCLUDE_DIR gnutls/gnutls.h REQUIRED)
find_path(ZANTHERA_LDNS_INCLUDE_DIR ldns/ldns.h REQUIRED)
# lwIP's headers include each other by their own names ("lwip/opt.h", "lwipopts.h").
find_path(ZANTHERA_LWIP_INCLUDE_DIR lwipopts.h PATH_SUFFIXES lwip REQUIRED)
zanthera_package(lazylib
  SOURCES
    ${CMAKE_SOURCE_DIR}/packages/lazylib/curl_load.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/icu_load.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/ldns_load.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/lwip_load.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/nft_load.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/quic_load.cpp
  TESTS
    ${CMAKE_SOURCE_DIR}/packages/lazylib/curl_load_test.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/icu_load_test.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/ldns_load_test.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/lwip_load_test.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/nft_load_test.cpp
    ${CMAKE_SOURCE_DIR}/packages/lazylib/quic_load_test.cpp)
target_include_directories(zanthera_lazylib SYSTEM PUBLIC ${ZANTHERA_CURL_INCLUDE_DIR} ${ZANTHERA_NFTABLES_INCLUDE_DIR}
  ${ZANTHERA_ICU_INCLUDE_DIR} ${ZANTHERA_NGTCP2_INCLUDE_DIR} ${ZANTHERA_NGHTTP3_INCLUDE_DIR} ${ZANTHERA_GNUTLS_INCLUDE_DIR}
  ${ZANTHERA_LDNS_INCLUDE_DIR} ${ZANTHERA_LWIP_INCLUDE_DIR})
target_link_libraries(zanthera_lazylib PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(zanthera_lazylib PROPERTIES UNITY_BUILD OFF)
add_library(CURL::libcurl ALIAS zanthera_lazylib)
add_library(PkgConfig::NFTABLES ALIAS zanthera_lazylib)
add_library(PkgConfig::ICU ALIAS zanthera_lazylib)
add_library(PkgConfig::LDNS ALIAS zanthera_lazylib)
add_library(PkgConfig::LWIP ALIAS zanthera_lazylib)
add_library(PkgConfig::NGTCP2 ALIAS zanthera_lazylib)
add_library(PkgConfig::NGHTTP3 ALIAS zanthera_lazylib)
add_library(PkgConfig::GNUTLS ALIAS zanthera_lazylib)

# zanthera_lazy_openssl(TARGET): the program binds libssl and libcrypto at
# its first OpenSSL call instead of at start (packages/lazylib/openssl_load.h).
# The stubs are x86-64 code; elsewhere the program links OpenSSL as usual.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(ZANTHERA_LAZY_OPENSSL ON)
  enable_language(ASM)
  add_library(zanthera_lazy_openssl OBJECT
    ${CMAKE_SOURCE_DIR}/packages/lazylib/openssl_stubs.S
    ${CMAKE_SOURCE_DIR}/packages/lazylib/openssl_load.cpp)
  zanthera_include_root(zanthera_lazy_openssl PUBLIC packages/lazylib)
  target_link_libraries(zanthera_lazy_openssl PUBLIC ${CMAKE_DL_LIBS})
  zanthera_warnings(zanthera_lazy_openssl)
else()
  set(ZANTHERA_LAZY_OPENSSL OFF)
endif()
function(zanthera_lazy_openssl target)
  if(ZANTHERA_LAZY_OPENSSL)
    target_link_libraries(${target} PRIVATE zanthera_lazy_openssl)
  endif()
endfunction()
if(BUILD_TESTING AND ZANTHERA_LAZY_OPENSSL)
  # Linked with the stubs and not with OpenSSL; it also starts the program.
  add_executable(openssl_load_test ${CMAKE_SOURCE_DIR}/packages/lazylib/openssl_load_test.cpp)
  target_link_libraries(openssl_load_test PRIVATE zanthera_lazy_openssl zanthera::core GTest::gtest zanthera::gtest_main)
  zanthera_build_paths(openssl_load_test ZANTHERA_BINARY "$<TARGET_FILE:zanthera>")
  add_dependencies(openssl_load_test zanthera)
  zanthera_warnings(openssl_load_test)
  gtest_discover_tests(openssl_load_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endif()

# zanthera_lazy_descriptors(TARGET): the program's generated protobuf files
# register with the generated pool at the first use of one of their messages
# instead of at start (packages/lazylib/descriptor_registration.cpp says how
# and for which programs).
add_library(zanthera_lazy_descriptors OBJECT ${CMAKE_SOURCE_DIR}/packages/lazylib/descriptor_registration.cpp)
zanthera_warnings(zanthera_lazy_descriptors)
function(zanthera_lazy_descriptors target)
  target_link_libraries(${target} PRIVATE zanthera_lazy_descriptors)
  target_link_options(${target} PRIVATE
    "LINKER:--wrap=_ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE")
endfunction()
if(BUILD_TESTING)
  add_executable(lazy_descriptors_test ${CMAKE_SOURCE_DIR}/packages/lazylib/descriptor_registration_test.cpp)
  target_link_libraries(lazy_descriptors_test PRIVATE zanthera::proto GTest::gtest zanthera::gtest_main)
  zanthera_lazy_descriptors(lazy_descriptors_test)
  zanthera_warnings(lazy_descriptors_test)
  gtest_discover_tests(lazy_descriptors_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endif()
