// The embedded interpreter and the code-mode strategy object. One translation
// unit holds every pybind11 use (it compiles slowly).
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/base/digest.h"
#include "core/base/errors.h"
#include "services/analysis/primitives.h"
#include "services/strategy_code/code_context.h"
#include "services/strategy_code/code_mode.h"

namespace py = pybind11;

namespace qx::strategy {
// Python source texts that exec_module() runs: the checker in both kinds of process, the runtime
// only in a pool worker.
extern const char* const kCodeCheckSource;
extern const char* const kCodeRuntimeSource;
}  // namespace qx::strategy

namespace {

using qx::primitives::Series;
using Arr = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Copies the values into an array that numpy owns, so the result outlives both a temporary Series
// and a context's cache. The copy is skipped for an empty series, whose data pointer may be null.
py::array_t<double> to_py(const Series& s) {
  py::array_t<double> out(static_cast<py::ssize_t>(s.size()));
  if (!s.empty()) std::memcpy(out.mutable_data(), s.data(), s.size() * sizeof(double));
  return out;
}
py::array_t<bool> flags_to_py(const std::vector<std::uint8_t>& v) {
  py::array_t<bool> out(static_cast<py::ssize_t>(v.size()));
  auto* p = out.mutable_data();
  for (std::size_t i = 0; i < v.size(); ++i) p[i] = v[i] != 0;
  return out;
}
// Borrows the array's buffer, so the array must outlive the span. Arr has already turned the
// argument into contiguous doubles, converting integers or strided slices if need be, which makes
// the flat pointer and size valid.
std::span<const double> view(const Arr& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

Series window(const std::string& name, const Arr& x, long n) {
  namespace P = qx::primitives;
  auto v = view(x);
  // These primitives share one signature, a series and a period, so a single binding dispatches
  // them by name. An unknown name makes at() throw std::out_of_range, which pybind11 turns into an
  // IndexError.
  static const std::map<std::string, Series (*)(P::In, long), std::less<>> fns = {
      {"REF", &P::REF}, {"MA", &P::MA},   {"EMA", &P::EMA},       {"WMA", &P::WMA},     {"HHV", &P::HHV},  {"LLV", &P::LLV},
      {"SUM", &P::SUM}, {"STD", &P::STD}, {"AVEDEV", &P::AVEDEV}, {"COUNT", &P::COUNT}, {"SLOPE", &P::SLOPE}};
  return fns.at(name)(v, n);
}

// Leaked on purpose: Python objects must not be released after the
// interpreter is gone, at static destruction.
py::object& qx_err_type = *new py::object;

}  // namespace

PYBIND11_EMBEDDED_MODULE(_qx, m) {
  namespace P = qx::primitives;
  // PyErr_NewException returns a new reference, so it is stolen rather than borrowed; borrowing
  // would leak one count.
  qx_err_type = py::reinterpret_steal<py::object>(PyErr_NewException("_qx.QxErr", PyExc_Exception, nullptr));
  m.attr("QxErr") = qx_err_type;
  // Carries a QxError through Python as QxErr with the arguments code, HTTP status, message and
  // detail, the detail being JSON text or None. Any other exception leaves the inner try and goes
  // on to pybind11's remaining translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const qx::QxError& e) {
      py::object detail = py::none();
      if (e.detail()) detail = py::str(qx::dump_json(*e.detail()));
      py::tuple args = py::make_tuple(e.code(), e.http_status(), e.message(), detail);
      PyErr_SetObject(qx_err_type.ptr(), args.ptr());
    }
  });
  m.def("window", [](const std::string& name, const Arr& x, long n) { return to_py(window(name, x, n)); });
  m.def("sma", [](const Arr& x, long n, double w) { return to_py(P::SMA(view(x), n, w)); });
  m.def("barslast", [](const Arr& c) { return to_py(P::BARSLAST(view(c))); });
  m.def("if_", [](const Arr& c, const Arr& a, const Arr& b) { return to_py(P::IF(view(c), view(a), view(b))); });
  m.def("max", [](const Arr& a, const Arr& b) { return to_py(P::MAX(view(a), view(b))); });
  m.def("min", [](const Arr& a, const Arr& b) { return to_py(P::MIN(view(a), view(b))); });
  m.def("abs", [](const Arr& a) { return to_py(P::ABS(view(a))); });
  m.def("cross", [](const Arr& a, const Arr& b) { return to_py(P::CROSS(view(a), view(b))); });
  m.def("div", [](const Arr& a, const Arr& b) { return to_py(P::safe_div(view(a), view(b))); });
  m.def("roc", [](const Arr& x, long n) {
    auto r = P::safe_div(view(x), P::REF(view(x), n));
    // Turns the ratio to the earlier value into a percentage change: 1.1 becomes 10 and 0.95
    // becomes -5, up to rounding.
    for (auto& v : r) v = (v - 1) * 100;
    return to_py(r);
  });
  py::class_<qx::strategy::CodeContext>(m, "Context")
      .def(py::init([](const Arr& o, const Arr& h, const Arr& l, const Arr& c, const Arr& v, const Arr& a,
                       const Arr& t) {
        // The views below last only as long as this call's arguments, so the copying constructor
        // is used here and not borrowing(). The close column sets the bar count.
        qx::BarFrame f;
        f.size = static_cast<std::size_t>(c.size());
        f.open = view(o);
        f.high = view(h);
        f.low = view(l);
        f.close = view(c);
        f.volume = view(v);
        f.amount = view(a);
        f.turnover_pct = view(t);
        return std::make_unique<qx::strategy::CodeContext>(f);
      }))
      .def("field", [](const qx::strategy::CodeContext& c, const std::string& name) { return to_py(c.field(name)); })
      .def("ind",
           [](qx::strategy::CodeContext& c, const std::string& id, const std::vector<double>& params,
              std::optional<std::string> out) {
             // indicator() takes a view, which points into out and is used only during this call.
             std::optional<std::string_view> o;
             if (out) o = *out;
             return to_py(c.indicator(id, params, o));
           })
      .def("outputs",
           [](qx::strategy::CodeContext& c, const std::string& id, const std::vector<double>& params) {
             py::dict d;
             for (const auto& s : c.outputs(id, params)) d[py::str(s.key)] = to_py(s.values);
             return d;
           })
      .def("pattern", [](qx::strategy::CodeContext& c, const std::string& key) { return flags_to_py(c.pattern(key)); })
      .def("divergence",
           [](qx::strategy::CodeContext& c, const std::string& kind) { return flags_to_py(c.divergence(kind)); });
}

