#include "data/router/source_probe.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/app/envelope.h"
#include "core/base/time.h"
#include "core/config/network.h"
#include "core/db/duck.h"
#include "data/http.h"
#include "data/router/fetch_pool.h"
#include "data/router/registration.h"
#include "data/router/source_router.h"

namespace qx {

namespace fs = std::filesystem;

std::vector<std::string> probe_list_lines(const Registry& registry) {
  std::vector<std::string> out;
  for (const auto& e : registry.entries()) {
    std::string line = e.capability + " → ";
    std::vector<std::string> seen;
    for (const auto& impl : e.impls) {
      if (std::find(seen.begin(), seen.end(), impl->id) != seen.end()) continue;
      if (!seen.empty()) line += ", ";
      seen.push_back(impl->id);
      line += impl->id;
      if (impl->verified) line += " ✅";
    }
    out.push_back(std::move(line));
  }
  return out;
}

namespace {

std::string cell_text(const Column& c, std::size_t row) {
  Json v = clean(c, row);
  std::string text = v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string cut = cut_chars(text, 30);
  return cut.size() < text.size() ? cut + "…" : cut;
}

// A column name as an SQL identifier: quoted, any double quote doubled. Names
// come from the sites' answers and are kept as they are (Chinese, blanks,
// punctuation); a NUL cannot be passed through the SQL text and is refused.
std::string quoted_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) throw std::invalid_argument("a column name holds a NUL character");
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

// The first 200 rows as a Parquet file (JSON columns as text; nulls kept;
// column names as the table has them). The rows reach the database under
// positional names, which any table has, and take their own names back as
// quoted aliases in the copy. A table without columns (an empty answer) has
// nothing to save.
void write_parquet(const Table& table, const fs::path& path) {
  if (table.num_cols() == 0) return;
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < std::min<std::size_t>(table.rows(), 200); ++i) rows.push_back(i);
  Table head = table.take(rows);
  std::vector<Column> cols = head.columns();
  std::string select;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const std::string alias = quoted_name(cols[i].name);
    cols[i].name = "c" + std::to_string(i);
    if (!select.empty()) select += ", ";
    select += cols[i].type == ColType::Json ? "CAST(" + cols[i].name + " AS VARCHAR)" : cols[i].name;
    select += " AS " + alias;
  }
  db::DuckDB duck(":memory:");
  auto& cur = duck.cursor();
  cur.register_table("probe_sample", Table(std::move(cols)));
  cur.execute("COPY (SELECT " + select + " FROM probe_sample) TO " + db::quote_path(path) + " (FORMAT parquet)");
}

void write_json(const Json& value, const fs::path& path) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::ofstream(path, std::ios::binary) << cut_chars(text, 2'000'000);
}

void save_raw(const RawAnswer& raw, const fs::path& dir, const std::string& id) {
  fs::create_directories(dir);
  if (const auto* t = std::get_if<Table>(&raw)) {
    write_parquet(*t, dir / (id + ".parquet"));
  } else if (const auto* j = std::get_if<std::shared_ptr<const Json>>(&raw)) {
    write_json(*j ? **j : Json(), dir / (id + ".json"));
  } else if (const auto* s = std::get_if<std::string>(&raw)) {
    write_json(Json(*s), dir / (id + ".json"));
  } else {
    write_json(Json(), dir / (id + ".json"));
  }
}

struct ProbeCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RawAnswer raw;
  std::exception_ptr error;
  std::atomic<bool> cancel{false};
};

}  // namespace

