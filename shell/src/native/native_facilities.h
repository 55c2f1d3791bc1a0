// Native facilities the page may use through the shell's bridge, apart from
// the window itself: opening a link with the system's default handler, and
// revealing files of the data folder in the file manager. GIO only (no GTK),
// so the policies are tested headless.
//
// Both refuse what the page should not be able to do: a link opens only for
// the schemes http, https, mailto and tel, always with the default handler
// (the page cannot name a program), and only paths inside the data folder can
// be revealed. Call from the main thread; completions arrive on the
// thread-default GMainContext.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qx::shell {

// Completion of an asynchronous facility: nothing on success, else the
// failure's description.
using Completion = std::function<void(std::optional<std::string> error)>;

// The URL to hand to the system when the page may open it: the text itself
// when it parses as an absolute URL whose scheme is http or https (with a
// host) or mailto or tel (with a non-empty target), and contains no white
// space or control characters. Nothing otherwise.
std::optional<std::string> allowed_external_url(const std::string& url);

// Opens an allowed URL with the system's default handler for its scheme (no
// shell, no program chosen by the caller). A refused URL completes at once
// with an error.
void open_external_url(const std::string& url, Completion done);

// The canonical forms of the paths, when every one of them exists and lies
// inside data_dir (the folder itself included), after resolving symbolic
// links on both sides. Nothing when the list is empty or any path is outside,
// relative or missing.
std::optional<std::vector<std::filesystem::path>> paths_inside(const std::filesystem::path& data_dir,
                                                              const std::vector<std::string>& paths);

// Shows the paths selected in the file manager (org.freedesktop.FileManager1
// ShowItems on the session bus); without one, opens the folder holding the
// first path (a folder itself when the first path is a folder) with the
// default handler. Refuses, completing with an error, any list that
// paths_inside rejects.
void reveal_in_file_manager(const std::filesystem::path& data_dir, const std::vector<std::string>& paths,
                            Completion done);

}  // namespace qx::shell
