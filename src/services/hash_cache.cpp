// The persistent hash cache: file identities, the cache file's format, and the
// cached forms of the scanner's folder scan and single-file lookup.
#include "services/hash_cache.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <list>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace kalvreth::hash_cache {
namespace {

namespace fs = std::filesystem;
using file_scanner::HashMode;
using file_scanner::ModFile;

// ---- Platform: identities and the file system's clock ----------------------

#ifdef _WIN32
constexpr std::int64_t UNITS_PER_SECOND = 10'000'000;  // FILETIME counts 100 ns

std::int64_t filetime_units(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

std::int64_t clock_now() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return filetime_units(now);
}
#else
constexpr std::int64_t UNITS_PER_SECOND = 1'000'000'000;

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * UNITS_PER_SECOND + t.tv_nsec;
}

std::int64_t clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}
#endif

// A file whose last change is this close to the moment its identity was read
// may still be written within the same tick of the file system's clock, and
// such a write would leave the identity as it was. Its hashes are therefore
// not remembered (it is simply hashed again next time). File systems that
// keep whole seconds (FAT keeps two) round times down, hence the wider margin
// when the times have no fraction.
bool changed_too_recently(const FileIdentity& id, std::int64_t now) {
  const bool coarse = id.modified % UNITS_PER_SECOND == 0 && id.changed % UNITS_PER_SECOND == 0;
  const std::int64_t margin = (coarse ? 3 : 1) * UNITS_PER_SECOND;
  return std::max(id.modified, id.changed) > now - margin;
}

// ---- Keys -------------------------------------------------------------------

// Entries are keyed by folder and file name of the absolute, lexically normal
// path, so the folder scan ("folder/name") and the single-file lookup
// (folder joined with name) meet on the same entry.
struct Key {
  std::string folder;
  std::string name;
};

Key key_of(const std::string& path) {
  std::error_code ec;
  fs::path full = fs::absolute(path_from_utf8(path), ec);
  if (ec) full = path_from_utf8(path);
  full = full.lexically_normal();
  return Key{path_to_utf8(full.parent_path()), path_to_utf8(full.filename())};
}

std::string folder_key(const std::string& folder) {
  return key_of(path_to_utf8(path_from_utf8(folder) / "x")).folder;
}

// ---- Cache file encoding ----------------------------------------------------

constexpr std::array<char, 8> MAGIC = {'K', 'V', 'H', 'C', 'A', 'C', 'H', 'E'};
// Raised whenever the layout below changes: a file of another version is
// ignored and rewritten, never misread.
constexpr std::uint32_t FORMAT_VERSION = 1;
constexpr std::size_t DIGEST_LEN = 32;
constexpr std::size_t CHECKSUM_LEN = 64;  // hash text of everything before it

bool is_hash_text(std::string_view s) {
  return s.size() == 2 * DIGEST_LEN &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int hex_value(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

class Writer {
 public:
  void bytes(std::string_view b) { out_.append(b); }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { little_endian(v, 4); }
  void u64(std::uint64_t v) { little_endian(v, 8); }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes(s);
  }
  // A hash text stored as its 32 bytes.
  void digest(const std::string& hex) {
    for (std::size_t i = 0; i < DIGEST_LEN; ++i) {
      u8(static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1])));
    }
  }
  std::string take() { return std::move(out_); }

 private:
  void little_endian(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string out_;
};

// Reads what Writer wrote; any read past the end makes it fail for good.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == in_.size(); }
  std::size_t left() const { return in_.size() - pos_; }

  std::string_view bytes(std::size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return {};
    }
    const auto out = in_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
  std::uint64_t u64() { return little_endian(8); }
  std::string text() {
    const std::uint32_t n = u32();
    return std::string(bytes(n));
  }
  std::string digest() {
    const auto raw = bytes(DIGEST_LEN);
    if (raw.size() != DIGEST_LEN) return {};
    return text::hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  }

 private:
  std::uint64_t little_endian(std::size_t n) {
    const auto b = bytes(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i)
      v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(b[i])) << (8 * i);
    return v;
  }
  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