namespace qx::strategy {
namespace {

std::once_flag backend_start;
py::object& check_fn = *new py::object;  // the checker's check(src)
py::object& runtime = *new py::object;  // the runtime module's namespace (worker only)
// Set at the end of start_code_worker(); it tells check_code() that the calling thread already
// holds the interpreter lock.
bool in_worker = false;

void start_interpreter() {
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  // Isolated: no PYTHON* variables, no user site, no current folder on the
  // path; no signal handlers of the interpreter's own.
  config.install_signal_handlers = 0;
  // Python works out its prefixes and standard library from the program name, so the configured
  // executable decides which installation is used.
  PyConfig_SetBytesString(&config, &config.program_name, QX_PYTHON_EXECUTABLE);
  // The last argument keeps pybind11 from adding the program's folder to sys.path, which would
  // undo part of the isolation.
  py::initialize_interpreter(&config, 0, nullptr, false);
}

// Runs the source in a fresh dictionary and returns that dictionary, so callers fetch functions
// from it by name. Nothing is entered in sys.modules, so the source cannot be imported under this
// name.
py::dict exec_module(const char* source, const char* name) {
  py::dict g;
  g["__name__"] = name;
  g["__builtins__"] = py::module_::import("builtins");
  py::exec(source, g);
  return g;
}

// The first caller starts the interpreter while the others wait in call_once. Starting it leaves
// that thread holding the interpreter lock; unless it were released here, another thread's
// gil_scoped_acquire in check_code() would block.
void ensure_backend_interpreter() {
  std::call_once(backend_start, [] {
    if (!Py_IsInitialized()) {
      start_interpreter();
      check_fn = exec_module(kCodeCheckSource, "quibex_code_check")["check"];
      // Other threads take the interpreter lock per check.
      PyEval_SaveThread();
    }
  });
}

std::optional<int> line_of(const py::handle& v) {
  if (v.is_none()) return std::nullopt;
  return v.cast<int>();
}

// The caller must hold the interpreter lock. The checker returns a pair of lists, errors then
// warnings, whose items are a line number or None and a message. Bytes that are not UTF-8 cannot
// become a Python string, so they are reported as an error without a line and the checker is not
// called.
CodeCheck run_check(std::string_view src) {
  CodeCheck out;
  py::str text;
  try {
    text = py::str(src.data(), src.size());
  } catch (const py::error_already_set&) {
    out.errors.push_back({std::nullopt, "语法错误：源代码不是有效的 UTF-8 文本"});
    return out;
  }
  py::tuple r = check_fn(text);
  for (auto item : r[0].cast<py::list>()) {
    auto t = item.cast<py::tuple>();
    out.errors.push_back({line_of(t[0]), t[1].cast<std::string>()});
  }
  for (auto item : r[1].cast<py::list>()) {
    auto t = item.cast<py::tuple>();
    out.warnings.push_back({line_of(t[0]), t[1].cast<std::string>()});
  }
  return out;
}

// Rebuilds a QxError from a failure tuple: slot 0 is the tag, then code, status, message and
// detail. The detail is JSON text and is parsed back, so it crosses the Python boundary as
// structured data; None gives an error without detail.
[[noreturn]] void raise_failure(const py::tuple& r) {
  Json detail;
  bool has_detail = !r[4].is_none();
  if (has_detail) detail = parse_json_or_throw(r[4].cast<std::string>(), "strategy failure detail");
  auto code = r[1].cast<std::string>();
  auto status = r[2].cast<int>();
  auto message = r[3].cast<std::string>();
  if (has_detail) throw QxError(std::move(code), status, std::move(message), detail);
  throw QxError(std::move(code), status, std::move(message));
}

// Slot 1 has two meanings: the value when the tag is "ok", the error code otherwise. The tag must
// therefore be tested before the slot is used.
py::object unwrap(const py::object& got) {
  py::tuple r = got.cast<py::tuple>();
  if (r[0].cast<std::string>() != "ok") raise_failure(r);
  return r[1];
}

// Adapts a loaded Python strategy to the Strategy interface. It holds a Python object and takes no
// interpreter lock itself, so it must be called and destroyed on a thread that holds the lock, as
// the worker's main thread does.
class CodeStrategy final : public Strategy {
 public:
  CodeStrategy(py::object loaded, ParamMap params) : loaded_(std::move(loaded)), params_(std::move(params)) {}
  ~CodeStrategy() override = default;

