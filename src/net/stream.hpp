// A bidirectional QUIC stream as the protocols use it: write all bytes, finish
// the sending side, read once or read to the end with a size limit, and wait
// until the peer has received (or stopped) what was sent. Public header of
// src/net; safe to use from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "runtime/sync.hpp"

namespace kalvreth::net {

namespace detail {
class StreamHandle;
}

// How the peer dealt with what we sent.
enum class SendOutcome {
  received,  // every byte and the end of the stream were acknowledged
  stopped,   // the peer asked us to stop sending
};

// Every operation may be cancelled (for example by runtime::with_timeout):
// the waiting task then sees operation_aborted at once, nothing that was
// already buffered is lost, and the stream stays usable. Data passed to
// write_all must stay alive until it returns. Dropping the last copy of a
// Stream finishes a sending side that was not finished or reset, and stops a
// receiving side that has not reached its end.
class Stream {
 public:
  Stream() = default;
  explicit Stream(std::shared_ptr<detail::StreamHandle> handle) : handle_(std::move(handle)) {}

  explicit operator bool() const { return handle_ != nullptr; }
  std::int64_t id() const;

  // Returns once every byte is in the stream's send buffer (at most 1 MiB per
  // stream waits for acknowledgement, so a slow reader slows the writer).
  runtime::Task<Status> write_all(std::string_view data);
  // Returns once the stream could take `bytes` (at most 1 MiB) into its send
  // buffer at once: room in the stream's own buffer and in its connection's
  // and endpoint's budgets. Nothing is reserved; a reply that must be read
  // from disk first waits here, before it takes anything else.
  runtime::Task<Status> wait_writable(std::size_t bytes);
  // Ends the sending side after what was written.
  runtime::Task<Status> finish();
  // One read of at most `max` bytes: what has arrived (at least one byte), or
  // nullopt at the end of the stream.
  runtime::Task<Result<std::optional<std::string>>> read(std::size_t max);
  // Everything up to the end of the stream; fails (and stops the stream) as
  // soon as the peer sends more than `limit` bytes.
  runtime::Task<Result<std::string>> read_to_end(std::size_t limit);
  // Waits until the peer acknowledged everything sent including the end, or
  // stopped the stream.
  runtime::Task<Result<SendOutcome>> stopped();
  // Abandons the sending side (the peer's reads fail with `code`).
  void reset(std::uint64_t code = 0);
  // Abandons the receiving side (the peer's writes fail with `code`).
  void stop(std::uint64_t code = 0);

 private:
  std::shared_ptr<detail::StreamHandle> handle_;
};

}  // namespace kalvreth::net
