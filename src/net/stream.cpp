// Stream operations: each hands its work to the endpoint's I/O thread (see
// endpoint_core.hpp) and waits for the outcome.
#include "net/stream.hpp"

#include "net/endpoint_core.hpp"

namespace kalvreth::net {

namespace {

using detail::PendingPtr;
using detail::run_on_io;
using detail::StreamHandle;

// The failure every waiting operation reports when the Stream has no handle, as after default
// construction, so an empty Stream gives an error result instead of a null dereference.
constexpr const char* kNoStream = "no stream";

// Free functions, not members: the task must own the handle, whatever
// happens to the Stream object it was started from.
runtime::Task<Status> write_all_on(std::shared_ptr<StreamHandle> h, std::string_view data) {
  if (!h) co_return Error{kNoStream};
  // The work runs on the I/O thread and settles `p`, which resumes this task with the outcome. The
  // lambda copies the handle but only the view of the data, so the bytes stay the caller's.
  auto start = [h, data](const PendingPtr<Unit>& p) { h->conn->conn->write(h->stream, p, data); };
  Status result = co_await run_on_io<Unit>(h->conn->ep, std::move(start));
  co_return result;
}

// Takes the same path as write_all_on, but passes only a byte count: no data travels with the
// request.
runtime::Task<Status> wait_writable_on(std::shared_ptr<StreamHandle> h, std::size_t bytes) {
  if (!h) co_return Error{kNoStream};
  auto start = [h, bytes](const PendingPtr<Unit>& p) { h->conn->conn->wait_writable(h->stream, p, bytes); };
  Status result = co_await run_on_io<Unit>(h->conn->ep, std::move(start));
  co_return result;
}

runtime::Task<Status> finish_on(std::shared_ptr<StreamHandle> h) {
  if (!h) co_return Error{kNoStream};
  auto start = [h](const PendingPtr<Unit>& p) { h->conn->conn->finish(h->stream, p); };
  Status result = co_await run_on_io<Unit>(h->conn->ep, std::move(start));
  co_return result;
}

// Three outcomes reach the caller: an error, a string with bytes, or a successful result holding
// nullopt for the end of the stream. Testing the Result alone therefore does not tell data from
// the end.
runtime::Task<Result<std::optional<std::string>>> read_on(std::shared_ptr<StreamHandle> h, std::size_t max) {
  if (!h) co_return Error{kNoStream};
  auto start = [h, max](const PendingPtr<std::optional<std::string>>& p) { h->conn->conn->read(h->stream, p, max); };
  Result<std::optional<std::string>> result =
      co_await run_on_io<std::optional<std::string>>(h->conn->ep, std::move(start));
  co_return result;
}

runtime::Task<Result<std::string>> read_to_end_on(std::shared_ptr<StreamHandle> h, std::size_t limit) {
  if (!h) co_return Error{kNoStream};
  auto start = [h, limit](const PendingPtr<std::string>& p) { h->conn->conn->read_to_end(h->stream, p, limit); };
  Result<std::string> result = co_await run_on_io<std::string>(h->conn->ep, std::move(start));
  co_return result;
}

// A peer that stopped the stream is a successful result here, SendOutcome::stopped; the error side
// is left for failures such as a missing handle.
runtime::Task<Result<SendOutcome>> stopped_on(std::shared_ptr<StreamHandle> h) {
  if (!h) co_return Error{kNoStream};
  auto start = [h](const PendingPtr<SendOutcome>& p) { h->conn->conn->wait_stopped(h->stream, p); };
  Result<SendOutcome> result = co_await run_on_io<SendOutcome>(h->conn->ep, std::move(start));
  co_return result;
}

}  // namespace

// QUIC stream ids are never negative, so -1 cannot be mistaken for a real stream; id 0 is a valid
// one.
std::int64_t Stream::id() const {
  return handle_ ? handle_->stream->id : -1;
}

// Not a coroutine itself: it copies the handle into the task and returns it, so the task never
// touches `this`.
runtime::Task<Status> Stream::write_all(std::string_view data) {
  return write_all_on(handle_, data);
}

runtime::Task<Status> Stream::wait_writable(std::size_t bytes) {
  return wait_writable_on(handle_, bytes);
}

runtime::Task<Status> Stream::finish() {
  return finish_on(handle_);
}

runtime::Task<Result<std::optional<std::string>>> Stream::read(std::size_t max) {
  return read_on(handle_, max);
}

runtime::Task<Result<std::string>> Stream::read_to_end(std::size_t limit) {
  return read_to_end_on(handle_, limit);
}

runtime::Task<Result<SendOutcome>> Stream::stopped() {
  return stopped_on(handle_);
}

// Returns before the reset has happened and reports no outcome. The posted work carries its own
// copies of the connection and stream pointers, so this Stream may be gone by the time it runs.
// Without a handle it does nothing.
void Stream::reset(std::uint64_t code) {
  if (!handle_) return;
  handle_->conn->ep->post([c = handle_->conn->conn, s = handle_->stream, code] { c->reset_stream(s, code); });
}

// Posted in the same way as reset(), but for the receiving direction.
void Stream::stop(std::uint64_t code) {
  if (!handle_) return;
  handle_->conn->ep->post([c = handle_->conn->conn, s = handle_->stream, code] { c->stop_stream(s, code); });
}

}  // namespace kalvreth::net
