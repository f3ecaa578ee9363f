// Internal to src/net: the machinery behind Endpoint, Connection and Stream.
//
// One I/O thread per endpoint owns the UDP socket, every QUIC connection and
// every stream buffer; nothing here is touched from another thread except
// through EndpointCore::post. A task that waits (read, write, accept, connect)
// hands a Pending to the I/O thread and sleeps; the I/O thread completes it
// exactly once, on the task's own executor. Cancelling the task posts an
// abort, which the I/O thread turns into operation_aborted for the task while
// leaving the stream and connection as they were.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "net/address_book.hpp"
#include "net/connection.hpp"
#include "net/discovery.hpp"
#include "net/endpoint.hpp"
#include "net/handshake_rate.hpp"
#include "net/link_mtu.hpp"
#include "net/quic_conn.hpp"
#include "net/relay_client.hpp"
#include "net/relay_protocol.hpp"
#include "net/stream.hpp"
#include "net/tls_context.hpp"
#include "net/udp_io.hpp"
#include "runtime/sync.hpp"

namespace kalvreth::net::detail {

inline constexpr std::chrono::milliseconds kLocalNetworkInitialRtt{10};

// Loopback, private (RFC 1918) and link-local addresses.
inline bool is_local_network(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (!address.is_v4()) return address.is_v6() && address.to_v6().is_link_local();
  const auto b = address.to_v4().to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

// ---- waiting operations

template <class T>
class Pending {
 public:
  virtual ~Pending() = default;
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Either of these wins once; later calls do nothing.
  void complete(Result<T> result) {
    if (done_.exchange(true)) return;
    on_cancel_ = nullptr;
    deliver(nullptr, std::move(result));
  }
  void abort() {
    if (done_.exchange(true)) return;
    auto undo = std::move(on_cancel_);
    if (undo) undo();
    deliver(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), Error{"cancelled"});
  }
  // What to undo on the I/O thread when the task gives up waiting.
  void on_cancel(std::function<void()> undo) { on_cancel_ = std::move(undo); }

 protected:
  virtual void deliver(std::exception_ptr e, Result<T> result) = 0;

 private:
  std::atomic<bool> done_{false};
  std::function<void()> on_cancel_;
};

template <class T>
using PendingPtr = std::shared_ptr<Pending<T>>;

template <class T, class Handler>
class PendingOp final : public Pending<T> {
 public:
  explicit PendingOp(Handler h)
      : handler_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

 private:
  void deliver(std::exception_ptr e, Result<T> result) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), e, r = std::move(result), work = std::move(work_)]() mutable {
      // The task's cancellation slot is reused by its next wait: leave no
      // callback of ours in it.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(e, std::move(r));
    });
  }

  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

class EndpointCore;
class ConnCore;
class StreamCore;

// ---- streams

struct WriteWaiter {
  PendingPtr<Unit> pending;
  std::string_view rest;  // the caller's bytes not yet buffered
  std::size_t probe = 0;  // wait_writable: room wanted, nothing to write
};
struct ReadWaiter {
  PendingPtr<std::optional<std::string>> pending;
  std::size_t max = 0;
};
struct ReadAllWaiter {
  PendingPtr<std::string> pending;
  std::size_t limit = 0;
  std::string gathered;
};

class StreamCore {
 public:
  static constexpr std::size_t kSendBufferLimit = 1 << 20;
  static constexpr std::size_t kChunkSize = 64 << 10;

  StreamCore(ConnCore& conn, std::int64_t id) : conn(conn), id(id) {}

  ConnCore& conn;
  const std::int64_t id;

