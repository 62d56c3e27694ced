/*
 * Defines the ngtcp2, ngtcp2 crypto helper, nghttp3 and GnuTLS entry points that the program
 * calls, and passes each call on to the real library, opened at run time. One macro list produces
 * both the slots of a pointer table and the lookups that fill them; the forwarders are written by
 * hand under the libraries' own names. The first use builds a table shared by the whole process,
 * and later calls reuse it. Loading is all or nothing: if one library reports an error, the table
 * carries only that text, and the forwarders return a fallback or do nothing.
 */
#include "platform/lazylib/quic_load.h"

#include <cstdint>

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/lazylib/lazy_library.h"

// Every function forwarded, by the library that defines it.
#define ZA_QUIC_FUNCTIONS(X)                                          \
  X(ngtcp2, ngtcp2_accept)                                            \
  X(ngtcp2, ngtcp2_conn_client_new_versioned)                         \
  X(ngtcp2, ngtcp2_conn_server_new_versioned)                         \
  X(ngtcp2, ngtcp2_conn_del)                                          \
  X(ngtcp2, ngtcp2_conn_extend_max_offset)                            \
  X(ngtcp2, ngtcp2_conn_extend_max_stream_offset)                     \
  X(ngtcp2, ngtcp2_conn_get_expiry)                                   \
  X(ngtcp2, ngtcp2_conn_get_remote_transport_params)                  \
  X(ngtcp2, ngtcp2_conn_get_send_quantum)                             \
  X(ngtcp2, ngtcp2_conn_get_tls_alert)                                \
  X(ngtcp2, ngtcp2_conn_handle_expiry)                                \
  X(ngtcp2, ngtcp2_conn_is_in_closing_period)                         \
  X(ngtcp2, ngtcp2_conn_is_in_draining_period)                        \
  X(ngtcp2, ngtcp2_conn_open_bidi_stream)                             \
  X(ngtcp2, ngtcp2_conn_open_uni_stream)                              \
  X(ngtcp2, ngtcp2_conn_read_pkt_versioned)                           \
  X(ngtcp2, ngtcp2_conn_set_keep_alive_timeout)                       \
  X(ngtcp2, ngtcp2_conn_set_tls_native_handle)                        \
  X(ngtcp2, ngtcp2_conn_update_pkt_tx_time)                           \
  X(ngtcp2, ngtcp2_conn_write_connection_close_versioned)             \
  X(ngtcp2, ngtcp2_conn_writev_datagram_versioned)                    \
  X(ngtcp2, ngtcp2_conn_writev_stream_versioned)                      \
  X(ngtcp2, ngtcp2_connection_close_error_default)                    \
  X(ngtcp2, ngtcp2_connection_close_error_set_transport_error_liberr) \
  X(ngtcp2, ngtcp2_settings_default_versioned)                        \
  X(ngtcp2, ngtcp2_strerror)                                          \
  X(ngtcp2, ngtcp2_transport_params_default_versioned)                \
  X(crypto, ngtcp2_crypto_client_initial_cb)                          \
  X(crypto, ngtcp2_crypto_decrypt_cb)                                 \
  X(crypto, ngtcp2_crypto_delete_crypto_aead_ctx_cb)                  \
  X(crypto, ngtcp2_crypto_delete_crypto_cipher_ctx_cb)                \
  X(crypto, ngtcp2_crypto_encrypt_cb)                                 \
  X(crypto, ngtcp2_crypto_get_path_challenge_data_cb)                 \
  X(crypto, ngtcp2_crypto_gnutls_configure_client_session)            \
  X(crypto, ngtcp2_crypto_gnutls_configure_server_session)            \
  X(crypto, ngtcp2_crypto_hp_mask_cb)                                 \
  X(crypto, ngtcp2_crypto_recv_crypto_data_cb)                        \
  X(crypto, ngtcp2_crypto_recv_client_initial_cb)                     \
  X(crypto, ngtcp2_crypto_recv_retry_cb)                              \
  X(crypto, ngtcp2_crypto_update_key_cb)                              \
  X(crypto, ngtcp2_crypto_version_negotiation_cb)                     \
  X(nghttp3, nghttp3_conn_add_ack_offset)                             \
  X(nghttp3, nghttp3_conn_add_write_offset)                           \
  X(nghttp3, nghttp3_conn_bind_control_stream)                        \
  X(nghttp3, nghttp3_conn_bind_qpack_streams)                         \
  X(nghttp3, nghttp3_conn_block_stream)                               \
  X(nghttp3, nghttp3_conn_client_new_versioned)                       \
  X(nghttp3, nghttp3_conn_server_new_versioned)                       \
  X(nghttp3, nghttp3_conn_close_stream)                               \
  X(nghttp3, nghttp3_conn_del)                                        \
  X(nghttp3, nghttp3_conn_read_stream)                                \
  X(nghttp3, nghttp3_conn_set_max_client_streams_bidi)                \
  X(nghttp3, nghttp3_conn_shutdown_stream_read)                       \
  X(nghttp3, nghttp3_conn_shutdown_stream_write)                      \
  X(nghttp3, nghttp3_conn_submit_request)                             \
  X(nghttp3, nghttp3_conn_submit_response)                            \
  X(nghttp3, nghttp3_conn_unblock_stream)                             \
  X(nghttp3, nghttp3_conn_writev_stream)                              \
  X(nghttp3, nghttp3_mem_default)                                     \
  X(nghttp3, nghttp3_rcbuf_get_buf)                                   \
  X(nghttp3, nghttp3_settings_default_versioned)                      \
  X(nghttp3, nghttp3_strerror)                                        \
  X(gnutls, gnutls_alert_get_name)                                    \
  X(gnutls, gnutls_alpn_set_protocols)                                \
  X(gnutls, gnutls_certificate_allocate_credentials)                  \
  X(gnutls, gnutls_certificate_free_credentials)                      \
  X(gnutls, gnutls_certificate_set_x509_system_trust)                 \
  X(gnutls, gnutls_certificate_set_x509_trust_file)                   \
  X(gnutls, gnutls_certificate_set_x509_key_file)                     \
  X(gnutls, gnutls_certificate_verification_status_print)             \
  X(gnutls, gnutls_credentials_set)                                   \
  X(gnutls, gnutls_deinit)                                            \
  X(gnutls, gnutls_init)                                              \
  X(gnutls, gnutls_priority_set_direct)                               \
  X(gnutls, gnutls_server_name_set)                                   \
  X(gnutls, gnutls_session_get_verify_cert_status)                    \
  X(gnutls, gnutls_session_set_ptr)                                   \
  X(gnutls, gnutls_session_set_verify_cert)                           \
  X(gnutls, gnutls_strerror)

