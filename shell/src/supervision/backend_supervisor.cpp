#include "supervision/backend_supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "core/base/app_dirs.h"
#include "core/base/version.h"
#include "core/base/write_failure.h"
#include "supervision/protocol.h"

namespace qx::shell {

namespace {

constexpr const char* kExternalPortVar = "QUIBEX_EXTERNAL_BACKEND_PORT";
constexpr const char* kDevTokenVar = "QUIBEX_DEV_TOKEN";
constexpr const char* kTokenVar = "QUIBEX_TOKEN";
// A line longer than this without a line feed is dropped rather than kept growing.
constexpr std::size_t kMaxLineBytes = 1 << 20;

std::optional<std::string> process_getenv(const std::string& name) {
  const char* v = g_getenv(name.c_str());
  if (v == nullptr || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
  return std::string(v);
}

void write_to_stderr(const std::string& text) {
  // One write per line so that lines of the shell and the backend never interleave inside a line.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() { g_clear_error(&error); }
  std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

}  // namespace

// What one started child leaves in BackendState.child.
struct ChildHandle {
  GSubprocess* process = nullptr;   // shared with the watcher and GLib's reaper
  GOutputStream* stdin_pipe = nullptr;
  ChildHandle(GSubprocess* p) : process(p), stdin_pipe(g_subprocess_get_stdin_pipe(p)) {
    g_object_ref(process);
    if (stdin_pipe != nullptr) g_object_ref(stdin_pipe);
  }
  // Releasing closes standard input and neither signals nor waits.
  ~ChildHandle() {
    if (stdin_pipe != nullptr) {
      g_output_stream_close(stdin_pipe, nullptr, nullptr);
      g_object_unref(stdin_pipe);
    }
    g_object_unref(process);
  }
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
};

struct BackendSupervisor::Shared {
  EventSink sink;
  std::function<void(const std::string&)> write_stderr;
  std::chrono::milliseconds exit_drain{2000};

  // Every start (child or adoption) gets the next generation; only the latest
  // one may set info, and a child's end empties info only if info is still its
  // own, so events of a replaced child never touch the current one's info.
  std::atomic<std::uint64_t> latest_generation{0};

  mutable std::mutex info_mu;
  std::optional<BackendInfo> info;       // guarded by info_mu
  std::uint64_t info_generation = 0;     // guarded by info_mu
  // Guarded by info_mu: why the latest child is not running, from its fatal
  // line or, once it ended without one, in the shell's words.
  std::optional<std::string> failure;

  mutable std::mutex child_mu;
  std::unique_ptr<ChildHandle> child;    // guarded by child_mu

  bool emit(const std::string& event, const std::string& payload) {
    if (!sink) return false;
    try {
      return sink(event, payload);
    } catch (...) {
      return false;
    }
  }
};

namespace {

// A start that failed before any child ran keeps its words as a start of its
// own, so that the late end of a child it replaces cannot put its words in
// place of these.
void keep_start_failure(BackendSupervisor::Shared& shared, const std::string& words) {
  std::lock_guard lock(shared.info_mu);
  ++shared.latest_generation;
  shared.info.reset();
  shared.failure = words;
}

// Whether the file at `program` is one the system cannot run by itself:
// neither a program ("\x7fELF") nor a script naming its interpreter ("#!"),
// such as an empty file or text. GLib hands such a file to /bin/sh, which
// runs it as a script and ends at once (an empty one with status 0), so that
// the start would seem to succeed and the backend to end on its own. A file that cannot be read here
// (absent, a folder, no permission to read) is left for the start to name.
bool is_no_program(const std::filesystem::path& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  std::array<char, 4> magic{};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = ::read(fd, magic.data(), magic.size());
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < 0) return false;
  const std::string_view head(magic.data(), static_cast<std::size_t>(n));
  return head != "\x7f" "ELF" && !head.starts_with("#!");
}

// The user's words for a backend program the system would not start. GLib
// names the errno of the failed exec in its spawn error's code; a file that
// is absent is a missing program whatever the code, and a present one that
// "does not exist" lacks the loader or interpreter it names.
std::string unstartable_program(const std::filesystem::path& program, const GError* error) {
  const std::string head = unstartable_head(program);
  const std::string reinstall = reinstall_ending();
  std::error_code ec;
  const bool present = std::filesystem::exists(program, ec);
  if (!present && !ec) {
    return head + "文件不存在）。重新安装 " + kAppTitle + " 会把它装回来，装好后再重启数据服务";
  }
  if (error == nullptr || error->domain != G_SPAWN_ERROR) {
    return head + "启动时出现意外的系统错误：" + (error != nullptr ? error->message : "") + reinstall;
  }
  switch (error->code) {
    case G_SPAWN_ERROR_NOENT: return head + "它运行所需的文件不存在" + reinstall;
    case G_SPAWN_ERROR_ACCES:
    case G_SPAWN_ERROR_PERM:
      return head + "没有执行权限）。请给它执行权限或重新安装 " + kAppTitle + "，再重启数据服务";
    case G_SPAWN_ERROR_ISDIR: return head + "这个位置是一个文件夹，不是程序" + reinstall;
    case G_SPAWN_ERROR_NOTDIR: return head + "路径中有一级不是文件夹" + reinstall;
    case G_SPAWN_ERROR_NOEXEC:
    case G_SPAWN_ERROR_LIBBAD: return head + "文件已损坏，或不是这台电脑能运行的程序" + reinstall;
    case G_SPAWN_ERROR_LOOP: return head + "路径中的链接太多或互相指向" + reinstall;
    case G_SPAWN_ERROR_NAMETOOLONG: return head + "路径太长" + reinstall;
    case G_SPAWN_ERROR_TXTBUSY: return head + "它正被别的程序写入）。请等安装或更新结束后再重启数据服务";
    case G_SPAWN_ERROR_IO: return head + "磁盘读写出错）。请检查磁盘后再重启数据服务";
    case G_SPAWN_ERROR_NOMEM: return head + "内存不足）。请关掉一些程序后再重启数据服务";
    case G_SPAWN_ERROR_MFILE:
    case G_SPAWN_ERROR_NFILE: return head + "打开的文件太多）。请关掉一些程序后再重启数据服务";
    case G_SPAWN_ERROR_FORK: return head + "系统无法再创建进程）。请关掉一些程序后再重启数据服务";
    default: return head + "启动时出现意外的系统错误：" + error->message + reinstall;
  }
}

// Follows one child: its standard output (ready lines), its standard error
// (copied) and its end. Kept alive by the pending GIO operations that refer to it.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  // log_before: the backend's log as it was before this child was started.
  Watcher(std::shared_ptr<BackendSupervisor::Shared> shared, GSubprocess* process, std::string token,
          std::uint64_t generation, std::filesystem::path data_dir, std::filesystem::path program,
          std::optional<LogMark> log_before)
      : shared_(std::move(shared)), process_(G_SUBPROCESS(g_object_ref(process))), token_(std::move(token)),
        generation_(generation), data_dir_(std::move(data_dir)), program_(std::move(program)),
        log_before_(log_before), context_(g_main_context_ref_thread_default()) {}
  ~Watcher() {
    g_object_unref(process_);
    g_main_context_unref(context_);
  }

  void start() {
    read_more(Stream::out);
    read_more(Stream::err);
    InContext in(context_);
    g_subprocess_wait_async(process_, nullptr, &Watcher::on_wait, hold());
  }

 private:
  enum class Stream { out, err };
  // GIO completes an operation on the context that is thread-default when it
  // starts; keep every operation of this watcher on the spawning context.
  struct InContext {
    GMainContext* ctx;
    explicit InContext(GMainContext* c) : ctx(c) { g_main_context_push_thread_default(ctx); }
    ~InContext() { g_main_context_pop_thread_default(ctx); }
  };
  struct Read {
    std::shared_ptr<Watcher> self;
    Stream stream;
  };

  gpointer hold() { return new std::shared_ptr<Watcher>(shared_from_this()); }
  static std::shared_ptr<Watcher> take(gpointer p) {
    auto* holder = static_cast<std::shared_ptr<Watcher>*>(p);
    std::shared_ptr<Watcher> self = std::move(*holder);
    delete holder;
    return self;
  }

  GInputStream* pipe(Stream s) const {
    return s == Stream::out ? g_subprocess_get_stdout_pipe(process_) : g_subprocess_get_stderr_pipe(process_);
  }
  std::string& buffer(Stream s) { return s == Stream::out ? out_buf_ : err_buf_; }

  void read_more(Stream s) {
    InContext in(context_);
    g_input_stream_read_bytes_async(pipe(s), 8192, G_PRIORITY_DEFAULT, nullptr, &Watcher::on_read,
                                    new Read{shared_from_this(), s});
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Read> read(static_cast<Read*>(data));
    GErrorText err;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &err.error);
    gsize size = 0;
    const char* chunk = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    Watcher& self = *read->self;
    if (size == 0) {
      // End of data, or a read error (dropped, as the stream has nothing more for us).
      if (bytes != nullptr) g_bytes_unref(bytes);
      self.finish_stream(read->stream);
      return;
    }
    self.take_chunk(read->stream, std::string_view(chunk, size));
    g_bytes_unref(bytes);
    self.read_more(read->stream);
  }

