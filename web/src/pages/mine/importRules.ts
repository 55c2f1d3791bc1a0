// Pure rules of the statement import dialog: the mapping fields in display
// order, how a column choice edits the mapping, the shown file name, the
// batch label sent on commit and the names of the paths a refusal gives.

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

const REQUEST_FIELDS: Record<string, string> = {
  path: "文件",
  account_id: "账户",
  mapping_id: "导入模板",
  encoding: "编码",
  name: "模板名称",
  mapping: "列映射",
  rows: "成交记录",
  batch_label: "批次名称",
};
// A sent row's own fields, as the preview's table heads them.
const ROW_FIELDS: Record<string, string> = { trade_date: "日期", symbol: "证券", side: "方向", qty: "数量", price: "价格", fee: "费用", tax: "税", note: "备注", account_id: "账户" };

/**
 * The dialog's name of a path the import routes give in a refusal: a field
 * of the request, a field of the mapping ("mapping.qty"), or a row sent on
 * commit ("rows.2", "rows.2.qty"), counted from 1 in the order the preview
 * lists them. None for a path it does not know.
 */
export function importFieldName(path: string): string | undefined {
  const row = /^rows\.(\d+)(?:\.(\w+))?$/.exec(path);
  if (row) {
    const field = row[2] !== undefined && Object.hasOwn(ROW_FIELDS, row[2]) ? ROW_FIELDS[row[2]] : undefined;
    return `第 ${Number(row[1]) + 1} 条${field ? `的${field}` : ""}`;
  }
  const mapped = /^mapping\.(\w+)$/.exec(path);
  if (mapped) {
    const field = MAPPING_FIELDS.find((f) => f.key === mapped[1]);
    return field ? `列映射的${field.caption}` : "列映射";
  }
  return Object.hasOwn(REQUEST_FIELDS, path) ? REQUEST_FIELDS[path] : undefined;
}
