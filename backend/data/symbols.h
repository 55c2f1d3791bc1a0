// Symbols: the one text form that names every security, index, futures
// contract, prediction market and coin ("SH:600519", "HK:00700", "US:BRK.B",
// "USI:SPX", "CF:RB0"), the market and currency of each prefix, the class of
// six-digit mainland codes, the code forms of the outside services, the
// shipped index list and the daily price limits of the mainland exchanges.
//
// Called by every provider, the repositories, the sync jobs, the bar service
// and the routes. Plain functions over constant tables; the index list is
// parsed once per process and then shared read-only, so everything here is
// safe to call from any thread.
//
// Failures of parsing and conversion are std::invalid_argument carrying the
// messages below (never QxError): a caller that takes symbols from outside
// checks them with is_valid_symbol first or turns the failure into its own error.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::data {

// The 16 prefixes, in their fixed order.
inline constexpr std::array<std::string_view, 16> PREFIXES = {
    "SH", "SZ", "BJ", "HK", "HKI", "US", "USI", "CF", "GF", "USO", "PM", "CC", "JP", "JPI", "KR", "KRI"};
// Prefix -> market (cn, hk, us, cf, gf, pm, crypto, jp, kr).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16> MARKET_OF_PREFIX = {{
    {"SH", "cn"}, {"SZ", "cn"}, {"BJ", "cn"}, {"HK", "hk"}, {"HKI", "hk"}, {"US", "us"},
    {"USI", "us"}, {"CF", "cf"}, {"GF", "gf"}, {"USO", "us"}, {"PM", "pm"}, {"CC", "crypto"},
    {"JP", "jp"}, {"JPI", "jp"}, {"KR", "kr"}, {"KRI", "kr"},
}};
// Market -> ISO currency; pm and crypto have none.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> CURRENCY_OF_MARKET = {{
    {"cn", "CNY"}, {"hk", "HKD"}, {"us", "USD"}, {"cf", "CNY"}, {"gf", "USD"}, {"jp", "JPY"}, {"kr", "KRW"},
}};
inline constexpr std::array<std::string_view, 3> CN_EXCHANGES = {"SH", "SZ", "BJ"};

// The currency of a market, or nullopt (pm, crypto, unknown).
std::optional<std::string_view> currency_of_market(std::string_view market);

// ---- parsing and classification -------------------------------------------

struct SymbolParts {
  std::string prefix;
  std::string code;
  bool operator==(const SymbolParts&) const = default;
};

// (prefix, code). Fails with "bad symbol '<text>'" when the text does not
// match ^([A-Z]{2,3}):([A-Z0-9.\-]+)$ or its prefix is not one of PREFIXES.
SymbolParts split_symbol(std::string_view symbol);
// True exactly when split_symbol succeeds; never throws.
bool is_valid_symbol(std::string_view symbol) noexcept;
// True for a valid symbol whose code has the form its market gives codes:
// six digits after SH, SZ and BJ; five digits after HK; after US the
// ticker's letters, a class share's letters after one point ("US:BRK.B");
// after any other prefix, a code with at least one letter or digit. This is
// the check of a code given from outside: a valid symbol such as "SZ:1" or
// "HK:700" names nothing any source quotes. Never throws.
bool is_well_formed_symbol(std::string_view symbol) noexcept;
// The one reading of a symbol that a user or a caller gives: its NFKC form
// (full-width "ＳＨ：６００５１９"), trimmed of Unicode blanks, ASCII letters in
// upper case ("sh:600519 " -> "SH:600519", "us:brk.b" -> "US:BRK.B"), except
// in the code of a prediction market, whose ids tell case apart. A Hong Kong
// code of digits gets exactly five digits ("HK:700" and "HK:000700" ->
// "HK:00700", as hk_symbol) and a US ticker its points ("US:BRK-B" ->
// "US:BRK.B", as us_symbol), so each security has one spelling. A text that
// does not read as a well-formed symbol (is_well_formed_symbol) comes back
// exactly as given, so that the caller refuses it with bad_symbol
// (data/symbol_input.h), naming what was given. Never throws.
std::string read_symbol(std::string_view text);
// The words refusing a text given as a security code that does not read as a
// well-formed symbol: the text as given and the form a code takes. A text
// whose prefix reads as SH, SZ or BJ, HK or US is told its market's form
// ("证券代码格式不对：SZ:1（沪深北交易所的代码应为六位数字，如 SH:600519、SZ:000001）");
// any other text the form of every code
// ("证券代码格式不对：SH600519（应写作「市场:代码」，如 SH:600519、HK:00700、US:AAPL）").
std::string bad_symbol_message(std::string_view given);
// The market of the symbol's prefix. Fails like split_symbol.
std::string market_of(std::string_view symbol);
// The symbol's prefix / code. Fail like split_symbol.
std::string exchange_of(std::string_view symbol);
std::string code_of(std::string_view symbol);
// True for the prefixes that name indices (HKI, USI, JPI, KRI).
bool is_index_prefix(std::string_view prefix) noexcept;