  void take_chunk(Stream s, std::string_view chunk) {
    std::string& buf = buffer(s);
    buf.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl = buf.find('\n', start); nl != std::string::npos; nl = buf.find('\n', start)) {
      handle_line(s, std::string_view(buf).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLineBytes) buf.clear();
  }

  void finish_stream(Stream s) {
    std::string& buf = buffer(s);
    if (!buf.empty()) {
      std::string rest = std::move(buf);
      buf.clear();
      handle_line(s, rest);
    }
    (s == Stream::out ? out_eof_ : err_eof_) = true;
    maybe_report();
  }

  void handle_line(Stream s, std::string_view raw) {
    if (s == Stream::err) {
      if (shared_->write_stderr) shared_->write_stderr("[backend] " + trim_unicode_space_end(decode_line(raw)) + "\n");
      if (std::optional<std::string> why = parse_fatal_message(raw)) {
        std::lock_guard lock(shared_->info_mu);
        if (generation_ == shared_->latest_generation.load()) shared_->failure = std::move(why);
      }
      return;
    }
    if (reported_) return;  // a dead child cannot announce itself
    std::optional<std::uint16_t> port = parse_ready_line(raw);
    if (!port) return;
    announced_ = true;
    {
      std::lock_guard lock(shared_->info_mu);
      if (generation_ != shared_->latest_generation.load()) return;  // a replaced child
      shared_->info = BackendInfo{*port, token_};
      shared_->info_generation = generation_;
    }
    shared_->emit("backend-ready", "null");
  }