ProbeResult probe_impl(const Registry::ImplEntry& target, const ProbeOptions& options, std::ostream& out) {
  const Impl& impl = *target.first;
  ProbeResult r;
  r.impl_id = impl.id;
  r.capabilities = target.capabilities;
  Json params = options.params ? *options.params : (impl.probe_params ? *impl.probe_params : Json::object());

  auto t0 = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<std::int64_t>(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  auto st = std::make_shared<ProbeCall>();
  const auto deadline = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(impl.timeout_s));
  {
    FetchPool pool(1, "probe");
    FetchRawFn fn = impl.fetch_raw;
    pool.submit([st, fn, params, deadline] {
      FetchContext ctx{deadline, &st->cancel};
      RawAnswer raw;
      std::exception_ptr error;
      try {
        raw = fn(params, ctx);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(st->mu);
        st->raw = std::move(raw);
        st->error = error;
        st->done = true;
      }
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    if (!st->cv.wait_until(lock, deadline, [&] { return st->done; })) {
      st->cancel = true;
      r.status = "TIMEOUT";
      r.error = "超过 " + seconds_text(impl.timeout_s) + "s";
    }
  }

  std::optional<Table> table;
  if (!r.error && st->error) {
    try {
      std::rethrow_exception(st->error);
    } catch (const EmptyUniverseError& e) {
      // Nothing to ask for (this tool's context holds no symbol universe) is
      // an empty answer, not a failure of the source; a refused symbol or
      // parameter is an error like any other.
      r.status = "EMPTY";
      r.error = exception_kind(e) + ": " + cut_chars(e.what(), 200);
    } catch (const std::exception& e) {
      r.status = "ERROR";
      r.error = exception_kind(e) + ": " + cut_chars(e.what(), 200);
    }
  }
  if (!r.error) {
    if (const auto* raw_table = std::get_if<Table>(&st->raw)) {
      std::string cols;
      for (const auto& c : raw_table->columns()) {
        r.raw_columns.push_back(c.name);
        cols += (cols.empty() ? "" : ", ") + c.name + ":" + col_type_name(c.type);
      }
      out << "  原始列: " << cols << "\n";
      for (std::size_t i = 0; i < std::min<std::size_t>(raw_table->rows(), 2); ++i) {
        Json row = Json::object();
        for (const auto& c : raw_table->columns()) row[c.name] = cell_text(c, i);
        out << "  原始行: " << row.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
      }
    }
    try {
      if (!options.samples_dir.empty()) save_raw(st->raw, options.samples_dir / "raw", impl.id);
      table = impl.normalize ? impl.normalize(st->raw, params) : std::nullopt;
      if (!table || table->rows() == 0) {
        r.status = "EMPTY";
      } else {
        r.rows = static_cast<std::int64_t>(table->rows());
        std::string cols;
        for (const auto& n : table->column_names()) cols += (cols.empty() ? "" : ", ") + n;
        out << "  归一化列: " << cols << "\n";
        for (const auto& cap : target.capabilities) {
          const auto* info = capability_info(cap);
          if (!info || !info->has_schema) continue;
          // Only the probed record's normaliser ran: a capability served by
          // another record of the same id (another table shape) is not its.
          if (const auto* list = process_registry().find(cap)) {
            bool same_record = false, other_record = false;
            for (const auto& other : *list) {
              if (other->id != impl.id) continue;
              if (other->record_key == impl.record_key) same_record = true;
              else other_record = true;
            }
            if (other_record && !same_record) continue;
          }
          for (const auto& c : info->required) {
            if (!table->has(c) && std::find(r.missing.begin(), r.missing.end(), c) == r.missing.end())
              r.missing.push_back(c);
          }
        }
        r.status = r.missing.empty() ? "OK" : "SCHEMA_MISMATCH";
      }
      if (table && !options.samples_dir.empty()) {
        fs::create_directories(options.samples_dir);
        write_parquet(*table, options.samples_dir / (impl.id + ".parquet"));
      }
    } catch (const std::exception& e) {
      r.status = "ERROR";
      r.error = exception_kind(e) + ": " + cut_chars(e.what(), 200);
    }
  }
  r.ms = elapsed_ms();

  std::string caps;
  for (const auto& c : r.capabilities) caps += (caps.empty() ? "" : ", ") + c;
  out << "[" << r.status << "] " << r.impl_id << " (" << caps << ") " << r.ms << "ms rows=" << r.rows;
  if (!r.missing.empty()) {
    std::string m;
    for (const auto& c : r.missing) m += (m.empty() ? "" : ",") + c;
    out << " 缺列=" << m;
  }
  if (r.error) out << " " << *r.error;
  out << "\n";
  out.flush();
  return r;
}

fs::path write_probe_report(const std::vector<ProbeResult>& results, const fs::path& dir, SysTime today) {
  fs::create_directories(dir);
  fs::path path = dir / "数据源实测.md";
  std::ostringstream md;
  auto days = static_cast<std::int32_t>(std::floor(to_micros(today) / 86'400'000'000.0));
  md << "# 数据源实测\n\n由 `probe_sources` 生成，日期 " << iso_date(days) << "。\n\n";
  md << "| 实现 ID | 能力 | 状态 | 耗时(ms) | 行数 | 原始列名 / 错误 |\n|---|---|---|---|---|---|\n";
  for (const auto& r : results) {
    std::string caps;
    for (const auto& c : r.capabilities) caps += (caps.empty() ? "" : ", ") + c;
    std::string last;
    if (r.error) {
      last = *r.error;
    } else {
      for (std::size_t i = 0; i < std::min<std::size_t>(r.raw_columns.size(), 12); ++i)
        last += (i ? ", " : "") + r.raw_columns[i];
    }
    std::replace(last.begin(), last.end(), '|', '/');
    md << "| `" << r.impl_id << "` | " << caps << " | " << r.status << " | " << r.ms << " | " << r.rows << " | "
       << last << " |\n";
  }
  std::ofstream(path, std::ios::binary) << md.str();
  return path;
}

int run_source_probe(int argc, char** argv, const ProbeDirs& defaults, std::ostream& out, std::ostream& err) {
  std::optional<std::string> target, params_text;
  bool list = false, all = false, save = false;
  fs::path samples_dir = defaults.samples;
  fs::path report_dir = defaults.reports;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        err << name << " 需要一个值\n";
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (a == "--list") list = true;
    else if (a == "--all") all = true;
    else if (a == "--save-fixtures") save = true;
    else if (a == "--params") {
      if (!(params_text = value("--params"))) return 2;
    } else if (a == "--samples-dir") {
      auto v = value("--samples-dir");
      if (!v) return 2;
      samples_dir = *v;
    } else if (a == "--report-dir") {
      auto v = value("--report-dir");
      if (!v) return 2;
      report_dir = *v;
    } else if (a == "-h" || a == "--help") {
      out << "用法: quibex-source-probe [能力 ID | 实现 ID] [--list] [--all] [--params JSON] [--save-fixtures]"
             " [--samples-dir DIR] [--report-dir DIR]\n"
             "  --save-fixtures 写入 " << defaults.samples.string() << "（--samples-dir 另指）\n"
             "  --all 的报告写入 " << defaults.reports.string() << "（--report-dir 另指）\n";
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      err << "未知选项: " << a << "\n";
      return 2;
    } else {
      target = a;
    }
  }

  data::set_proxy_provider([](std::string_view group) { return config::proxy_url_for(group).value_or(""); });
  config::apply_network_policy(config::NetworkSettings{});
  load_providers();
  const Registry& reg = process_registry();

  if (list) {
    for (const auto& line : probe_list_lines(reg)) out << line << "\n";
    return 0;
  }

  std::vector<Registry::ImplEntry> targets;
  if (all) {
    targets = reg.all_impls();
  } else if (target && reg.find(*target)) {
    std::vector<std::string> ids;
    for (const auto& impl : *reg.find(*target)) {
      if (std::find(ids.begin(), ids.end(), impl->id) == ids.end()) ids.push_back(impl->id);
    }
    for (const auto& id : ids) targets.push_back(*reg.impl_entry(id));
  } else if (target && reg.impl_entry(*target)) {
    targets.push_back(*reg.impl_entry(*target));
  } else {
    err << "需要能力 ID、实现 ID 或 --all\n";
    return 2;
  }

  ProbeOptions options;
  if (params_text) {
    Json p = parse_json(*params_text);
    if (p.is_discarded() || !p.is_object()) {
      err << "--params 不是 JSON 对象\n";
      return 2;
    }
    options.params = std::make_shared<const Json>(std::move(p));
  }
  if (save) options.samples_dir = samples_dir;

  std::vector<ProbeResult> results;
  for (const auto& t : targets) results.push_back(probe_impl(t, options, out));
  if (all) {
    auto path = write_probe_report(results, report_dir, std::chrono::system_clock::now());
    out << "已写入 " << path.string() << "\n";
  }
  return 0;
}

}  // namespace qx
