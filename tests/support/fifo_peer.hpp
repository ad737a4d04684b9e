#pragma once
// Whether code opens a FIFO that sits in the place of a file, told by the
// FIFO's other end and never by a time: this side holds the other end open
// (a blocking open of the FIFO then returns at once), and once the code has
// ended a peer of its own releases this side's open, should the code never
// have come. So a test of code that wrongly opens the FIFO fails instead of
// hanging. Content written must fit the pipe's buffer (64 KiB).

#include <fcntl.h>
#include <unistd.h>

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

// Runs `work` while a writer comes to `fifo` as soon as a reader does and
// goes again at once: a reader that waits for a writer is let through (it
// reads an empty file) instead of hanging, so what `work` made of the FIFO
// shows in its result.
inline void run_with_a_passing_writer(const std::filesystem::path& fifo,
                                      const std::function<void()>& work) {
  std::promise<void> writer_open;
  auto writer_opened = writer_open.get_future().share();
  auto worker = std::async(std::launch::async, [&] {
    work();
    // Should `work` never have opened the FIFO: a reader that does not
    // wait, kept until the writer's open has returned.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_opened.wait();
    if (release >= 0) ::close(release);
  });
  // Returns once a reader came: `work`'s own, or the release after it.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  writer_open.set_value();
  if (writer >= 0) ::close(writer);  // a reader that waited now reads the end
  worker.get();
}

}  // namespace vellmora::test_support