  static void on_wait(GObject* source, GAsyncResult* result, gpointer data) {
    std::shared_ptr<Watcher> self = take(data);
    GErrorText err;
    if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &err.error)) {
      // Waiting failed: the event stream ends without a termination event; info is left as it is.
      self->reported_ = true;
      return;
    }
    self->exited_ = true;
    if (g_subprocess_get_if_exited(self->process_)) self->exit_status_ = g_subprocess_get_exit_status(self->process_);
    if (!self->maybe_report()) {
      // Processes the child started may still hold its pipes; do not let them hide its end.
      GSource* timer = g_timeout_source_new(static_cast<guint>(self->shared_->exit_drain.count()));
      g_source_set_callback(timer, &Watcher::on_drain, self->hold(),
                            [](gpointer p) { delete static_cast<std::shared_ptr<Watcher>*>(p); });
      g_source_attach(timer, self->context_);
      g_source_unref(timer);
    }
  }

  static gboolean on_drain(gpointer data) {
    (*static_cast<std::shared_ptr<Watcher>*>(data))->report();
    return G_SOURCE_REMOVE;
  }

  // Reports the end once the child has been reaped and both pipes are at end of data.
  bool maybe_report() {
    if (!exited_ || !out_eof_ || !err_eof_) return false;
    report();
    return true;
  }

  void report() {
    if (reported_) return;
    reported_ = true;
    {
      std::lock_guard lock(shared_->info_mu);
      if (shared_->info && shared_->info_generation == generation_) shared_->info.reset();
      // Kept before the event goes out: a page that missed the event (not
      // loaded yet) asks for it, and one that hears it asks at once.
      if (generation_ == shared_->latest_generation.load() && !shared_->failure) {
        const std::optional<LogMark> log_after = mark_log(data_dir_);
        const bool has_log = log_after && log_after->size > 0;
        const BackendEnd end{exit_status_, announced_ || (has_log && log_after != log_before_), has_log};
        shared_->failure = end_reason(end, data_dir_, program_);
      }
    }
    shared_->emit("backend-exited", exit_status_ ? std::to_string(*exit_status_) : "null");
  }

  std::shared_ptr<BackendSupervisor::Shared> shared_;
  GSubprocess* process_;
  std::string token_;
  std::uint64_t generation_;
  std::filesystem::path data_dir_;
  std::filesystem::path program_;
  std::optional<LogMark> log_before_;
  std::string out_buf_, err_buf_;
  bool out_eof_ = false, err_eof_ = false, exited_ = false, reported_ = false, announced_ = false;
  std::optional<int> exit_status_;
  GMainContext* context_;
};

}  // namespace