namespace zanthera::lazylib {
namespace {

// Table with one pointer per listed function, each slot bearing that function's own name. The base
// supplies the error text and the ok() test that a forwarder makes before it touches a slot. A new
// entry point needs both a row in the list and a forwarder below; a forwarder without its row does
// not compile, because Api then has no such member.
struct Api : Table {
// The type comes from the library's own header, so a slot cannot drift from the declared
// signature. The leading :: names the global function rather than the member of the same name
// being declared. For ngtcp2_strerror the row becomes a null pointer of type const char* (*)(int).
#define ZA_QUIC_SLOT(lib, name) decltype(&::name) name = nullptr;
  // The lib argument is ignored here; it matters only to the lookups in Load().
  ZA_QUIC_FUNCTIONS(ZA_QUIC_SLOT)
#undef ZA_QUIC_SLOT
  // GnuTLS hands out memory with its own allocator and names the matching
  // release a variable (a function pointer), not a function.
  gnutls_free_function* gnutls_free = nullptr;
};

// Opens the four libraries, fills a fresh table and returns it by value, either complete or
// holding just an error. Nothing is cached here, so each call opens and resolves again;
// QuicProcess() is what keeps one result.
Api Load(const QuicLibraries& libraries) {
  // GnuTLS first: the crypto helper is linked against it and ngtcp2.
  Opened gnutls(libraries.gnutls);
  Opened ngtcp2(libraries.ngtcp2);
  Opened crypto(libraries.ngtcp2_crypto);
  // nghttp3 does not depend on the other three, so its place in the opening order is free.
  Opened nghttp3(libraries.nghttp3);
  Api api;
// Both columns of a row are used: X(crypto, ngtcp2_crypto_encrypt_cb) becomes
// crypto.Resolve(kcrypto, "ngtcp2_crypto_encrypt_cb", api.ngtcp2_crypto_encrypt_cb). The first
// column must therefore match an Opened local above and a k constant below, and renaming either
// one breaks the expansion.
#define ZA_QUIC_RESOLVE(lib, name) lib.Resolve(k##lib, #name, api.name);
  // The k constants are found by token pasting, so a text search for kcrypto shows no use beyond
  // its definition although every crypto row needs it.
  constexpr char kngtcp2[] = "libngtcp2";
  constexpr char kcrypto[] = "libngtcp2_crypto_gnutls";
  constexpr char knghttp3[] = "libnghttp3";
  constexpr char kgnutls[] = "libgnutls";
  // Expands to one lookup per row, with no check in between; errors are examined together once the
  // last lookup is done.
  ZA_QUIC_FUNCTIONS(ZA_QUIC_RESOLVE)
#undef ZA_QUIC_RESOLVE
  gnutls.Resolve(kgnutls, "gnutls_free", api.gnutls_free);
  // The order decides which text is reported when several libraries are in error. If GnuTLS and
  // the crypto helper both failed, the GnuTLS text is returned, which is the more useful one
  // because the helper cannot load without GnuTLS.
  for (const Opened* lib : {&gnutls, &ngtcp2, &crypto, &nghttp3}) {
    if (!lib->Error().empty()) {
      // A new table is returned instead of the partly filled api, so that no caller meets a mix of
      // set and null slots. One error thus disables all four libraries, even those that loaded.
      Api none;
      none.error = lib->Error();
      return none;
    }
  }
  // Reached only when none of the four reports an error. That is what lets a forwarder call
  // through its slot after a single ok() test, without checking the slot itself for null.
  return api;
}

// Hands out the shared table, loading it on first use. C++ runs the initialiser of a local static
// once even if several threads arrive together; the others wait for it. A failed load is kept too,
// so a library installed afterwards is not picked up until the process restarts.
const Api& QuicProcess() {
  // Uses the default values of QuicLibraries, unlike ProbeQuic(), which loads what its caller
  // names.
  static const Api api = Load(QuicLibraries{});
  return api;
}

// Gives the global gnutls_free variable below a function to point at, so that a release reaches
// the allocator of the GnuTLS that was loaded and not the program's own free().
void FreeThroughLibrary(void* p) {
  // Memory from GnuTLS exists only once it was loaded.
  const auto& api = QuicProcess();
  // The slot holds the address of the library's variable, not of a function. The dereference reads
  // the function pointer stored there at the moment of the call, so a value that GnuTLS changes
  // after loading is still followed.
  if (api.ok()) (*api.gnutls_free)(p);
}

}  // namespace

// Tries a given set of libraries and keeps only the error text; the resolved pointers are dropped.
// The shared table is neither read nor built, so a probe has no effect on which libraries the
// forwarders use.
std::string ProbeQuic(const QuicLibraries& libraries) { return Load(libraries).error; }

// Reports on the table that the forwarders really use, and performs the load itself if nothing has
// done so yet. Calling it early is a way to learn of a failure before the first QUIC call returns
// a fallback. The reference points into the shared table, so no copy is made.
const std::string& QuicLoadError() { return QuicProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::QuicProcess;

extern "C" {

// The GnuTLS header declares this name as a variable, so a variable has to be defined here, not a
// function. Its initialiser is a function address, a constant, so the pointer is set before any
// dynamic initialiser runs, and setting it does not load the library.
gnutls_free_function gnutls_free = zanthera::lazylib::FreeThroughLibrary;

// Sets the pattern for the forwarders that follow: fetch the table, test it, then call the slot or
// return a fallback. The call does not recurse, because api.ngtcp2_accept is the member pointer
// and not this function. The parameters have to match the header's declaration, since C linkage
// allows no overloads. NGTCP2_ERR_INTERNAL is negative, like ngtcp2's other error codes, so a
// caller testing for a value below 0 sees the failure.
int ngtcp2_accept(ngtcp2_pkt_hd* dest, const uint8_t* pkt, size_t pktlen) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_accept(dest, pkt, pktlen) : NGTCP2_ERR_INTERNAL;
}

// The _versioned form is the function that the library exports; the shorter ngtcp2_conn_client_new
// is a macro in the header that adds the struct versions. Those version numbers must be passed on
// unchanged, as they tell the loaded library which struct layout the caller was built with. On the
// fallback *pconn is left as it was, so it may be used only after a return of 0.
int ngtcp2_conn_client_new_versioned(ngtcp2_conn** pconn, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                                     const ngtcp2_path* path, uint32_t client_chosen_version, int callbacks_version,
                                     const ngtcp2_callbacks* callbacks, int settings_version,
                                     const ngtcp2_settings* settings, int transport_params_version,
                                     const ngtcp2_transport_params* params, const ngtcp2_mem* mem, void* user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_client_new_versioned(pconn, dcid, scid, path, client_chosen_version,
                                                         callbacks_version, callbacks, settings_version, settings,
                                                         transport_params_version, params, mem, user_data)
                  : NGTCP2_ERR_INTERNAL;
}

// Same contract as the client constructor: the fallback leaves *pconn unwritten.
int ngtcp2_conn_server_new_versioned(ngtcp2_conn** pconn, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                                     const ngtcp2_path* path, uint32_t client_chosen_version, int callbacks_version,
                                     const ngtcp2_callbacks* callbacks, int settings_version,
                                     const ngtcp2_settings* settings, int transport_params_version,
                                     const ngtcp2_transport_params* params, const ngtcp2_mem* mem, void* user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_server_new_versioned(pconn, dcid, scid, path, client_chosen_version,
                                                         callbacks_version, callbacks, settings_version, settings,
                                                         transport_params_version, params, mem, user_data)
                  : NGTCP2_ERR_INTERNAL;
}

// Does nothing without a table. Nothing is leaked by that, because both constructors above then
// fail and no connection can have come from them.
void ngtcp2_conn_del(ngtcp2_conn* conn) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_conn_del(conn);
}

// The return type is void, so a failed load cannot be signalled here. It shows up earlier, when
// the connection is created.
void ngtcp2_conn_extend_max_offset(ngtcp2_conn* conn, uint64_t datalen) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_conn_extend_max_offset(conn, datalen);
}

