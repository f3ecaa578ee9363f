// Ports and processes on Windows, answered natively: the UDP tables of the IP
// helper with their owning process ids, image names from a ToolHelp snapshot,
// TerminateProcess. (The port diagnostics themselves ask netstat, tasklist and
// taskkill, as the Windows tools report it to the user.)
#include "platform/windows/windows_parts.hpp"

// After windows.h, which these expect.
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <ws2tcpip.h>

#ifdef _MSC_VER
#pragma comment(lib, "iphlpapi.lib")
#pragma comment(lib, "ws2_32.lib")
#endif

namespace kalvreth::platform::windows_impl {
namespace {

// The whole table of one address family; it can grow between the size query
// and the read, so ask again while it does.
std::vector<char> udp_table(ULONG family) {
  std::vector<char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD rc =
        ::GetExtendedUdpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size);
  }
  return {};
}

}  // namespace

std::optional<std::uint32_t> udp_port_owner_pid(std::uint16_t port) {
  // Ports are kept in network byte order in the low 16 bits.
  const auto matches = [port](DWORD local_port) { return ::ntohs(static_cast<u_short>(local_port)) == port; };
  const auto v4 = udp_table(AF_INET);
  if (!v4.empty()) {
    const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
      if (matches(table->table[i].dwLocalPort)) return table->table[i].dwOwningPid;
  }
  const auto v6 = udp_table(AF_INET6);
  if (!v6.empty()) {
    const auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
      if (matches(table->table[i].dwLocalPort)) return table->table[i].dwOwningPid;
  }
  return std::nullopt;
}

std::optional<std::string> image_name_of(std::uint32_t pid) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return narrow(entry.szExeFile);
  }
  return std::nullopt;
}

Status terminate_process(std::uint32_t pid) {
  Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return Error{system_text(::GetLastError())};
  if (!::TerminateProcess(process.get(), 1)) return Error{system_text(::GetLastError())};
  // Termination completes asynchronously; the caller tests the port next.
  ::WaitForSingleObject(process.get(), 2000);
  return ok_status();
}

}  // namespace kalvreth::platform::windows_impl
