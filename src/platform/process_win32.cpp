#include "platform/process_win32.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/win32_text.hpp"

namespace vellmora::platform {

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void* UniqueHandle::release() {
  void* handle = handle_;
  handle_ = nullptr;
  return handle;
}

void UniqueHandle::reset(void* handle) {
  if (handle_ != nullptr) ::CloseHandle(handle_);
  handle_ = handle;
}

std::expected<void, Win32Error> write_all(void* handle, std::string_view data) {
  if (handle == nullptr) return std::unexpected(Win32Error{ERROR_INVALID_HANDLE});
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr))
      return std::unexpected(Win32Error{::GetLastError()});
    data.remove_prefix(written);
  }
  return {};
}

LineReader::Outcome LineReader::read_line(std::string& out) {
  out.clear();
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.data() + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      if (nl != nullptr) {
        const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
        out.append(start, len);
        begin_ += len;
        return Outcome::line;
      }
      out.append(start, end_ - begin_);
      begin_ = end_ = 0;
    }
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer_.data(), static_cast<DWORD>(buffer_.size()), &got, nullptr)) {
      // The writer closing its end of an anonymous pipe is end of input.
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return Outcome::eof;
      return Outcome::error;
    }
    if (got == 0) return Outcome::eof;
    begin_ = 0;
    end_ = got;
  }
}

std::wstring windows_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  // The program name is parsed without backslash escapes; a Windows path
  // cannot hold a quote, so plain quotes around it suffice.
  std::wstring line = L"\"";
  line += program;
  line += L'"';
  for (const std::wstring& arg : args) {
    line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal except right before a quote, where each
      // must be doubled and the quote itself escaped.
      if (c == L'"') backslashes = backslashes * 2 + 1;
      line.append(backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    // Before the closing quote, every backslash is doubled.
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

namespace {

std::unexpected<Win32Error> last_error() { return std::unexpected(Win32Error{::GetLastError()}); }

// Taken around making the job and starting the child, up to closing our
// copies of the child's ends. Making those ends inheritable happens before
// it, so another spawn of ours can start its child in between: what keeps
// the ends out of that child is the handle list each spawn hands to
// CreateProcessW, not this lock.
std::mutex& spawn_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<UniqueHandle, Win32Error> open_null(bool for_reading) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = ::CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return UniqueHandle(handle);
}

// An inheritable copy of one of our own standard handles; empty when we
// have none (a program without a console).
std::expected<UniqueHandle, Win32Error> inherit_own(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return last_error();
  return UniqueHandle(copy);
}

// Both ends non-inheritable; the caller marks the child's end inheritable.
std::expected<std::pair<UniqueHandle, UniqueHandle>, Win32Error> make_pipe() {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error();
  return std::pair{UniqueHandle(read), UniqueHandle(write)};
}

// The job of the children that must end with this process. It kills every
// process in it when its last handle closes, and the only handle is this
// process's own (not inheritable, so no child holds the job open): when this
// process ends, however it ends, the system closes the handle and the
// children go. Made on first use and kept for the life of the process; a
// failure to make it is that spawn's error, and the next spawn tries again.
// Called under the spawn lock.
std::expected<HANDLE, Win32Error> ending_job() {
  static HANDLE job = nullptr;
  if (job != nullptr) return job;
  UniqueHandle made(::CreateJobObjectW(nullptr, nullptr));
  if (!made.valid()) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return last_error();
  job = made.release();
  return job;
}

struct AttributeList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

std::expected<ChildProcess, Win32Error> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.stderr_mode == Stdio::pipe) return std::unexpected(Win32Error{ERROR_INVALID_PARAMETER});
  const auto program = win32::widen(options.program);
  if (!program || program->empty()) return std::unexpected(Win32Error{ERROR_INVALID_PARAMETER});
  std::vector<std::wstring> args;
  for (const std::string& arg : options.args) {
    auto wide = win32::widen(arg);
    if (!wide) return std::unexpected(Win32Error{ERROR_INVALID_PARAMETER});
    args.push_back(std::move(*wide));
  }
  std::wstring command_line = windows_command_line(*program, args);

  UniqueHandle child_in, child_out, child_err, parent_in, parent_out;
  auto standard = [&](Stdio mode, bool is_input, DWORD which, UniqueHandle& child_end,
                      UniqueHandle& parent_end) -> std::expected<void, Win32Error> {
    switch (mode) {
      case Stdio::null: {
        auto null = open_null(is_input);
        if (!null) return std::unexpected(null.error());
        child_end = std::move(*null);
        return {};
      }
      case Stdio::inherit: {
        auto own = inherit_own(which);
        if (!own) return std::unexpected(own.error());
        child_end = std::move(*own);
        return {};
      }
      case Stdio::pipe: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        auto& [read, write] = *pipe;
        child_end = is_input ? std::move(read) : std::move(write);
        parent_end = is_input ? std::move(write) : std::move(read);
        if (!::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
          return last_error();
        return {};
      }
    }
    return std::unexpected(Win32Error{ERROR_INVALID_PARAMETER});
  };
  UniqueHandle unused;
  if (auto r = standard(options.stdin_mode, true, STD_INPUT_HANDLE, child_in, parent_in); !r)
    return std::unexpected(r.error());
  if (auto r = standard(options.stdout_mode, false, STD_OUTPUT_HANDLE, child_out, parent_out); !r)
    return std::unexpected(r.error());
  if (auto r = standard(options.stderr_mode, false, STD_ERROR_HANDLE, child_err, unused); !r)
    return std::unexpected(r.error());

  // Exactly these handles go to the child (no duplicates in the list).
  // Without the list it would inherit every inheritable handle of this
  // process, among them the ends a spawn on another thread has just made
  // inheritable for its own child.
  std::vector<HANDLE> inherited;
  for (const UniqueHandle* handle : {&child_in, &child_out, &child_err})
    if (handle->valid() && std::find(inherited.begin(), inherited.end(), handle->get()) == inherited.end())
      inherited.push_back(handle->get());

  AttributeList attributes;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
  attributes.list = list;
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return last_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = list;

  // A child that is to end with us starts suspended and runs only once it
  // is in the job: it cannot start a process of its own outside it first.
  const DWORD flags =
      kCreateNoWindow | EXTENDED_STARTUPINFO_PRESENT | (options.end_with_parent ? CREATE_SUSPENDED : 0);
  PROCESS_INFORMATION info{};
  std::lock_guard<std::mutex> guard(spawn_lock());
  HANDLE job = nullptr;
  if (options.end_with_parent) {
    auto made = ending_job();
    if (!made) return std::unexpected(made.error());
    job = *made;
  }
  if (!::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, !inherited.empty(), flags,
                        nullptr, nullptr, &startup.StartupInfo, &info))
    return last_error();
  // The child has its copies; ours go now, so the child's end of each pipe
  // is held by the child alone.
  child_in.reset();
  child_out.reset();
  child_err.reset();
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (job != nullptr) {
    // When this process is itself in a job (a launcher's, a terminal's), the
    // child starts in that one too; Windows 8 and later nest ours inside it.
    // Where the system refuses, the child never runs: a core that outlives
    // us is worse than a start that fails.
    if (!::AssignProcessToJobObject(job, process.get()) || ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const auto error = last_error();
      ::TerminateProcess(process.get(), 1);
      return error;
    }
  }

  ChildProcess child;
  child.process_ = std::move(process);
  child.pid_ = info.dwProcessId;
  child.stdin_ = std::move(parent_in);
  child.stdout_ = std::move(parent_out);
  return child;
}