int ngtcp2_conn_extend_max_stream_offset(ngtcp2_conn* conn, int64_t stream_id, uint64_t datalen) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen) : NGTCP2_ERR_INTERNAL;
}

// UINT64_MAX is the value ngtcp2 itself uses for "no timer pending". Returning 0 instead would
// look like a deadline long past and could make an event loop fire at once, again and again.
ngtcp2_tstamp ngtcp2_conn_get_expiry(ngtcp2_conn* conn) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_get_expiry(conn) : UINT64_MAX;
}

// Null is also what a caller must expect from ngtcp2 while the peer's parameters have not arrived,
// so it needs the same check in both cases.
const ngtcp2_transport_params* ngtcp2_conn_get_remote_transport_params(ngtcp2_conn* conn) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_get_remote_transport_params(conn) : nullptr;
}

// 0 offers the caller no bytes to send in one burst.
size_t ngtcp2_conn_get_send_quantum(ngtcp2_conn* conn) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_get_send_quantum(conn) : 0;
}

uint8_t ngtcp2_conn_get_tls_alert(ngtcp2_conn* conn) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_get_tls_alert(conn) : 0;
}

// A negative result makes the caller give up on the connection, where 0 would say that the timers
// had been handled.
int ngtcp2_conn_handle_expiry(ngtcp2_conn* conn, ngtcp2_tstamp ts) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_handle_expiry(conn, ts) : NGTCP2_ERR_INTERNAL;
}

