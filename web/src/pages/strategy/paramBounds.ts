// The range a block strategy's parameter value must keep: that of every place
// referencing it (an indicator's parameter row, a window length, a risk rule),
// so that the fields holding the value itself (its default in the 参数 table,
// its override in the settings) refuse what the places would, as the backend
// does once the value is laid into them.

import { FN_ARGS, type Json, type NumberRules, type Obj, RISK, WINDOW_RULES } from "./blocks";
import { type IndicatorEntry, indicatorParamRows } from "./indicatorExpr";

const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);

function narrow(into: NumberRules, r: NumberRules) {
  if (r.min !== undefined) into.min = into.min === undefined ? r.min : Math.max(into.min, r.min);
  if (r.max !== undefined) into.max = into.max === undefined ? r.max : Math.min(into.max, r.max);
  if (r.integer) into.integer = true;
}

/**
 * The rules of every place in the definition that references the parameter,
 * taken together (the highest minimum, the lowest maximum, whole when any
 * place wants it); empty when no place limits it. An indicator the catalogue
 * does not give (not loaded yet, unknown) limits nothing.
 */
export function paramBounds(def: Obj, name: string, indicator: (id: string) => IndicatorEntry | undefined): NumberRules {
  const out: NumberRules = {};
  const isRef = (v: unknown) => isObj(v) && Object.keys(v).length === 1 && v.param === name;
  const walk = (v: Json | undefined) => {
    if (Array.isArray(v)) return v.forEach(walk);
    if (!isObj(v)) return;
    if (typeof v.ind === "string" && Array.isArray(v.params)) {
      const rows = indicatorParamRows(indicator(v.ind.toUpperCase()), v.params.length);
      v.params.forEach((p, i) => isRef(p) && narrow(out, rows[Math.min(i, rows.length - 1)].rules));
    }
    if (typeof v.fn === "string" && Array.isArray(v.args)) {
      const shape = FN_ARGS[v.fn] ?? "";
      v.args.forEach((a, i) => shape[i] === "n" && isRef(a) && narrow(out, WINDOW_RULES));
    }
    for (const key of ["within", "consecutive"]) if (isRef(v[key])) narrow(out, WINDOW_RULES);
    Object.values(v).forEach(walk);
  };
  for (const [key, v] of Object.entries(def)) if (key !== "params" && key !== "risk") walk(v);
  const risk = isObj(def.risk) ? def.risk : {};
  for (const [key, , , rules] of RISK) if (isRef(risk[key])) narrow(out, rules);
  return out;
}