std::expected<std::optional<ExitStatus>, Win32Error> ChildProcess::wait_ms(std::uint32_t milliseconds) {
  if (status_) return status_;
  if (!process_.valid()) return std::unexpected(Win32Error{ERROR_INVALID_HANDLE});
  const DWORD waited = ::WaitForSingleObject(process_.get(), milliseconds);
  if (waited == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (waited != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.get(), &code)) return last_error();
  status_ = ExitStatus{code, killed_};
  return status_;
}

std::expected<std::optional<ExitStatus>, Win32Error> ChildProcess::try_wait() { return wait_ms(0); }

std::expected<ExitStatus, Win32Error> ChildProcess::wait() {
  auto result = wait_ms(INFINITE);
  if (!result) return std::unexpected(result.error());
  return **result;
}

std::expected<std::optional<ExitStatus>, Win32Error> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1);
  return wait_ms(static_cast<std::uint32_t>(ms));
}

std::expected<void, Win32Error> ChildProcess::kill() {
  if (status_) return {};
  if (!process_.valid()) return std::unexpected(Win32Error{ERROR_INVALID_HANDLE});
  if (::TerminateProcess(process_.get(), 1)) {
    killed_ = true;
    return {};
  }
  const DWORD error = ::GetLastError();
  // A process that has already ended refuses to be terminated.
  if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
  return std::unexpected(Win32Error{error});
}

}  // namespace vellmora::platform
