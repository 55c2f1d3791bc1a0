#include "services/strategy_code/worker_loop.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "services/strategy_code/code_mode.h"
#include "services/strategy_code/channel.h"
#include "services/strategy_code/message_check.h"
#include "services/strategy_code/messages.h"
#include "services/strategy_code/sandbox.h"

namespace qx::strategy {
namespace {

constexpr int kChannelFd = 3;

// What the worker sends keeps within what the backend accepts: a longer text
// is cut, a detail too long to be read is left out.
std::vector<std::string> fitted_log(std::vector<std::string> lines) {
  if (lines.size() > kMaxLogLines) lines.resize(kMaxLogLines);
  for (auto& l : lines)
    if (l.size() > kMaxTextBytes) l = fit_text(l);
  return lines;
}

QxError fitted(const QxError& e) {
  std::string message = fit_text(e.message());
  if (!e.detail() || dump_json(*e.detail()).size() > kMaxTextBytes)
    return QxError(e.code(), e.http_status(), std::move(message));
  return QxError(e.code(), e.http_status(), std::move(message), *e.detail());
}

class Worker {
 public:
  Worker(bool code) : code_(code), channel_(kChannelFd) {}

  int serve() {
    channel_.send('R', {});
    for (;;) {
      std::optional<Message> m;
      try {
        m = channel_.receive(-1);
      } catch (const ChannelClosed&) {
        return 0;
      }
      if (m->kind == 'P') {
        ByteReader r(m->body);
        segment_id_ = r.get<std::uint64_t>();
        segment_.reset();
        segment_.emplace(PayloadSet::map(m->fd));
        continue;
      }
      if (m->fd >= 0) ::close(m->fd);
      answer(*m);
    }
  }

 private:
  // Each call of the work in hand is announced once, numbered in turn.
  void started() {
    if (!code_) return;
    ByteWriter w;
    w.put<std::uint64_t>(calls_++);
    channel_.send('S', w.bytes());
  }

  std::unique_ptr<Strategy> build_here(const StrategySpec& spec) {
    if (spec.blocks()) return build_blocks(spec);
    if (!code_) throw QxError("INTERNAL", 500, "代码策略不能在积木计算进程中运行");
    // Checked before any of it runs: the backend trusts a check failure only
    // from a worker in which no strategy code has run.
    ensure_code_valid(spec.code.value_or(""));
    started();
    return load_code(spec.code.value_or(""), spec.params);
  }

  void answer(const Message& m) {
    ByteWriter w;
    char kind;
    calls_ = 0;
    try {
      ByteReader r(m.body);
      if (m.kind == 'T') {
        Task t = get_task(r);
        if (!segment_ || segment_id_ != t.segment || t.first + t.count > segment_->size())
          throw QxError("INTERNAL", 500, "计算任务与价格数据不符");
        auto strategy = build_here(t.spec);
        auto results = compute_batch(*strategy, *segment_, t.first, t.count, t.day_ords, t.filters,
                                     [this] { started(); }, &scratch_);
        put_results(w, results, fitted_log(strategy->log()));
        kind = 'D';
      } else if (m.kind == 'L') {
        auto strategy = build_here(get_spec(r));
        StrategyInfo info = info_of(*strategy);
        info.log = fitted_log(std::move(info.log));
        put_info(w, info);
        kind = 'I';
      } else {
        throw QxError("INTERNAL", 500, "未知的计算任务");
      }
    } catch (const QxError& e) {
      w = ByteWriter();
      put_error(w, fitted(e));
      kind = 'E';
    } catch (const std::exception& e) {
      w = ByteWriter();
      put_error(w, fitted(QxError("INTERNAL", 500, std::string("策略计算进程内部错误：") + e.what())));
      kind = 'E';
    }
    channel_.send(kind, w.bytes());
  }

  bool code_;
  Channel channel_;
  std::optional<PayloadSet> segment_;
  std::uint64_t segment_id_ = 0;
  std::uint64_t calls_ = 0;  // calls announced for the work in hand
  PayloadBatch scratch_;  // the memory every task's batch is read into
};

}  // namespace

int worker_loop(int argc, char** argv) {
  const bool code = argc >= 3 && std::strcmp(argv[2], "code") == 0;
  // Frames and result arrays of a few hundred kilobytes come and go for every
  // symbol: keep them on the heap rather than mapping and unmapping each.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  try {
    limit_resources(code);
    if (code) start_code_worker();
    // The modules are loaded: from here on no more descriptors than a
    // payload segment at a time, reading only what the worker itself needs
    // where the kernel can make it so, no capability, and the system-call
    // fence (the floor on every kernel).
    rlimit files{16, 16};
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<std::string> readable = {"/usr",         "/lib",       "/lib64", "/etc/ld.so.cache",
                                         "/dev/null",    "/dev/urandom", "/proc/self", "/sys/devices/system/cpu",
                                         "."};
    if (code) {
      auto more = code_worker_paths();
      readable.insert(readable.end(), more.begin(), more.end());
    }
    restrict_files(readable);
    drop_capabilities();
    install_syscall_filter();
    // Only now: a thread started before the fences would stay outside them,
    // and strategy code can write to any memory of the process. A backend
    // gone meanwhile fails the first send.
    start_lifeline(kChannelFd);
    refuse_new_threads();
    Worker w(code);
    int status = w.serve();
    ::_exit(status);
  } catch (const std::exception&) {
    ::_exit(3);
  }
}

}  // namespace qx::strategy
