// Mod files on disk: which names count as mods, how files and their 1 MiB blocks
// are hashed (one read, two cores), ModFile JSON, and block reads and writes.
#include "services/file_scanner.hpp"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "runtime/stop.hpp"

namespace kalvreth::file_scanner {
namespace {

// Blocks in flight between the two hashing threads of one file. Four keep both
// cores busy through short stalls; memory stays at 4 MiB per file being hashed,
// whatever its size.
constexpr std::size_t RING_SLOTS = 4;

Error os_error(int code) {
  return err(file_io::error_text(code));
}

// A program that is told to stop must not wait for a big file to be read to
// its end: hashing gives up between blocks.
Error stopping_error() {
  return err(std::string(runtime::STOPPING_TEXT));
}

// Whether a file of this kind may be read as a mod file. A device, FIFO or
// socket named like a mod file (or a link to one) never is: opening one can
// block (a FIFO without a writer) or act (some devices), and reading one may
// never end (/dev/zero), which would hold a blocking-pool thread for good. A
// folder may be opened; reading it fails with the system's own text.
bool readable_kind(const file_io::FileStatus& st) {
  return st.regular || st.directory;
}

// Checks the kind before the open and again on the open file, in case another
// file was put in its place meanwhile; opening for reading never waits for a
// FIFO's writer (see file_io::Mode::read).
Result<file_io::File> open_for_reading(const std::string& path) {
  file_io::FileStatus st;
  if (auto e = file_io::status(path, st)) return os_error(e);
  if (!readable_kind(st)) return err(NOT_A_REGULAR_FILE);
  file_io::File file;
  if (auto e = file_io::open(path, file_io::Mode::read, file)) return os_error(e);
  if (auto e = file_io::status(file, st)) return os_error(e);
  if (!readable_kind(st)) return err(NOT_A_REGULAR_FILE);
  return file;
}

Error hashing_stopped() {
  return err(HASHING_STOPPED);
}

// Reads from `offset` until `want` bytes are in `buf` or the file ends.
// Returns the number of bytes read, or minus the system's error code.
std::int64_t pread_full(std::intptr_t file, std::uint8_t* buf, std::size_t want, std::uint64_t offset) {
  std::size_t got = 0;
  if (auto e = file_io::read_at(file, buf, want, offset, got)) return -static_cast<std::int64_t>(e);
  return static_cast<std::int64_t>(got);
}

// Same as pread_full from the current position.
std::int64_t read_full(const file_io::File& file, std::uint8_t* buf, std::size_t want) {
  std::size_t got = 0;
  if (auto e = file_io::read(file, buf, want, got)) return -static_cast<std::int64_t>(e);
  return static_cast<std::int64_t>(got);
}

std::string finish_hex(const blake3_hasher& hasher) {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return text::hex_lower(out);
}

std::string hash_hex(const std::uint8_t* data, std::size_t len) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, len);
  return finish_hex(hasher);
}

// Released block buffers kept for the next call. A fresh 1 MiB buffer costs a
// page fault for every 4 KiB on first touch, which is as much time as hashing
// it; a scan of many small files would pay that again and again. At most two
// rings' worth is kept, whatever the file sizes.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::uint8_t[]>;

  // Never destroyed: a scan still running on another thread at exit must not
  // find the pool gone.
  static BufferPool& instance() {
    static auto* pool = new BufferPool;
    return *pool;
  }

  Buffer take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(BLOCK_SIZE);
  }

  void give_back(Buffer b) {
    std::lock_guard lock(mu_);
    if (free_.size() < 2 * RING_SLOTS) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Buffer> free_;
};

// The block buffers of one call, taken from the pool on first use.
class BlockRing {
 public:
  BlockRing() = default;
  BlockRing(const BlockRing&) = delete;
  BlockRing& operator=(const BlockRing&) = delete;
  ~BlockRing() {
    for (auto& buf : slots_) {
      if (buf) BufferPool::instance().give_back(std::move(buf));
    }
  }

  std::uint8_t* slot(std::uint64_t block) {
    auto& buf = slots_[block % RING_SLOTS];
    if (!buf) buf = BufferPool::instance().take();
    return buf.get();
  }

 private:
  std::array<BufferPool::Buffer, RING_SLOTS> slots_;
};

