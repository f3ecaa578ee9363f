// The file layer on Windows: see file_io.hpp. Every path goes to the wide
// (UTF-16) functions, with the \\?\ prefix once it nears MAX_PATH; files are
// shared for reading, writing and deleting, as POSIX files are.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which these expect.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/file_io.hpp"

namespace kalvreth::file_io {
namespace {

// Carries out the file operations with Win32 handles, held by File as integers. Paths pass through
// windows_path before they reach a system call, and failures come back as Win32 codes that the
// is_... tests and error_text understand. Access by owner only is expressed as a DACL: the user's
// SID is looked up once, two descriptors are built from it once, and opening, folder creation and
// later tightening all draw on that pair. Transfers are cut into pieces because the system calls
// take 32-bit lengths.
HANDLE handle_of(std::intptr_t file) {
  return reinterpret_cast<HANDLE>(file);
}

ErrorCode last_error() {
  // Call this directly after the failing function, since a later system call may overwrite the
  // thread's error code.
  return static_cast<ErrorCode>(::GetLastError());
}

// The current user's account, as a SID (nullptr when it cannot be read).
PSID current_user_sid() {
  // The returned SID points into this buffer, so the buffer has to live as long as the process.
  // Moving the unique_ptr into it does not change the address.
  static std::unique_ptr<std::byte[]> buffer;
  static std::once_flag once;
  // Runs once even when it fails: the buffer then stays empty and later calls return nullptr
  // without another attempt.
  std::call_once(once, [] {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    // The first query has no buffer and only reports the size needed; if that stays 0, the second
    // query is skipped.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto data = std::make_unique<std::byte[]>(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, data.get(), size, &size)) buffer = std::move(data);
    ::CloseHandle(token);
  });
  return buffer ? reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid : nullptr;
}

// A protected DACL that gives the current user full access and nobody else
// any (nullptr when it cannot be built). A folder's is inherited by what is
// made in it.
PSECURITY_DESCRIPTOR owner_only_descriptor(bool inherited = false) {
  // Index 0 is for files and index 1 for folders. They are kept for the life of the process, so
  // callers must not free them.
  static PSECURITY_DESCRIPTOR descriptors[2] = {nullptr, nullptr};
  static std::once_flag once;
  std::call_once(once, [] {
    PSID user = current_user_sid();
    LPWSTR sid_text = nullptr;
    if (user == nullptr || !::ConvertSidToStringSidW(user, &sid_text)) return;
    const std::wstring sid(sid_text);
    ::LocalFree(sid_text);
    // P blocks entries inherited from the parent folder, A with FA allows full access, and OICI in
    // the folder's version passes the entry on to files and sub-folders made inside.
    const std::wstring sddl[2] = {L"D:P(A;;FA;;;" + sid + L")", L"D:P(A;OICI;FA;;;" + sid + L")"};
    for (int i = 0; i < 2; ++i) {
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl[i].c_str(), SDDL_REVISION_1, &descriptors[i],
                                                             nullptr);
    }
  });
  return descriptors[inherited ? 1 : 0];
}

// Gives the open file or folder the owner-only DACL.
ErrorCode set_owner_only(HANDLE h, bool inherited) {
  PSECURITY_DESCRIPTOR descriptor = owner_only_descriptor(inherited);
  if (descriptor == nullptr) return ERROR_INVALID_SECURITY_DESCR;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // `dacl` points into the shared descriptor and is not to be freed.
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return last_error();
  // SetSecurityInfo returns its error code directly instead of through GetLastError. The PROTECTED
  // flag keeps the parent folder's entries from being merged back in.
  return static_cast<ErrorCode>(::SetSecurityInfo(h, SE_FILE_OBJECT,
                                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                  nullptr, nullptr, dacl, nullptr));
}

}  // namespace

