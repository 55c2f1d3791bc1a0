// Symbols are "PREFIX:CODE". Only the prefixes below are known here; JP and KR
// symbols are deliberately left unknown (their pages treat them as foreign).

export const SYMBOL_MARKETS: Readonly<Record<string, string>> = {
  SH: "cn",
  SZ: "cn",
  BJ: "cn",
  HK: "hk",
  HKI: "hk",
  US: "us",
  USI: "us",
  USO: "us",
  CF: "cf",
  GF: "gf",
  PM: "pm",
  CC: "crypto",
};

export interface SplitSymbol {
  prefix: string;
  code: string;
}

export function splitSymbol(symbol: string | null | undefined): SplitSymbol | null {
  if (!symbol) return null;
  const i = symbol.indexOf(":");
  if (i <= 0 || i >= symbol.length - 1) return null;
  const prefix = symbol.slice(0, i);
  if (!(prefix in SYMBOL_MARKETS)) return null;
  return { prefix, code: symbol.slice(i + 1) };
}

export function marketOfSymbol(symbol: string | null | undefined): string | null {
  const s = splitSymbol(symbol);
  return s ? SYMBOL_MARKETS[s.prefix] : null;
}

export function codeOf(symbol: string): string {
  return splitSymbol(symbol)?.code ?? symbol;
}