// A file of more than one block is hashed by two threads that share the work
// evenly: the caller feeds every block, in order, to the whole-file hasher, a
// helper hashes every block by itself, and each of them reads every other block.
// Both then do one hash and half the reading per byte, rather than one of them
// reading on top of its hash. Block k stays in ring slot k % RING_SLOTS until
// both have used it; reads are positional, so either thread may read ahead.
class SplitBlockHasher {
 public:
  SplitBlockHasher(std::intptr_t file, std::stop_token stop) : fd_(file), stop_(std::move(stop)) {
    blake3_hasher_init(&file_hasher_);
  }

  // Nothing when no second thread can be started; the caller then hashes alone.
  std::optional<Result<FileHashes>> run() {
    std::thread helper;
    try {
      helper = std::thread([this] { work(Role::BlockHasher); });
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    work(Role::FileHasher);
    helper.join();
    if (stopping_) return stopping_error();
    if (stopped_) return hashing_stopped();
    if (error_ != 0) return os_error(error_);
    return FileHashes{finish_hex(file_hasher_), std::move(block_hashes_)};
  }

 private:
  enum class Role : std::uint8_t { FileHasher = 0, BlockHasher = 1 };

  enum class ReadOutcome : std::uint8_t { Done, SlotBusy, Stopped };

  void work(Role role) {
    std::uint64_t next_read = static_cast<std::uint64_t>(role);  // this thread reads every other block
    bool reading = true;
    for (std::uint64_t k = 0;; ++k) {
      const bool program_stops = role == Role::FileHasher && runtime::stop_requested();
      if (program_stops || stop_.stop_requested()) {
        {
          std::lock_guard lock(mu_);
          (program_stops ? stopping_ : stopped_) = true;
        }
        changed_.notify_all();
        return;
      }
      // Read this thread's blocks ahead while their slots are free, so the other
      // thread seldom waits for a read; only block k itself is waited for.
      while (reading && next_read < k + RING_SLOTS) {
        const auto outcome = read_into_ring(next_read, /*wait=*/next_read == k);
        if (outcome == ReadOutcome::SlotBusy) break;
        if (outcome == ReadOutcome::Stopped) reading = false;
        next_read += 2;
      }
      const auto block = wait_for_block(k);
      if (!block) return;
      const auto [data, len] = *block;
      if (role == Role::FileHasher) {
        blake3_hasher_update(&file_hasher_, data, len);
      } else {
        block_hashes_.push_back(hash_hex(data, len));
      }
      {
        std::lock_guard lock(mu_);
        (role == Role::FileHasher ? file_hashed_ : blocks_hashed_) = k + 1;
      }
      changed_.notify_all();
    }
  }

  // Reads block k into its ring slot once the slot is no longer needed; without
  // `wait`, gives up at once when the slot is still in use.
  ReadOutcome read_into_ring(std::uint64_t k, bool wait) {
    const std::size_t slot = k % RING_SLOTS;
    std::uint8_t* buf = nullptr;
    {
      std::unique_lock lock(mu_);
      if (wait) changed_.wait(lock, [&] { return stopped_at(k) || slot_free_for(k); });
      if (stopped_at(k)) return ReadOutcome::Stopped;
      if (!slot_free_for(k)) return ReadOutcome::SlotBusy;
      buf = ring_.slot(k);
    }
    const std::int64_t n = pread_full(fd_, buf, BLOCK_SIZE, k * BLOCK_SIZE);
    {
      std::lock_guard lock(mu_);
      if (n < 0) {
        error_ = static_cast<int>(-n);
      } else {
        lengths_[slot] = static_cast<std::size_t>(n);
        filled_with_[slot] = k + 1;
        // A short block is the last one; an empty one is past the end.
        if (static_cast<std::size_t>(n) < BLOCK_SIZE) end_ = std::min(end_, n == 0 ? k : k + 1);
      }
    }
    changed_.notify_all();
    return n < 0 ? ReadOutcome::Stopped : ReadOutcome::Done;
  }

  std::optional<std::pair<const std::uint8_t*, std::size_t>> wait_for_block(std::uint64_t k) {
    const std::size_t slot = k % RING_SLOTS;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_at(k) || filled_with_[slot] == k + 1; });
    if (stopped_at(k)) return std::nullopt;
    return std::make_pair(ring_.slot(k), lengths_[slot]);
  }

  // Called with mu_ held.
  bool stopped_at(std::uint64_t k) const { return error_ != 0 || stopping_ || stopped_ || k >= end_; }
  bool slot_free_for(std::uint64_t k) const {
    return k < RING_SLOTS || (file_hashed_ + RING_SLOTS > k && blocks_hashed_ + RING_SLOTS > k);
  }

  const std::intptr_t fd_;
  const std::stop_token stop_;
  BlockRing ring_;
  blake3_hasher file_hasher_;              // caller's thread only
  std::vector<std::string> block_hashes_;  // helper thread only, until joined
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<std::size_t, RING_SLOTS> lengths_{};
  std::array<std::uint64_t, RING_SLOTS> filled_with_{};            // block index + 1, 0 when empty
  std::uint64_t file_hashed_ = 0;                                  // blocks fed to the file hasher
  std::uint64_t blocks_hashed_ = 0;                                // blocks hashed by themselves
  std::uint64_t end_ = std::numeric_limits<std::uint64_t>::max();  // block count once known
  int error_ = 0;
  bool stopping_ = false;  // the program is stopping
  bool stopped_ = false;   // the caller asked to stop: no result
};

