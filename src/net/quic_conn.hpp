// Internal to src/net: one QUIC connection as ngtcp2 (0.12) and a GnuTLS
// session see it, behind an interface of our own words. Every ngtcp2 call of
// the transport is in quic_conn.cpp, so moving to another ngtcp2 release is a
// change of that one file. Not thread-safe: the endpoint's I/O thread owns
// every instance.
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "net/gnutls_keys.hpp"

namespace kalvreth::net::detail {

using Clock = std::chrono::steady_clock;

// Connection ids that this endpoint hands out all have this length, so a
// short-header packet can be routed by its destination id.
inline constexpr std::size_t kLocalCidLength = 16;

struct ConnectionId {
  std::array<std::uint8_t, 20> bytes{};
  std::uint8_t size = 0;

  static ConnectionId random(std::size_t length);
  static ConnectionId from(const std::uint8_t* data, std::size_t length);
  bool operator==(const ConnectionId& o) const {
    return size == o.size && std::equal(bytes.begin(), bytes.begin() + size, o.bytes.begin());
  }
};

struct ConnectionIdHash {
  std::size_t operator()(const ConnectionId& id) const noexcept;
};

// Transport settings of one connection.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  std::uint64_t stream_window = 2 << 20;
  std::uint64_t max_stream_window = 8 << 20;
  std::uint64_t connection_window = 8 << 20;
  std::uint64_t max_connection_window = 24 << 20;
  std::uint64_t max_incoming_streams = 100;
  std::size_t max_udp_payload = 1452;
  // Set when the peer is on one of our links: datagrams of this size reach
  // it whole, so packets take that size from the start instead of probing
  // (which stops at 1452 bytes). It is also the largest datagram we accept
  // from such a peer (max_udp_payload from any other); as with TCP's segment
  // size, two ends on links of different MTUs settle on the smaller.
  std::optional<std::size_t> link_udp_payload;
  // The round-trip time assumed until the first one is measured; it also
  // paces the handshake's packets. nullopt: the library's default for
  // unknown paths (333 ms).
  std::optional<std::chrono::milliseconds> initial_rtt;
  // The largest DATAGRAM frame we take from the peer; 0: none (the peer
  // then cannot send any).
  std::size_t max_datagram_frame = 0;
};

// What happens on the connection, told to its owner while a packet is read,
// written or a timer handled.
class QuicEvents {
 public:
  virtual ~QuicEvents() = default;
  // Asked during the handshake with the peer's Ed25519 key: accept it or not.
  virtual bool accept_peer_key(const Key32& key) = 0;
  virtual void on_handshake_confirmed() = 0;
  virtual void on_stream_opened_by_peer(std::int64_t id) = 0;
  virtual void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) = 0;
  virtual void on_stream_closed(std::int64_t id) = 0;
  virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
  virtual void on_stream_unblocked(std::int64_t id) = 0;
  virtual void on_local_streams_available() = 0;
  virtual void on_id_issued(const ConnectionId& id) = 0;
  virtual void on_id_retired(const ConnectionId& id) = 0;
  // A DATAGRAM frame's payload (only on connections that take them).
  virtual void on_datagram_received(std::span<const std::uint8_t> data) = 0;
};

// The next stream data that the connection may put into a packet.
struct StreamChunk {
  std::int64_t stream_id = -1;
  std::array<std::span<const std::uint8_t>, 8> parts{};
  std::size_t count = 0;
  bool fin = false;
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += parts[i].size();
    return n;
  }
};

// The owner's streams as the packet writer sees them.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // False when no stream has anything to send for this packet.
  virtual bool next(StreamChunk& out) = 0;
  // `bytes` of the chunk went into the packet, with the FIN when `fin`.
  virtual void wrote(std::int64_t id, std::size_t bytes, bool fin) = 0;
  // The stream is held back by the peer's flow control.
  virtual void blocked(std::int64_t id) = 0;
  // The stream can no longer be written: we reset it, or the peer asked us
  // to stop sending (the QUIC layer then resets it by itself).
  virtual void unwritable(std::int64_t id) = 0;
  // The next DATAGRAM payload waiting to go out (empty: none); it is put
  // into packets before any stream data.
  virtual std::span<const std::uint8_t> next_datagram() { return {}; }
  // The payload next_datagram() offered went into a packet, or can never
  // go (larger than the path or the peer takes): either way it is done.
  virtual void datagram_done(bool sent) { (void)sent; }
};

// The first packet of a connection that a peer opens towards us.
struct InitialPacket {
  ConnectionId dcid;
  ConnectionId scid;
  std::uint32_t version = 0;
  std::vector<std::uint8_t> token;
};

// Routing information of any datagram: its destination connection id, and
// whether it carries a long header (only those may open a connection).
struct PacketRoute {
  ConnectionId dcid;
  bool long_header = false;
};
std::optional<PacketRoute> route_of(std::span<const std::uint8_t> datagram);
// Whether the datagram is a valid client Initial that may open a connection.
std::optional<InitialPacket> parse_initial(std::span<const std::uint8_t> datagram);

