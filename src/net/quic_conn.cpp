// One QUIC connection on ngtcp2 0.12 and GnuTLS: see quic_conn.hpp. This is
// the only file that calls ngtcp2's connection API.
#include "net/quic_conn.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <utility>

#include "net/tls_context.hpp"

namespace kalvreth::net::detail {

namespace {

// Datagrams of the handshake: the size that paths are probed up to anyway.
constexpr std::size_t kHandshakeDatagramSize = 1452;

// Nanoseconds since the clock's own epoch. The time points handed to the library here pass through
// this function, so they share one scale, and from_ts turns its deadlines back into the same
// clock.
ngtcp2_tstamp to_ts(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Clock::time_point from_ts(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

ngtcp2_duration to_duration(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

// Nonce-level randomness, used for connection ids, reset tokens and the library's own requests.
// RetrySecret::random asks for the key level instead, because its bytes serve as a secret.
void random_bytes(std::uint8_t* dest, std::size_t n) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, n);
}

ngtcp2_cid to_ngtcp2(const ConnectionId& id) {
  ngtcp2_cid out;
  // The bytes are copied, so the result does not depend on the lifetime of id.
  ngtcp2_cid_init(&out, id.bytes.data(), id.size);
  return out;
}

ConnectionId from_ngtcp2(const ngtcp2_cid& cid) {
  return ConnectionId::from(cid.data, cid.datalen);
}

// A path whose addresses point into the given endpoints; ngtcp2 copies what
// it keeps.
ngtcp2_path make_path(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) {
  // The casts only drop const, which the library's address type does not have. The path must not
  // be used after either endpoint is gone, so temporaries must not be passed for a path that is
  // kept.
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint out;
  // ngtcp2_socklen is unsigned on Linux and an int on Windows.
  if (std::cmp_less_equal(addr.addrlen, out.capacity())) {
    // Copies the raw socket address and then sets its length. An address longer than the endpoint
    // can hold is not copied, and the caller gets a default endpoint.
    std::memcpy(out.data(), addr.addr, addr.addrlen);
    out.resize(addr.addrlen);
  }
  return out;
}

std::string tls_alert_text(std::uint8_t alert) {
  // GnuTLS returns null for an alert number it does not know; the text then falls back to the
  // number.
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? std::string(name) : "alert " + std::to_string(alert);
}

// Text for a CONNECTION_CLOSE the peer sent, or for our own idle close.
std::string close_text(const ngtcp2_connection_close_error& e) {
  // The reason has no terminating zero, so its length is needed, and that length counts only when
  // there is a pointer.
  const std::string reason(reinterpret_cast<const char*>(e.reason), e.reason ? e.reasonlen : 0);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      // Code 0 without a reason is an ordinary close and gets the plain text. Code 7 with the
      // reason "busy" gives "connection closed by peer (code 7: busy)".
      if (e.error_code == 0 && reason.empty()) return "connection closed by peer";
      return "connection closed by peer (code " + std::to_string(e.error_code) + (reason.empty() ? "" : ": " + reason) +
             ")";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "connection timed out";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "no common QUIC version";
    default:
      break;
  }
  if (e.error_code == NGTCP2_NO_ERROR) return "connection closed by peer";
  // 0x100 + alert: the peer's TLS stack refused the handshake.
  if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code < NGTCP2_CRYPTO_ERROR + 0x100) {
    // The low byte is the alert: error code 0x128 holds 0x28, alert 40, which is TLS's handshake
    // failure.
    return "handshake refused by peer: " + tls_alert_text(static_cast<std::uint8_t>(e.error_code & 0xff));
  }
  return "connection closed by peer (transport error " + std::to_string(e.error_code) +
         (reason.empty() ? "" : ": " + reason) + ")";
}

}  // namespace

ConnectionId ConnectionId::random(std::size_t length) {
  ConnectionId id;
  // A length beyond the array is cut to its size, so size stays a valid bound for the loops and
  // copies that use it.
  id.size = static_cast<std::uint8_t>(std::min<std::size_t>(length, id.bytes.size()));
  random_bytes(id.bytes.data(), id.size);
  return id;
}

ConnectionId ConnectionId::from(const std::uint8_t* data, std::size_t length) {
  ConnectionId id;
  id.size = static_cast<std::uint8_t>(std::min<std::size_t>(length, id.bytes.size()));
  // Skipped for an empty id, whose data pointer may be null.
  if (id.size) std::memcpy(id.bytes.data(), data, id.size);
  return id;
}

