// Loopback ports on Windows: a free port, and who listens on one, read from
// the system's table of TCP listeners (under Wine, the host's own) and from
// synthetic tables where the owners matter.

#include <gtest/gtest.h>

#include "support.hpp"  // winsock2.h and iphlpapi.h before the rest

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ports.hpp"
#include "platform/process_win32.hpp"

namespace vellmora::platform {
namespace {

bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A TCP socket bound to 127.0.0.1:port, or INVALID_SOCKET.
SOCKET bound_to_loopback(std::uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
  ::closesocket(s);
  return INVALID_SOCKET;
}

TEST(FreeLoopbackPort, GivesAPortThatCanBeBound) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_GT(*port, 0);
  SOCKET s = bound_to_loopback(*port);
  EXPECT_NE(s, INVALID_SOCKET);
  ::closesocket(s);
}

// Wine names no owner: every listener's is 0. Its rows are given this owner
// instead, so that reading the system's own table (its size, its byte order,
// its addresses) is proven there too; on Windows no listener has owner 0.
DWORD assigned_owner = 0;
DWORD WINAPI table_with_owners_assigned(PVOID table, PDWORD size, BOOL sorted, ULONG family,
                                        TCP_TABLE_CLASS table_class, ULONG reserved) {
  const DWORD result = ::GetExtendedTcpTable(table, size, sorted, family, table_class, reserved);
  if (result != NO_ERROR) return result;
  if (family == AF_INET) {
    auto* rows = static_cast<MIB_TCPTABLE_OWNER_PID*>(table);
    for (DWORD i = 0; i < rows->dwNumEntries; ++i)
      if (rows->table[i].dwOwningPid == 0) rows->table[i].dwOwningPid = assigned_owner;
  } else {
    auto* rows = static_cast<MIB_TCP6TABLE_OWNER_PID*>(table);
    for (DWORD i = 0; i < rows->dwNumEntries; ++i)
      if (rows->table[i].dwOwningPid == 0) rows->table[i].dwOwningPid = assigned_owner;
  }
  return result;
}

TEST(LoopbackListener, NamesWhoTakesTheConnectionFromTheSystemsTable) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  const int self = static_cast<int>(::GetCurrentProcessId());
  SOCKET s = bound_to_loopback(*port);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_EQ(::listen(s, 4), 0);
  // As the system gives it: on Windows the owner is this process; under
  // Wine it is 0, which is nobody.
  EXPECT_EQ(loopback_listener(*port, self), under_wine() ? LoopbackListener::none : LoopbackListener::process);

  windows_test::RestoreCalls restore_calls;
  win32::calls().get_extended_tcp_table = table_with_owners_assigned;
  assigned_owner = static_cast<DWORD>(self);
  EXPECT_EQ(loopback_listener(*port, self), LoopbackListener::process);
  EXPECT_EQ(loopback_listener(*port, self + 4), LoopbackListener::other);
  ::closesocket(s);
  EXPECT_EQ(loopback_listener(*port, self), LoopbackListener::none) << "closed";

  s = bound_to_loopback(*port);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(loopback_listener(*port, self), LoopbackListener::none) << "bound, not listening";
  ::closesocket(s);
}

