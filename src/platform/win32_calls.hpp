#pragma once
// The Win32 calls of the Windows layers whose arguments or failures no test
// can see through the system itself: the access a key is opened with, the
// buffer a value is read into, WinINet's announcement (nothing observable
// follows it), the credential manager's errors other than "not found" (its
// store cannot be made to fail from outside), a disk that fails a write or a
// flush, and the system's table of TCP listeners (which process owns each
// row is not something a test can arrange, and Wine names no owner at all).
// The layers call these through one table, which holds the real functions;
// a test replaces an entry to record the arguments, to fail or to give a
// synthetic result, and puts it back. Every other call goes to the system
// directly and is tested there, under Wine.
//
// The application data writer in base/ uses it too: the table is only
// declarations and the system's own functions, no platform code.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wincred.h>
#include <wininet.h>

namespace vellmora::platform::win32 {

struct Calls {
  decltype(&::RegOpenKeyExW) reg_open_key_ex = &::RegOpenKeyExW;
  decltype(&::RegQueryValueExW) reg_query_value_ex = &::RegQueryValueExW;
  decltype(&::InternetSetOptionW) internet_set_option = &::InternetSetOptionW;
  decltype(&::CredReadW) cred_read = &::CredReadW;
  decltype(&::CredWriteW) cred_write = &::CredWriteW;
  decltype(&::CredDeleteW) cred_delete = &::CredDeleteW;
  decltype(&::WriteFile) write_file = &::WriteFile;
  decltype(&::FlushFileBuffers) flush_file_buffers = &::FlushFileBuffers;
  decltype(&::GetExtendedTcpTable) get_extended_tcp_table = &::GetExtendedTcpTable;
};

// The table in use. Tests change it only while no layer call is under way.
inline Calls& calls() {
  static Calls table;
  return table;
}

}  // namespace vellmora::platform::win32