std::size_t ConnectionIdHash::operator()(const ConnectionId& id) const noexcept {
  // Our own ids are random; ids chosen by a peer (its first Initial) are only
  // used for the short time of a handshake.
  std::size_t h = id.size;
  // Mixes in the used bytes only, starting from the length, so bytes past size do not affect the
  // hash.
  for (std::size_t i = 0; i < id.size; ++i) h = h * 131 + id.bytes[i];
  return h;
}

std::optional<PacketRoute> route_of(std::span<const std::uint8_t> datagram) {
  // The library asserts on an empty buffer instead of refusing it.
  if (datagram.empty()) return std::nullopt;
  ngtcp2_version_cid vc{};
  // A short header does not state how long its connection id is, so the library has to be told.
  // This works because connect, accept and write_retry choose our ids with this same length;
  // giving one of them another length would break the routing of short-header packets.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kLocalCidLength);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;  // we speak QUIC v1 only
  PacketRoute route;
  route.dcid = ConnectionId::from(vc.dcid, vc.dcidlen);
  // The top bit of the first byte marks a long header, the form used during the handshake. The
  // empty check above makes this index valid.
  route.long_header = (datagram[0] & 0x80) != 0;
  return route;
}

std::optional<InitialPacket> parse_initial(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  ngtcp2_pkt_hd hd{};
  // Anything but 0 means that the datagram cannot open a connection as it stands.
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return std::nullopt;
  InitialPacket out;
  out.dcid = from_ngtcp2(hd.dcid);
  out.scid = from_ngtcp2(hd.scid);
  out.version = hd.version;
  // The decoded token points into the datagram, so it is copied to let the InitialPacket outlive
  // the receive buffer.
  if (hd.token.base && hd.token.len) out.token.assign(hd.token.base, hd.token.base + hd.token.len);
  return out;
}

// write_retry makes tokens with this secret and check_retry_token checks them with it. Both need
// the same one: a new secret makes tokens that are still on their way worthless.
RetrySecret RetrySecret::random() {
  RetrySecret s;
  gnutls_rnd(GNUTLS_RND_KEY, s.bytes.data(), s.bytes.size());
  return s;
}