Result<FileHashes> hash_whole_file(const file_io::File& fd, const std::stop_token& stop) {
  blake3_hasher file_hasher;
  blake3_hasher_init(&file_hasher);
  BlockRing ring;
  std::uint8_t* buf = ring.slot(0);
  for (;;) {
    if (runtime::stop_requested()) return stopping_error();
    if (stop.stop_requested()) return hashing_stopped();
    const std::int64_t n = read_full(fd, buf, BLOCK_SIZE);
    if (n < 0) return os_error(static_cast<int>(-n));
    if (n == 0) break;
    blake3_hasher_update(&file_hasher, buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < BLOCK_SIZE) break;
  }
  return FileHashes{finish_hex(file_hasher), std::nullopt};
}

// For files of at most one block, where a second thread would cost more than
// it saves, and as the fallback when no thread can be started. A file of one
// block has one hash: its file hash is its only block hash.
Result<FileHashes> hash_file_and_blocks_in_one_thread(const file_io::File& fd, const std::stop_token& stop) {
  blake3_hasher file_hasher;
  blake3_hasher_init(&file_hasher);
  BlockRing ring;
  std::vector<std::string> blocks;
  std::size_t first_len = 0;
  std::uint64_t k = 0;
  for (;; ++k) {
    if (runtime::stop_requested()) return stopping_error();
    if (stop.stop_requested()) return hashing_stopped();
    std::uint8_t* buf = ring.slot(k);
    const std::int64_t n = read_full(fd, buf, BLOCK_SIZE);
    if (n < 0) return os_error(static_cast<int>(-n));
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    blake3_hasher_update(&file_hasher, buf, len);
    if (k == 0) {
      first_len = len;
    } else {
      if (k == 1) blocks.push_back(hash_hex(ring.slot(0), first_len));
      blocks.push_back(hash_hex(buf, len));
    }
    if (len < BLOCK_SIZE) {
      ++k;
      break;
    }
  }
  FileHashes result{finish_hex(file_hasher), std::move(blocks)};
  if (k == 1) result.blocks->push_back(result.file_hash);
  return result;
}

// "unknown" when the path has no usable last component or it is not UTF-8.
std::string display_name(const std::string& path) {
  const std::string name = path_to_utf8(path_from_utf8(path).filename());
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return "unknown";
  return name;
}

// The path between double quotes with backslashes and quotes escaped, so a
// Windows path shows its separators doubled.
std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A regular file, links followed: the only kind a lookup may answer for.
bool is_regular_file(const std::string& path) {
  file_io::FileStatus st;
  return file_io::status(path, st) == 0 && st.regular;
}

// Scans the files of a folder with two threads, each taking the next file of the
// list. Most mod folders hold many files of a few MiB or less: the two cores then
// hash two files at once, where within one such file there is little to share.
// A large file still splits its own work over two threads (SplitBlockHasher).
// Results keep the order of `names`.
std::vector<Result<ModFile>> scan_files_on_two_lanes(const std::string& prefix, const std::vector<std::string>& names,
                                                     HashMode mode, const FileScan& scan_one) {
  std::vector<Result<ModFile>> results(names.size());
  std::atomic<std::size_t> next{0};
  const auto lane = [&] {
    for (std::size_t i = next++; i < names.size() && !runtime::stop_requested(); i = next++) {
      results[i] = scan_one(prefix + names[i], mode);
    }
  };
  std::thread helper;
  // Without hashing a scan only reads metadata, which a second thread would not speed up.
  if (mode != HashMode::None && names.size() > 1) {
    try {
      helper = std::thread(lane);
    } catch (const std::system_error&) {
      // No second thread to be had: this one scans every file.
    }
  }
  lane();
  if (helper.joinable()) helper.join();
  return results;
}