// Returns short paths, and those already prefixed, unchanged. When long enough, C:/data/x becomes
// \\?\C:\data\x, and the share path \\server\share\x becomes \\?\UNC\server\share\x.
std::wstring windows_path(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  // CreateDirectoryW stops at 248 characters, the file functions at 260.
  if (native.size() < 240 || native.starts_with(L"\\\\?\\")) return native;
  std::error_code ec;
  // Windows does not normalise a prefixed path, so relative parts, "..", and forward slashes have
  // to be resolved here first.
  std::wstring full = std::filesystem::absolute(path, ec).lexically_normal().native();
  if (ec) full = native;
  for (auto& c : full)
    if (c == L'/') c = L'\\';
  // substr(2) drops the two leading backslashes, since the UNC prefix already ends in one.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

ErrorCode File::close() {
  // As INVALID is stored before CloseHandle runs, a second close, or the destructor after an
  // explicit close, does nothing.
  if (handle_ == INVALID) return 0;
  return ::CloseHandle(handle_of(std::exchange(handle_, INVALID))) ? 0 : last_error();
}

ErrorCode open(const PathArg& path, Mode mode, File& out, OpenOptions options) {
  // READ_CONTROL is requested in every mode because status() reads the file's DACL through this
  // handle.
  DWORD access = READ_CONTROL;
  // OPEN_ALWAYS creates a missing file and keeps the content of an existing one; the modes that
  // need something else override it below.
  DWORD disposition = OPEN_ALWAYS;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case Mode::read:
      access |= GENERIC_READ;
      disposition = OPEN_EXISTING;
      flags |= FILE_FLAG_SEQUENTIAL_SCAN;
      break;
    case Mode::write_truncate:
      access |= GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::write_keep:
      access |= GENERIC_WRITE;
      break;
    case Mode::read_write_keep:
      access |= GENERIC_READ | GENERIC_WRITE;
      break;
    case Mode::append:
      // Append data only: every write lands at the end, as with O_APPEND.
      access |= FILE_APPEND_DATA | SYNCHRONIZE;
      break;
    case Mode::create_new:
      access |= GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (options.owner_only) {
    // Changing the DACL through the handle needs WRITE_DAC, so restrict_to_owner depends on the
    // file having been opened with owner_only.
    access |= WRITE_DAC;
    attributes.lpSecurityDescriptor = owner_only_descriptor();
  }
  // Opens a link itself instead of its target, so that the check below can recognise and refuse
  // it.
  if (options.no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const std::wstring wide = windows_path(path.get());
  // Sharing all three kinds of access lets others read, write, rename or delete the file while
  // this handle is open.
  HANDLE h = ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                           disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  // Read at once: the calls below may change it.
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  // From here File owns the handle, so the early return below closes it.
  File file(reinterpret_cast<std::intptr_t>(h));
  if (options.no_follow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // The code is_link() looks for; it plays the part of ELOOP on POSIX.
      return ERROR_CANT_RESOLVE_FILENAME;
    }
  }
  // A handle that existed before the call kept its old DACL: make it ours.
  if (options.owner_only && existed) {
    (void)restrict_to_owner(file);
  }
  // Reached only on success, so a failed open leaves `out` untouched; otherwise the file it held
  // before is closed.
  out = std::move(file);
  return 0;
}

ErrorCode status(const File& file, FileStatus& out) {
  HANDLE h = handle_of(file.handle());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return last_error();
  // Joins the two 32-bit halves: high 1 and low 0 give 4294967296 bytes.
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  FILE_STANDARD_INFO standard{};
  out.allocated = ::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)
                      ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart)
                      : out.size;
  out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The type test keeps pipes and consoles from counting as regular files.
  out.regular = !out.directory && ::GetFileType(h) == FILE_TYPE_DISK;
  out.shared = false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor) ==
      ERROR_SUCCESS) {
    PSID user = current_user_sid();
    if (dacl == nullptr) {
      out.shared = true;  // no DACL: everybody has access
    } else {
      // A DACL with no entries grants nobody access and so leaves `shared` false. The list lies
      // inside `descriptor`, which must not be freed until the loop is done.
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        // Other kinds of entry, such as denials, are passed over; only a plain grant can mark the
        // file as shared.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        // SidStart is the first field of a SID stored inside the entry itself, so its address
        // serves as the SID.
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        // A grant to any other account counts, system and administrator accounts included. If the
        // user's own SID is unknown, every grant counts.
        if (user == nullptr || !::EqualSid(sid, user)) out.shared = true;
      }
    }
    ::LocalFree(descriptor);
  }
  return 0;
}