bool carries_retry_token(const InitialPacket& initial) {
  // The first byte of a token tells its kind, so this is a cheap test that proves nothing about
  // who made it. check_retry_token does the real verification.
  return !initial.token.empty() && initial.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::size_t write_retry(std::span<std::uint8_t> dest, const InitialPacket& initial,
                        const asio::ip::udp::endpoint& remote, const RetrySecret& secret, Clock::time_point now) {
  // The client has to use this new id as the destination of its next Initial. The token binds it
  // to the client's address, the id the client chose first and the time, so no state needs to be
  // kept between the Retry and the answer to it.
  const ngtcp2_cid retry_scid = to_ngtcp2(ConnectionId::random(kLocalCidLength));
  const ngtcp2_cid odcid = to_ngtcp2(initial.dcid);
  const ngtcp2_cid client_scid = to_ngtcp2(initial.scid);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize token_size =
      ngtcp2_crypto_generate_retry_token(token.data(), secret.bytes.data(), secret.bytes.size(), initial.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                                         static_cast<ngtcp2_socklen>(remote.size()), &retry_scid, &odcid, to_ts(now));
  // 0 means that there is nothing to send; the same value stands for a failure to write the packet
  // below.
  if (token_size < 0) return 0;
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(dest.data(), dest.size(), initial.version, &client_scid, &retry_scid,
                                                   &odcid, token.data(), static_cast<std::size_t>(token_size));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<ConnectionId> check_retry_token(const InitialPacket& initial, const asio::ip::udp::endpoint& remote,
                                              const RetrySecret& secret, Clock::time_point now) {
  if (!carries_retry_token(initial)) return std::nullopt;
  const ngtcp2_cid dcid = to_ngtcp2(initial.dcid);
  ngtcp2_cid odcid{};
  // The token must have been made with this secret for the same client address and for the id that
  // the Initial is now addressed to, and must be no older than kRetryTokenLifetime. On success
  // odcid receives the client's first destination id, which accept needs as original_dcid.
  const int rv = ngtcp2_crypto_verify_retry_token(
      &odcid, initial.token.data(), initial.token.size(), secret.bytes.data(), secret.bytes.size(), initial.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size()), &dcid,
      to_duration(std::chrono::duration_cast<std::chrono::milliseconds>(kRetryTokenLifetime)), to_ts(now));
  if (rv != 0) return std::nullopt;
  return from_ngtcp2(odcid);
}

std::size_t write_invalid_token_close(std::span<std::uint8_t> dest, const InitialPacket& initial) {
  // The client's ids swap places: our answer goes to its source id, and the
  // id it chose for us derives the keys it expects.
  const ngtcp2_cid dcid = to_ngtcp2(initial.scid);
  const ngtcp2_cid scid = to_ngtcp2(initial.dcid);
  // Works from the Initial alone, without a connection object, so refusing a client leaves no
  // state behind.
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(dest.data(), dest.size(), initial.version, &dcid, &scid,
                                                              NGTCP2_INVALID_TOKEN, nullptr, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Owns the library's connection and the TLS session, and is the user_data of both sets of
// callbacks. The library and conn_ref keep its raw address, so it must not move once it is set up;
// QuicConn therefore holds it through a unique_ptr.
struct QuicConn::Impl {
  // The way from a GnuTLS session back to this object: the session's pointer leads here, and
  // user_data leads to the Impl.
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // Not owned. It is called from inside library calls and must outlive the connection.
  QuicEvents* events = nullptr;
  bool server = false;
  std::string alpn;
  // The error to put into our closing packet after a local failure.
  ngtcp2_connection_close_error last_error{};
  // Set by our own checks during the handshake, so the caller learns why.
  std::string failure;
  asio::ip::udp::endpoint local;
  // Packets are paced, except to a peer on one of our links (see burst_sent).
  bool paced = true;

  ~Impl() {
    // Either pointer is still null when connect or accept gives up halfway. The connection goes
    // first, while the session it was given as its TLS handle still exists.
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  static Impl* of(void* user_data) { return static_cast<Impl*>(user_data); }

  // Turns a library error into what becomes of the connection. Only the closing outcome fills
  // last_error, which write_close then sends; draining and dead leave it alone. Where one of our
  // own checks has set failure, its text takes the place of the library's less exact one, except
  // for a drained, idle or timed-out connection.
  Outcome fail_with(int rv) {
    Outcome out;
    if (rv == NGTCP2_ERR_DRAINING) {
      // The peer has closed the connection, so the reason comes from the close it sent, not from
      // last_error.
      ngtcp2_connection_close_error e{};
      ngtcp2_conn_get_connection_close_error(conn, &e);
      out.fate = Fate::draining;
      out.reason = close_text(e);
      return out;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      out.fate = Fate::draining;
      out.reason = "connection timed out";
      return out;
    }
    if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
      out.fate = Fate::dead;
      out.reason = failure.empty() ? "connection dropped" : failure;
      return out;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      out.fate = Fate::dead;
      out.reason = "handshake timed out";
      return out;
    }
    out.fate = Fate::closing;
    if (rv == NGTCP2_ERR_CRYPTO) {
      // A TLS failure is reported to the peer as the alert that GnuTLS raised, so that its side
      // can name the cause as close_text does here.
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&last_error, alert, nullptr, 0);
      out.reason = failure.empty() ? "handshake failed: " + tls_alert_text(alert) : failure;
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, rv, nullptr, 0);
      out.reason = failure.empty() ? std::string("connection failed: ") + ngtcp2_strerror(rv) : failure;
    }
    return out;
  }

  // ---- callbacks

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn; }

  // GnuTLS calls this during the handshake, and a result other than 0 ends it. The peer is
  // identified by the Ed25519 key of its first certificate alone: no chain, name or date is looked
  // at here, and accept_peer_key has the last word. Each refusal sets failure first, since
  // fail_with would otherwise have just the alert to report.
  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Impl* self = of(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (!certs || count == 0) {
      self->failure = "handshake failed: the peer showed no certificate";
      return -1;
    }
    auto key = ed25519_key_of_certificate(certs[0]);
    if (!key) {
      self->failure = "handshake failed: the peer's certificate holds no Ed25519 key";
      return -1;
    }
    if (!self->events->accept_peer_key(*key)) {
      self->failure =
          "handshake failed: the peer is not the node that was dialled (it is " + NodeId(*key).to_string() + ")";
      return -1;
    }
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    Impl* self = of(user_data);
    gnutls_datum_t proto{nullptr, 0};
    // A handshake without an agreed protocol is turned into a failure, so a connection that gets
    // past this point has its alpn set.
    if (gnutls_alpn_get_selected_protocol(self->session, &proto) != 0) {
      self->failure = "handshake failed: no common protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Copied, because proto points into memory that belongs to the session.
    self->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    // A server's handshake is complete once it has checked the client's
    // Finished, after its certificate: the peer is known from here on. The
    // client waits for the server's confirmation instead (its own completion
    // comes before the server has judged the client certificate).
    if (self->server) self->events->on_handshake_confirmed();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    Impl* self = of(user_data);
    // The server has already reported at completion. The test keeps the event from being raised
    // twice if the library calls this on a server as well.
    if (!self->server) self->events->on_handshake_confirmed();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                              size_t datalen, void* user_data, void*) {
    // The bytes belong to the library and last for the duration of the call, so the receiver must
    // copy what it keeps. Nothing here gives the peer new credit: until consumed is called, these
    // bytes count against both the stream's and the connection's window, and a peer that gets no
    // credit back stalls.
    of(user_data)->events->on_stream_data(stream_id, {data, datalen}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                                      void* user_data, void*) {
    // The library does not copy stream data it sends, so the sender must keep the bytes unchanged
    // until they are reported here. An offset of 1000 with a length of 500 releases bytes 1000 to
    // 1499.
    of(user_data)->events->on_stream_acked(stream_id, offset, datalen);
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
    // Our own streams are known from the result of open_stream, so just the peer's are announced.
    if (!ngtcp2_conn_is_local_stream(conn, stream_id)) of(user_data)->events->on_stream_opened_by_peer(stream_id);
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
    // A stream the peer opened makes room for the next one once it is gone.
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    of(user_data)->events->on_stream_closed(stream_id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data, void*) {
    of(user_data)->events->on_stream_reset(stream_id, app_error_code);
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
    // The peer has raised this stream's limit: the counterpart of source.blocked in write_packet,
    // after which the stream is worth offering again.
    of(user_data)->events->on_stream_unblocked(stream_id);
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
    // The peer allows more streams, so an open_stream that returned nullopt can be tried again.
    of(user_data)->events->on_local_streams_available();
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen, void* user_data) {
    of(user_data)->events->on_datagram_received({data, datalen});
    return 0;
  }

  static void rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

  // The library asks for further ids that the peer may address us by. The id must be reported
  // through on_id_issued at once, since packets sent to it can arrive soon after and would
  // otherwise find no connection. remove_connection_id is the matching end.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
    const ConnectionId id = ConnectionId::random(cidlen);
    *cid = to_ngtcp2(id);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    of(user_data)->events->on_id_issued(id);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    of(user_data)->events->on_id_retired(from_ngtcp2(*cid));
    return 0;
  }

  // Keys, encryption and TLS messages go to the library's own helpers; the rest go to the
  // functions above. Client and server differ just in how the first Initial is handled, and a
  // Retry is something that only a client receives.
  static ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.recv_datagram = recv_datagram;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    return cb;
  }

  static void settings_for(ngtcp2_settings& s, const TransportConfig& config, Clock::time_point now) {
    ngtcp2_settings_default(&s);
    // Must be on the same scale as the times given to later calls, since the library measures its
    // timers from here.
    s.initial_ts = to_ts(now);
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    s.max_window = config.max_connection_window;
    s.max_stream_window = config.max_stream_window;
    s.handshake_timeout = to_duration(config.handshake_timeout);
    s.max_tx_udp_payload_size = config.max_udp_payload;
    // On one of our own links the usable size is known beforehand. It replaces the limit set
    // above, full-size packets are allowed from the start, and probing for the path's size is
    // switched off as there is nothing to find out.
    if (config.link_udp_payload) {
      s.max_tx_udp_payload_size = *config.link_udp_payload;
      s.no_tx_udp_payload_size_shaping = 1;
      s.no_pmtud = 1;
    }
    // Stands in for the round trip until the first measurement; without it the library's default
    // applies.
    if (config.initial_rtt) s.initial_rtt = to_duration(*config.initial_rtt);
  }

  static void params_for(ngtcp2_transport_params& p, const TransportConfig& config) {
    ngtcp2_transport_params_default(&p);
    // Local and remote are seen from our side: streams we open and streams the peer opens get the
    // same receive window.
    p.initial_max_stream_data_bidi_local = config.stream_window;
    p.initial_max_stream_data_bidi_remote = config.stream_window;
    p.initial_max_stream_data_uni = 0;
    // Shared by all streams together, so the connection can run out of credit while single streams
    // still have some.
    p.initial_max_data = config.connection_window;
    p.initial_max_streams_bidi = config.max_incoming_streams;
    // No protocol of ours uses unidirectional streams, but HTTP/3 peers (the
    // independent implementation we check against) insist on being allowed
    // three; with no credit on them they can carry nothing.
    p.initial_max_streams_uni = 3;
    p.max_idle_timeout = to_duration(config.idle_timeout);
    // How many of its connection ids the peer may have us store at the same time.
    p.active_connection_id_limit = 4;
    // What we accept: the link's size for a peer on one of our links; else
    // the size we send ourselves, so that a peer which takes us for a
    // neighbour on a wider link than ours cannot flood us with datagrams
    // that our link drops.
    p.max_udp_payload_size = config.link_udp_payload.value_or(config.max_udp_payload);
    p.max_datagram_frame_size = config.max_datagram_frame;
  }
};

QuicConn::QuicConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConn::~QuicConn() = default;

Result<std::unique_ptr<QuicConn>> QuicConn::connect(TlsContext& tls, QuicEvents& events,
                                                    const asio::ip::udp::endpoint& local,
                                                    const asio::ip::udp::endpoint& remote, const std::string& alpn,
                                                    const TransportConfig& config, Clock::time_point now) {
  auto impl = std::make_unique<Impl>();
  impl->events = &events;
  impl->local = local;
  // The connection reference is filled in before the TLS session is made, because the session is
  // handed its address. The connection behind it is looked up on use through get_conn.
  impl->conn_ref = {Impl::get_conn, impl.get()};
  const ConnectionId dcid = ConnectionId::random(18);
  const ConnectionId scid = ConnectionId::random(kLocalCidLength);
  const ngtcp2_cid d = to_ngtcp2(dcid);
  const ngtcp2_cid s = to_ngtcp2(scid);
  const ngtcp2_path path = make_path(local, remote);
  const ngtcp2_callbacks cb = Impl::callbacks(false);
  ngtcp2_settings settings;
  Impl::settings_for(settings, config, now);
  impl->paced = !config.link_udp_payload;
  ngtcp2_transport_params params;
  Impl::params_for(params, config);
  if (int rv = ngtcp2_conn_client_new(&impl->conn, &d, &s, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                      impl.get());
      rv != 0) {
    // Leaving here destroys impl, whose destructor skips the parts not yet created. The same holds
    // for the return below, where the connection exists but the session does not.
    return Error{std::string("QUIC: ") + ngtcp2_strerror(rv)};
  }
  auto session = tls.client_session(alpn, &impl->conn_ref);
  if (!session.ok()) return std::move(session).take_error();
  impl->session = session.value();
  // Has to be in place before the first packet is handled, since the check of the peer's key runs
  // inside the handshake.
  gnutls_session_set_verify_function(impl->session, Impl::verify_peer);
  ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);
  // This first id was chosen here and not through get_new_connection_id, so it is reported by
  // hand. It comes after the last step that can fail, so a failed connect leaves no id registered.
  events.on_id_issued(scid);
  return std::unique_ptr<QuicConn>(new QuicConn(std::move(impl)));
}