// Class of a six-digit mainland code.
struct CnCodeClass {
  std::string_view exchange;  // "SH", "SZ" or "BJ"
  std::string_view type;      // "stock" or "etf"
  std::string_view board;     // "main", "star", "gem", "bse", or "" for funds
  bool operator==(const CnCodeClass&) const = default;
};
// The class, or nullopt for anything that is not a known six-digit stock or
// fund code (B shares included). Index codes are not recognised as indices:
// "000300" comes back as a Shenzhen main-board stock.
std::optional<CnCodeClass> classify_cn_code(std::string_view code) noexcept;
// "SH:600519" from "600519" (blanks around the code are trimmed). Fails with
// "cannot infer exchange for '<code>'" when the code has no class.
std::string cn_symbol_from_code(std::string_view code);
// "SH:600519" from "sh600519", "SH600693", " SZ000001 " (sh, sz or bj in any
// case, then exactly six digits). Fails with "bad prefixed code '<text>'".
std::string from_prefixed(std::string_view text);
// "HK:" and the trimmed code left-padded with zeros to five characters
// ("700" -> "HK:00700"); a longer code loses the zeros in front of its last
// five characters ("000700" -> "HK:00700") and keeps any other ("123456" ->
// "HK:123456"). Never fails.
std::string hk_symbol(std::string_view code);
// "US:" and the trimmed ticker in upper case with hyphens turned into points
// ("brk-b" -> "US:BRK.B"). Never fails.
std::string us_symbol(std::string_view ticker);

// ---- code forms of the outside services -----------------------------------

// SH/SZ/BJ: "sh600519"; HK, HKI, US: the code; USI: the index list's `sina`
// field. Fails with "no sina code for <symbol>".
std::string to_sina(std::string_view symbol);
// SH/SZ/BJ: the six-digit code. Fails with "not an A-share symbol <symbol>".
std::string to_em_hist(std::string_view symbol);
// SH: "1.<code>"; SZ, BJ: "0.<code>". Fails with "no em secid for <symbol>".
std::string to_em_secid(std::string_view symbol);
// US: points become hyphens ("BRK-B"); HK: a five-character code starting with
// "0" loses that zero, then ".HK" ("0700.HK"); JP: code + ".T"; KR: the code;
// index prefixes: the index list's `yahoo` field. Fails with
// "no yahoo code for <symbol>".
std::string to_yahoo(std::string_view symbol);
// "US:" and the trimmed ticker in upper case with hyphens turned into points.
std::string from_yahoo_us(std::string_view ticker);
// US: the code; USI: "_" and the code. Fails with "no cboe code for <symbol>".
std::string to_cboe(std::string_view symbol);
// A futures variety's main continuous code: trimmed, upper case, then "0".
std::string cf_main_code(std::string_view variety);
// A text's digits padded with zeros on the left to 10 characters (SEC CIK).
std::string cik10(std::string_view text);

// ---- the shipped index list ------------------------------------------------

struct IndexInfo {
  std::string symbol;
  std::string name;     // Chinese display name
  std::string market;   // cn, hk, us, jp or kr
  std::optional<std::string> en_name;
  std::optional<std::string> sina;
  std::optional<std::string> yahoo;
};

// The index list, parsed from the shipped resource once per process. The
// resource is compiled into the program, so it cannot go missing; a malformed
// list fails the first call with std::runtime_error (nothing catches that).
const std::vector<IndexInfo>& load_indices();
// The first entry whose symbol is `symbol`, or nullptr.
const IndexInfo* index_info(std::string_view symbol);
// Parses an index list text; std::runtime_error on invalid JSON or an entry
// without symbol, name or market (or with an invalid symbol or unknown market).
std::vector<IndexInfo> parse_indices(std::string_view json_text);

// ---- price limits ----------------------------------------------------------

// x rounded to `digits` decimals on its shortest decimal text, ties away from
// zero (2.675 -> 2.68, 1.005 -> 1.01, -1.005 -> -1.01). NaN and infinities
// are returned as they are.
double round_half_up(double x, int digits = 2);
// Daily limit percent of a mainland security: etf 10; any type other than
// stock none; gem and star 20 (ST too); bse 30; main 5 when ST, else 10;
// any other board or none: none.
std::optional<double> limit_pct(std::optional<std::string_view> board, bool st,
                                std::string_view type = "stock");

// The one price-limit computation of the whole backend (live tags, breadth,
// features, signals all go through it, so they agree to the cent): the limit
// price in integer cents, computed exactly in decimal from the previous close's
// shortest decimal text, rounded half up at the cent (1.15 at 10 % -> 127 up,
// 104 down). nullopt when prev_close or pct is not finite or prev_close <= 0.
std::optional<std::int64_t> limit_price_cents(double prev_close, double pct, bool up);
// (up, down) in yuan from limit_price_cents; NaN pair when there is none.
std::pair<double, double> limit_prices(double prev_close, double pct);
// A price in integer cents, rounded half up on its shortest decimal text;
// nullopt for NaN and infinities. Compare a price with limit_price_cents through it.
std::optional<std::int64_t> price_cents(double price);

}  // namespace qx::data