// 0 is false in this C interface, so without a table a connection is reported as not closing. The
// draining test below answers the same way.
int ngtcp2_conn_is_in_closing_period(ngtcp2_conn* conn) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_is_in_closing_period(conn) : 0;
}

int ngtcp2_conn_is_in_draining_period(ngtcp2_conn* conn) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_is_in_draining_period(conn) : 0;
}

// The fallback leaves *pstream_id unwritten, so the id has meaning only after a return of 0. The
// same holds for unidirectional streams.
int ngtcp2_conn_open_bidi_stream(ngtcp2_conn* conn, int64_t* pstream_id, void* stream_user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_open_bidi_stream(conn, pstream_id, stream_user_data) : NGTCP2_ERR_INTERNAL;
}

int ngtcp2_conn_open_uni_stream(ngtcp2_conn* conn, int64_t* pstream_id, void* stream_user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_open_uni_stream(conn, pstream_id, stream_user_data) : NGTCP2_ERR_INTERNAL;
}

// The packet counts as processed only on 0. The fallback must differ from that, or the caller
// would go on as if the data had been taken in.
int ngtcp2_conn_read_pkt_versioned(ngtcp2_conn* conn, const ngtcp2_path* path, int pkt_info_version,
                                   const ngtcp2_pkt_info* pi, const uint8_t* pkt, size_t pktlen, ngtcp2_tstamp ts) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_read_pkt_versioned(conn, path, pkt_info_version, pi, pkt, pktlen, ts)
                  : NGTCP2_ERR_INTERNAL;
}

void ngtcp2_conn_set_keep_alive_timeout(ngtcp2_conn* conn, ngtcp2_duration timeout) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_conn_set_keep_alive_timeout(conn, timeout);
}

// Only the pointer is passed along. The session behind it remains the caller's to release, through
// gnutls_deinit().
void ngtcp2_conn_set_tls_native_handle(ngtcp2_conn* conn, void* tls_native_handle) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_conn_set_tls_native_handle(conn, tls_native_handle);
}