std::optional<StoredEntry> read_entry(Reader& r) {
  StoredEntry e;
  e.folder = r.text();
  e.name = r.text();
  e.identity.device = r.u64();
  e.identity.inode = r.u64();
  e.identity.size = r.u64();
  e.identity.modified = static_cast<std::int64_t>(r.u64());
  e.identity.changed = static_cast<std::int64_t>(r.u64());
  const std::uint8_t has_blocks = r.u8();
  e.file_hash = r.digest();
  if (!r.ok() || has_blocks > 1) return std::nullopt;
  if (has_blocks == 1) {
    const std::uint64_t count = r.u64();
    // Checked before anything is allocated for them.
    if (!r.ok() || count != file_scanner::block_count(e.identity.size) || count > r.left() / DIGEST_LEN) {
      return std::nullopt;
    }
    e.blocks.emplace();
    e.blocks->reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) e.blocks->push_back(r.digest());
  }
  if (!r.ok()) return std::nullopt;
  return e;
}

// A record worth remembering has hash texts throughout and one block hash per block.
bool is_complete_record(const ModFile& record, const FileIdentity& identity) {
  if (!is_hash_text(record.hash)) return false;
  if (!record.blocks) return true;
  return record.blocks->size() == file_scanner::block_count(identity.size) &&
         std::all_of(record.blocks->begin(), record.blocks->end(), is_hash_text);
}

// Whether hashes read from `path`, whose identity was `before` when the read
// began, may be remembered: the file still has that identity (a write during
// the read changes it) and had not changed moments before it.
bool still_the_version_read(const std::string& path, const FileIdentity& before, const ModFile& scanned,
                            std::int64_t now) {
  const auto after = read_identity(path);
  return after && *after == before && scanned.size == before.size && !changed_too_recently(before, now);
}

HashCache& opened(App& app) {
  app.hash_cache.open(config_manager::config_dir(app) / CACHE_FILE_NAME);
  return app.hash_cache;
}

// One file of a scan or lookup: from the cache when its entry matches the
// identity read before, otherwise read and hashed by the scanner, whose
// result (or error) is returned unchanged. A fresh result is remembered under
// the identity read before hashing: a write during the read changes that
// identity, so such hashes could never be matched again (they are not even
// kept when the identity read afterwards differs), and a write within the
// same clock tick as that read is ruled out by changed_too_recently.
Result<ModFile> scan_through_cache(HashCache& cache, const std::string& path, HashMode mode, std::int64_t now,
                                   const std::optional<FileIdentity>& before, std::stop_token stop = {}) {
  if (before) {
    if (auto hit = cache.find(path, *before, mode)) return std::move(*hit);
  }
  auto scanned = file_scanner::scan_file(path, mode, std::move(stop));
  if (!scanned.ok() || !before) return scanned;
  if (still_the_version_read(path, *before, *scanned, now)) cache.remember(path, *before, *scanned);
  return scanned;
}

// Only complete mod files are kept in the cache file: folder scans, which
// list nothing else, keep their entries tidy.
bool in_cache_file(const std::string& path) {
  return file_scanner::is_mod_file_name(file_scanner::record_name(path));
}

// The same for a file the cache file does not keep, remembered in memory only.
Result<ModFile> scan_into_memo(FileHashMemo& parts, const std::string& path, std::int64_t now,
                               const std::optional<FileIdentity>& before, std::stop_token stop) {
  if (before) {
    if (auto hit = parts.find(path, *before)) return std::move(*hit);
  }
  auto scanned = file_scanner::scan_file(path, HashMode::WithBlocks, std::move(stop));
  if (!scanned.ok() || !before) return scanned;
  if (still_the_version_read(path, *before, *scanned, now)) parts.remember(path, *before, *scanned);
  return scanned;
}

Result<ModFile> scan_through_cache(HashCache& cache, const std::string& path, HashMode mode) {
  const std::int64_t now = clock_now();
  return scan_through_cache(cache, path, mode, now, read_identity(path));
}

}  // namespace