// What the management process asks while its core starts: a listener on the
// controller's port that is not the core's is another program's, and the
// start is given up. The real core listens on its controller first and on
// its mixed port a moment later; under Wine neither listener has an owner.
// Neither may be taken for another program's at any step.
TEST(LoopbackListener, ACoreListeningOnItsControllerBeforeItsMixedPortIsNotAnotherProgram) {
  auto api = free_loopback_port();
  ASSERT_TRUE(api) << api.error();
  SOCKET hold = bound_to_loopback(*api);  // two different ports
  auto mixed = free_loopback_port();
  ::closesocket(hold);
  ASSERT_TRUE(mixed) << mixed.error();

  SpawnOptions options;
  options.program = windows_test::stand_in_child().string();
  options.args = {"core", std::to_string(*api), std::to_string(*mixed)};
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  auto core = ChildProcess::spawn(options);
  ASSERT_TRUE(core) << core.error();
  const int pid = static_cast<int>(core->pid());
  const LoopbackListener listening = under_wine() ? LoopbackListener::none : LoopbackListener::process;
  UniqueHandle out = core->take_stdout();
  LineReader status(out.get());
  std::string line;

  ASSERT_EQ(status.read_line(line), LineReader::Outcome::line);
  ASSERT_EQ(line, "controller\n");
  EXPECT_EQ(loopback_listener(*api, pid), listening);
  EXPECT_EQ(loopback_listener(*mixed, pid), LoopbackListener::none);

  ASSERT_TRUE(write_all(core->stdin_pipe().get(), "bind\n"));
  ASSERT_EQ(status.read_line(line), LineReader::Outcome::line);
  ASSERT_EQ(line, "mixed\n");
  EXPECT_EQ(loopback_listener(*api, pid), listening);
  EXPECT_EQ(loopback_listener(*mixed, pid), listening);

  core->stdin_pipe().reset();
  auto ended = core->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
}

// Synthetic tables: rows of both families, listening or not, as the system
// would give them for the class asked for.
struct Row {
  const char* address;  // IPv4 or IPv6 text
  std::uint16_t port;
  DWORD owner;
  DWORD state = MIB_TCP_STATE_LISTEN;
};

struct Tables {
  std::vector<Row> rows;
  DWORD v4_error = NO_ERROR;
  DWORD v6_error = NO_ERROR;
  // A row that appears just after the size was first asked for.
  bool grows = false;
};
Tables tables;

bool is_v6(const Row& row) { return std::strchr(row.address, ':') != nullptr; }

template <typename Table, typename Fill>
std::vector<unsigned char> table_bytes(const std::vector<const Row*>& rows, Fill fill) {
  std::vector<unsigned char> bytes(offsetof(Table, table) + rows.size() * sizeof(Table::table[0]));
  auto* table = reinterpret_cast<Table*>(bytes.data());
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) fill(table->table[i], *rows[i]);
  return bytes;
}

