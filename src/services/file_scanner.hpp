// Mod files on disk as ModFile records, and byte access to them in fixed 1 MiB
// blocks. The block size and the hash rules are part of the peer protocol:
// every node must compute them the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace kalvreth::file_scanner {

inline constexpr std::uint64_t BLOCK_SIZE = 1'048'576;

// Number of blocks of a file of `size` bytes: ceil(size / BLOCK_SIZE), for
// every size (rounding up by adding first would wrap near 2^64).
constexpr std::uint64_t block_count(std::uint64_t size) {
  return size / BLOCK_SIZE + (size % BLOCK_SIZE != 0 ? 1 : 0);
}
// The length of block `index` of a file of `size` bytes; 0 past the last block.
constexpr std::uint64_t block_length(std::uint64_t size, std::uint64_t index) {
  if (index >= block_count(size)) return 0;
  const std::uint64_t start = index * BLOCK_SIZE;  // cannot wrap: index < block_count(size)
  return size - start < BLOCK_SIZE ? size - start : BLOCK_SIZE;
}

// The error of every operation here that meets a device, FIFO or socket (or
// a link to one) where a file is expected.
inline constexpr char NOT_A_REGULAR_FILE[] = "[FS] Not a regular file";
// The error of a hashing that its caller stopped.
inline constexpr char HASHING_STOPPED[] = "[FS] Hashing stopped";

struct ModFile {
  std::string name;
  std::uint64_t size = 0;
  std::string hash;
  std::string state = "local";
  std::optional<std::vector<std::string>> owners;
  std::optional<std::vector<std::string>> blocks;

  bool operator==(const ModFile&) const = default;
};

enum class HashMode : std::uint8_t { None = 0, FileOnly = 1, WithBlocks = 2 };

// JSON form: keys name, size, hash, state, owners, blocks in this order;
// absent optionals are written as null.
Json to_json(const ModFile& f);
Json to_json(const std::vector<ModFile>& files);
// Reading (a peer's reply): name, size, hash and state are required, owners
// and blocks may be missing or null, other keys are ignored. The error is the
// reader's message.
Result<ModFile> mod_file_from_json(const Json& j);
Result<std::vector<ModFile>> mod_files_from_json(const Json& j);

// BLAKE3 of `bytes` as 64 lower-case hex characters.
std::string hash_bytes(std::string_view bytes);

// True for names the mod folders hold: extension scs, zip or txt (any case),
// not ending in ".part".
bool is_mod_file_name(std::string_view name);

struct FileHashes {
  std::string file_hash;
  std::optional<std::vector<std::string>> blocks;
};

// `stop`: checked between blocks; once requested the result is the error
// HASHING_STOPPED (the caller no longer wants it).
Result<FileHashes> hash_file(const std::string& path, bool with_blocks, std::stop_token stop = {});

// The hash of a file whose blocks are written out of order (a download), built
// up while they arrive instead of by reading the whole file at the end: told
// that a block is in the file, it hashes every block from the first one not
// yet hashed for as long as they are all in, taking the block it was handed
// from memory and the others (there before, or written early) from the file.
// It hashes what the file holds at the offsets of a file of `size` bytes; a
// block of another length, or a read that fails, gives up on the result, and
// the caller hashes the file as before. Not thread-safe: one caller at a time.
class InOrderFileHash {
 public:
  // `in_file[i]`: block i is in the file already.
  InOrderFileHash(std::uint64_t size, std::vector<bool> in_file);
  ~InOrderFileHash();
  InOrderFileHash(const InOrderFileHash&) = delete;
  InOrderFileHash& operator=(const InOrderFileHash&) = delete;

  // Block `index` is in the open `file` now and `bytes` are what was written.
  void add(std::intptr_t file, std::uint64_t index, std::string_view bytes);
  // The file's hash, once every block is hashed; nullopt before that or
  // after giving up.
  std::optional<std::string> result() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
Result<ModFile> scan_file(const std::string& path, HashMode mode, std::stop_token stop = {});
Result<std::vector<ModFile>> scan_directory(const std::string& folder, HashMode mode);
Result<ModFile> file_info(const std::string& folder, const std::string& file_name, HashMode mode);

// The file that file_info describes: `file_name` in `folder` when that is a
// regular file (links followed), else its part file when that is one, else
// the error "[FS] File not found: {}" (the first path, quoted).
struct LookupTarget {
  std::string path;
  bool is_part = false;
};
Result<LookupTarget> file_info_target(const std::string& folder, const std::string& file_name);

// The name a record built from `path` carries: the last component, or
// "unknown" when there is none or it is not valid UTF-8.
std::string record_name(const std::string& path);

// scan_directory with another way of scanning each mod file: the same checks,
// listing order, error texts, "[FS] Read Error" lines and two scanning
// threads. `scan_one` gets each listed mod file's path, from both threads at
// once.
using FileScan = std::function<Result<ModFile>(const std::string& path, HashMode mode)>;
Result<std::vector<ModFile>> scan_directory_using(const std::string& folder, HashMode mode, const FileScan& scan_one);

Result<std::string> read_block(const std::string& path, std::uint64_t index);
Status write_block(const std::string& path, std::uint64_t index, std::string_view bytes);
// The same write on a file the caller holds open for writing (a POSIX file
// descriptor on Linux, a HANDLE cast to intptr_t on Windows).
Status write_block_at(std::intptr_t file, std::uint64_t index, std::string_view bytes);
// Brings the pages of block `index` of a file held open into memory ahead of
// a write there; only a hint, and failures are ignored. Where the file has no
// data yet (a part file just sized) the system makes zeroed pages without
// reading the disk, so the write that follows copies into pages that exist.
// A write that must first find and add each page costs several times more:
// on this project's machines 1 GiB of pwrite into a new file took 2.4 s
// alone and 0.8 s after this call had readied its pages.
void prepare_block_pages(std::intptr_t file, std::uint64_t index);
Status delete_file(const std::string& path);

}  // namespace kalvreth::file_scanner
