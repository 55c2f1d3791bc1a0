// The Yahoo Finance calls of the statement and calendar providers: a ticker's
// income statement, balance sheet and cash-flow statement (the fundamentals
// time series), its dividend series (chart events) and its calendar (the
// quote summary's calendar events, which needs the session cookie and crumb).
// Every request goes through the one Yahoo Finance client (yahoo_client.h):
// its crumb, its consent check and its redirect handling.
//
// Callers: fin_yahoo.cpp, events_yahoo.cpp. Safe on any thread.
#pragma once
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/table.h"
#include "data/router/capability.h"

namespace qx::prov {

// The line items read from the statements: field, statement, line item.
struct UsRow {
  std::string_view field;
  std::string_view statement;  // "income", "balance" or "cashflow"
  std::string_view item;       // display name of the line item
  std::string_view key;        // the time series' name of the item
};
inline constexpr UsRow US_ROWS[] = {
    {"revenue", "income", "Total Revenue", "TotalRevenue"},
    {"gross_profit", "income", "Gross Profit", "GrossProfit"},
    {"net_profit", "income", "Net Income", "NetIncome"},
    {"eps", "income", "Diluted EPS", "DilutedEPS"},
    {"total_assets", "balance", "Total Assets", "TotalAssets"},
    {"total_liabilities", "balance", "Total Liabilities Net Minority Interest", "TotalLiabilitiesNetMinorityInterest"},
    {"equity", "balance", "Stockholders Equity", "StockholdersEquity"},
    {"ocf", "cashflow", "Operating Cash Flow", "OperatingCashFlow"},
    {"shares", "balance", "Ordinary Shares Number", "OrdinarySharesNumber"},
};

// The three statements as one table: a row per (statement, line item) with
// the text columns "statement" and "item", then one number column per period
// end named by its ISO date (ascending). Throws ProviderError ParseError for
// unreadable answers, data::FetchError for transport/HTTP failures.
Table yahoo_statements(std::string_view impl, std::string_view ticker, bool quarterly, const FetchContext& ctx);

// The dividend series: columns "ex_date" (date) and "amount", by ex-date.
Table yahoo_dividends(std::string_view impl, std::string_view ticker, const FetchContext& ctx);

// The calendar as a map of named entries: "Earnings Date" (list of ISO
// dates), "Earnings Average", "Revenue Average" (numbers), "Ex-Dividend Date"
// (ISO date); entries the site lacks are absent; no calendar is an empty map.
Json yahoo_calendar(std::string_view impl, std::string_view ticker, const FetchContext& ctx);

}  // namespace qx::prov