  // Sending: bytes stay in `tx` until the peer acknowledges them, because the
  // QUIC layer keeps pointers into them for retransmission.
  std::deque<std::string> tx;
  std::uint64_t tx_base = 0;   // stream offset of tx.front()[0]; all before it is acknowledged
  std::uint64_t tx_acked = 0;  // acknowledged up to here (within tx.front() at most)
  std::uint64_t tx_sent = 0;   // handed to the QUIC layer
  std::uint64_t tx_total = 0;  // appended by the application
  bool finish_requested = false;
  bool fin_wanted = false;  // the FIN may go out (no write is waiting before it)
  bool fin_sent = false;
  bool fin_alone = false;  // the FIN went in a frame without data
  bool fin_acked = false;
  bool send_open = true;   // false after reset, stop by the peer or close
  std::string send_error;  // set when sending can no longer succeed
  bool stopped_by_peer = false;
  bool queued = false;
  bool blocked = false;
  std::uint64_t offered_in_packet = 0;
  std::deque<WriteWaiter> writers;
  std::deque<PendingPtr<SendOutcome>> stop_waiters;
  // When the peer last took bytes of it (let them be sent, or acknowledged
  // them); set when bytes start to wait.
  Clock::time_point last_progress{};
  bool abandoned = false;     // reset by us: its peer took nothing for too long
  bool waiting_room = false;  // on a list of streams that wait for budget

  // Receiving.
  std::deque<std::string> rx;
  std::size_t rx_pos = 0;  // consumed bytes of rx.front()
  std::uint64_t rx_buffered = 0;
  bool fin_received = false;
  bool read_stopped = false;  // we stopped it: arriving data is dropped
  std::string recv_error;     // set when reading can no longer succeed
  std::deque<ReadWaiter> readers;
  std::deque<ReadAllWaiter> read_all_waiters;

  bool closed = false;  // the QUIC layer is done with it

  std::uint64_t unacked() const { return tx_total - tx_base; }
  bool has_unsent() const { return tx_sent < tx_total || (fin_wanted && !fin_sent); }
};

// ---- connections

class ConnHandle;

struct StreamWaiter {
  PendingPtr<Stream> pending;
  std::shared_ptr<ConnHandle> handle;  // the new stream keeps the connection open
};

struct HeldBurst {
  std::vector<std::uint8_t> data;
  std::size_t segment = 0;
  asio::ip::udp::endpoint to;
};