std::string backend_info_json(const std::optional<BackendInfo>& info) {
  if (!info) return "null";
  nlohmann::ordered_json j;
  j["port"] = info->port;
  j["token"] = info->token;
  return j.dump();
}

std::filesystem::path default_backend_path() {
  GErrorText err;
  gchar* exe = g_file_read_link("/proc/self/exe", &err.error);
  if (exe == nullptr) throw BackendStartError("cannot find the shell's own executable: " + err.text());
  std::filesystem::path self(exe);
  g_free(exe);
  if (!self.has_parent_path()) throw BackendStartError("the shell's executable has no parent folder");
  return self.parent_path() / "quibex-backend";
}

BackendSupervisor::BackendSupervisor(EventSink sink, SupervisorOptions options)
    : shared_(std::make_shared<Shared>()), options_(std::move(options)) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!options_.getenv) options_.getenv = process_getenv;
  if (!options_.wait_grace) options_.wait_grace = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  shared_->sink = std::move(sink);
  shared_->write_stderr = options_.write_stderr ? options_.write_stderr : write_to_stderr;
  shared_->exit_drain = options_.exit_drain;
}

BackendSupervisor::~BackendSupervisor() {
  {
    std::lock_guard lock(shared_->child_mu);
    shared_->child.reset();
  }
  // Watchers may outlive us until their child ends; they must not call back into a torn-down owner.
  shared_->sink = nullptr;
  shared_->write_stderr = write_to_stderr;
}

