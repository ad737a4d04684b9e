// The floor for the management process's start-up: a program linked with
// only the libraries that process needs (libcurl, GIO, libfyaml,
// Boost.JSON, libsodium) that reads standard input to its end and exits 1,
// as the management process does when its launch line never comes.
#include <curl/curl.h>
#include <gio/gio.h>
#include <libfyaml.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/json.hpp>

// One symbol of each library, so that every one of them is really loaded.
static void* volatile keep[] = {
    reinterpret_cast<void*>(&curl_version),
    reinterpret_cast<void*>(&g_file_new_for_path),
    reinterpret_cast<void*>(&fy_document_create),
    reinterpret_cast<void*>(&sodium_init),
};

int main() {
  static_cast<void>(keep);
  boost::json::value touched = boost::json::parse("null");
  static_cast<void>(touched);
  char buffer[8192];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 1;
}