class ConnCore final : public QuicEvents, public StreamSource, public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { handshaking, established, closing, draining, gone };
  // Told once whether the handshake succeeded (empty error) or not.
  using HandshakeListener = std::function<void(const std::shared_ptr<ConnCore>&, const std::string& error)>;

  ConnCore(EndpointCore& ep, bool outgoing);
  ~ConnCore() override;

  EndpointCore& ep;
  const bool outgoing;
  std::unique_ptr<QuicConn> quic;
  State state = State::handshaking;
  std::string end_reason;
  NodeId remote_id;  // the dialled id (outgoing) or the client's key (incoming)
  asio::ip::udp::endpoint remote_address;
  std::string alpn;
  HandshakeListener on_handshake;

  bool ended() const;
  // ended(), for threads other than the I/O thread.
  std::atomic<bool> has_ended{false};

  // Entry points on the I/O thread.
  void on_datagram(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram);
  void schedule_flush();
  void flush();
  void close_by_app(std::uint64_t code, const std::string& reason);
  void app_released();
  // The socket can take the bursts that were refused earlier.
  void resume_sending();
  void hold(const std::uint8_t* data, std::size_t size, std::size_t segment, const asio::ip::udp::endpoint& to);

  // Send budget: bytes in this connection's send buffers; those of them in
  // streams that were given up (gone once the reset is acknowledged); when
  // the peer last acknowledged stream data (or bytes started to wait).
  std::size_t send_buffered = 0;
  std::size_t abandoned_bytes = 0;
  Clock::time_point send_progress{};
  // The peer took nothing of this connection's waiting bytes for `grace`.
  bool send_stalled(Clock::time_point now, Clock::duration grace) const {
    return send_buffered > abandoned_bytes && now - send_progress >= grace;
  }
  // Resets the streams that still hold bytes or wait to write; the bytes
  // they freed (once acknowledged).
  std::size_t abandon_waiting_streams();
  // Writers of streams that waited for budget try again (all of this
  // connection's list, or one stream from the endpoint's).
  void serve_room_waiters();
  void serve_room_waiters_for(StreamCore& s) { serve_writers(s); }

  // Operations of Connection and Stream (I/O thread).
  void open_stream(const PendingPtr<Stream>& p, const std::shared_ptr<ConnHandle>& handle);
  void accept_stream(const PendingPtr<Stream>& p, const std::shared_ptr<ConnHandle>& handle);
  void wait_closed(const PendingPtr<std::string>& p);
  void write(const std::shared_ptr<StreamCore>& s, const PendingPtr<Unit>& p, std::string_view data);
  void wait_writable(const std::shared_ptr<StreamCore>& s, const PendingPtr<Unit>& p, std::size_t bytes);
  void finish(const std::shared_ptr<StreamCore>& s, const PendingPtr<Unit>& p);
  void read(const std::shared_ptr<StreamCore>& s, const PendingPtr<std::optional<std::string>>& p, std::size_t max);
  void read_to_end(const std::shared_ptr<StreamCore>& s, const PendingPtr<std::string>& p, std::size_t limit);
  void wait_stopped(const std::shared_ptr<StreamCore>& s, const PendingPtr<SendOutcome>& p);
  void reset_stream(const std::shared_ptr<StreamCore>& s, std::uint64_t code);
  void stop_stream(const std::shared_ptr<StreamCore>& s, std::uint64_t code);
  void stream_released(const std::shared_ptr<StreamCore>& s);

  // Ends the connection: `reason` is what every waiting and later operation
  // is told. Closing sends our closing packet (with `app_code` when given)
  // first; draining sends nothing; gone forgets it at once.
  void end(State next, const std::string& reason, std::optional<std::uint64_t> app_code = std::nullopt,
           const std::string& app_reason = {});
  void forget();

  // QuicEvents
  bool accept_peer_key(const Key32& key) override;
  void on_handshake_confirmed() override;
  void on_stream_opened_by_peer(std::int64_t id) override;
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
  void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) override;
  void on_stream_closed(std::int64_t id) override;
  void on_stream_reset(std::int64_t id, std::uint64_t code) override;
  void on_stream_unblocked(std::int64_t id) override;
  void on_local_streams_available() override;
  void on_id_issued(const ConnectionId& id) override;
  void on_id_retired(const ConnectionId& id) override;
  void on_datagram_received(std::span<const std::uint8_t> data) override;

  // DATAGRAM frames (I/O thread): queue one to go out (false: dropped), and
  // the application's handler of incoming ones.
  bool queue_datagram(std::vector<std::uint8_t> payload);
  void set_datagram_handler(Connection::DatagramHandler handler);
  // What max_datagram_payload() last said, for other threads.
  std::atomic<std::size_t> datagram_room{0};
  // Datagrams other threads handed over that the I/O thread has not queued
  // yet: bounded like the queue, so a fast sender cannot pile up posts.
  std::atomic<std::size_t> datagrams_posted{0};

  // StreamSource
  bool next(StreamChunk& out) override;
  void wrote(std::int64_t id, std::size_t bytes, bool fin) override;
  void blocked(std::int64_t id) override;
  void unwritable(std::int64_t id) override;
  std::span<const std::uint8_t> next_datagram() override;
  void datagram_done(bool sent) override;

 private:
  friend class EndpointCore;

  std::shared_ptr<StreamCore> stream(std::int64_t id);
  std::shared_ptr<StreamCore> add_stream(std::int64_t id);
  Stream make_stream(const std::shared_ptr<StreamCore>& s, const std::shared_ptr<ConnHandle>& handle);
  void queue_for_sending(const std::shared_ptr<StreamCore>& s);
  void unqueue(StreamCore& s);
  void append(StreamCore& s, std::string_view data);
  void serve_readers(StreamCore& s);
  void serve_writers(StreamCore& s);
  // Send budget.
  enum class Limit { stream, connection, endpoint };
  std::size_t room_for(const StreamCore& s, Limit& limit) const;
  void wait_for_room(StreamCore& s, Limit limit);
  void release_tx(StreamCore& s);
  void abandon(StreamCore& s);
  void check_stalls();
  void arm_stall_timer();
  void serve_acceptors();
  void serve_openers();
  void mark_fin_acked(StreamCore& s);
  void mark_stopped_by_peer(StreamCore& s);
  void fail_stream(StreamCore& s, const std::string& reason);
  std::size_t take(StreamCore& s, std::size_t max, std::string& out);
  void discard_received(StreamCore& s);
  void request_stop(StreamCore& s);
  // False when the call ended the connection.
  bool after_quic_call(const QuicConn::Outcome& outcome);
  void handshake_done();
  void update_keep_alive();
  void check_datagrams_blocked(Clock::time_point now);
  void arm_timer();
  void on_timer();
  void send_close_packet();

  asio::steady_timer timer_;
  asio::steady_timer stall_timer_;
  bool stall_timer_armed_ = false;
  // Since when waiting datagrams have been blocked by a window that nothing
  // will open (max: they are not).
  asio::steady_timer datagram_timer_;
  Clock::time_point datagrams_blocked_since_ = Clock::time_point::max();
  // A datagram went into a packet since the last check.
  bool datagrams_moved_ = false;
  std::deque<std::weak_ptr<StreamCore>> room_waiters_;
  bool room_pass_posted_ = false;
  std::optional<asio::ip::address> counted_address_;  // its handshake counts for this source
  Clock::time_point armed_ = Clock::time_point::max();
  bool flush_posted_ = false;
  bool confirmed_ = false;
  bool keep_alive_on_ = false;
  bool in_quic_call_ = false;
  bool counted_as_handshake_ = false;
  bool forgotten_ = false;
  std::uint64_t packet_serial_ = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> incoming_;
  std::deque<StreamWaiter> accept_waiters_;
  std::deque<StreamWaiter> open_waiters_;
  std::deque<PendingPtr<std::string>> closed_waiters_;
  std::list<std::shared_ptr<StreamCore>> send_queue_;
  // Bytes the stream at the front of send_queue_ sent in its current turn.
  static constexpr std::size_t kSendTurn = (1 << 20) + 4096;
  std::size_t turn_sent_ = 0;
  std::vector<ConnectionId> ids_;
  // Streams whose receiving side must be stopped once the QUIC call returns
  // (the QUIC layer must not be re-entered from its callbacks).
  std::vector<std::int64_t> stop_after_call_;
  std::vector<std::uint8_t> close_packet_;
  int close_repeats_ = 0;
  // Bursts the socket refused for now, in order.
  std::deque<HeldBurst> held_;
  std::deque<std::vector<std::uint8_t>> datagrams_out_;
  Connection::DatagramHandler datagram_handler_;
};