// ---- Identity ---------------------------------------------------------------

std::optional<FileIdentity> read_identity(const std::string& path) {
#ifdef _WIN32
  const std::wstring p = file_io::windows_path(path_from_utf8(path));
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool read = ::GetFileInformationByHandle(h, &info) != 0 &&
                    ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
  ::CloseHandle(h);
  if (!read || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.modified = filetime_units(info.ftLastWriteTime);
  // BY_HANDLE_FILE_INFORMATION has no change time; the basic information does.
  id.changed = basic.ChangeTime.QuadPart;
  return id;
#else
  // Only a regular file is opened at all: opening a device can act, and one
  // of a FIFO can wait for a writer (O_NONBLOCK covers a FIFO put in the
  // file's place after this check).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified = nanoseconds(st.st_mtim);
  id.changed = nanoseconds(st.st_ctim);
  return id;
#endif
}

// ---- Encoding ---------------------------------------------------------------

// Layout: magic, version (u32), entry count (u64), the entries, then the hash
// text of everything before it. All numbers little-endian. An entry: folder
// and name (u32 length + bytes), device, inode, size, modified, changed (u64
// each), 1 if block hashes follow else 0, the file hash (32 bytes), and with
// blocks their count (u64) and 32 bytes each.
std::string encode(const std::vector<StoredEntry>& entries) {
  Writer w;
  w.bytes(std::string_view(MAGIC.data(), MAGIC.size()));
  w.u32(FORMAT_VERSION);
  w.u64(entries.size());
  for (const auto& e : entries) {
    w.text(e.folder);
    w.text(e.name);
    w.u64(e.identity.device);
    w.u64(e.identity.inode);
    w.u64(e.identity.size);
    w.u64(static_cast<std::uint64_t>(e.identity.modified));
    w.u64(static_cast<std::uint64_t>(e.identity.changed));
    w.u8(e.blocks ? 1 : 0);
    w.digest(e.file_hash);
    if (e.blocks) {
      w.u64(e.blocks->size());
      for (const auto& b : *e.blocks) w.digest(b);
    }
  }
  std::string out = w.take();
  out += file_scanner::hash_bytes(out);
  return out;
}

std::optional<std::vector<StoredEntry>> decode(std::string_view bytes) {
  if (bytes.size() < MAGIC.size() + CHECKSUM_LEN) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - CHECKSUM_LEN);
  Reader r(body);
  if (r.bytes(MAGIC.size()) != std::string_view(MAGIC.data(), MAGIC.size()) || r.u32() != FORMAT_VERSION) {
    return std::nullopt;
  }
  if (file_scanner::hash_bytes(body) != bytes.substr(body.size())) return std::nullopt;
  const std::uint64_t count = r.u64();
  if (!r.ok()) return std::nullopt;
  std::vector<StoredEntry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto e = read_entry(r);
    if (!e) return std::nullopt;
    entries.push_back(std::move(*e));
  }
  if (!r.at_end()) return std::nullopt;
  return entries;
}

// ---- HashCache ----------------------------------------------------------------

void HashCache::open(const fs::path& file) {
  std::lock_guard lock(mu_);
  if (opened_) {
    std::error_code ec;
    if (on_disk_ && !fs::exists(file_, ec) && !ec) {
      // The user deleted the cache file to have every file read again.
      folders_.clear();
      on_disk_ = false;
      dirty_ = false;
    }
    return;
  }
  opened_ = true;
  file_ = file;
  auto bytes = read_whole_file(file_);
  if (!bytes.ok()) return;  // none yet (or unreadable): start empty
  auto entries = decode(*bytes);
  if (!entries) {
    // Damaged or of another version: start empty and replace it at the next save.
    dirty_ = true;
    return;
  }
  on_disk_ = true;
  for (auto& e : *entries) {
    folders_[e.folder].try_emplace(e.name, Entry{e.identity, std::move(e.file_hash), std::move(e.blocks)});
  }
}