  SignalOut operator()(const BarFrame& frame, std::span<const std::int64_t> ords) override {
    const std::size_t n = frame.size;
    // One row per column, stored row after row: bar i of column c is at c * n + i, so with 250
    // bars the close (row 3) of bar 2 is element 752. An absent or short column is padded with
    // NaN, which keeps the shape at 7 by n.
    py::array_t<double> block({py::ssize_t{7}, static_cast<py::ssize_t>(n)});
    double* b = block.mutable_data();
    std::span<const double> cols[7] = {frame.open,   frame.high,   frame.low,         frame.close,
                                       frame.volume, frame.amount, frame.turnover_pct};
    for (int c = 0; c < 7; ++c)
      for (std::size_t i = 0; i < n; ++i) b[c * n + i] = i < cols[c].size() ? cols[c][i] : NAN;
    py::array_t<std::int64_t> stamps(static_cast<py::ssize_t>(n));
    constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
    // Turns day ordinals into nanoseconds since the Unix epoch; the day after the epoch gives
    // 86,400,000,000,000. ords needs at least one entry per bar.
    for (std::size_t i = 0; i < n; ++i) stamps.mutable_data()[i] = (ords[i] - kUnixEpochOrdinal) * kNanosPerDay;
    py::object df = runtime["make_frame"](block, stamps);
    // The frame outlives this call, so its columns are borrowed rather than copied for every
    // evaluation. Python takes ownership of the context object but not of the columns, so the
    // context must not be used after the call returns.
    py::object ctx = py::cast(CodeContext::borrowing(frame));
    py::object got = runtime["call"](loaded_, df, ctx, py::list());
    py::tuple r = unwrap(got).cast<py::tuple>();
    SignalOut out;
    // The first two results are the entry and exit flags, converted to a contiguous bool array
    // whatever type the strategy produced. Exactly n flags are read from each, so each array must
    // cover the whole frame.
    for (int k = 0; k < 2; ++k) {
      auto a = r[k].cast<py::array_t<bool, py::array::c_style | py::array::forcecast>>();
      auto& dst = k == 0 ? out.entry : out.exit;
      dst.resize(n);
      const bool* p = a.data();
      for (std::size_t i = 0; i < n; ++i) dst[i] = p[i] ? 1 : 0;
    }
    // The rank is optional: None leaves out.rank unset, which differs from a rank of zeros.
    if (!r[2].is_none()) {
      auto a = r[2].cast<Arr>();
      out.rank = std::vector<double>(a.data(), a.data() + a.size());
    }
    out.entry_reason = {"代码策略入场信号"};
    out.exit_reason = {"代码策略离场信号"};
    return out;
  }
  const ParamMap& params() const override { return params_; }
  const RiskValues& risk() const override { return risk_; }
  const EntryFilters& filters() const override { return filters_; }
  const std::vector<std::string>& entry_reason() const override { return entry_reason_; }
  const std::vector<std::string>& exit_reason() const override { return exit_reason_; }
  // Read from the Python object on each call, so it shows what the strategy has logged up to now.
  std::vector<std::string> log() const override { return loaded_.attr("log").cast<std::vector<std::string>>(); }

