// The option look-ups the stock views show (a chain with its underlying
// price and 30-day implied volatility, the implied-volatility history, a US
// stock's option activity). The derivatives subsystem fills them when it is
// built; until then they are empty and the views answer without option data
// (the summary's options block "暂无期权数据", the ownership's options part
// "没有期权数据：" and the reason).
//
// Thread-safety: filled once at start, before any request; read-only after.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/stock.h"

namespace qx {

struct Runtime;

struct OptionChainRow {
  std::string contract;
  std::string cp;  // "C" or "P"
  double strike = 0;
  std::int32_t expiry = 0;  // days since 1970-01-01
  std::optional<std::int64_t> dte;
  std::optional<double> oi, volume, iv;  // iv a fraction
};

struct OptionChain {
  std::vector<OptionChainRow> rows;  // by expiry, type and strike
  std::optional<double> underlying_price;
  std::optional<double> iv30;  // fraction
  PartMeta part;
};

struct IvHistory {
  std::optional<double> ivr, ivp;
  std::optional<double> iv30;  // the current 30-day implied volatility, a fraction
  std::optional<std::string> note;
};

struct OptionsActivity {
  std::vector<schemas::UnusualOption> unusual_options;
  std::optional<double> put_call_oi_ratio, put_call_volume_ratio;
  PartMeta part;
};

struct OptionLookups {
  // Latest stored snapshot first, else the live chain; raises the source's QxError when neither exists.
  std::function<OptionChain(Runtime&, std::string_view underlying)> chain_rows;
  std::function<IvHistory(Runtime&, std::string_view underlying, int days)> iv_history;
  // Never raises: a missing chain gives empty values and a stale part.
  std::function<OptionsActivity(Runtime&, std::string_view symbol)> options_activity;
};

// The process's look-ups (empty functions until the derivatives subsystem sets them).
OptionLookups& option_lookups();

}  // namespace qx
