// Pure rules of an indicator expression in the block editor: the defaults a
// picked indicator starts with, the limits of each parameter row, the output
// recomputed after a parameter changes, the "输出" choices and the picker's
// grouping by category.

import type { CatalogueEntry } from "@/chart/spec";
import type { Json, Obj } from "./blocks";

/** What these rules read of a catalogue entry. */
export type IndicatorEntry = Pick<CatalogueEntry, "id" | "category" | "name" | "outputs" | "params">;
type Entry = IndicatorEntry;


/** Period-based indicators draw one line per period: an output key holds "{n}". */
export function isPeriodBased(entry: Pick<Entry, "outputs">): boolean {
  return entry.outputs.some((o) => o.key.includes("{n}"));
}

/** The expression a freshly picked indicator starts as. */
export function indicatorDefaults(entry: Entry): Obj {
  const id = entry.id.toUpperCase();
  if (isPeriodBased(entry)) {
    const n = entry.params[0]?.default ?? 20;
    return { ind: id, params: [n], out: `${id}${n}` };
  }
  return { ind: id, params: entry.params.map((p) => p.default), out: entry.outputs[0]?.key ?? "" };
}

export interface ParamRow {
  label: string;
  rules: { min?: number; max?: number; integer?: boolean };
  fallback: number;
}

/** The parameter rows: one "周期" row for a period-based indicator, else one per parameter. */
export function indicatorParamRows(entry: Entry | undefined, count: number): ParamRow[] {
  const rowOf = (i: number, label?: string): ParamRow => {
    const p = entry?.params[i] ?? entry?.params[0];
    if (!p) return { label: label ?? "周期", rules: {}, fallback: 20 };
    return {
      label: label ?? p.label,
      rules: {
        integer: Number.isInteger(p.step),
        min: Number.isFinite(p.min) ? p.min : undefined,
        max: Number.isFinite(p.max) ? p.max : undefined,
      },
      fallback: p.default,
    };
  };
  if (!entry || isPeriodBased(entry)) return [rowOf(0, "周期")];
  return Array.from({ length: Math.max(count, entry.params.length) }, (_, i) => rowOf(i));
}

/** The `out` an indicator expression names after its parameters changed. */
export function recomputeOut(entry: Entry, params: readonly Json[], out: unknown): string {
  const id = entry.id.toUpperCase();
  if (isPeriodBased(entry)) {
    return params.length === 1 && typeof params[0] === "number" ? `${id}${params[0]}` : id;
  }
  if (typeof out === "string" && entry.outputs.some((o) => o.key === out)) return out;
  return entry.outputs[0]?.key ?? "";
}

/** The expression with one parameter set and its output recomputed. */
export function withIndicatorParam(entry: Entry | undefined, expr: Obj, index: number, value: Json): Obj {
  const params = Array.isArray(expr.params) ? [...expr.params] : [];
  params[index] = value;
  return entry ? { ...expr, params, out: recomputeOut(entry, params, expr.out) } : { ...expr, params };
}

/** The "输出" choices [key, text], or none when the select does not show. */
export function outputChoices(entry: Entry | undefined): [string, string][] {
  if (!entry || isPeriodBased(entry) || entry.outputs.length <= 1) return [];
  const id = entry.id.toUpperCase();
  return entry.outputs.map((o) => {
    let text = o.key.replace(/\{[^}]*\}/g, "");
    for (const sep of [".", "_"]) {
      if (text.toUpperCase().startsWith(id + sep)) text = text.slice(id.length + sep.length);
    }
    return [o.key, text || o.key];
  });
}

/** Catalogue entries grouped by category in first-seen order. */
export function groupByCategory<E extends Pick<Entry, "category">>(entries: Iterable<E>): [string, E[]][] {
  const groups = new Map<string, E[]>();
  for (const e of entries) {
    const list = groups.get(e.category);
    if (list) list.push(e);
    else groups.set(e.category, [e]);
  }
  return [...groups];
}