void print_read_error(const std::string& name, const std::string& error) {
  // One write per line so lines from concurrent scans do not interleave.
  const std::string line = "[FS] Read Error " + text::utf8_lossy(name) + ": " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---- ModFile JSON reader --------------------------------------------------

Result<std::string> read_string_field(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return err(std::string("invalid ModFile: missing field \"") + key + "\"");
  if (!it->is_string()) {
    return err(std::string("invalid ModFile: field \"") + key + "\" must be a string, found " + it->type_name());
  }
  return it->get<std::string>();
}

Result<std::uint64_t> read_size_field(const Json& j) {
  const auto it = j.find("size");
  if (it == j.end()) return err("invalid ModFile: missing field \"size\"");
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return err(
      std::string("invalid ModFile: field \"size\" must be a non-negative integer that fits in 64 bits, found ") +
      (it->is_number() ? it->dump() : it->type_name()));
}

Result<std::optional<std::vector<std::string>>> read_list_field(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::vector<std::string>>{};
  const std::string bad = std::string("invalid ModFile: field \"") + key + "\" must be null or a list of strings";
  if (!it->is_array()) return err(bad + ", found " + it->type_name());
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    if (!item.is_string()) return err(bad + ", found an item of type " + item.type_name());
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<ModFile> read_mod_file(const Json& j) {
  if (!j.is_object()) return err(std::string("invalid ModFile: expected an object, found ") + j.type_name());
  ModFile f;
  auto name = read_string_field(j, "name");
  if (!name) return std::move(name).take_error();
  auto size = read_size_field(j);
  if (!size) return std::move(size).take_error();
  auto hash = read_string_field(j, "hash");
  if (!hash) return std::move(hash).take_error();
  auto state = read_string_field(j, "state");
  if (!state) return std::move(state).take_error();
  auto owners = read_list_field(j, "owners");
  if (!owners) return std::move(owners).take_error();
  auto blocks = read_list_field(j, "blocks");
  if (!blocks) return std::move(blocks).take_error();
  f.name = std::move(*name);
  f.size = *size;
  f.hash = std::move(*hash);
  f.state = std::move(*state);
  f.owners = std::move(*owners);
  f.blocks = std::move(*blocks);
  return f;
}

Json optional_list(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return Json(*list);
}

}  // namespace

// ---- ModFile JSON ---------------------------------------------------------

Json to_json(const ModFile& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["size"] = f.size;
  j["hash"] = f.hash;
  j["state"] = f.state;
  j["owners"] = optional_list(f.owners);
  j["blocks"] = optional_list(f.blocks);
  return j;
}

Json to_json(const std::vector<ModFile>& files) {
  Json j = Json::array();
  for (const auto& f : files) j.push_back(to_json(f));
  return j;
}

// The reader checks types itself; the catch is a backstop so that a library
// error becomes the reply's error text instead of leaving the module.
Result<ModFile> mod_file_from_json(const Json& j) {
  try {
    return read_mod_file(j);
  } catch (const Json::exception& e) {
    return err(std::string("invalid ModFile: ") + e.what());
  }
}

Result<std::vector<ModFile>> mod_files_from_json(const Json& j) {
  try {
    if (!j.is_array()) return err(std::string("invalid ModFile list: expected an array, found ") + j.type_name());
    std::vector<ModFile> out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      auto f = read_mod_file(j[i]);
      if (!f) return err("item " + std::to_string(i) + ": " + f.error());
      out.push_back(std::move(*f));
    }
    return out;
  } catch (const Json::exception& e) {
    return err(std::string("invalid ModFile list: ") + e.what());
  }
}

// ---- Hashing --------------------------------------------------------------