void ngtcp2_conn_update_pkt_tx_time(ngtcp2_conn* conn, ngtcp2_tstamp ts) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// The result is a byte count or a negative error, so the fallback error also fits the signed
// ngtcp2_ssize. A caller has to test the sign before using the value as a length.
ngtcp2_ssize ngtcp2_conn_write_connection_close_versioned(ngtcp2_conn* conn, ngtcp2_path* path, int pkt_info_version,
                                                          ngtcp2_pkt_info* pi, uint8_t* dest, size_t destlen,
                                                          const ngtcp2_connection_close_error* ccerr,
                                                          ngtcp2_tstamp ts) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_write_connection_close_versioned(conn, path, pkt_info_version, pi, dest, destlen,
                                                                     ccerr, ts)
                  : NGTCP2_ERR_INTERNAL;
}

// *paccepted is not written on the fallback, so the return value has to be checked before that
// flag is read.
ngtcp2_ssize ngtcp2_conn_writev_datagram_versioned(ngtcp2_conn* conn, ngtcp2_path* path, int pkt_info_version,
                                                   ngtcp2_pkt_info* pi, uint8_t* dest, size_t destlen, int* paccepted,
                                                   uint32_t flags, uint64_t dgram_id, const ngtcp2_vec* datav,
                                                   size_t datavcnt, ngtcp2_tstamp ts) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_writev_datagram_versioned(conn, path, pkt_info_version, pi, dest, destlen,
                                                              paccepted, flags, dgram_id, datav, datavcnt, ts)
                  : NGTCP2_ERR_INTERNAL;
}

// The fallback must not be 0: ngtcp2 returns 0 when it cannot write a packet just now, for example
// when congestion control holds it back, and a caller would then wait and try again. The negative
// code ends that loop. *pdatalen stays unwritten in this case.
ngtcp2_ssize ngtcp2_conn_writev_stream_versioned(ngtcp2_conn* conn, ngtcp2_path* path, int pkt_info_version,
                                                 ngtcp2_pkt_info* pi, uint8_t* dest, size_t destlen,
                                                 ngtcp2_ssize* pdatalen, uint32_t flags, int64_t stream_id,
                                                 const ngtcp2_vec* datav, size_t datavcnt, ngtcp2_tstamp ts) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_conn_writev_stream_versioned(conn, path, pkt_info_version, pi, dest, destlen, pdatalen,
                                                            flags, stream_id, datav, datavcnt, ts)
                  : NGTCP2_ERR_INTERNAL;
}

// Without a table the struct keeps whatever the caller had in it.
void ngtcp2_connection_close_error_default(ngtcp2_connection_close_error* ccerr) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_connection_close_error_default(ccerr);
}

// reason goes with an explicit length, so it need not end in a zero byte; both are passed through
// untouched.
void ngtcp2_connection_close_error_set_transport_error_liberr(ngtcp2_connection_close_error* ccerr, int liberr,
                                                              const uint8_t* reason, size_t reasonlen) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_connection_close_error_set_transport_error_liberr(ccerr, liberr, reason, reasonlen);
}

// Without a table no defaults are filled in and the struct stays as passed. The error then
// surfaces at the constructor, which returns NGTCP2_ERR_INTERNAL. The transport parameter defaults
// below behave alike.
void ngtcp2_settings_default_versioned(int settings_version, ngtcp2_settings* settings) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_settings_default_versioned(settings_version, settings);
}

// Without a table the code is ignored and the load error is returned, so a log line that prints
// NGTCP2_ERR_INTERNAL through this function shows why loading failed. The pointer refers to the
// string in the shared table and must not be freed.
const char* ngtcp2_strerror(int liberr) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_strerror(liberr) : api.error.c_str();
}

void ngtcp2_transport_params_default_versioned(int transport_params_version, ngtcp2_transport_params* params) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_transport_params_default_versioned(transport_params_version, params);
}

// From here on the functions have the shape of ngtcp2 callbacks, and a program can store their
// addresses in ngtcp2_callbacks. Taking an address loads nothing; the table is fetched when the
// callback runs. Their fallback is NGTCP2_ERR_CALLBACK_FAILURE, the code ngtcp2 expects from a
// callback that failed.
int ngtcp2_crypto_client_initial_cb(ngtcp2_conn* conn, void* user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_client_initial_cb(conn, user_data) : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The fallback is deliberately distinct from NGTCP2_ERR_DECRYPT, which tells ngtcp2 that one
// packet failed authentication. A missing library concerns the whole connection, not a single
// packet.
int ngtcp2_crypto_decrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                             const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                             const uint8_t* aad, size_t aadlen) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad,
                                                 aadlen)
                  : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Deleting a context returns nothing, so the fallback is simply no action; the cipher variant
// below is the same.
void ngtcp2_crypto_delete_crypto_aead_ctx_cb(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, user_data);
}

