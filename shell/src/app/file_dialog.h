// The page's one-file open dialog: one existing file, never a folder, limited
// by the filters the page names (a name and plain extensions such as "png").
// Main thread only.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace qx::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// Whether a filter is acceptable: a non-empty name of at most 64 characters
// and 1 to 16 extensions of 1 to 16 ASCII letters or digits.
bool valid_file_filter(const FileFilter& filter);

// The case-insensitive glob for an extension: "png" gives "*.[pP][nN][gG]".
std::string extension_glob(const std::string& extension);

// Shows the dialog, modal to parent, and calls done once with the chosen path,
// or nothing when the dialog was cancelled or closed.
void open_file_dialog(GtkWindow* parent, const std::vector<FileFilter>& filters,
                      std::function<void(std::optional<std::string> path)> done);

}  // namespace qx::shell