std::string hash_bytes(std::string_view bytes) {
  return hash_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool is_mod_file_name(std::string_view name) {
  if (name.ends_with(".part")) return false;
  // As for any path: a leading dot starts a hidden name, not an extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = text::to_lower_ascii(name.substr(dot + 1));
  return ext == "scs" || ext == "zip" || ext == "txt";
}

Result<FileHashes> hash_file(const std::string& path, bool with_blocks, std::stop_token stop) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).take_error();
  // Mod archives are read once from start to end; a larger read-ahead window
  // keeps the disk busy while both cores hash.
  file_io::advise_sequential(*fd);
  if (!with_blocks) return hash_whole_file(*fd, stop);
  file_io::FileStatus st;
  if (auto e = file_io::status(*fd, st)) return os_error(e);
  if (st.size > BLOCK_SIZE) {
    if (auto hashes = SplitBlockHasher(fd->handle(), stop).run()) return std::move(*hashes);
  }
  return hash_file_and_blocks_in_one_thread(*fd, stop);
}

struct InOrderFileHash::State {
  blake3_hasher hasher;
  std::uint64_t size = 0;
  std::vector<bool> in_file;
  std::uint64_t next = 0;  // the first block not hashed yet
  bool given_up = false;

  std::size_t length_of(std::uint64_t index) const {
    const std::uint64_t start = index * BLOCK_SIZE;
    return static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_SIZE, size - start));
  }
};

InOrderFileHash::InOrderFileHash(std::uint64_t size, std::vector<bool> in_file) : state_(std::make_unique<State>()) {
  blake3_hasher_init(&state_->hasher);
  state_->size = size;
  state_->in_file = std::move(in_file);
  state_->given_up = state_->in_file.size() != block_count(size);
}

InOrderFileHash::~InOrderFileHash() = default;

void InOrderFileHash::add(std::intptr_t file, std::uint64_t index, std::string_view bytes) {
  State& st = *state_;
  if (st.given_up) return;
  if (index >= st.in_file.size() || bytes.size() != st.length_of(index)) {
    st.given_up = true;
    return;
  }
  st.in_file[index] = true;
  // Blocks read back go through a small buffer: the download already holds
  // up to five blocks in memory.
  constexpr std::size_t piece = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> buffer;
  while (st.next < st.in_file.size() && st.in_file[st.next]) {
    const std::size_t length = st.length_of(st.next);
    if (st.next == index) {
      blake3_hasher_update(&st.hasher, bytes.data(), bytes.size());
    } else {
      if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece);
      for (std::size_t done = 0; done < length;) {
        const std::size_t want = std::min(piece, length - done);
        const std::int64_t n = pread_full(file, buffer.get(), want, st.next * BLOCK_SIZE + done);
        if (n != static_cast<std::int64_t>(want)) {
          st.given_up = true;
          return;
        }
        blake3_hasher_update(&st.hasher, buffer.get(), want);
        done += want;
      }
    }
    ++st.next;
  }
}

std::optional<std::string> InOrderFileHash::result() const {
  if (state_->given_up || state_->next < state_->in_file.size()) return std::nullopt;
  return finish_hex(state_->hasher);
}

// ---- Scanning -------------------------------------------------------------

Result<ModFile> scan_file(const std::string& path, HashMode mode, std::stop_token stop) {
  ModFile f;
  f.name = display_name(path);
  file_io::FileStatus st;
  if (auto e = file_io::status(path, st)) return os_error(e);
  // Without hashing nothing is opened, but a device's size says nothing.
  if (!readable_kind(st)) return err(NOT_A_REGULAR_FILE);
  f.size = st.size;
  if (mode != HashMode::None) {
    auto hashes = hash_file(path, mode == HashMode::WithBlocks, std::move(stop));
    if (!hashes) return std::move(hashes).take_error();
    f.hash = std::move(hashes->file_hash);
    f.blocks = std::move(hashes->blocks);
  }
  return f;
}

Result<std::vector<ModFile>> scan_directory(const std::string& folder, HashMode mode) {
  return scan_directory_using(folder, mode, [](const std::string& path, HashMode m) { return scan_file(path, m); });
}