std::optional<ModFile> HashCache::find(const std::string& path, const FileIdentity& identity, HashMode mode) {
  if (mode == HashMode::None) return std::nullopt;
  const Key key = key_of(path);
  ModFile f;
  {
    std::lock_guard lock(mu_);
    const auto folder = folders_.find(key.folder);
    if (folder == folders_.end()) return std::nullopt;
    const auto entry = folder->second.find(key.name);
    if (entry == folder->second.end() || entry->second.identity != identity) return std::nullopt;
    if (mode == HashMode::WithBlocks) {
      if (!entry->second.blocks) return std::nullopt;
      f.blocks = entry->second.blocks;
    }
    f.hash = entry->second.file_hash;
  }
  f.name = file_scanner::record_name(path);
  f.size = identity.size;
  return f;
}

void HashCache::remember(const std::string& path, const FileIdentity& identity, const ModFile& record) {
  if (!is_complete_record(record, identity)) return;
  Key key = key_of(path);
  std::lock_guard lock(mu_);
  Entry& entry = folders_[std::move(key.folder)][std::move(key.name)];
  // A file-only result never replaces the block hashes of the same version.
  if (!record.blocks && entry.blocks && entry.identity == identity) return;
  entry = Entry{identity, record.hash, record.blocks};
  dirty_ = true;
}

void HashCache::drop_unseen(const std::string& folder, const std::vector<std::string>& seen) {
  const std::string key = folder_key(folder);
  const std::unordered_set<std::string> names(seen.begin(), seen.end());
  std::lock_guard lock(mu_);
  const auto it = folders_.find(key);
  if (it == folders_.end()) return;
  const std::size_t dropped =
      std::erase_if(it->second, [&](const auto& entry) { return !names.contains(entry.first); });
  if (it->second.empty()) folders_.erase(it);
  if (dropped > 0) dirty_ = true;
}

void HashCache::keep_only_folders(const std::vector<std::string>& folders) {
  std::unordered_set<std::string> keep;
  for (const auto& f : folders) keep.insert(folder_key(f));
  std::lock_guard lock(mu_);
  if (std::erase_if(folders_, [&](const auto& folder) { return !keep.contains(folder.first); }) > 0) dirty_ = true;
}

Status HashCache::save() {
  std::lock_guard save_lock(save_mu_);
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    if (!opened_ || !dirty_) return ok_status();
    std::vector<StoredEntry> entries;
    for (const auto& [folder, files] : folders_) {
      for (const auto& [name, e] : files)
        entries.push_back(StoredEntry{folder, name, e.identity, e.file_hash, e.blocks});
    }
    bytes = encode(entries);
    dirty_ = false;
  }
  // file_ is fixed once opened; save_mu_ keeps a second writer off the temporary file.
  config_manager::create_private_folder(file_.parent_path());
  auto written = write_file_atomically(file_, file_.parent_path() / CACHE_TEMP_FILE_NAME, bytes, /*private_file=*/true);
  std::lock_guard lock(mu_);
  if (written.ok()) {
    on_disk_ = true;
  } else {
    dirty_ = true;
  }
  return written;
}

void HashCache::forget_all() {
  std::lock_guard save_lock(save_mu_);
  std::lock_guard lock(mu_);
  folders_.clear();
  dirty_ = false;
  on_disk_ = false;
  if (opened_) {
    std::error_code ec;
    fs::remove(file_, ec);
  }
}

std::size_t HashCache::entry_count() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [folder, files] : folders_) n += files.size();
  return n;
}

// ---- Entry points ---------------------------------------------------------------

Result<ModFile> file_info(App& app, const std::string& folder, const std::string& file_name, HashMode mode) {
  const std::string path = path_to_utf8(path_from_utf8(folder) / path_from_utf8(file_name));
  const std::int64_t now = clock_now();
  const auto identity = read_identity(path);
  // Part files are never answered from or stored in the cache: a download or
  // a repair may be writing their blocks at this very moment, and a lookup
  // must show what is on disk now. Reading them every time is how a part file
  // is never trusted from the cache. Only mod file names are cached (folder
  // scans keep their entries tidy); everything else, including the fallback
  // to "{name}.part" and every error, is the scanner's own lookup.
  if (mode == HashMode::None || !identity || !file_scanner::is_mod_file_name(file_scanner::record_name(path))) {
    return file_scanner::file_info(folder, file_name, mode);
  }
  return scan_through_cache(opened(app), path, mode, now, identity);
}