// Address validation of clients (the server's side). A Retry packet answers
// an Initial without opening anything; it carries a token, sealed with the
// endpoint's secret, that names the client's address and port and its first
// destination id. A client that really receives at that address comes back
// with the token in its next Initial.
struct RetrySecret {
  std::array<std::uint8_t, 32> bytes{};
  static RetrySecret random();
};
// How long a Retry token is accepted after it was issued.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};
// Whether the Initial carries a token of the Retry kind (valid or not).
bool carries_retry_token(const InitialPacket& initial);
// Writes the Retry packet for `initial` from `remote`; 0 when it cannot.
std::size_t write_retry(std::span<std::uint8_t> dest, const InitialPacket& initial,
                        const asio::ip::udp::endpoint& remote, const RetrySecret& secret, Clock::time_point now);
// The client's first destination id when the Initial's token is one of ours,
// issued to `remote` within kRetryTokenLifetime; nullopt otherwise.
std::optional<ConnectionId> check_retry_token(const InitialPacket& initial, const asio::ip::udp::endpoint& remote,
                                              const RetrySecret& secret, Clock::time_point now);
// The packet that refuses, without keeping any state, an Initial whose Retry
// token is not valid (the client then fails at once instead of timing out).
std::size_t write_invalid_token_close(std::span<std::uint8_t> dest, const InitialPacket& initial);

class TlsContext;

class QuicConn {
 public:
  enum class Fate {
    alive,     // carry on
    closing,   // we closed it: send the closing packet, then forget it
    draining,  // the peer closed it or it timed out: send nothing more
    dead,      // drop it without a word
  };
  struct Outcome {
    Fate fate = Fate::alive;
    std::string reason;  // why it is no longer alive
  };

  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  static Result<std::unique_ptr<QuicConn>> connect(TlsContext& tls, QuicEvents& events,
                                                   const asio::ip::udp::endpoint& local,
                                                   const asio::ip::udp::endpoint& remote, const std::string& alpn,
                                                   const TransportConfig& config, Clock::time_point now);
  // `original_dcid`: the client came back after our Retry with a valid
  // token that named this id (its address is validated).
  static Result<std::unique_ptr<QuicConn>> accept(TlsContext& tls, QuicEvents& events,
                                                  const asio::ip::udp::endpoint& local,
                                                  const asio::ip::udp::endpoint& remote, const InitialPacket& initial,
                                                  const std::optional<ConnectionId>& original_dcid,
                                                  const std::vector<std::string>& alpns, const TransportConfig& config,
                                                  Clock::time_point now);

  Outcome read_packet(const asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> datagram,
                      Clock::time_point now);
  Outcome handle_timer(Clock::time_point now);
  std::optional<Clock::time_point> expiry() const;

  // Writes one packet into `dest`; 0 when nothing may be sent now (nothing to
  // send, or congestion control and pacing say wait). An error closes the
  // connection (write the closing packet next).
  Result<std::size_t> write_packet(std::span<std::uint8_t> dest, StreamSource& source, Clock::time_point now,
                                   asio::ip::udp::endpoint& remote);
  // Called once after a burst of written packets (pacing).
  void burst_sent(Clock::time_point now);
  // The largest packet to write now: a link-sized packet only once the
  // handshake is done, as the library pads every datagram that carries an
  // Initial packet to the size it is given.
  std::size_t max_packet_size() const;
  std::size_t send_quantum() const;

  // The packet that closes the connection: with an application code when the
  // owner closes it, or with the transport error that the last failure left.
  std::size_t write_close(std::span<std::uint8_t> dest, std::optional<std::uint64_t> app_code,
                          const std::string& reason, Clock::time_point now);
  Clock::duration closing_period() const;

  // nullopt: the peer allows no further stream now (wait for
  // on_local_streams_available).
  std::optional<std::int64_t> open_stream();
  void reset_stream(std::int64_t id, std::uint64_t code);
  void stop_stream(std::int64_t id, std::uint64_t code);
  // The application took `bytes` of the stream: give the peer that much credit.
  void consumed(std::int64_t id, std::size_t bytes);
  // Credit that must go back to the connection only (data of a stopped stream).
  void consumed_connection_only(std::size_t bytes);
  void allow_peer_streams(std::uint64_t count);
  // Whether the peer's connection-wide flow control lets nothing more through.
  bool connection_blocked() const;
  void set_keep_alive(std::optional<std::chrono::milliseconds> interval);
  // The largest DATAGRAM payload the peer takes and the current path can
  // carry in one packet; 0 when the peer takes none (or the handshake has
  // not told yet).
  std::size_t max_datagram_payload() const;
  // The congestion window is full and no loss timer runs: nothing more will
  // be sent until an acknowledgement arrives (see kDatagramBlockLimit).
  bool window_blocked() const;

  bool is_server() const;
  bool is_local_stream(std::int64_t id) const;
  std::string alpn() const;
  std::vector<ConnectionId> local_ids() const;

  // Reached from the C callbacks.
  struct Impl;

 private:
  explicit QuicConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvreth::net::detail