Result<std::unique_ptr<QuicConn>> QuicConn::accept(TlsContext& tls, QuicEvents& events,
                                                   const asio::ip::udp::endpoint& local,
                                                   const asio::ip::udp::endpoint& remote, const InitialPacket& initial,
                                                   const std::optional<ConnectionId>& original_dcid,
                                                   const std::vector<std::string>& alpns, const TransportConfig& config,
                                                   Clock::time_point now) {
  auto impl = std::make_unique<Impl>();
  impl->events = &events;
  // Set before a packet can be read, because the handshake callbacks decide by it which of them
  // reports the peer as known.
  impl->server = true;
  impl->local = local;
  impl->conn_ref = {Impl::get_conn, impl.get()};
  const ConnectionId scid = ConnectionId::random(kLocalCidLength);
  const ngtcp2_cid s = to_ngtcp2(scid);
  const ngtcp2_cid client_scid = to_ngtcp2(initial.scid);
  const ngtcp2_path path = make_path(local, remote);
  const ngtcp2_callbacks cb = Impl::callbacks(true);
  ngtcp2_settings settings;
  Impl::settings_for(settings, config, now);
  impl->paced = !config.link_udp_payload;
  ngtcp2_transport_params params;
  Impl::params_for(params, config);
  if (original_dcid) {
    // After our Retry: the client proves it saw both ids, and the token's
    // use lifts the limit on what we may send before its address is known.
    params.original_dcid = to_ngtcp2(*original_dcid);
    // The id the Initial is addressed to now is the one that write_retry made up, while
    // original_dcid came out of the token. The client compares both with what it saw, and a mix-up
    // would make it give up the handshake.
    params.retry_scid = to_ngtcp2(initial.dcid);
    params.retry_scid_present = 1;
    // Borrowed from initial, which outlives the call below that reads it. The cast only satisfies
    // the library's type.
    settings.token.base = const_cast<std::uint8_t*>(initial.token.data());
    settings.token.len = initial.token.size();
  } else {
    // Without a Retry, the id the client addressed first is the one in this very packet.
    params.original_dcid = to_ngtcp2(initial.dcid);
  }
  params.stateless_reset_token_present = 1;
  // Belongs to scid, the first id; tokens for later ids are made in get_new_connection_id.
  random_bytes(params.stateless_reset_token, sizeof(params.stateless_reset_token));
  // The client's source id becomes the destination of our packets, and the version is the one its
  // Initial used.
  if (int rv = ngtcp2_conn_server_new(&impl->conn, &client_scid, &s, &path, initial.version, &cb, &settings, &params,
                                      nullptr, impl.get());
      rv != 0) {
    return Error{std::string("QUIC: ") + ngtcp2_strerror(rv)};
  }
  auto session = tls.server_session(alpns, &impl->conn_ref);
  if (!session.ok()) return std::move(session).take_error();
  impl->session = session.value();
  gnutls_session_set_verify_function(impl->session, Impl::verify_peer);
  ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);
  // Reported last, as in connect, so that a failure above leaves no id behind.
  events.on_id_issued(scid);
  return std::unique_ptr<QuicConn>(new QuicConn(std::move(impl)));
}