void ngtcp2_crypto_delete_crypto_cipher_ctx_cb(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* cipher_ctx,
                                               void* user_data) {
  const auto& api = QuicProcess();
  if (api.ok()) api.ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, cipher_ctx, user_data);
}

// dest is untouched on the fallback, so the nonzero return is what keeps ngtcp2 from using it as
// ciphertext.
int ngtcp2_crypto_encrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                             const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                             const uint8_t* aad, size_t aadlen) {
  const auto& api = QuicProcess();
  return api.ok()
             ? api.ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen)
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ngtcp2_crypto_get_path_challenge_data_cb(ngtcp2_conn* conn, uint8_t* data, void* user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_get_path_challenge_data_cb(conn, data, user_data) : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The helper's configure functions report 0 or -1 and not ngtcp2 error codes, so the fallback here
// is -1, as for the server variant below.
int ngtcp2_crypto_gnutls_configure_client_session(gnutls_session_t session) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_gnutls_configure_client_session(session) : -1;
}

int ngtcp2_crypto_gnutls_configure_server_session(gnutls_session_t session) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_gnutls_configure_server_session(session) : -1;
}

// Writes the header protection mask to dest, which is valid only when 0 is returned.
int ngtcp2_crypto_hp_mask_cb(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                             const uint8_t* sample) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample) : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ngtcp2_crypto_recv_crypto_data_cb(ngtcp2_conn* conn, ngtcp2_crypto_level crypto_level, uint64_t offset,
                                      const uint8_t* data, size_t datalen, void* user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_recv_crypto_data_cb(conn, crypto_level, offset, data, datalen, user_data)
                  : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ngtcp2_crypto_recv_client_initial_cb(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void* user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_recv_client_initial_cb(conn, dcid, user_data) : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ngtcp2_crypto_recv_retry_cb(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void* user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_recv_retry_cb(conn, hd, user_data) : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Six output buffers are filled on success and none on the fallback, so the new keys may be used
// only after a return of 0.
int ngtcp2_crypto_update_key_cb(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
                                ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                                ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t* current_rx_secret,
                                const uint8_t* current_tx_secret, size_t secretlen, void* user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                                    current_rx_secret, current_tx_secret, secretlen, user_data)
                  : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ngtcp2_crypto_version_negotiation_cb(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* client_dcid,
                                         void* user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.ngtcp2_crypto_version_negotiation_cb(conn, version, client_dcid, user_data)
                  : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The nghttp3 forwarders use NGHTTP3_ERR_NOMEM as their fallback. It need not mean that memory ran
// out: nghttp3 counts it among its fatal errors, so a caller that follows the library's rules
// drops the connection. nghttp3_strerror() then gives the load error as the text.
int nghttp3_conn_add_ack_offset(nghttp3_conn* conn, int64_t stream_id, uint64_t n) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_add_ack_offset(conn, stream_id, n) : NGHTTP3_ERR_NOMEM;
}

int nghttp3_conn_add_write_offset(nghttp3_conn* conn, int64_t stream_id, size_t n) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_add_write_offset(conn, stream_id, n) : NGHTTP3_ERR_NOMEM;
}

int nghttp3_conn_bind_control_stream(nghttp3_conn* conn, int64_t stream_id) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_bind_control_stream(conn, stream_id) : NGHTTP3_ERR_NOMEM;
}

int nghttp3_conn_bind_qpack_streams(nghttp3_conn* conn, int64_t qenc_stream_id, int64_t qdec_stream_id) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_bind_qpack_streams(conn, qenc_stream_id, qdec_stream_id) : NGHTTP3_ERR_NOMEM;
}

void nghttp3_conn_block_stream(nghttp3_conn* conn, int64_t stream_id) {
  const auto& api = QuicProcess();
  if (api.ok()) api.nghttp3_conn_block_stream(conn, stream_id);
}

// As with ngtcp2, the struct versions go through unchanged and *pconn is written only by the real
// library.
int nghttp3_conn_client_new_versioned(nghttp3_conn** pconn, int callbacks_version, const nghttp3_callbacks* callbacks,
                                      int settings_version, const nghttp3_settings* settings, const nghttp3_mem* mem,
                                      void* conn_user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_client_new_versioned(pconn, callbacks_version, callbacks, settings_version,
                                                          settings, mem, conn_user_data)
                  : NGHTTP3_ERR_NOMEM;
}

