# CURL::libcurl is the program's own libcurl loader (packages/curlload): it
# defines the curl_* functions the program calls and opens libcurl.so.4 at
# the first of them, so a command that makes no HTTP request never maps
# libcurl and the libraries it needs. Packages keep naming CURL::libcurl
# (their `if(NOT TARGET CURL::libcurl)` guard then finds this one); only
# the headers of the installed libcurl are used at build time.
find_path(ZANTHERA_CURL_INCLUDE_DIR curl/curl.h REQUIRED)
zanthera_package(curlload
  SOURCES
    ${CMAKE_SOURCE_DIR}/packages/curlload/curl_load.cpp
  TESTS
    ${CMAKE_SOURCE_DIR}/packages/curlload/curl_load_test.cpp)
target_include_directories(zanthera_curlload SYSTEM PUBLIC ${ZANTHERA_CURL_INCLUDE_DIR})
target_link_libraries(zanthera_curlload PRIVATE ${CMAKE_DL_LIBS})
add_library(CURL::libcurl ALIAS zanthera_curlload)