QuicConn::Outcome QuicConn::read_packet(const asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> datagram,
                                        Clock::time_point now) {
  // The remote address is that of this datagram, not one remembered from the start, so the library
  // can notice a peer whose address has changed.
  const ngtcp2_path path = make_path(impl_->local, remote);
  ngtcp2_pkt_info pi{};
  // The QuicEvents methods run from inside this call, before its result is known, so a handler
  // must not destroy the connection.
  const int rv = ngtcp2_conn_read_pkt(impl_->conn, &path, &pi, datagram.data(), datagram.size(), to_ts(now));
  if (rv == 0) return {};
  return impl_->fail_with(rv);
}

QuicConn::Outcome QuicConn::handle_timer(Clock::time_point now) {
  // To be called once the time from expiry has come. What falls due, such as data to be sent
  // again, goes out with the next write_packet, not from here.
  const int rv = ngtcp2_conn_handle_expiry(impl_->conn, to_ts(now));
  if (rv == 0) return {};
  return impl_->fail_with(rv);
}

std::optional<Clock::time_point> QuicConn::expiry() const {
  const ngtcp2_tstamp t = ngtcp2_conn_get_expiry(impl_->conn);
  // The library's value for no timer at all. Converted like a real time it would overflow the
  // clock.
  if (t == UINT64_MAX) return std::nullopt;
  return from_ts(t);
}

