// The indicator spec text of the interface ("MA(5,10,20);MACD(12,26,9)"):
// parsing with the catalogue's limits, normalised entries and the output keys
// the bars route answers for them. Pure functions; the chart, the chart page's
// indicator editor and the tests share them.

import type { components } from "@/lib/api-types";

export type IndicatorDefWire = components["schemas"]["IndicatorDef"];

export interface IndicatorParam {
  key: string;
  label: string;
  default: number;
  min: number;
  max: number;
  step: number;
}

/** A catalogue entry with its parameters read into numbers. */
export interface CatalogueEntry extends Omit<IndicatorDefWire, "params"> {
  params: IndicatorParam[];
}

export type Catalogue = ReadonlyMap<string, CatalogueEntry>;

export interface SpecIndicator {
  id: string;
  params: number[];
}

export class SpecError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SpecError";
  }
}

const num = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

/** The catalogue as the route answers it, keyed by id, parameters as numbers. */
export function toCatalogue(defs: readonly IndicatorDefWire[]): Map<string, CatalogueEntry> {
  const out = new Map<string, CatalogueEntry>();
  for (const d of defs) {
    const params = (d.params ?? []).map((raw) => {
      const p = (raw ?? {}) as Record<string, unknown>;
      return {
        key: String(p.key ?? ""),
        label: String(p.label ?? p.key ?? ""),
        default: num(p.default, 0),
        min: num(p.min, -Infinity),
        max: num(p.max, Infinity),
        step: num(p.step, 1),
      };
    });
    out.set(d.id.toUpperCase(), { ...d, params });
  }
  return out;
}

// Indicators whose every output is a count of shares (the volume and its
// averages, the on-balance volume): read beside a page's 成交量, they take its
// unit (see volumeUnit), on the chart as in the tables.
const SHARE_COUNT_INDICATORS = new Set(["VOL", "OBV"]);

export const isShareCount = (id: string): boolean => SHARE_COUNT_INDICATORS.has(id.toUpperCase());

/** A period family draws one line per parameter value (its one output key holds "{n}"). */
export function isFamily(entry: Pick<CatalogueEntry, "outputs">): boolean {
  return entry.outputs.length === 1 && entry.outputs[0].key.includes("{n}");
}

const ENTRY = /^([A-Za-z][A-Za-z0-9]*)(?:\((.*)\))?$/;
const NUMBER = /^-?\d+(\.\d+)?$/;

function checkValue(id: string, k: number, value: number, p: IndicatorParam): void {
  if (Number.isInteger(p.step) && !Number.isInteger(value)) throw new SpecError(`指标 ${id} 的第 ${k} 个参数应为整数`);
  if (value < p.min || value > p.max) throw new SpecError(`指标 ${id} 的第 ${k} 个参数应在 ${p.min}–${p.max} 之间`);
}

/**
 * The indicators of a spec text. With a catalogue, ids must be known, appear
 * once, and take parameters within their limits (missing ones take their
 * defaults); without one only the form is checked. Raises SpecError with the
 * reader's message.
 */
export function parseIndicatorSpec(text: string, catalogue?: Catalogue | null): SpecIndicator[] {
  const out: SpecIndicator[] = [];
  const seen = new Set<string>();
  for (const entry of text.replace(/\s+/g, "").split(";")) {
    if (!entry) continue;
    const m = ENTRY.exec(entry);
    if (!m) throw new SpecError("指标规格格式错误：" + entry);
    const id = m[1].toUpperCase();
    const inner = m[2];
    if (!catalogue) {
      const params = inner === undefined || inner === "" ? [] : inner.split(",").map(Number);
      if (params.some((v) => !Number.isFinite(v))) throw new SpecError("指标规格格式错误：" + entry);
      out.push({ id, params });
      continue;
    }
    const def = catalogue.get(id);
    if (!def) throw new SpecError("未知指标：" + id);
    if (seen.has(id)) throw new SpecError(`指标 ${id} 重复出现`);
    seen.add(id);
    if (inner === "") throw new SpecError(`指标 ${id} 的括号内没有参数`);
    const raw = inner === undefined ? [] : inner.split(",");
    const values = raw.map((t) => {
      if (!NUMBER.test(t)) throw new SpecError(`指标 ${id} 的参数不是数字：${t}`);
      return Number(t);
    });
    if (isFamily(def)) {
      if (values.length === 0) {
        out.push({ id, params: def.params.map((p) => p.default) });
        continue;
      }
      const unique = values.filter((v, i) => values.indexOf(v) === i);
      if (unique.length > 6) throw new SpecError(`指标 ${id} 最多 6 个参数`);
      const limits = def.params[0];
      unique.forEach((v, i) => limits && checkValue(id, i + 1, v, limits));
      out.push({ id, params: unique });
    } else {
      if (values.length > def.params.length) throw new SpecError(`指标 ${id} 最多 ${def.params.length} 个参数`);
      values.forEach((v, i) => checkValue(id, i + 1, v, def.params[i]));
      out.push({ id, params: def.params.map((p, i) => (i < values.length ? values[i] : p.default)) });
    }
  }
  return out;
}

export function specEntry(ind: SpecIndicator): string {
  return ind.params.length ? `${ind.id}(${ind.params.join(",")})` : ind.id;
}

export function specText(inds: readonly SpecIndicator[]): string {
  return [...inds]
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
    .map(specEntry)
    .join(";");
}

export function defaultSpecEntry(entry: CatalogueEntry): string {
  return specEntry({ id: entry.id.toUpperCase(), params: entry.params.map((p) => p.default) });
}

/** The bars route's output keys for the indicator ("MA.MA5", "MACD.DIF"). */
export function outputKeys(ind: SpecIndicator, entry: CatalogueEntry): string[] {
  if (isFamily(entry)) return ind.params.map((v) => `${ind.id}.${ind.id}${v}`);
  return entry.outputs.map((o) => `${ind.id}.${o.key}`);
}

/** The id an entry text names: the text before "(", upper-cased. */
export function entryId(entry: string): string {
  const i = entry.indexOf("(");
  return (i >= 0 ? entry.slice(0, i) : entry).trim().toUpperCase();
}

/** The spec entries of a text, by normalised entry (for set comparisons). */
export function entriesOf(spec: string): Set<string> {
  return new Set(spec.split(";").filter(Boolean));
}
