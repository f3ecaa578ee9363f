// The file and block hashes of unchanged mod files, remembered across inventory
// cycles and restarts in one file of the configuration folder, so that a scan
// or an INFO request re-reads only the files that changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "services/file_scanner.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::hash_cache {

inline constexpr std::string_view CACHE_FILE_NAME = "hash_cache.bin";
inline constexpr std::string_view CACHE_TEMP_FILE_NAME = "hash_cache.tmp";

// What tells one version of a file from another without reading it. Any
// write changes the change time (which no program can set back), a file put
// in the place of another has another identity. Times are in the file
// system's own units: nanoseconds on Linux, 100 ns on Windows.
struct FileIdentity {
  std::uint64_t device = 0;  // st_dev; on Windows the volume serial number
  std::uint64_t inode = 0;   // st_ino; on Windows the file index
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Opens `path` for reading and reads its identity without reading content.
// Nothing when it cannot be opened or is not a regular file: such a path is
// never answered from the cache, so the scanner reports it as it always does.
std::optional<FileIdentity> read_identity(const std::string& path);

// The in-memory cache and its file. Thread-safe: folder scans on the blocking
// pool and INFO requests use it at the same time.
class HashCache {
 public:
  HashCache() = default;
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;

  // Loads `file` on first use; entries already in memory win over loaded
  // ones. Later calls load nothing, but if the file that was loaded or saved
  // has since been deleted (how a user forces a full re-hash), every entry is
  // forgotten.
  void open(const std::filesystem::path& file);

  // The record of `path` from its entry, when the entry was made for exactly
  // this identity and holds what `mode` asks for (an entry with blocks also
  // answers FileOnly).
  std::optional<file_scanner::ModFile> find(const std::string& path, const FileIdentity& identity,
                                            file_scanner::HashMode mode);
  // Remembers `record` (a FileOnly or WithBlocks scan) as the hashes of
  // `path` while it has `identity`.
  void remember(const std::string& path, const FileIdentity& identity, const file_scanner::ModFile& record);
  // Drops the entries of `folder` whose names are not in `seen`.
  void drop_unseen(const std::string& folder, const std::vector<std::string>& seen);
  // Drops the entries of every folder not in `folders`.
  void keep_only_folders(const std::vector<std::string>& folders);
  // Writes the cache file (temporary sibling, flush, rename) when anything
  // changed since it was loaded or saved. Error: the system's text.
  Status save();
  // Deletes the cache file and forgets every entry.
  void forget_all();

  std::size_t entry_count();

 private:
  struct Entry {
    FileIdentity identity;
    std::string file_hash;
    std::optional<std::vector<std::string>> blocks;
  };
  using Folder = std::unordered_map<std::string, Entry>;  // by file name

  std::mutex save_mu_;  // taken before mu_: one writer of the cache file at a time
  std::mutex mu_;
  bool opened_ = false;
  bool on_disk_ = false;  // the file was loaded or saved and should still be there
  bool dirty_ = false;
  std::filesystem::path file_;
  std::unordered_map<std::string, Folder> folders_;  // by folder key
};

// The hashes of a few files that the cache file never holds, in memory only:
// part files, which change with every block that a download or a repair
// writes, and files whose names are not mod file names. One that stands still
// (what an interrupted download left) is answered from here for as long as
// its identity stays the same, so that friends who ask for it again and again
// do not make the node read it again and again. Thread-safe; the least
// recently used entry goes first.
class FileHashMemo {
 public:
  // At most `max_entries` files and `max_blocks` block hashes in all (64 Ki
  // hashes, about 6 MiB, describe 64 GiB of files).
  explicit FileHashMemo(std::size_t max_entries = 8, std::size_t max_blocks = 65'536)
      : max_entries_(max_entries), max_blocks_(max_blocks) {}
  FileHashMemo(const FileHashMemo&) = delete;
  FileHashMemo& operator=(const FileHashMemo&) = delete;

  // The record of `path` (a WithBlocks scan) made for exactly this identity.
  std::optional<file_scanner::ModFile> find(const std::string& path, const FileIdentity& identity);
  void remember(const std::string& path, const FileIdentity& identity, const file_scanner::ModFile& record);
  std::size_t size();

 private:
  struct Entry {
    std::string path;
    FileIdentity identity;
    file_scanner::ModFile record;
  };
  void drop_least_recent();  // with mu_ held

  std::mutex mu_;
  const std::size_t max_entries_;
  const std::size_t max_blocks_;
  std::size_t blocks_ = 0;
  std::list<Entry> entries_;  // most recently used first
};

// Encoding of the cache file, kept here so its damage handling can be tested
// on its own. A file that is not exactly what `encode` writes (another
// version, cut short, altered) decodes to nothing.
struct StoredEntry {
  std::string folder;
  std::string name;
  FileIdentity identity;
  std::string file_hash;
  std::optional<std::vector<std::string>> blocks;
};
std::string encode(const std::vector<StoredEntry>& entries);
std::optional<std::vector<StoredEntry>> decode(std::string_view bytes);

// file_scanner::file_info, answering an unchanged complete file from the cache.
Result<file_scanner::ModFile> file_info(App& app, const std::string& folder, const std::string& file_name,
                                        file_scanner::HashMode mode);
// The single-file lookup that INFO answers (file_info with block hashes), in
// two steps so that the node can bound the reading: known_file_info answers
// what needs no file content read (an unchanged complete file from the
// cache, an unchanged part file or other file from the application's memo, a
// lookup that finds nothing), and nothing when content must be read;
// read_file_info reads it, remembers the result where known_file_info finds
// it next time, and stops early with file_scanner::HASHING_STOPPED once
// `stop` is requested.
std::optional<Result<file_scanner::ModFile>> known_file_info(App& app, const std::string& folder,
                                                             const std::string& file_name);
Result<file_scanner::ModFile> read_file_info(App& app, const std::string& folder, const std::string& file_name,
                                             std::stop_token stop);
// file_scanner::scan_directory, answering unchanged files from the cache and
// hashing the others on the scanner's two threads. A successful scan drops the
// entries of files no longer in the folder.
Result<std::vector<file_scanner::ModFile>> scan_directory(App& app, const std::string& folder,
                                                          file_scanner::HashMode mode);
// After an inventory cycle over `folders` (the configured mod folders): drops
// the entries of other folders and saves the cache file if anything changed.
Status end_cycle(App& app, const std::vector<std::string>& folders);
// Forces a full re-hash: deletes the cache file and forgets every entry.
void forget_all(App& app);

}  // namespace kalvreth::hash_cache