// Builds at most one packet, from datagrams first and then streams. Returns its size, 0 when
// nothing can be sent now, or an Error whose cause is left in last_error for write_close. remote
// is set only when the size is above 0, because the path is not filled in otherwise.
Result<std::size_t> QuicConn::write_packet(std::span<std::uint8_t> dest, StreamSource& source, Clock::time_point now,
                                           asio::ip::udp::endpoint& remote) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = to_ts(now);
  // Datagrams first: they are small, time-critical (relayed packets of
  // other connections) and never retransmitted.
  if (ngtcp2_conn_get_handshake_completed(impl_->conn)) {
    const std::size_t room = max_datagram_payload();
    // datagram_done has to take the entry off the queue; otherwise next_datagram would hand out
    // the same one again and the loop would not end.
    for (auto payload = source.next_datagram(); !payload.empty(); payload = source.next_datagram()) {
      // One that can't fit into any packet is dropped and reported as not sent, so it does not
      // hold up those behind it.
      if (payload.size() > room) {
        source.datagram_done(false);
        continue;
      }
      ngtcp2_vec vec{const_cast<std::uint8_t*>(payload.data()), payload.size()};
      int accepted = 0;
      const ngtcp2_ssize n =
          ngtcp2_conn_writev_datagram(impl_->conn, &ps.path, &pi, dest.data(), dest.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
      // Reported before n is looked at: a datagram can be taken both when the packet still has
      // room and when it is the one that completes it.
      if (accepted) source.datagram_done(true);
      // The packet is still open, with room left. The next datagram joins it, or, once there are
      // none, the stream loop below goes on filling and finishes the same packet.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        source.datagram_done(false);
        continue;
      }
      if (n < 0) {
        ngtcp2_connection_close_error_set_transport_error_liberr(&impl_->last_error, static_cast<int>(n), nullptr, 0);
        return Error{std::string("connection failed: ") + ngtcp2_strerror(static_cast<int>(n))};
      }
      // A full packet (the datagram, if not taken, goes into the next), or
      // nothing may be sent now.
      if (n > 0) remote = endpoint_of(ps.path.remote);
      return static_cast<std::size_t>(n);
    }
  }
  for (;;) {
    StreamChunk chunk;
    // The source offers each stream at most once per packet, so this loop ends.
    const bool have = source.next(chunk);
    // There are 8 slots, so a chunk must not consist of more than 8 parts.
    ngtcp2_vec vec[8];
    for (std::size_t i = 0; i < chunk.count; ++i) {
      vec[i].base = const_cast<std::uint8_t*>(chunk.parts[i].data());
      vec[i].len = chunk.parts[i].size();
    }
    const std::size_t offered = chunk.size();
    // Keeps the packet open after each chunk so that several streams can share it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (have && chunk.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    // Stays -1 when no stream frame was written, which differs from 0, the length of a frame that
    // carries just the end of a stream.
    ngtcp2_ssize written = -1;
    // Without a chunk the stream is -1: the library then adds its own frames, such as
    // acknowledgements, and completes a packet left open by an earlier round. The loop must
    // therefore reach this call even when the source has nothing to offer.
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(impl_->conn, &ps.path, &pi, dest.data(), dest.size(), &written, flags,
                                  have ? chunk.stream_id : -1, have ? vec : nullptr, have ? chunk.count : 0, ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          // The end of the stream counts as sent only if the whole chunk went in. With 3000 bytes
          // offered and 1100 written, fin is reported as false and the source has to offer it
          // again with the rest.
          source.wrote(chunk.stream_id, static_cast<std::size_t>(written),
                       chunk.fin && static_cast<std::size_t>(written) == offered);
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Flow control stops this stream, not the packet: the loop goes on with the next one,
          // and on_stream_unblocked tells when to come back.
          source.blocked(chunk.stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // Our sending side of the stream is closed or the stream is gone, so its remaining data
          // has no way out. Other streams can still use the packet.
          source.unwritable(chunk.stream_id);
          continue;
        default:
          ngtcp2_connection_close_error_set_transport_error_liberr(&impl_->last_error, static_cast<int>(n), nullptr, 0);
          return Error{std::string("connection failed: ") + ngtcp2_strerror(static_cast<int>(n))};
      }
    }
    // The packet was completed by this chunk. A chunk of 0 bytes with fin set gives written == 0
    // and offered == 0, so the end of the stream is still reported.
    if (have && written >= 0) {
      source.wrote(chunk.stream_id, static_cast<std::size_t>(written),
                   chunk.fin && static_cast<std::size_t>(written) == offered);
    }
    if (n > 0) remote = endpoint_of(ps.path.remote);
    return static_cast<std::size_t>(n);
  }
}

