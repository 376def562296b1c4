# libcurl made from Debian's source package (third_party/curl, put there by scripts/deps) with
# only what the program uses: HTTP and HTTPS over OpenSSL. Loading the system's libcurl costs
# every first request its 32 libraries (LDAP, Kerberos, SSH, RTMP, HTTP/2, international names,
# GnuTLS for those ...); this one loads OpenSSL alone. The program's addresses never reach
# libcurl with a host name outside ASCII (they are refused as malformed with the system's
# libcurl as well), so leaving libidn2 out changes nothing. The
# library is named libsolvaren_curl.so.4 so that it never stands in for the system's, and is
# loaded by path (util/curl_api.cpp), the system's libcurl being the fallback. Requests go over
# HTTP/1.1 (the system's libcurl offers HTTP/2 to HTTPS servers; streamed answers and kept
# connections work alike over either) and without content encoding (the program asks for none).
include(ExternalProject)

set(SOLVAREN_CURL_SOURCE ${SOLVAREN_THIRD_PARTY}/curl)
if(NOT EXISTS ${SOLVAREN_CURL_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "third_party/curl is missing: run scripts/deps")
endif()
set(SOLVAREN_CURL_PREFIX ${CMAKE_BINARY_DIR}/curl)
set(SOLVAREN_CURL_LIBRARY ${SOLVAREN_CURL_PREFIX}/lib/libsolvaren_curl.so.4)

set(_curl_off)
foreach(_what LDAP LDAPS RTSP DICT TELNET TFTP POP3 IMAP SMB SMTP GOPHER MQTT FTP FILE)
  list(APPEND _curl_off -DCURL_DISABLE_${_what}=ON)
endforeach()
set(_curl_launcher)
if(CMAKE_C_COMPILER_LAUNCHER)
  set(_curl_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
endif()

ExternalProject_Add(solvaren_curl
  SOURCE_DIR ${SOLVAREN_CURL_SOURCE}
  BINARY_DIR ${SOLVAREN_CURL_PREFIX}/build
  INSTALL_DIR ${SOLVAREN_CURL_PREFIX}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    ${_curl_launcher}
    # Hardened as Debian builds its own.
    "-DCMAKE_C_FLAGS=-g0 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security"
    "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now"
    -DLIBCURL_OUTPUT_NAME=libsolvaren_curl
    -DBUILD_SHARED_LIBS=ON
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DCURL_USE_OPENSSL=ON
    -DUSE_LIBIDN2=OFF
    -DUSE_NGHTTP2=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF
    -DUSE_LIBRTMP=OFF
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    -DCURL_ZLIB=OFF
    ${_curl_off}
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
    -DCURL_CA_PATH=/etc/ssl/certs
  BUILD_BYPRODUCTS ${SOLVAREN_CURL_LIBRARY}
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON
)