DWORD WINAPI synthetic_table(PVOID table, PDWORD size, BOOL, ULONG family, TCP_TABLE_CLASS table_class, ULONG) {
  const bool v6 = family == AF_INET6;
  if (DWORD error = v6 ? tables.v6_error : tables.v4_error; error != NO_ERROR) return error;
  std::vector<const Row*> rows;
  for (const Row& row : tables.rows) {
    if (is_v6(row) != v6) continue;
    const bool listening = row.state == MIB_TCP_STATE_LISTEN;
    if (table_class == TCP_TABLE_OWNER_PID_LISTENER && !listening) continue;
    if (table_class == TCP_TABLE_OWNER_PID_CONNECTIONS && listening) continue;
    if (table_class != TCP_TABLE_OWNER_PID_LISTENER && table_class != TCP_TABLE_OWNER_PID_CONNECTIONS &&
        table_class != TCP_TABLE_OWNER_PID_ALL)
      return ERROR_NOT_SUPPORTED;  // rows of another layout
    rows.push_back(&row);
  }
  std::vector<unsigned char> bytes;
  if (v6) {
    bytes = table_bytes<MIB_TCP6TABLE_OWNER_PID>(rows, [](MIB_TCP6ROW_OWNER_PID& out, const Row& row) {
      ::inet_pton(AF_INET6, row.address, out.ucLocalAddr);
      out.dwLocalPort = htons(row.port);
      out.dwState = row.state;
      out.dwOwningPid = row.owner;
    });
  } else {
    bytes = table_bytes<MIB_TCPTABLE_OWNER_PID>(rows, [](MIB_TCPROW_OWNER_PID& out, const Row& row) {
      ::inet_pton(AF_INET, row.address, &out.dwLocalAddr);
      out.dwLocalPort = htons(row.port);
      out.dwState = row.state;
      out.dwOwningPid = row.owner;
    });
  }
  if (table == nullptr || *size < bytes.size()) {
    *size = static_cast<DWORD>(bytes.size());
    if (tables.grows) {
      tables.grows = false;
      tables.rows.push_back({"10.1.2.3", 443, 99});
    }
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(table, bytes.data(), bytes.size());
  *size = static_cast<DWORD>(bytes.size());
  return NO_ERROR;
}

TEST(LoopbackListener, TellsOwnersApartInTheTable) {
  constexpr std::uint16_t port = 8080;     // 0x1F90
  constexpr std::uint16_t swapped = 36895;  // 0x901F, the same bytes the other way round
  constexpr DWORD self = 1200, other = 3400;
  constexpr DWORD established = MIB_TCP_STATE_ESTAB, time_wait = MIB_TCP_STATE_TIME_WAIT;
  struct Case {
    const char* name;
    std::vector<Row> rows;
    LoopbackListener want;
    bool grows = false;
  } cases[] = {
      {"nothing listens", {}, LoopbackListener::none},
      {"ours on 127.0.0.1", {{"127.0.0.1", port, self}}, LoopbackListener::process},
      {"ours on [::] only", {{"::", port, self}}, LoopbackListener::process},
      {"another's on 127.0.0.1", {{"127.0.0.1", port, other}}, LoopbackListener::other},
      {"another's on 0.0.0.0", {{"0.0.0.0", port, other}}, LoopbackListener::other},
      {"another's on [::]", {{"::", port, other}}, LoopbackListener::other},
      {"ours beside another's", {{"0.0.0.0", port, other}, {"127.0.0.1", port, self}}, LoopbackListener::process},
      {"where 127.0.0.1 does not lead, or another port",
       {{"192.168.1.2", port, other},
        {"::1", port, other},
        {"fe80::1", port, other},
        {"127.0.0.1", swapped, other},
        {"127.0.0.1", port + 1, other}},
       LoopbackListener::none},
      {"another's connections on the port, no listener",
       {{"127.0.0.1", port, other, established}, {"0.0.0.0", port, other, time_wait}, {"::", port, other, established}},
       LoopbackListener::none},
      {"owner 0 on every address", {{"127.0.0.1", port, 0}, {"0.0.0.0", port, 0}, {"::", port, 0}},
       LoopbackListener::none},
      {"owner 0 beside ours", {{"127.0.0.1", port, 0}, {"::", port, self}}, LoopbackListener::process},
      {"owner 0 beside another's", {{"127.0.0.1", port, 0}, {"::", port, other}}, LoopbackListener::other},
      {"the table grows while it is read", {{"127.0.0.1", port, self}}, LoopbackListener::process, true},
  };
  windows_test::RestoreCalls restore_calls;
  win32::calls().get_extended_tcp_table = synthetic_table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tables = {c.rows, NO_ERROR, NO_ERROR, c.grows};
    auto listener = loopback_listener(port, static_cast<int>(self));
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(*listener, c.want);
  }
}

// Without IPv6 there is no second table; without the first, no answer.
TEST(LoopbackListener, AMissingIPv6TableIsNoListenerThereAMissingIPv4TableIsAnError) {
  windows_test::RestoreCalls restore_calls;
  win32::calls().get_extended_tcp_table = synthetic_table;
  tables = {{{"127.0.0.1", 8080, 1200}}, NO_ERROR, ERROR_NOT_SUPPORTED};
  EXPECT_EQ(loopback_listener(8080, 1200), LoopbackListener::process);
  tables = {{{"::", 8080, 1200}}, ERROR_NOT_SUPPORTED, NO_ERROR};
  auto failed = loopback_listener(8080, 1200);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), static_cast<int>(ERROR_NOT_SUPPORTED));
}

}  // namespace
}  // namespace vellmora::platform