void QuicConn::burst_sent(Clock::time_point now) {
  // Pacing spreads a burst over the round trip so that routers on the way
  // need not queue it. A peer on one of our links has no router between us,
  // and there each burst's pacing deadline (microseconds ahead, and one the
  // library lets pass anyway while it lies within a millisecond) only cost a
  // timer round trip, two system calls, per burst: one per packet of the
  // sender and one per acknowledgement of the receiver.
  if (!impl_->paced) return;
  // Moves the time of the next allowed send according to what has just gone out, so it belongs
  // after a burst and not between its packets.
  ngtcp2_conn_update_pkt_tx_time(impl_->conn, to_ts(now));
}

std::size_t QuicConn::max_packet_size() const {
  const std::size_t size = ngtcp2_conn_get_max_tx_udp_payload_size(impl_->conn);
  if (ngtcp2_conn_get_handshake_completed(impl_->conn)) return size;
  // Until the handshake is complete the smaller value counts: a size of 8000 gives 1452, a size of
  // 1200 stays 1200.
  return std::min(size, kHandshakeDatagramSize);
}

// How many bytes the library would have sent in one burst before burst_sent is called.
std::size_t QuicConn::send_quantum() const {
  return ngtcp2_conn_get_send_quantum(impl_->conn);
}

std::size_t QuicConn::write_close(std::span<std::uint8_t> dest, std::optional<std::uint64_t> app_code,
                                  const std::string& reason, Clock::time_point now) {
  // A copy, so that an application code does not overwrite the recorded error. With app_code
  // given, that code and the reason go to the peer; without it, the packet carries what a local
  // failure left in last_error and the reason is not used.
  ngtcp2_connection_close_error e = impl_->last_error;
  if (app_code) {
    ngtcp2_connection_close_error_set_application_error(
        &e, *app_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(impl_->conn, &ps.path, &pi, dest.data(), dest.size(), &e, to_ts(now));
  // 0 means that there is no packet to send, whether from an error or because the library has
  // nothing to say.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

Clock::duration QuicConn::closing_period() const {
  // Three probe timeouts, the time QUIC asks an endpoint to stay in its closing state so that late
  // packets are still recognised. With a probe timeout of 100 ms this is 300 ms.
  return std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(impl_->conn));
}

std::optional<std::int64_t> QuicConn::open_stream() {
  int64_t id = -1;
  // Fails when the peer's limit on open streams is reached, and on_local_streams_available then
  // tells when to try again. No data goes out here: the peer learns of the stream from its first
  // frame.
  if (ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr) != 0) return std::nullopt;
  return id;
}

void QuicConn::reset_stream(std::int64_t id, std::uint64_t code) {
  // Ends only our sending direction, and the peer can still send on the stream. stop_stream does
  // the same for the other direction by asking the peer to stop.
  ngtcp2_conn_shutdown_stream_write(impl_->conn, id, code);
}

void QuicConn::stop_stream(std::int64_t id, std::uint64_t code) {
  ngtcp2_conn_shutdown_stream_read(impl_->conn, id, code);
}

void QuicConn::consumed(std::int64_t id, std::size_t bytes) {
  // A received byte counts against the stream's window and the connection's, so both are widened.
  // Call it once per byte, when the data has been used, since more would let the peer send beyond
  // what we mean to buffer.
  ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, bytes);
  ngtcp2_conn_extend_max_offset(impl_->conn, bytes);
}

