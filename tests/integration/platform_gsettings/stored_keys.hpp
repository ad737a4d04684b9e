#pragma once
// The keys GLib's keyfile backend holds in `file`, one "group/key=value"
// line each: a key at its default that was never set is not there, one set
// to the default value is. What a restore must give back beyond the values.

#include <glib.h>

#include <filesystem>
#include <string>

namespace vellmora::testing {

inline std::string stored_keys(const std::filesystem::path& file) {
  GKeyFile* keys = g_key_file_new();
  std::string out;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar** groups = g_key_file_get_groups(keys, nullptr);
    for (gchar** group = groups; group && *group; ++group) {
      gchar** names = g_key_file_get_keys(keys, *group, nullptr, nullptr);
      for (gchar** name = names; name && *name; ++name) {
        gchar* value = g_key_file_get_value(keys, *group, *name, nullptr);
        out += std::string(*group) + "/" + *name + "=" + (value ? value : "") + "\n";
        g_free(value);
      }
      g_strfreev(names);
    }
    g_strfreev(groups);
  }
  g_key_file_free(keys);
  return out;
}

}  // namespace vellmora::testing