void BackendSupervisor::spawn_backend() {
  if (std::optional<std::string> external = options_.getenv(kExternalPortVar)) {
    std::string token = options_.getenv(kDevTokenVar).value_or(kDevToken);
    std::uint16_t port = 0;
    try {
      port = parse_port(*external);
    } catch (const PortParseError& e) {
      throw BackendStartError(e.what());
    }
    shared_->write_stderr("quibex: using the backend already listening on 127.0.0.1:" + std::to_string(port) +
                          " (" + kExternalPortVar + ")\n");
    {
      std::lock_guard lock(shared_->info_mu);
      shared_->info = BackendInfo{port, token};
      shared_->info_generation = ++shared_->latest_generation;
    }
    if (!shared_->emit("backend-ready", "null")) throw BackendStartError("failed to emit the backend-ready event");
    return;
  }

  std::string token = make_token();

  std::filesystem::path data_dir = options_.data_dir;
  if (data_dir.empty()) {
    try {
      data_dir = qx::default_data_dir(false);
    } catch (const std::exception& e) {
      throw BackendStartError(std::string("cannot resolve the data folder: ") + e.what());
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    DataFolderError error(qx::unwritable_data_folder(data_dir, ec.value()));
    keep_start_failure(*shared_, error.what());
    throw error;
  }

  gchar* dir_text = g_utf8_make_valid(data_dir.c_str(), -1);
  std::vector<std::string> args = {"--port", "0", "--data-dir", dir_text, "--parent-pid", std::to_string(getpid()),
                                   "--stdin-watch"};
  g_free(dir_text);

  std::filesystem::path backend = options_.backend_path.empty() ? default_backend_path() : options_.backend_path;

  std::vector<const gchar*> argv;
  argv.push_back(backend.c_str());
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  if (is_no_program(backend)) {
    BackendProgramError error(unstartable_head(backend) + "这不是一个程序文件，可能已损坏" + reinstall_ending());
    keep_start_failure(*shared_, error.what());
    throw error;
  }

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  g_subprocess_launcher_setenv(launcher, kTokenVar, token.c_str(), TRUE);
  const std::optional<LogMark> log_before = mark_log(data_dir);
  GErrorText err;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &err.error);
  g_object_unref(launcher);
  if (process == nullptr) {
    BackendProgramError error(unstartable_program(backend, err.error));
    keep_start_failure(*shared_, error.what());
    throw error;
  }

  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->info_mu);
    generation = ++shared_->latest_generation;
    shared_->failure.reset();
  }
  {
    std::lock_guard lock(shared_->child_mu);
    shared_->child = std::make_unique<ChildHandle>(process);
  }
  auto watcher =
      std::make_shared<Watcher>(shared_, process, std::move(token), generation, data_dir, backend, log_before);
  g_object_unref(process);
  watcher->start();
}

void BackendSupervisor::stop_backend() noexcept {
  {
    std::lock_guard lock(shared_->info_mu);
    shared_->info.reset();
  }
  std::lock_guard lock(shared_->child_mu);
  std::unique_ptr<ChildHandle> child = std::move(shared_->child);
  if (!child) return;
  if (child->stdin_pipe != nullptr) {
    static constexpr char kShutdown[] = "shutdown\n";
    g_output_stream_write_all(child->stdin_pipe, kShutdown, sizeof kShutdown - 1, nullptr, nullptr, nullptr);
    g_output_stream_flush(child->stdin_pipe, nullptr, nullptr);
  }
  options_.wait_grace(options_.stop_grace);
  // SIGKILL to the child alone; GLib sends nothing once the child has been reaped.
  g_subprocess_force_exit(child->process);
  g_subprocess_wait(child->process, nullptr, nullptr);
  child.reset();
}

void BackendSupervisor::restart_backend() {
  stop_backend();
  spawn_backend();
}

std::optional<BackendInfo> BackendSupervisor::backend_info() const {
  std::lock_guard lock(shared_->info_mu);
  return shared_->info;
}

std::optional<std::string> BackendSupervisor::start_failure() const {
  std::lock_guard lock(shared_->info_mu);
  return shared_->failure;
}

std::optional<pid_t> BackendSupervisor::child_pid() const {
  std::lock_guard lock(shared_->child_mu);
  if (!shared_->child) return std::nullopt;
  const gchar* id = g_subprocess_get_identifier(shared_->child->process);
  if (id == nullptr) return std::nullopt;
  return static_cast<pid_t>(std::stol(id));
}

}  // namespace qx::shell