ErrorCode status(const PathArg& path, FileStatus& out) {
  const std::wstring wide = windows_path(path.get());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return last_error();
  out.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // The bytes on the disk: less than the size for a sparse or compressed file.
  DWORD high = 0;
  const DWORD low = ::GetCompressedFileSizeW(wide.c_str(), &high);
  // INVALID_FILE_SIZE can also be the true low half of a size, so it means failure only together
  // with an error code.
  out.allocated = low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR
                      ? out.size
                      : (static_cast<std::uint64_t>(high) << 32) | low;
  out.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.directory;
  out.shared = false;
  return 0;
}

ErrorCode read(const File& file, void* buf, std::size_t want, std::size_t& got) {
  got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < want) {
    // ReadFile takes a 32-bit length, so at most 1 GiB is asked for at a time: 3 GiB needs at
    // least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(want - got, 1U << 30));
    DWORD n = 0;
    if (!::ReadFile(handle_of(file.handle()), p + got, chunk, &n, nullptr)) {
      const ErrorCode e = last_error();
      // A pipe whose writer has gone is treated as the end of the data, not as an error.
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) break;
      return e;
    }
    if (n == 0) break;
    got += n;
  }
  return 0;
}

ErrorCode read_at(std::intptr_t file, void* buf, std::size_t want, std::uint64_t offset, std::size_t& got) {
  got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < want) {
    const std::uint64_t at = offset + got;
    // The offset travels in two halves: 5 GiB is 0x140000000, giving OffsetHigh 1 and Offset
    // 0x40000000. On a handle opened as here the call also moves the file position, unlike pread,
    // so do not mix it with read(), which continues from that position.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(want - got, 1U << 30));
    DWORD n = 0;
    if (!::ReadFile(handle_of(file), p + got, chunk, &n, &position)) {
      const ErrorCode e = last_error();
      // A read that starts at or past the end fails with this code; it becomes success with the
      // bytes gathered so far.
      if (e == ERROR_HANDLE_EOF) break;
      return e;
    }
    if (n == 0) break;
    got += n;
  }
  return 0;
}

ErrorCode write(const File& file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1U << 30));
    DWORD n = 0;
    if (!::WriteFile(handle_of(file.handle()), data.data(), chunk, &n, nullptr)) return last_error();
    // Success without progress would keep the loop going forever, so it is turned into an error.
    if (n == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(n);
  }
  return 0;
}

ErrorCode write_at(std::intptr_t file, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // Rebuilt for each piece, because `offset` advances by what the previous call wrote.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
    DWORD n = 0;
    if (!::WriteFile(handle_of(file), p, chunk, &n, &position)) return last_error();
    if (n == 0) return ERROR_WRITE_FAULT;
    p += n;
    size -= n;
    offset += n;
  }
  return 0;
}

ErrorCode resize(const File& file, std::uint64_t size) {
  // Sets the end directly, without moving the handle's file position as SetEndOfFile would
  // require.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFileInformationByHandle(handle_of(file.handle()), FileEndOfFileInfo, &end, sizeof end) ? 0 : last_error();
}

ErrorCode sync(const File& file) {
  // FlushFileBuffers needs a handle with write access.
  return ::FlushFileBuffers(handle_of(file.handle())) ? 0 : last_error();
}

ErrorCode restrict_to_owner(const File& file) {
  return set_owner_only(handle_of(file.handle()), false);
}