void QuicConn::consumed_connection_only(std::size_t bytes) {
  // For bytes whose stream needs no more credit, for example because it has ended. Left out, they
  // would shrink the connection's window for the other streams for good.
  ngtcp2_conn_extend_max_offset(impl_->conn, bytes);
}

void QuicConn::allow_peer_streams(std::uint64_t count) {
  // Adds count to the limit and does not set it, on top of the one stream that stream_close gives
  // back.
  ngtcp2_conn_extend_max_streams_bidi(impl_->conn, count);
}

bool QuicConn::connection_blocked() const {
  // The peer's credit for the connection as a whole is used up, so no stream can send new data,
  // even one with room in its own window.
  return ngtcp2_conn_get_max_data_left(impl_->conn) == 0;
}

void QuicConn::set_keep_alive(std::optional<std::chrono::milliseconds> interval) {
  // No interval is passed on as 0, which turns keep-alive off.
  ngtcp2_conn_set_keep_alive_timeout(impl_->conn, interval ? to_duration(*interval) : 0);
}

bool QuicConn::window_blocked() const {
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(impl_->conn, &stat);
  // The congestion window is full of unacknowledged bytes and no loss timer is armed. Room then
  // has to come from an acknowledgement, not from a loss timer running out.
  return stat.bytes_in_flight >= stat.cwnd && stat.loss_detection_timer == UINT64_MAX;
}

std::size_t QuicConn::max_datagram_payload() const {
  // 0 stands for "no datagrams": before the handshake is complete, and also below, when the peer
  // has not offered to take them.
  if (!ngtcp2_conn_get_handshake_completed(impl_->conn)) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  // A DATAGRAM frame is its type, a length of up to 2 bytes and the payload;
  // a short-header packet adds at most 1 + 20 (connection id) + 4 (packet
  // number) bytes and the 16-byte tag.
  constexpr std::size_t kFrameOverhead = 3;
  constexpr std::size_t kPacketOverhead = 1 + 20 + 4 + 16;
  // The tests keep the unsigned subtractions from wrapping to huge values. With a peer limit of
  // 1200 and a path of 1452 bytes, by_peer is 1197 and by_path is 1452 - 3 - 41 = 1408, so the
  // result is 1197.
  const std::size_t by_peer = remote->max_datagram_frame_size > kFrameOverhead
                                  ? static_cast<std::size_t>(remote->max_datagram_frame_size) - kFrameOverhead
                                  : 0;
  // The size for the current path, which can grow as probing succeeds, so the result should be
  // asked for again and not stored.
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn);
  const std::size_t by_path = path > kFrameOverhead + kPacketOverhead ? path - kFrameOverhead - kPacketOverhead : 0;
  return std::min(by_peer, by_path);
}

bool QuicConn::is_server() const {
  return impl_->server;
}

bool QuicConn::is_local_stream(std::int64_t id) const {
  return ngtcp2_conn_is_local_stream(impl_->conn, id) != 0;
}

std::string QuicConn::alpn() const {
  // Empty until the handshake is complete, because handshake_completed fills it in.
  return impl_->alpn;
}

std::vector<ConnectionId> QuicConn::local_ids() const {
  // The library writes into the array without being told its size, so the array has to be made
  // with the current number of ids right before the call.
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(impl_->conn));
  ngtcp2_conn_get_scid(impl_->conn, ids.data());
  std::vector<ConnectionId> out;
  for (const auto& c : ids) out.push_back(from_ngtcp2(c));
  return out;
}

}  // namespace kalvreth::net::detail