// ---- dialling

class Dial : public std::enable_shared_from_this<Dial> {
 public:
  Dial(EndpointCore& ep, const NodeId& id, std::string alpn, PendingPtr<Connection> pending);
  void start();
  // The address book has news for this id.
  void addresses_changed();
  // A punch datagram of this peer came from `from`: its router's real side
  // towards us, worth a handshake (a forged one ends in a failed handshake
  // on the pinned id; a dial takes only a few).
  void punched_from(const asio::ip::udp::endpoint& from);

 private:
  void try_new_addresses();
  void attempt_finished(const std::shared_ptr<ConnCore>& conn, const std::string& error);
  void finish(Result<Connection> result);
  void ask_discovery();
  // Relays the peer is registered at (and ours): a path through each.
  void try_relays();
  void relay_reached(Result<asio::ip::udp::endpoint> path);
  void relay_refused(const RelayAddress& relay, const std::string& reason);
  void start_attempt(const asio::ip::udp::endpoint& address);
  bool nothing_left() const;
  bool direct_attempts_running() const;

  // How long after its start a dial lets a relayed connection wait for the
  // direct attempts.
  static constexpr auto kRelayedHold = std::chrono::milliseconds(1000);

  EndpointCore& ep_;
  NodeId id_;
  std::string alpn_;
  PendingPtr<Connection> pending_;
  asio::steady_timer deadline_;
  asio::steady_timer requery_;
  asio::steady_timer hold_;
  Clock::time_point started_;
  std::shared_ptr<ConnCore> held_relayed_;
  std::vector<asio::ip::udp::endpoint> tried_;
  std::vector<std::shared_ptr<ConnCore>> attempts_;
  std::string last_error_;
  std::vector<NodeId> relays_tried_;
  std::size_t relays_pending_ = 0;
  std::vector<asio::ip::udp::endpoint> punched_;
  bool finished_ = false;