Result<std::vector<ModFile>> scan_directory_using(const std::string& folder, HashMode mode, const FileScan& scan_one) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path_from_utf8(folder), ec)) return err("[FS] Not a directory: " + folder);
  // Only the folder's own regular files (or links to them) count.
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(path_from_utf8(folder), ec);
  if (ec) return err("[FS] Read Dir Failed " + folder + ": " + os_error_text(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = path_to_utf8(it->path().filename());
    std::error_code type_ec;
    if (is_mod_file_name(name) && it->is_regular_file(type_ec)) names.push_back(std::move(name));
  }
  if (ec) return err("[FS] Read Dir Failed " + folder + ": " + os_error_text(ec.value()));

  auto results = scan_files_on_two_lanes(prefix, names, mode, scan_one);
  // Files left out or cut short are no read errors.
  if (runtime::stop_requested()) return stopping_error();
  std::vector<ModFile> files;
  files.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      files.push_back(std::move(*results[i]));
    } else {
      print_read_error(names[i], results[i].error());
    }
  }
  return files;
}

Result<LookupTarget> file_info_target(const std::string& folder, const std::string& file_name) {
  const std::string final_path = path_to_utf8(path_from_utf8(folder) / path_from_utf8(file_name));
  // Anything but a regular file under the name counts as no file at all.
  if (is_regular_file(final_path)) return LookupTarget{final_path, false};
  std::string part_path = final_path + ".part";
  if (is_regular_file(part_path)) return LookupTarget{std::move(part_path), true};
  return err("[FS] File not found: " + quoted_path(final_path));
}

Result<ModFile> file_info(const std::string& folder, const std::string& file_name, HashMode mode) {
  auto target = file_info_target(folder, file_name);
  if (!target) return std::move(target).take_error();
  return scan_file(target->path, mode);
}

std::string record_name(const std::string& path) {
  return display_name(path);
}

// ---- Block access ---------------------------------------------------------

Result<std::string> read_block(const std::string& path, std::uint64_t index) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).take_error();
  file_io::FileStatus st;
  if (auto e = file_io::status(*fd, st)) return os_error(e);
  if (!st.regular) return err(NOT_A_REGULAR_FILE);
  // Compared as block counts so that a huge index cannot wrap the offset.
  if (index >= block_count(st.size)) return err("[FS] Block index out of bounds");
  std::string out(BLOCK_SIZE, '\0');
  const std::int64_t n =
      pread_full(fd->handle(), reinterpret_cast<std::uint8_t*>(out.data()), BLOCK_SIZE, index * BLOCK_SIZE);
  if (n < 0) return os_error(static_cast<int>(-n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Status write_block(const std::string& path, std::uint64_t index, std::string_view bytes) {
  // As for reading: the kind is checked before the open and on the opened
  // file, and opening never blocks on a FIFO put in its place meanwhile. A
  // folder is left to fail with the system's text.
  file_io::FileStatus before;
  if (file_io::status(path, before) == 0 && !readable_kind(before)) return err(NOT_A_REGULAR_FILE);
  file_io::File file;
  if (auto e = file_io::open(path, file_io::Mode::write_keep, file)) return os_error(e);
  file_io::FileStatus st;
  if (auto e = file_io::status(file, st)) return os_error(e);
  if (!st.regular) return err(NOT_A_REGULAR_FILE);
  return write_block_at(file.handle(), index, bytes);
}

Status write_block_at(std::intptr_t file, std::uint64_t index, std::string_view bytes) {
  constexpr auto max_offset = file_io::MAX_OFFSET;
  if (index > max_offset / BLOCK_SIZE || index * BLOCK_SIZE > max_offset - bytes.size()) {
    return os_error(file_io::too_large());
  }
  if (auto e = file_io::write_at(file, bytes.data(), bytes.size(), index * BLOCK_SIZE)) return os_error(e);
  return ok_status();
}

void prepare_block_pages(std::intptr_t file, std::uint64_t index) {
  constexpr auto max_offset = file_io::MAX_OFFSET;
  if (index > (max_offset - BLOCK_SIZE) / BLOCK_SIZE) return;
  // One call reads ahead at most the device's read-ahead window (128 KiB by
  // default), so the block goes in pieces of that size.
  constexpr std::uint64_t piece = 128 * 1024;
  const std::uint64_t start = index * BLOCK_SIZE;
  for (std::uint64_t offset = start; offset < start + BLOCK_SIZE; offset += piece) {
    file_io::advise_will_need(file, offset, piece);
  }
}

Status delete_file(const std::string& path) {
  file_io::FileStatus st;
  if (file_io::status(path, st) != 0 || !st.regular) return err("[FS] File not found for deletion");
  if (auto e = file_io::remove(path)) return os_error(e);
  return ok_status();
}

}  // namespace kalvreth::file_scanner