 private:
  py::object loaded_;
  ParamMap params_;
  // Nothing in this class fills the risk values or the filters, so risk() and filters() return
  // them as value-initialised.
  RiskValues risk_{};
  EntryFilters filters_{};
  std::vector<std::string> entry_reason_{"代码策略入场信号"}, exit_reason_{"代码策略离场信号"};
};

}  // namespace

CodeCheck check_code(std::string_view src) {
  if (in_worker) return run_check(src);  // the worker's main thread holds the lock
  ensure_backend_interpreter();
  py::gil_scoped_acquire gil;
  return run_check(src);
}

// Warnings do not stop a source; only errors do. The exception shows the first message, while the
// detail lists them all, with a null line for an error that has no position.
void ensure_code_valid(std::string_view src) {
  auto c = check_code(src);
  if (c.errors.empty()) return;
  Json errors = Json::array();
  for (const auto& e : c.errors) {
    Json item = {{"path", nullptr}, {"line", nullptr}, {"message", e.message}};
    if (e.line) item["line"] = *e.line;
    errors.push_back(std::move(item));
  }
  throw QxError("CODE_INVALID", 400, c.errors.front().message, Json{{"errors", std::move(errors)}});
}

std::string code_hash(std::string_view src) { return hex_digest(EVP_sha256(), src); }

// Unlike the backend start, this one keeps the interpreter lock, so later calls on the same thread
// need not acquire it. The imports come before the runtime source is executed, and in_worker is
// set last, once both Python objects exist.
void start_code_worker() {
  start_interpreter();
  py::module_::import("numpy");
  py::module_::import("pandas");
  check_fn = exec_module(kCodeCheckSource, "quibex_code_check")["check"];
  runtime = exec_module(kCodeRuntimeSource, "quibex_code_runtime");
  in_worker = true;
}

std::vector<std::string> code_worker_paths() {
  std::vector<std::string> out;
  py::module_ sys = py::module_::import("sys");
  for (auto p : sys.attr("path")) out.push_back(py::str(p).cast<std::string>());
  for (const char* name : {"prefix", "base_prefix", "exec_prefix", "base_exec_prefix"})
    out.push_back(sys.attr(name).cast<std::string>());
  // Keeps absolute paths only, dropping empty and relative entries of sys.path. Duplicates may
  // remain: outside a virtual environment, prefix and base_prefix are the same folder.
  std::erase_if(out, [](const std::string& p) { return p.empty() || p.front() != '/'; });
  return out;
}

// The check runs first, so a source with errors is refused before any of its code is executed.
// Overrides are passed as a list of name and value pairs together with the time limit, and a
// failure while loading comes back through unwrap() as a QxError.
std::unique_ptr<Strategy> load_code(std::string_view src, const ParamMap& override, double per_call_sec) {
  ensure_code_valid(src);
  py::list ov;
  for (const auto& [k, v] : override) ov.append(py::make_tuple(k, v));
  py::object loaded = unwrap(runtime["load"](py::str(src.data(), src.size()), ov, per_call_sec));
  ParamMap params;
  // The parameters are read back from the loaded object, not taken from the overrides, so params()
  // reports what the strategy really holds.
  for (auto item : loaded.attr("params").cast<py::dict>())
    params.emplace_back(item.first.cast<std::string>(), item.second.cast<double>());
  return std::make_unique<CodeStrategy>(std::move(loaded), std::move(params));
}

}  // namespace qx::strategy