  friend class EndpointCore;
};

// ---- the endpoint

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  static Result<std::shared_ptr<EndpointCore>> create(EndpointOptions options);
  ~EndpointCore();

  // Runs `fn` on the I/O thread; false once the endpoint has stopped.
  template <class F>
  bool post(F&& fn) {
    std::lock_guard g(post_mu_);
    if (stopped_) return false;
    asio::post(io_, std::forward<F>(fn));
    return true;
  }
  void shutdown();

  // Immutable after create().
  const SecretKey key;
  const NodeId id;
  const EndpointOptions options;
  asio::ip::udp::endpoint local;
  TransportConfig transport;
  // The settings for a connection with `peer`. A peer on this computer or
  // the local network is assumed to be a few milliseconds away until the
  // first measurement: with the default guess for unknown paths (333 ms) the
  // paced handshake alone takes over 20 ms even on loopback, which every
  // download, heartbeat probe and chat message pays. A peer on one of our
  // links gets packets of that link's size.
  TransportConfig transport_for(const asio::ip::udp::endpoint& peer) const {
    TransportConfig config = transport;
    if (is_virtual_address(peer)) {
      // A relayed path: packets must fit a relay's DATAGRAM frame.
      config.max_udp_payload = relay::kMaxInnerPacket;
      return config;
    }
    if (is_local_network(peer.address())) config.initial_rtt = kLocalNetworkInitialRtt;
    config.link_udp_payload = on_link_udp_payload(peer.address());
    return config;
  }
  std::unique_ptr<TlsContext> tls;
  std::shared_ptr<AddressBook> book = std::make_shared<AddressBook>();

  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> send_buffered_now{0};
  std::atomic<std::uint64_t> send_buffered_peak{0};
  std::atomic<std::uint64_t> streams_given_up{0};
  std::atomic<std::uint64_t> handshakes_now{0};
  std::atomic<std::uint64_t> handshakes_peak{0};
  std::atomic<std::uint64_t> retries_sent{0};

  void set_protocols(std::vector<std::string> alpns);
  void add_discovery(std::shared_ptr<Discovery> service);

  // Relays: where peers said they are registered, and what this endpoint
  // knows of its own reachability (any thread).
  void set_peer_relays(const NodeId& peer, std::vector<RelayAddress> relays);
  std::vector<RelayAddress> peer_relays(const NodeId& peer);
  Reachability reachability();
  // What the relay client knows (its registration), and whether this
  // endpoint is a relay itself; reachability() is the two together.
  void set_reachability(Reachability reach);
  void offer_relay_at(std::optional<asio::ip::udp::endpoint> address);
  std::uint64_t subscribe_reachability(std::function<void()> listener);
  void unsubscribe_reachability(std::uint64_t token);

  // I/O thread.
  asio::io_context& io() { return io_; }
  bool closing() const { return closing_io_; }
  void route(const ConnectionId& cid, const std::shared_ptr<ConnCore>& conn);
  void unroute(const ConnectionId& cid);
  void remove(const std::shared_ptr<ConnCore>& conn);
  // Sends packets of `segment` bytes (the last may be shorter) in one call.
  // When the socket is full the burst is held by the connection, which is
  // resumed once the socket drains.
  enum class SendResult { sent, full };
  SendResult send_burst(ConnCore& conn, const std::uint8_t* data, std::size_t size, std::size_t segment,
                        const asio::ip::udp::endpoint& to);
  SendResult try_send(const std::uint8_t* data, std::size_t size, std::size_t segment,
                      const asio::ip::udp::endpoint& to);
  void wait_writable(const std::shared_ptr<ConnCore>& conn);
  std::vector<std::uint8_t>& tx_buffer() { return tx_buffer_; }
  std::size_t max_burst_packets(std::size_t packet_size) const;
  Result<std::shared_ptr<ConnCore>> open_outgoing(const NodeId& id, const std::string& alpn,
                                                  const asio::ip::udp::endpoint& to);
  void enqueue_accepted(const std::shared_ptr<ConnCore>& conn);
  // Where an approved peer (accept_call) that connected to us came from
  // goes into the book: its router lets our packets in there for a while,
  // even when no record names that port (a router that picks a new port
  // for every destination).
  void learn_address_of(const ConnCore& conn);
  void accept(const PendingPtr<Connection>& p);
  void dial(const NodeId& id, const std::string& alpn, const PendingPtr<Connection>& p);
  void dial_finished(Dial* dial);
  std::vector<std::shared_ptr<Discovery>> discoveries();
  RelayClient& relay_client() { return *relays_; }
  // Peers whose direct path answered lately (I/O thread): their next dials
  // try it before their relays.
  void direct_path_found(const NodeId& peer, const asio::ip::udp::endpoint& address);
  bool knows_direct_path(const NodeId& peer);
  // A dial that ended through a relay (its protocol): punches of that peer
  // that arrive in the next seconds are answered with direct handshakes.
  void relayed_dial_ended(const NodeId& peer, const std::string& alpn);
  void probe_punched_path(const NodeId& peer, const asio::ip::udp::endpoint& from);
  // A direct handshake that only probes the path: on success the path is
  // remembered and the connection closed.
  void keep_as_probe(const NodeId& peer, const std::shared_ptr<ConnCore>& attempt);
  Connection make_connection(const std::shared_ptr<ConnCore>& conn);

  // Send budget (I/O thread): bytes appended to and dropped from a stream's
  // send buffer, streams waiting for the endpoint's share, and making room
  // by giving up streams of stalled connections.
  void buffered_added(ConnCore& conn, StreamCore& s, std::size_t n);
  void buffered_dropped(ConnCore& conn, StreamCore& s, std::size_t n);
  void buffered_abandoned(ConnCore& conn, std::size_t n);
  std::size_t send_buffered() const { return send_buffered_; }
  void wait_for_room(const std::shared_ptr<StreamCore>& s);
  bool room_open_to_newcomers() const { return serving_room_pass_ || room_waiters_.empty(); }
  void make_room(ConnCore& asking);
  // Incoming handshakes, counted in all and per source address.
  void count_handshake(ConnCore& conn);
  void uncount_handshake(ConnCore& conn);

 private:
  EndpointCore(SecretKey key, EndpointOptions options);
  friend class RelayClient;
  void start_reading();
  void read_datagrams();
  void dispatch(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram);
  void answer_statelessly(const asio::ip::udp::endpoint& to, std::size_t size);
  void serve_room_waiters();
  void close_everything();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::udp::socket socket_;
  std::thread thread_;
  std::mutex post_mu_;
  bool stopped_ = false;
  bool shutting_down_ = false;

  std::mutex protocols_mu_;
  std::vector<std::string> protocols_;
  std::shared_ptr<RelayClient> relays_;
  std::unordered_map<NodeId, Clock::time_point> direct_paths_;  // I/O thread
  struct RelayedDial {
    std::string alpn;
    Clock::time_point ended;
    std::vector<asio::ip::udp::endpoint> probed;
  };
  std::unordered_map<NodeId, RelayedDial> relayed_dials_;  // I/O thread
  std::mutex relay_mu_;
  std::unordered_map<NodeId, std::vector<RelayAddress>> peer_relays_;
  Reachability reachability_;
  std::optional<asio::ip::udp::endpoint> offered_relay_;
  std::map<std::uint64_t, std::function<void()>> reachability_listeners_;
  std::uint64_t next_reachability_token_ = 0;
  std::mutex discovery_mu_;
  std::vector<std::shared_ptr<Discovery>> discoveries_;
  std::uint64_t book_token_ = 0;

  // I/O thread only.
  bool closing_io_ = false;
  bool gso_ = udp_io::HAS_SEGMENTATION;
  bool waiting_writable_ = false;
  std::vector<std::uint8_t> tx_buffer_;
  std::vector<std::uint8_t> rx_buffer_;
  std::unordered_map<ConnectionId, std::shared_ptr<ConnCore>, ConnectionIdHash> routes_;
  std::set<std::shared_ptr<ConnCore>> conns_;
  std::deque<std::shared_ptr<ConnCore>> send_waiters_;
  std::deque<std::shared_ptr<ConnCore>> accept_queue_;
  std::deque<PendingPtr<Connection>> accept_waiters_;
  std::list<std::shared_ptr<Dial>> dials_;
  std::size_t handshaking_ = 0;
  std::map<asio::ip::address, std::size_t> handshakes_from_;
  HandshakeRate handshake_rate_;  // used when options.handshakes_per_address_per_second is set
  const RetrySecret retry_secret_ = RetrySecret::random();
  std::vector<std::uint8_t> stateless_buffer_ = std::vector<std::uint8_t>(1500);
  std::size_t send_buffered_ = 0;
  std::size_t abandoned_bytes_ = 0;
  std::deque<std::weak_ptr<StreamCore>> room_waiters_;
  bool room_pass_posted_ = false;
  bool serving_room_pass_ = false;
  Clock::time_point no_victims_until_{};

  friend class ConnCore;
  friend class Dial;
};

