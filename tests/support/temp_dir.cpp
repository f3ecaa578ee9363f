// Temporary folders and file helpers for tests.
#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/file_io.hpp"

namespace kalvreth::testing {

// Gives a test its own folder, made here under a unique name and deleted by the destructor, along
// with helpers for whole-file access, repeatable bytes and permission checks. Setup and the read
// and write helpers throw on failure, so a test stops at the cause, while cleanup ignores errors.
TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, created only when nobody has it yet.
  std::random_device seed;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const auto candidate = std::filesystem::temp_directory_path() / ("kalvreth-test-" + std::to_string(seed()));
    if (std::filesystem::create_directory(candidate)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "kalvreth-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a mutable buffer, and `tmpl`
  // then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing when something cannot be removed.
  std::error_code ec;
  // A test may have taken rights away from the folder, and without them its contents could not be
  // deleted. Only the top folder is restored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  // For an empty file this sets the fail bit on `ss`, but str() still returns the correct empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  std::size_t i = 0;
  // Each draw fills eight bytes, lowest first, independent of the machine's byte order. For n =
  // 11, one draw fills bytes 0 to 7 and three more give one byte each.
  for (; i + 8 <= n; i += 8) {
    const auto v = gen();
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  for (; i < n; ++i) out[i] = static_cast<char>(gen());
  return out;
}

bool is_owner_only_file(const std::filesystem::path& p) {
#ifdef _WIN32
  file_io::File file;
  file_io::FileStatus status;
  return file_io::open(p, file_io::Mode::read, file) == 0 && file_io::status(file, status) == 0 && !status.shared;
#else
  struct stat st {};
  // The mask drops the file type bits, and the match is exact: 0400 fails as well as 0644.
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
#endif
}

bool running_under_wine() {
#ifdef _WIN32
  // Wine's ntdll has this export; Windows' has not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kalvreth::testing