// ---- Part files ---------------------------------------------------------------------

namespace {
std::size_t blocks_of(const ModFile& record) {
  return record.blocks ? record.blocks->size() : 0;
}
}  // namespace

std::optional<ModFile> FileHashMemo::find(const std::string& path, const FileIdentity& identity) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path != path) continue;
    if (it->identity != identity) {
      // That version is gone for good.
      blocks_ -= blocks_of(it->record);
      entries_.erase(it);
      return std::nullopt;
    }
    entries_.splice(entries_.begin(), entries_, it);
    ModFile f = it->record;
    f.name = file_scanner::record_name(path);
    return f;
  }
  return std::nullopt;
}

void FileHashMemo::remember(const std::string& path, const FileIdentity& identity, const ModFile& record) {
  if (!is_complete_record(record, identity) || !record.blocks || record.blocks->size() > max_blocks_) return;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path != path) continue;
    blocks_ -= blocks_of(it->record);
    entries_.erase(it);
    break;
  }
  while (!entries_.empty() && (entries_.size() >= max_entries_ || blocks_ + record.blocks->size() > max_blocks_)) {
    drop_least_recent();
  }
  entries_.push_front(Entry{path, identity, record});
  blocks_ += record.blocks->size();
}

void FileHashMemo::drop_least_recent() {
  blocks_ -= blocks_of(entries_.back().record);
  entries_.pop_back();
}

std::size_t FileHashMemo::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- The inventory server's lookups -----------------------------------------------------

std::optional<Result<ModFile>> known_file_info(App& app, const std::string& folder, const std::string& file_name) {
  auto target = file_scanner::file_info_target(folder, file_name);
  if (!target) return Result<ModFile>(std::move(target).take_error());
  const auto identity = read_identity(target->path);
  // What cannot be identified is left to the reading step, which reports it.
  if (!identity) return std::nullopt;
  std::optional<ModFile> hit = in_cache_file(target->path)
                                   ? opened(app).find(target->path, *identity, HashMode::WithBlocks)
                                   : app.hash_memo.find(target->path, *identity);
  if (!hit) return std::nullopt;
  return Result<ModFile>(std::move(*hit));
}

Result<ModFile> read_file_info(App& app, const std::string& folder, const std::string& file_name,
                               std::stop_token stop) {
  auto target = file_scanner::file_info_target(folder, file_name);
  if (!target) return std::move(target).take_error();
  const std::int64_t now = clock_now();
  const auto identity = read_identity(target->path);
  if (!in_cache_file(target->path)) return scan_into_memo(app.hash_memo, target->path, now, identity, std::move(stop));
  return scan_through_cache(opened(app), target->path, HashMode::WithBlocks, now, identity, std::move(stop));
}

Result<std::vector<ModFile>> scan_directory(App& app, const std::string& folder, HashMode mode) {
  if (mode == HashMode::None) return file_scanner::scan_directory(folder, mode);
  HashCache& cache = opened(app);
  std::mutex seen_mu;
  std::vector<std::string> seen;
  const file_scanner::FileScan scan_one = [&](const std::string& path, HashMode m) {
    {
      std::lock_guard lock(seen_mu);
      seen.push_back(path_to_utf8(path_from_utf8(path).filename()));
    }
    return scan_through_cache(cache, path, m);
  };
  auto files = file_scanner::scan_directory_using(folder, mode, scan_one);
  if (files.ok()) cache.drop_unseen(folder, seen);
  return files;
}

Status end_cycle(App& app, const std::vector<std::string>& folders) {
  HashCache& cache = opened(app);
  cache.keep_only_folders(folders);
  return cache.save();
}

void forget_all(App& app) {
  opened(app).forget_all();
}

}  // namespace kalvreth::hash_cache