int nghttp3_conn_server_new_versioned(nghttp3_conn** pconn, int callbacks_version, const nghttp3_callbacks* callbacks,
                                      int settings_version, const nghttp3_settings* settings, const nghttp3_mem* mem,
                                      void* conn_user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_server_new_versioned(pconn, callbacks_version, callbacks, settings_version,
                                                          settings, mem, conn_user_data)
                  : NGHTTP3_ERR_NOMEM;
}

int nghttp3_conn_close_stream(nghttp3_conn* conn, int64_t stream_id, uint64_t app_error_code) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_close_stream(conn, stream_id, app_error_code) : NGHTTP3_ERR_NOMEM;
}

// No action without a table, when neither nghttp3 constructor can have produced a connection.
void nghttp3_conn_del(nghttp3_conn* conn) {
  const auto& api = QuicProcess();
  if (api.ok()) api.nghttp3_conn_del(conn);
}

// A result of 0 or more is a number of bytes consumed, so the fallback has to be negative to be
// told apart from a read that consumed nothing.
nghttp3_ssize nghttp3_conn_read_stream(nghttp3_conn* conn, int64_t stream_id, const uint8_t* src, size_t srclen,
                                       int fin) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_read_stream(conn, stream_id, src, srclen, fin) : NGHTTP3_ERR_NOMEM;
}

void nghttp3_conn_set_max_client_streams_bidi(nghttp3_conn* conn, uint64_t max_streams) {
  const auto& api = QuicProcess();
  if (api.ok()) api.nghttp3_conn_set_max_client_streams_bidi(conn, max_streams);
}

int nghttp3_conn_shutdown_stream_read(nghttp3_conn* conn, int64_t stream_id) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_shutdown_stream_read(conn, stream_id) : NGHTTP3_ERR_NOMEM;
}

void nghttp3_conn_shutdown_stream_write(nghttp3_conn* conn, int64_t stream_id) {
  const auto& api = QuicProcess();
  if (api.ok()) api.nghttp3_conn_shutdown_stream_write(conn, stream_id);
}

// The fallback queues no request, and dr and stream_user_data are then never seen by nghttp3, so
// the caller still has to clean up whatever they refer to.
int nghttp3_conn_submit_request(nghttp3_conn* conn, int64_t stream_id, const nghttp3_nv* nva, size_t nvlen,
                                const nghttp3_data_reader* dr, void* stream_user_data) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_submit_request(conn, stream_id, nva, nvlen, dr, stream_user_data)
                  : NGHTTP3_ERR_NOMEM;
}

int nghttp3_conn_submit_response(nghttp3_conn* conn, int64_t stream_id, const nghttp3_nv* nva, size_t nvlen,
                                 const nghttp3_data_reader* dr) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_submit_response(conn, stream_id, nva, nvlen, dr) : NGHTTP3_ERR_NOMEM;
}

int nghttp3_conn_unblock_stream(nghttp3_conn* conn, int64_t stream_id) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_unblock_stream(conn, stream_id) : NGHTTP3_ERR_NOMEM;
}

// Returns how many entries of vec were filled, and 0 means there is nothing to send. A negative
// fallback keeps a failed load from looking like an idle connection.
nghttp3_ssize nghttp3_conn_writev_stream(nghttp3_conn* conn, int64_t* pstream_id, int* pfin, nghttp3_vec* vec,
                                         size_t veccnt) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_conn_writev_stream(conn, pstream_id, pfin, vec, veccnt) : NGHTTP3_ERR_NOMEM;
}

const nghttp3_mem* nghttp3_mem_default() {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_mem_default() : nullptr;
}

// The result is a struct returned by value, so the fallback is an empty one: null base and length
// 0. Code that walks the buffer by its length then does nothing.
nghttp3_vec nghttp3_rcbuf_get_buf(const nghttp3_rcbuf* rcbuf) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_rcbuf_get_buf(rcbuf) : nghttp3_vec{};
}

void nghttp3_settings_default_versioned(int settings_version, nghttp3_settings* settings) {
  const auto& api = QuicProcess();
  if (api.ok()) api.nghttp3_settings_default_versioned(settings_version, settings);
}

// Gives the load error for any code when there is no table, just as ngtcp2_strerror() does.
const char* nghttp3_strerror(int liberr) {
  const auto& api = QuicProcess();
  return api.ok() ? api.nghttp3_strerror(liberr) : api.error.c_str();
}

const char* gnutls_alert_get_name(gnutls_alert_description_t alert) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_alert_get_name(alert) : api.error.c_str();
}

// The int functions of GnuTLS fall back to GNUTLS_E_LIB_IN_ERROR_STATE, a negative code. GnuTLS
// errors are negative, so the usual test for a value below 0 catches it.
int gnutls_alpn_set_protocols(gnutls_session_t session, const gnutls_datum_t* protocols, unsigned protocols_size,
                              unsigned flags) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_alpn_set_protocols(session, protocols, protocols_size, flags)
                  : GNUTLS_E_LIB_IN_ERROR_STATE;
}