ErrorCode create_private_folder(const PathArg& path) {
  // Uses the inheritable descriptor, so files later made in the folder receive the same entry.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, owner_only_descriptor(true), FALSE};
  const std::wstring wide = windows_path(path.get());
  return ::CreateDirectoryW(wide.c_str(), &attributes) ? 0 : last_error();
}

ErrorCode make_owner_only(const PathArg& path, bool folder) {
  const std::wstring wide = windows_path(path.get());
  // Asks only for the right to read and change the DACL, not the contents. Windows opens a folder
  // only with FILE_FLAG_BACKUP_SEMANTICS, which is why `folder` decides that flag.
  HANDLE h = ::CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  File file(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return last_error();
  // Here a link, or below an entry of the other kind, is skipped and reported as success; the
  // POSIX version returns an error for a link.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return 0;
  if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) return 0;
  FileStatus st;
  if (auto e = status(file, st)) return e;
  // The DACL is rewritten only when someone else has access; a folder gets the version that its
  // new contents inherit.
  return st.shared ? set_owner_only(h, folder) : 0;
}

// Windows refuses to replace a file that someone has open, even for reading
// with every sharing flag (the interface reading a chat history, a virus
// scanner): such readers hold it for moments, so the replacement is tried
// again for up to two seconds before it fails.
ErrorCode rename_replace(const PathArg& from, const PathArg& to) {
  const std::wstring source = windows_path(from.get());
  const std::wstring target = windows_path(to.get());
  constexpr int kAttempts = 40;
  constexpr DWORD kPauseMs = 50;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const ErrorCode e = last_error();
    // Only the two codes an open target can cause are retried, and the last attempt returns
    // without sleeping: 40 attempts have 39 pauses of 50 ms, about 1.95 seconds. A lasting denial
    // therefore blocks the caller that long too.
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == kAttempts) return e;
    ::Sleep(kPauseMs);
  }
}

ErrorCode link_new(const PathArg& existing, const PathArg& created) {
  const std::wstring source = windows_path(existing.get());
  const std::wstring target = windows_path(created.get());
  // CreateHardLinkW takes the new name first, the reverse of this function's parameters.
  return ::CreateHardLinkW(target.c_str(), source.c_str(), nullptr) ? 0 : last_error();
}

ErrorCode remove(const PathArg& path) {
  const std::wstring wide = windows_path(path.get());
  return ::DeleteFileW(wide.c_str()) ? 0 : last_error();
}

// NTFS journals its metadata, and renames are made with MOVEFILE_WRITE_THROUGH.
ErrorCode sync_folder(const PathArg&) {
  return 0;
}

// FILE_FLAG_SEQUENTIAL_SCAN on every file opened for reading does the first;
// the system's read-ahead has no per-range hint.
void advise_sequential(const File&) {}
void advise_will_need(std::intptr_t, std::uint64_t, std::uint64_t) {}

bool is_not_found(ErrorCode code) {
  // The second code means that a folder on the way is missing; POSIX reports both cases as ENOENT.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}
bool is_already_there(ErrorCode code) {
  // Creating a file with CREATE_NEW reports the first code, creating a folder or hard link the
  // second.
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}
bool is_link(ErrorCode code) {
  return code == ERROR_CANT_RESOLVE_FILENAME;
}
bool is_no_hard_links(ErrorCode code) {
  return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED || code == ERROR_TOO_MANY_LINKS;
}
ErrorCode too_large() {
  return ERROR_FILE_TOO_LARGE;
}

std::string error_message(ErrorCode code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Stays in place when the system has no text for the code.
  std::string message = "Unknown error";
  // Going through a path reuses its UTF-16 to UTF-8 conversion.
  if (n > 0) message = path_to_utf8(std::filesystem::path(std::wstring(buffer, n)));
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's messages end with a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

std::string error_text(ErrorCode code) {
  // On an English system code 2 gives "The system cannot find the file specified. (os error 2)".
  return error_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace kalvreth::file_io
#endif
