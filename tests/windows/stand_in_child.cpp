// The child the Windows process tests start. Its first argument picks what
// it does:
//   args ...   writes each further argument, as the C runtime parsed it
//              from the command line, on a line of its own
//   console    writes how many processes share its console (0: it has
//              none)
//   exit N     ends with exit code N
//   wait       waits forever (to be killed)
//   echo       writes back every line of its input until its input ends,
//              then ends
//   start tied|free
//              starts itself in "wait" mode as a child of its own, ending
//              with it (tied) or not (free), writes that child's process id
//              on a line and ends at the end of its input
//   opened EVENT FILE ADDRESS
//              a browser as the shell starts one: writes ADDRESS to FILE,
//              then sets the named event EVENT
//   engine     the management process's side of the start-up exchange:
//              reads one line, the launch record; when it is valid, answers
//              {"ready":true} and then treats the next line, end of input or
//              a read error as the order to stop (exit 0); an invalid
//              record ends it with code 1 and no output
//   core API MIXED
//              a proxy core's listeners in the real core's order: listens
//              on 127.0.0.1:API (its controller) and writes "controller",
//              then at the next line of its input listens on
//              127.0.0.1:MIXED and writes "mixed", and ends at the end of
//              its input
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process_win32.hpp"
#include "platform/win32_text.hpp"
#include "records/readers.hpp"

using namespace vellmora::platform;

namespace {

void say(std::string_view text) { (void)write_all(::GetStdHandle(STD_OUTPUT_HANDLE), text); }

int engine() {
  LineReader input(::GetStdHandle(STD_INPUT_HANDLE));
  std::string line;
  if (input.read_line(line) != LineReader::Outcome::line) return 1;
  auto launch = vellmora::parse_launch(line);
  if (!launch) return 1;
  say("{\"ready\":true}\n");
  (void)input.read_line(line);
  return 0;
}

int start(bool tied) {
  auto self = current_executable_path();
  if (!self) return 2;
  SpawnOptions options;
  options.program = self->string();
  options.args = {"wait"};
  options.end_with_parent = tied;
  auto child = ChildProcess::spawn(options);
  if (!child) return 2;
  say(std::to_string(child->pid()) + "\n");
  LineReader input(::GetStdHandle(STD_INPUT_HANDLE));
  std::string line;
  while (input.read_line(line) == LineReader::Outcome::line) {
  }
  return 0;
}

int opened(const std::string& event_name, const std::string& file, const std::string& address) {
  const auto wide_file = win32::widen(file);
  const auto wide_event = win32::widen(event_name);
  if (!wide_file || !wide_event) return 2;
  HANDLE out = ::CreateFileW(wide_file->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 2;
  const bool written = static_cast<bool>(write_all(out, address));
  ::CloseHandle(out);
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, wide_event->c_str());
  if (event == nullptr) return 2;
  ::SetEvent(event);
  ::CloseHandle(event);
  return written ? 0 : 2;
}

// A socket listening on 127.0.0.1:port, or INVALID_SOCKET.
SOCKET listen_on_loopback(int port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 4) == 0) return s;
  ::closesocket(s);
  return INVALID_SOCKET;
}

int core(int api, int mixed) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  LineReader input(::GetStdHandle(STD_INPUT_HANDLE));
  std::string line;
  if (listen_on_loopback(api) == INVALID_SOCKET) return 2;
  say("controller\n");
  if (input.read_line(line) != LineReader::Outcome::line) return 2;
  if (listen_on_loopback(mixed) == INVALID_SOCKET) return 2;
  say("mixed\n");
  while (input.read_line(line) == LineReader::Outcome::line) {
  }
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* raw = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::narrow(raw[i]));
  ::LocalFree(raw);
  if (args.empty()) return 2;

  const std::string& mode = args[0];
  if (mode == "args") {
    for (std::size_t i = 1; i < args.size(); ++i) say(args[i] + "\n");
    return 0;
  }
  if (mode == "console") {
    DWORD ids[8];
    const DWORD sharing = ::GetConsoleProcessList(ids, 8);
    say("console processes: " + std::to_string(sharing) + "\n");
    return 0;
  }
  if (mode == "exit" && args.size() == 2) return std::stoi(args[1]);
  if (mode == "wait") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "echo") {
    LineReader input(::GetStdHandle(STD_INPUT_HANDLE));
    std::string line;
    while (input.read_line(line) == LineReader::Outcome::line) say(line);
    return 0;
  }
  if (mode == "start" && args.size() == 2) return start(args[1] == "tied");
  if (mode == "opened" && args.size() == 4) return opened(args[1], args[2], args[3]);
  if (mode == "engine") return engine();
  if (mode == "core" && args.size() == 3) return core(std::stoi(args[1]), std::stoi(args[2]));
  return 2;
}
