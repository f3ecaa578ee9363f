// Connection operations: each hands its work to the endpoint's I/O thread
// (see endpoint_core.hpp) and waits for the outcome.
#include "net/connection.hpp"

#include "net/endpoint_core.hpp"
#include "net/endpoint_limits.hpp"
#include "net/relay_client.hpp"

namespace kalvreth::net {

namespace {

using detail::ConnHandle;
using detail::PendingPtr;
using detail::run_on_io;

constexpr const char* kNoConnection = "no connection";

// The handle is taken by value so that the coroutine owns it while suspended, even if the
// Connection it came from is gone.
runtime::Task<Result<Stream>> open_bi_on(std::shared_ptr<ConnHandle> h) {
  if (!h) co_return Error{kNoConnection};
  auto start = [h](const PendingPtr<Stream>& p) { h->conn->open_stream(p, h); };
  Result<Stream> result = co_await run_on_io<Stream>(h->ep, std::move(start));
  co_return result;
}

runtime::Task<Result<Stream>> accept_bi_on(std::shared_ptr<ConnHandle> h) {
  if (!h) co_return Error{kNoConnection};
  auto start = [h](const PendingPtr<Stream>& p) { h->conn->accept_stream(p, h); };
  Result<Stream> result = co_await run_on_io<Stream>(h->ep, std::move(start));
  co_return result;
}

runtime::Task<std::string> closed_on(std::shared_ptr<ConnHandle> h) {
  if (!h) co_return kNoConnection;
  // Waiting for the end must not keep the connection open, so the operation
  // holds the connection's state, not the handle.
  auto start = [conn = h->conn](const PendingPtr<std::string>& p) { conn->wait_closed(p); };
  auto ep = h->ep;
  // ep is copied first because it is reached through h. Keeping h would hold off ~ConnHandle,
  // whose post closes the connection, and the wait could then outlast the application's last use.
  h.reset();
  Result<std::string> result = co_await run_on_io<std::string>(ep, std::move(start));
  co_return result.ok() ? result.value() : result.error();
}

// The accessors return references, so a Connection without a handle needs objects that outlive the
// call.
const NodeId kNoNode{};
const std::string kNoText;

}  // namespace

const NodeId& Connection::remote_node_id() const {
  return handle_ ? handle_->remote_id : kNoNode;
}

const std::string& Connection::alpn() const {
  return handle_ ? handle_->alpn : kNoText;
}

asio::ip::udp::endpoint Connection::remote_address() const {
  return handle_ ? handle_->remote_address : asio::ip::udp::endpoint();
}

bool Connection::is_relayed() const {
  return handle_ && detail::is_virtual_address(handle_->remote_address);
}

bool Connection::is_open() const {
  // The acquire pairs with the release store in end(). The answer can be out of date as soon as it
  // is returned.
  return handle_ && !handle_->conn->has_ended.load(std::memory_order_acquire);
}

runtime::Task<Result<Stream>> Connection::open_bi() {
  return open_bi_on(handle_);
}

runtime::Task<Result<Stream>> Connection::accept_bi() {
  return accept_bi_on(handle_);
}

runtime::Task<std::string> Connection::closed() {
  return closed_on(handle_);
}

bool Connection::send_datagram(std::span<const std::uint8_t> payload) {
  if (!handle_ || payload.empty()) return false;
  const std::size_t room = handle_->conn->datagram_room.load(std::memory_order_relaxed);
  // Before the first datagram the room is not known here: the I/O thread
  // decides.
  if (room != 0 && payload.size() > room) return false;
  std::vector<std::uint8_t> copy(payload.begin(), payload.end());
  // On the I/O thread the payload is queued directly, so the result tells whether it was really
  // accepted.
  if (handle_->ep->io().get_executor().running_in_this_thread()) {
    return handle_->conn->queue_datagram(std::move(copy));
  }
  auto& posted = handle_->conn->datagrams_posted;
  // fetch_add returns the count before the addition, so once the limit is reached in posts that
  // have not run yet, the next one sees the limit, takes its own count back and is refused.
  if (posted.fetch_add(1, std::memory_order_relaxed) >= detail::kMaxQueuedDatagrams) {
    posted.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // From another thread, true means only that the work was posted: queue_datagram() may still drop
  // the payload, and its result is not passed back.
  const bool sent = handle_->ep->post([c = handle_->conn, copy = std::move(copy)]() mutable {
    c->datagrams_posted.fetch_sub(1, std::memory_order_relaxed);
    c->queue_datagram(std::move(copy));
  });
  // The posted work would have lowered the count; as it was not accepted, that is done here.
  if (!sent) posted.fetch_sub(1, std::memory_order_relaxed);
  return sent;
}

std::size_t Connection::max_datagram_size() const {
  return handle_ ? handle_->conn->datagram_room.load(std::memory_order_relaxed) : 0;
}

void Connection::on_datagram(DatagramHandler handler) {
  if (!handle_) return;
  // Setting the handler at once matters on this thread: datagrams that arrive while none is set
  // are dropped, not kept.
  if (handle_->ep->io().get_executor().running_in_this_thread()) {
    handle_->conn->set_datagram_handler(std::move(handler));
    return;
  }
  handle_->ep->post([c = handle_->conn, h = std::move(handler)]() mutable { c->set_datagram_handler(std::move(h)); });
}

void Connection::close(std::uint64_t code, std::string reason) {
  if (!handle_) return;
  // The close happens later on the I/O thread, so is_open() may still return true just after this.
  // If the connection has already ended, end() ignores the new code and reason.
  handle_->ep->post([c = handle_->conn, code, reason = std::move(reason)] { c->close_by_app(code, reason); });
}

}  // namespace kalvreth::net
