#pragma once
// Whether code opens a FIFO that sits in the place of a file, told by the
// FIFO's other end and never by a time: this side holds the other end open
// (a blocking open of the FIFO then returns at once), and once the code has
// ended a peer of its own releases this side's open, should the code never
// have come. So a test of code that wrongly opens the FIFO fails instead of
// hanging. Content written must fit the pipe's buffer (64 KiB).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace vellmora::test_support {

// What `work` wrote into `fifo`: "" when it never opened it for writing (or
// wrote nothing).
inline std::string written_into_fifo(const std::filesystem::path& fifo,
                                     const std::function<void()>& work) {
  auto worker = std::async(std::launch::async, [&] {
    work();
    // Waits for the reader below, which is open or about to be.
    const int release = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (release >= 0) ::close(release);
  });
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  worker.get();
  std::string got;
  if (reader < 0) return got;
  ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(reader);
  return got;
}

// Whether `work` opened `fifo` for reading and waited there for a writer.
inline bool waited_to_read_fifo(const std::filesystem::path& fifo,
                                const std::function<void()>& work) {
  std::atomic<bool> ended{false};
  std::promise<void> writer_open;
  auto writer_opened = writer_open.get_future().share();
  auto worker = std::async(std::launch::async, [&] {
    work();
    ended = true;
    // A reader that does not wait; it stays until the writer's open returned.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_opened.wait();
    if (release >= 0) ::close(release);
  });
  // Returns once a reader is there: `work` itself while it waits for a
  // writer (it cannot end before this side closes), or the release after it.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  const bool waited = !ended.load();
  writer_open.set_value();
  if (writer >= 0) ::close(writer);  // a waiting reader now reads the end
  worker.get();
  return waited;
}

}  // namespace vellmora::test_support