// What the application holds; dropping the last one tells the I/O thread.
class ConnHandle {
 public:
  ConnHandle(std::shared_ptr<EndpointCore> ep, std::shared_ptr<ConnCore> conn);
  ~ConnHandle();
  const std::shared_ptr<EndpointCore> ep;
  const std::shared_ptr<ConnCore> conn;
  // Copies of what the connection proved at the handshake.
  const NodeId remote_id;
  const std::string alpn;
  const asio::ip::udp::endpoint remote_address;
};

class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> stream);
  ~StreamHandle();
  const std::shared_ptr<ConnHandle> conn;
  const std::shared_ptr<StreamCore> stream;
};

// Runs `start(pending)` on the endpoint's I/O thread and waits for the
// pending operation to be completed there (or cancelled by the task).
template <class T, class Start>
runtime::Task<Result<T>> run_on_io(std::shared_ptr<EndpointCore> core, Start start) {
  // The initiation captures only references: g++ 12 destroys non-trivial
  // temporaries of a co_await expression twice.
  auto initiate = [&core, &start](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    PendingPtr<T> pending = std::make_shared<PendingOp<T, Handler>>(std::move(handler));
    if (slot.is_connected()) {
      std::weak_ptr<Pending<T>> weak_pending = pending;
      std::weak_ptr<EndpointCore> weak_core = core;
      slot.assign([weak_pending, weak_core](asio::cancellation_type) {
        auto c = weak_core.lock();
        if (c && c->post([weak_pending] {
              if (auto p = weak_pending.lock()) p->abort();
            }))
          return;
        if (auto p = weak_pending.lock()) p->abort();
      });
    }
    const bool posted = core->post([pending, start = std::move(start)]() mutable {
      if (!pending->done()) start(pending);
    });
    if (!posted) pending->complete(Error{"endpoint closed"});
  };
  Result<T> result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result<T>)>(
      initiate, asio::use_awaitable);
  co_return result;
}

}  // namespace kalvreth::net::detail
