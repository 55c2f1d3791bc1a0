// Pure rules of the statement import dialog: the mapping fields in display
// order, how a column choice edits the mapping, the shown file name and the
// batch label sent on commit.

export interface MappingField {
  key: string;
  caption: string;
  required: boolean;
}

export const MAPPING_FIELDS: MappingField[] = [
  { key: "trade_date", caption: "日期", required: true },
  { key: "symbol_code", caption: "证券代码", required: true },
  { key: "symbol_name", caption: "证券名称", required: false },
  { key: "side", caption: "方向", required: true },
  { key: "qty", caption: "数量", required: true },
  { key: "price", caption: "价格", required: true },
  { key: "amount", caption: "成交金额", required: false },
  { key: "fee", caption: "费用", required: false },
  { key: "tax", caption: "税", required: false },
  { key: "market", caption: "市场", required: false },
];

export type Mapping = Record<string, string | string[]>;

/** The column shown for a field; `fee` holds a list and shows its first column. */
export function shownColumn(mapping: Mapping, key: string): string {
  const v = mapping[key];
  if (Array.isArray(v)) return v[0] ?? "";
  return typeof v === "string" ? v : "";
}

/** A column choice: "" (not used) removes the field; `fee` is stored as a one-element list. */
export function setColumn(mapping: Mapping, key: string, column: string): Mapping {
  const next = { ...mapping };
  if (!column) delete next[key];
  else next[key] = key === "fee" ? [column] : column;
  return next;
}

/** The last component of a path, split at slashes or backslashes. */
export function fileName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? "";
}

export const defaultBatchName = (path: string) => `导入 ${fileName(path)}`.slice(0, 50);

export const batchLabel = (name: string) => name.trim() || "导入";

/** Only a mapping object of column names (or lists of them) is kept. */
export function asMapping(value: unknown): Mapping {
  const out: Mapping = {};
  if (!value || typeof value !== "object" || Array.isArray(value)) return out;
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (typeof v === "string") out[k] = v;
    else if (Array.isArray(v)) out[k] = v.filter((c): c is string => typeof c === "string");
  }
  return out;
}