// *res is not written on the fallback, so the credentials may be used or freed only after success.
int gnutls_certificate_allocate_credentials(gnutls_certificate_credentials_t* res) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_certificate_allocate_credentials(res) : GNUTLS_E_LIB_IN_ERROR_STATE;
}

void gnutls_certificate_free_credentials(gnutls_certificate_credentials_t sc) {
  const auto& api = QuicProcess();
  if (api.ok()) api.gnutls_certificate_free_credentials(sc);
}

// Success is a count of certificates and not just 0, so a caller has to test for a negative value.
// The trust file variant below counts the same way.
int gnutls_certificate_set_x509_system_trust(gnutls_certificate_credentials_t cred) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_certificate_set_x509_system_trust(cred) : GNUTLS_E_LIB_IN_ERROR_STATE;
}

int gnutls_certificate_set_x509_trust_file(gnutls_certificate_credentials_t cred, const char* cafile,
                                           gnutls_x509_crt_fmt_t type) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_certificate_set_x509_trust_file(cred, cafile, type) : GNUTLS_E_LIB_IN_ERROR_STATE;
}

int gnutls_certificate_set_x509_key_file(gnutls_certificate_credentials_t res, const char* certfile,
                                         const char* keyfile, gnutls_x509_crt_fmt_t type) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_certificate_set_x509_key_file(res, certfile, keyfile, type)
                  : GNUTLS_E_LIB_IN_ERROR_STATE;
}

// On success out->data is allocated by GnuTLS and has to be released with gnutls_free(), which
// leads back to FreeThroughLibrary(). On the fallback out is left as it was.
int gnutls_certificate_verification_status_print(unsigned int status, gnutls_certificate_type_t type,
                                                 gnutls_datum_t* out, unsigned int flags) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_certificate_verification_status_print(status, type, out, flags)
                  : GNUTLS_E_LIB_IN_ERROR_STATE;
}

int gnutls_credentials_set(gnutls_session_t session, gnutls_credentials_type_t type, void* cred) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_credentials_set(session, type, cred) : GNUTLS_E_LIB_IN_ERROR_STATE;
}

void gnutls_deinit(gnutls_session_t session) {
  const auto& api = QuicProcess();
  if (api.ok()) api.gnutls_deinit(session);
}

// Without a table *session stays unwritten, and gnutls_deinit() above is then a no-op.
int gnutls_init(gnutls_session_t* session, unsigned int flags) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_init(session, flags) : GNUTLS_E_LIB_IN_ERROR_STATE;
}

// err_pos is not set on the fallback, so it can be read only for an error that the real library
// reported.
int gnutls_priority_set_direct(gnutls_session_t session, const char* priorities, const char** err_pos) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_priority_set_direct(session, priorities, err_pos) : GNUTLS_E_LIB_IN_ERROR_STATE;
}

int gnutls_server_name_set(gnutls_session_t session, gnutls_server_name_type_t type, const void* name,
                           size_t name_length) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_server_name_set(session, type, name, name_length) : GNUTLS_E_LIB_IN_ERROR_STATE;
}

// The result is a set of bits in which 0 means the certificate was verified. The fallback must
// therefore be nonzero: with 0, a failed load would pass for a good certificate. The cast turns
// the enum constant into the unsigned type that the function returns.
unsigned int gnutls_session_get_verify_cert_status(gnutls_session_t session) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_session_get_verify_cert_status(session) : static_cast<unsigned>(GNUTLS_CERT_INVALID);
}

void gnutls_session_set_ptr(gnutls_session_t session, void* ptr) {
  const auto& api = QuicProcess();
  if (api.ok()) api.gnutls_session_set_ptr(session, ptr);
}

// Cannot report that the request for verification went nowhere. Without a table, gnutls_init() has
// already failed, and gnutls_session_get_verify_cert_status() answers with GNUTLS_CERT_INVALID.
void gnutls_session_set_verify_cert(gnutls_session_t session, const char* hostname, unsigned flags) {
  const auto& api = QuicProcess();
  if (api.ok()) api.gnutls_session_set_verify_cert(session, hostname, flags);
}

// Without a table any code yields the load error, so printing GNUTLS_E_LIB_IN_ERROR_STATE from a
// forwarder above shows which failure caused it.
const char* gnutls_strerror(int error) {
  const auto& api = QuicProcess();
  return api.ok() ? api.gnutls_strerror(error) : api.error.c_str();
}

}  // extern "C"
