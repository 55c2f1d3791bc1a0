/*
 * Checks and translates the page's filters, then runs GTK's native chooser without blocking.
 * open_file_dialog does not check filters itself, so callers pass each one through
 * valid_file_filter first. The chosen path comes back later, through the response handler, which
 * also releases the dialog.
 */
#include "app/file_dialog.h"

#include <cctype>
#include <memory>

namespace qx::shell {

bool valid_file_filter(const FileFilter& filter) {
  if (filter.name.empty() || g_utf8_strlen(filter.name.c_str(), -1) > 64) return false;
  if (filter.extensions.empty() || filter.extensions.size() > 16) return false;
  for (const std::string& ext : filter.extensions) {
    if (ext.empty() || ext.size() > 16) return false;
    // The loop variable is unsigned because std::isalnum is undefined for negative char values.
    for (unsigned char c : ext) {
      if (!std::isalnum(c)) return false;
    }
  }
  return true;
}

std::string extension_glob(const std::string& extension) {
  std::string glob = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      glob += '[';
      glob += static_cast<char>(std::tolower(c));
      glob += static_cast<char>(std::toupper(c));
      glob += ']';
    } else {
      // Anything but a letter is copied as it is, so "mp3" gives "*.[mM][pP]3". A glob character
      // such as '*' would keep its meaning here; valid_file_filter rules that out.
      glob += static_cast<char>(c);
    }
  }
  return glob;
}

void open_file_dialog(GtkWindow* parent, const std::vector<FileFilter>& filters,
                      std::function<void(std::optional<std::string> path)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_glob(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  using Done = std::function<void(std::optional<std::string>)>;
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* cb = static_cast<Done*>(data);
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            path = name;
            g_free(name);
          }
        }
        // The callback is moved to the stack first, because dropping the reference can end the
        // dialog and with it the closure that owns *cb. It runs last, when nothing here is needed
        // any more.
        Done call = std::move(*cb);
        *cb = nullptr;
        g_object_unref(d);  // the reference taken by open_file_dialog
        if (call) call(std::move(path));
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qx::shell
