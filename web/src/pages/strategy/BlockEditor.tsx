// The block editor: parameters, entry and exit condition trees, risk rules,
// ranking and entry filters of a block strategy. The page owns the draft and
// validation; the editor places the issues it is given on their blocks. Every
// block, picker, section and field carries its JSON path in data-path.

import { createContext, memo, useCallback, useContext, useMemo, useRef, type ReactNode, useState } from "react";
import { useIndicatorCatalogue } from "@/chart/catalogue";
import { LabelTable, label } from "@/format/labels";
import { cn } from "@/lib/utils";
import { BoundedNumberInput, Segmented } from "@/widgets/inputs";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { Input } from "@/widgets/ui/input";
import { Popover, PopoverContent, PopoverTrigger, Tip } from "@/widgets/ui/popover";
import {
  CMP_SYMBOL,
  FN_ARGS,
  type Json,
  MAX_DEPTH,
  type Obj,
  TEMPLATES,
  addBlockedReason,
  condKind,
  definitionCount,
  exprText,
  fromUnit,
  getAt,
  issueBelongs,
  newParamName,
  paramNameError,
  paramRefs,
  pathDepth,
  RISK,
  renameParam,
  setAt,
  toUnit,
  totalMv,
  WINDOW_RULES,
} from "./blocks";
import {
  groupByCategory,
  indicatorDefaults,
  indicatorParamRows,
  outputChoices,
  withIndicatorParam,
} from "./indicatorExpr";
import { COMPARE_TEMPLATE, type EditorIssue, normaliseDefinition } from "./logic";
import { paramBounds } from "./paramBounds";

// Stable between edits unless the issues, the count, the parameter names or
// the market change, so a memoised block re-renders only when its own node
// does (the tree keeps unchanged branches by reference).
interface Ctx {
  getDef: () => Obj;
  set: (path: string, value: Json | undefined) => void;
  replace: (def: Obj) => void;
  /** Deletes the node at the path ("exit" empties the exit conditions). */
  remove: (path: string) => void;
  issues: readonly EditorIssue[];
  count: number;
  readOnly: boolean;
  paramNames: readonly string[];
  market: string;
}
const EditorCtx = createContext<Ctx | null>(null);
const useCtx = () => useContext(EditorCtx) as Ctx;

const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
const sel = "h-7 rounded-md border bg-bg px-1 text-xs";

function Select({ value, options, onChange, ariaLabel, path }: { value: string; options: [string, string][]; onChange: (v: string) => void; ariaLabel: string; path?: string }) {
  const { readOnly } = useCtx();
  return (
    <select aria-label={ariaLabel} data-path={path} disabled={readOnly} className={sel} value={value} onChange={(e) => onChange(e.target.value)}>
      {options.map(([v, l]) => (
        <option key={v} value={v}>
          {l}
        </option>
      ))}
    </select>
  );
}

/** A number or a reference to one of the strategy's parameters. */
export function ParamOrValue({
  path,
  value,
  rules,
  placeholder,
  ariaLabel,
  fallback,
  onSet,
}: {
  path: string;
  value: Json;
  rules: { min?: number; max?: number; integer?: boolean; optional?: boolean };
  placeholder?: string;
  ariaLabel: string;
  /** The value an emptied field goes back to. */
  fallback?: number;
  /** Replaces writing the value at the path. */
  onSet?: (v: Json) => void;
}) {
  const { paramNames: names, set: setAt_, readOnly } = useCtx();
  const set = (p: string, v: Json) => (onSet ? onSet(v) : setAt_(p, v));
  const isRef = isObj(value) && typeof value.param === "string";
  const fieldRules = fallback === undefined ? rules : { ...rules, optional: true };
  return (
    <span className="inline-flex items-center gap-0.5" data-path={path}>
      {isRef ? (
        <select aria-label={ariaLabel} className={cn(sel, "text-brand")} disabled={readOnly} value={String(value.param)} onChange={(e) => set(path, { param: e.target.value })}>
          {names.map((n) => (
            <option key={n}>{n}</option>
          ))}
        </select>
      ) : (
        <BoundedNumberInput
          ariaLabel={ariaLabel}
          value={typeof value === "number" ? value : null}
          min={fieldRules.min}
          max={fieldRules.max}
          integer={fieldRules.integer}
          optional={fieldRules.optional === true}
          placeholder={placeholder}
          className="w-16"
          onChange={(v) => set(path, v ?? fallback ?? null)}
        />
      )}
      <Tip text={isRef ? "改为填写数值" : names.length ? "改为引用参数" : "还没有参数"}>
        <span>
          <Button
            variant="ghost"
            size="xs"
            disabled={readOnly || (!isRef && names.length === 0)}
            onClick={() => set(path, isRef ? (rules.optional ? null : (fallback ?? rules.min ?? 1)) : { param: names[0] })}
          >
            {isRef ? "值" : "参数"}
          </Button>
        </span>
      </Tip>
    </span>
  );
}

const EXPR_KINDS = [
  ["number", "数字"],
  ["param", "参数"],
  ["field", "行情字段"],
  ["ind", "指标"],
  ["fn", "函数"],
  ["op", "运算"],
] as const;
type ExprKind = (typeof EXPR_KINDS)[number][0];

function exprKind(e: Json): ExprKind {
  if (typeof e === "number") return "number";
  if (isObj(e)) {
    if ("param" in e) return "param";
    if ("field" in e) return "field";
    if ("ind" in e) return "ind";
    if ("fn" in e) return "fn";
    if ("op" in e) return "op";
  }
  return "number";
}

/** The arguments refitted to another function's shape. */
export function refitArgs(fn: string, old: Json[]): Json[] {
  return Array.from(FN_ARGS[fn] ?? "x").map((k, i) => {
    const a = old[i];
    if (k === "n") return typeof a === "number" || (isObj(a) && "param" in a) ? a : 20;
    if (k === "c") return condKind(a) ? a : (JSON.parse(JSON.stringify(COMPARE_TEMPLATE)) as Json);
    return a !== undefined && exprKind(a) !== "number" && !condKind(a) ? a : typeof a === "number" ? a : { field: "close" };
  });
}

function IndicatorBody({ path, v }: { path: string; v: Obj }) {
  const { set } = useCtx();
  const catalogue = useIndicatorCatalogue();
  const id = String(v.ind ?? "").toUpperCase();
  const entry = catalogue.data?.get(id);
  const params = Array.isArray(v.params) ? v.params : [];
  const rows = indicatorParamRows(entry, params.length);
  const outputs = outputChoices(entry);
  const groups = useMemo(() => groupByCategory(catalogue.data?.values() ?? []), [catalogue.data]);
  return (
    <div className="flex flex-col gap-1">
      <select
        aria-label="选择指标"
        className={sel}
        value={id}
        onChange={(e) => {
          const picked = catalogue.data?.get(e.target.value);
          if (picked) set(path, indicatorDefaults(picked));
        }}
      >
        {!entry && <option value={id}>{id}</option>}
        {groups.map(([category, list]) => (
          <optgroup key={category} label={label("indCategory", category)}>
            {list.map((c) => (
              <option key={c.id} value={c.id.toUpperCase()}>
                {c.id.toUpperCase()} {c.name}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
      {rows.map((row, i) => (
        <label key={i} className="flex items-center gap-1 text-xs">
          {row.label}
          <ParamOrValue
            path={`${path}.params[${i}]`}
            value={params[i] ?? row.fallback}
            rules={row.rules}
            fallback={row.fallback}
            ariaLabel={row.label}
            onSet={(nv) => set(path, withIndicatorParam(entry, v, i, nv))}
          />
        </label>
      ))}
      {outputs.length > 0 && (
        <label className="flex items-center gap-1 text-xs">
          输出
          <Select ariaLabel="输出" path={`${path}.out`} value={String(v.out ?? "")} options={outputs} onChange={(out) => set(path, { ...v, out })} />
        </label>
      )}
    </div>
  );
}

function ExprBody({ path, value }: { path: string; value: Json }) {
  const { paramNames: names, set, market } = useCtx();
  const kind = exprKind(value);
  const depth = pathDepth(path);
  const choose = (k: ExprKind) => {
    if (k === kind) return;
    const next: Record<ExprKind, () => Json> = {
      number: () => (typeof value === "number" ? value : 0),
      param: () => ({ param: names[0] }),
      field: () => ({ field: "close" }),
      ind: () => ({ ind: "MA", params: [20], out: "MA20" }),
      fn: () => ({ fn: "MA", args: [{ field: "close" }, 20] }),
      op: () => ({ op: "*", args: [kind === "op" ? 1 : value, 1] }),
    };
    set(path, next[k]());
  };
  const v = isObj(value) ? value : {};
  return (
    <div className="flex flex-col gap-2">
      <Segmented
        size="xs"
        ariaLabel="表达式类型"
        value={kind}
        onChange={choose}
        options={EXPR_KINDS.map(([k, l]) => ({
          value: k,
          label: l,
          disabled: (k === "param" && !names.length) || ((k === "fn" || k === "op") && depth >= MAX_DEPTH),
          tip: k === "param" && !names.length ? "还没有参数" : (k === "fn" || k === "op") && depth >= MAX_DEPTH ? "嵌套不能超过 8 层" : undefined,
        }))}
      />
      {kind === "number" && <BoundedNumberInput ariaLabel="数字" value={typeof value === "number" ? value : 0} onChange={(n) => set(path, n)} />}
      {kind === "param" && <Select ariaLabel="参数" value={String(v.param)} options={names.map((n) => [n, n])} onChange={(n) => set(path, { param: n })} />}
      {kind === "field" && (
        <div className="flex flex-wrap gap-1">
          {Object.entries(LabelTable.barField).map(([f, l]) => {
            const off = f === "turnover_pct" && market === "us";
            const btn = (
              <Button key={f} variant="outline" size="xs" disabled={off} className={cn(v.field === f && "text-brand")} onClick={() => set(path, { field: f })}>
                {l}
              </Button>
            );
            return off ? (
              <Tip key={f} text="美股没有换手率">
                <span>{btn}</span>
              </Tip>
            ) : (
              btn
            );
          })}
        </div>
      )}
      {kind === "ind" && <IndicatorBody path={path} v={v} />}
      {kind === "fn" && (
        <div className="flex flex-col gap-1">
          <Select
            ariaLabel="函数"
            value={String(v.fn)}
            options={Object.keys(FN_ARGS).map((f) => [f, label("exprFn", f)])}
            onChange={(fn) => set(path, { fn, args: refitArgs(fn, Array.isArray(v.args) ? v.args : []) })}
          />
          {Array.from(FN_ARGS[String(v.fn)] ?? "").map((k, i) => {
            const argPath = `${path}.args[${i}]`;
            const arg = Array.isArray(v.args) ? (v.args[i] ?? null) : null;
            if (k === "n")
              return (
                <label key={i} className="flex items-center gap-1 text-xs">
                  窗口长度 n <ParamOrValue path={argPath} value={arg} rules={WINDOW_RULES} fallback={20} ariaLabel="窗口长度" />
                </label>
              );
            if (k === "c")
              return (
                <div key={i} className="max-h-60 overflow-y-auto">
                  <ConditionBlock path={argPath} node={arg} deletePath={null} />
                </div>
              );
            return (
              <label key={i} className="flex items-center gap-1 text-xs">
                {k} <ExprPicker path={argPath} value={arg} />
              </label>
            );
          })}
        </div>
      )}
      {kind === "op" && (
        <div className="flex flex-wrap items-center gap-1">
          <ExprPicker path={`${path}.args[0]`} value={Array.isArray(v.args) ? (v.args[0] ?? null) : null} />
          <Select
            ariaLabel="运算"
            value={String(v.op)}
            options={[
              ["+", "+"],
              ["-", "−"],
              ["*", "×"],
              ["/", "÷"],
            ]}
            onChange={(op) => set(path, { ...v, op })}
          />
          <ExprPicker path={`${path}.args[1]`} value={Array.isArray(v.args) ? (v.args[1] ?? null) : null} />
        </div>
      )}
      <div className="text-xs text-fg-subtle">
        第 {depth} 层 / 最多 {MAX_DEPTH} 层
      </div>
    </div>
  );
}

export const ExprPicker = memo(function ExprPicker({ path, value }: { path: string; value: Json }) {
  const { issues, readOnly } = useCtx();
  const bad = issues.some((i) => i.level === "error" && (i.path === path || i.path.startsWith(path + ".") || i.path.startsWith(path + "[")));
  const isRef = isObj(value) && "param" in value;
  return (
    <Popover>
      <PopoverTrigger asChild>
        <Button
          variant="outline"
          size="xs"
          data-path={path}
          disabled={readOnly}
          className={cn("num max-w-[260px] truncate font-normal", bad && "border-danger", isRef && "text-brand")}
        >
          {exprText(value)}
        </Button>
      </PopoverTrigger>
      <PopoverContent align="start" className="w-[340px] p-2">
        <ExprBody path={path} value={value} />
      </PopoverContent>
    </Popover>
  );
});

function AddBar({ groupPath, depth, onAdd }: { groupPath: string; depth: number; onAdd: (node: Obj) => void }) {
  const { count, readOnly } = useCtx();
  if (readOnly) return null;
  return (
    <div className="flex flex-wrap gap-1 pt-1" data-path={`${groupPath}.add`}>
      {TEMPLATES.map((t) => {
        const reason = addBlockedReason(t, depth, count);
        const btn = (
          <Button key={t.kind} variant="ghost" size="xs" disabled={!!reason} onClick={() => onAdd(t.make())}>
            ＋ {t.label}
          </Button>
        );
        return reason ? (
          <Tip key={t.kind} text={reason}>
            <span>{btn}</span>
          </Tip>
        ) : (
          btn
        );
      })}
    </div>
  );
}

function blockIssues(issues: readonly EditorIssue[], path: string, wrapper: string | null) {
  return issues.filter((i) => issueBelongs(path, i.path) || (wrapper !== null && i.path === wrapper));
}

export const ConditionBlock = memo(function ConditionBlock({
  path,
  node,
  deletePath,
}: {
  path: string;
  node: Json;
  /** What deleting this block removes (itself, or the group it is the last child of); null: not deletable. */
  deletePath: string | null;
}) {
  const { set, remove, issues, readOnly } = useCtx();
  const deletable = deletePath !== null;
  const negated = isObj(node) && condKind(node) === "not";
  const innerPath = negated ? `${path}.not` : path;
  const inner = negated ? ((node as Obj).not ?? null) : node;
  const c = isObj(inner) ? inner : {};
  const kind = condKind(inner);
  const mine = blockIssues(issues, innerPath, negated ? path : null);
  const hasError = mine.some((i) => i.level === "error");
  const depth = pathDepth(innerPath);
  let row: ReactNode;
  let children: ReactNode = null;
  switch (kind) {
    case "group": {
      const key = Array.isArray(c.all) ? "all" : "any";
      const list = c[key] as Json[];
      row = (
        <>
          满足
          <Select
            ariaLabel="满足"
            value={key}
            options={[
              ["all", "全部"],
              ["any", "任一"],
            ]}
            onChange={(k) => set(innerPath, { [k]: list })}
          />
        </>
      );
      children = (
        <div className="ml-2 border-l pl-2">
          {list.map((child, i) => (
            <ConditionBlock key={i} path={`${innerPath}.${key}[${i}]`} node={child} deletePath={list.length > 1 ? `${innerPath}.${key}[${i}]` : deletePath} />
          ))}
          <AddBar groupPath={innerPath} depth={depth + 1} onAdd={(n) => set(`${innerPath}.${key}[${list.length}]`, n)} />
        </div>
      );
      break;
    }
    case "compare":
      row = (
        <>
          <ExprPicker path={`${innerPath}.left`} value={c.left ?? null} />
          <Select ariaLabel="比较" path={`${innerPath}.op`} value={String(c.op)} options={Object.entries(CMP_SYMBOL)} onChange={(op) => set(`${innerPath}.op`, op)} />
          <ExprPicker path={`${innerPath}.right`} value={c.right ?? null} />
        </>
      );
      break;
    case "cross":
      row = (
        <>
          <ExprPicker path={`${innerPath}.a`} value={c.a ?? null} />
          <Select
            ariaLabel="交叉方向"
            value={String(c.cross)}
            options={[
              ["up", "上穿"],
              ["down", "下穿"],
            ]}
            onChange={(v) => set(`${innerPath}.cross`, v)}
          />
          <ExprPicker path={`${innerPath}.b`} value={c.b ?? null} />
        </>
      );
      break;
    case "pattern":
      row = (
        <>
          出现
          <Select ariaLabel="K 线形态" path={`${innerPath}.pattern`} value={String(c.pattern)} options={Object.entries(LabelTable.candlePattern)} onChange={(v) => set(`${innerPath}.pattern`, v)} />
        </>
      );
      break;
    case "divergence":
      row = (
        <>
          最近
          <ParamOrValue path={`${innerPath}.within`} value={c.within ?? 1} rules={WINDOW_RULES} fallback={1} ariaLabel="根数" />
          根内确认
          <Select ariaLabel="背离" path={`${innerPath}.divergence`} value={String(c.divergence)} options={Object.entries(LabelTable.divergenceKind)} onChange={(v) => set(`${innerPath}.divergence`, v)} />
        </>
      );
      break;
    case "within":
    case "consecutive":
      row = (
        <>
          {kind === "within" ? "最近" : "连续"}
          <ParamOrValue path={`${innerPath}.${kind}`} value={c[kind] ?? 1} rules={WINDOW_RULES} fallback={1} ariaLabel="根数" />
          {kind === "within" ? "根 K 线内出现过：" : "根 K 线都满足："}
        </>
      );
      children = (
        <div className="ml-2 border-l pl-2">
          <ConditionBlock path={`${innerPath}.cond`} node={c.cond ?? null} deletePath={null} />
        </div>
      );
      break;
    default:
      row = <span className="text-danger">无法识别的条件</span>;
  }
  return (
    <div
      data-path={path}
      className={cn("my-1 rounded-md border p-1.5", hasError ? "border-danger" : mine.length ? "border-warn" : "border-border")}
    >
      <div className="flex flex-wrap items-center gap-1 text-xs">
        {row}
        {!readOnly && (
          <span className="ml-auto flex gap-0.5">
            <Button
              variant="ghost"
              size="xs"
              aria-pressed={negated}
              className={cn(negated && "bg-bg-active text-brand")}
              onClick={() => set(path, negated ? inner : { not: node })}
            >
              非
            </Button>
            {deletable && (
              <Button variant="ghost" size="icon-xs" aria-label="删除条件" onClick={() => deletePath !== null && remove(deletePath)}>
                ✕
              </Button>
            )}
          </span>
        )}
      </div>
      {children}
      {mine.map((i, n) => (
        <div key={n} className={cn("text-xs", i.level === "error" ? "text-danger" : "text-warn")}>
          {i.message}
        </div>
      ))}
    </div>
  );
});

function Section({ title, hint, path, children }: { title: string; hint?: string; path: string; children: ReactNode }) {
  const { issues } = useCtx();
  const bad = issues.some((i) => i.level === "error" && i.path === path);
  return (
    <section data-path={path} className={cn("mb-2 rounded-md border p-2", bad && "border-danger")}>
      <h3 className="text-xs font-semibold">
        {title} {hint && <span className="font-normal text-fg-muted">{hint}</span>}
      </h3>
      {children}
    </section>
  );
}

function ParamName({ name }: { name: string }) {
  const { getDef, replace, readOnly } = useCtx();
  const def = getDef();
  const [text, setText] = useState(name);
  const err = paramNameError(def, name, text);
  const commit = () => {
    if (!err && text !== name) replace(renameParam(def, name, text));
    else setText(name);
  };
  return (
    <span>
      <Input
        aria-label="参数名"
        disabled={readOnly}
        aria-invalid={!!err || undefined}
        className={cn("h-7 w-28 font-mono text-xs", err && "border-danger")}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === "Enter" && commit()}
      />
      {err && <div className="text-xs text-danger">{err}</div>}
    </span>
  );
}

function ParamsSection({ def }: { def: Obj }) {
  const { set, readOnly } = useCtx();
  const catalogue = useIndicatorCatalogue();
  const params = isObj(def.params) ? def.params : {};
  return (
    <Section title="参数" path="params">
      <table className="text-xs">
        <thead>
          <tr className="text-fg-muted">
            <th className="text-left font-normal">名称</th>
            <th className="text-left font-normal">默认值</th>
            <th className="text-left font-normal">被引用</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {Object.entries(params).map(([name, v]) => {
            const refs = paramRefs(def, name);
            const bounds = paramBounds(def, name, (id) => catalogue.data?.get(id));
            return (
              <tr key={name} data-path={`params.${name}`}>
                <td>
                  <ParamName key={name} name={name} />
                </td>
                <td>
                  <BoundedNumberInput
                    ariaLabel={`${name} 默认值`}
                    value={typeof v === "number" ? v : null}
                    min={bounds.min}
                    max={bounds.max}
                    integer={bounds.integer}
                    onChange={(n) => set(`params.${name}`, n)}
                  />
                </td>
                <td className="num">{refs} 处</td>
                <td>
                  <Tip text={refs ? "先删除引用它的地方" : "删除参数"}>
                    <span>
                      <Button
                        variant="ghost"
                        size="icon-xs"
                        aria-label="删除参数"
                        disabled={readOnly || refs > 0}
                        onClick={() => {
                          const next = { ...params };
                          delete next[name];
                          set("params", next);
                        }}
                      >
                        ✕
                      </Button>
                    </span>
                  </Tip>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {!readOnly && (
        <Button variant="ghost" size="xs" onClick={() => set(`params.${newParamName(def)}`, 10)}>
          ＋ 参数
        </Button>
      )}
    </Section>
  );
}

function FiltersSection({ def }: { def: Obj }) {
  const { set, issues } = useCtx();
  const f = isObj(def.filters) ? def.filters : {};
  const mv = Array.isArray(f.total_mv) ? f.total_mv : [null, null];
  const num = (v: Json) => (typeof v === "number" ? v : null);
  const setMv = (i: 0 | 1, v: number | null) => {
    const next: [number | null, number | null] = [num(mv[0]), num(mv[1])];
    next[i] = fromUnit(v, 1e8);
    set("filters.total_mv", totalMv(next[0], next[1]));
  };
  return (
    <Section title="过滤" hint="只影响入场，已持有的不受影响" path="filters">
      <div className="flex flex-col gap-1 text-xs">
        <label className="flex items-center gap-1" data-path="filters.exclude_st">
          <Checkbox checked={f.exclude_st !== false} onCheckedChange={(v) => set("filters.exclude_st", v === true)} /> 排除 ST
        </label>
        <span className="flex items-center gap-1">
          上市满
          <BoundedNumberInput path="filters.min_list_days" ariaLabel="上市天数" value={num(f.min_list_days)} min={0} integer onChange={(v) => set("filters.min_list_days", v)} />天
        </span>
        <span className="flex items-center gap-1">
          20 日均成交额 ≥
          <BoundedNumberInput path="filters.min_amount_ma20" ariaLabel="20 日均成交额" value={toUnit(num(f.min_amount_ma20), 1e4)} min={0} onChange={(v) => set("filters.min_amount_ma20", fromUnit(v, 1e4))} />万
        </span>
        <span className="flex items-center gap-1">
          股价 ≥
          <BoundedNumberInput path="filters.min_price" ariaLabel="股价" value={num(f.min_price)} min={0} onChange={(v) => set("filters.min_price", v)} />
        </span>
        <span className="flex items-center gap-1" data-path="filters.total_mv">
          总市值
          <BoundedNumberInput ariaLabel="总市值下限" placeholder="不限" value={toUnit(num(mv[0]), 1e8)} min={0} optional onChange={(v) => setMv(0, v)} />–
          <BoundedNumberInput ariaLabel="总市值上限" placeholder="不限" value={toUnit(num(mv[1]), 1e8)} min={0} optional onChange={(v) => setMv(1, v)} />亿
        </span>
        {issues
          .filter((i) => i.path.startsWith("filters"))
          .map((i, n) => (
            <div key={n} className="text-danger">
              {i.message}
            </div>
          ))}
      </div>
    </Section>
  );
}

export function BlockEditor({
  definition,
  onChange,
  issues,
  readOnly = false,
  market = "cn",
}: {
  definition: unknown;
  onChange: (d: Obj) => void;
  issues: readonly EditorIssue[];
  readOnly?: boolean;
  /** The backtest settings' market (the turnover field is A-share only). */
  market?: string;
}) {
  const def = useMemo(() => (isObj(definition) ? definition : normaliseDefinition(definition)) as Obj, [definition]);
  const defRef = useRef(def);
  defRef.current = def;
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const getDef = useCallback(() => defRef.current, []);
  const set = useCallback((path: string, value: Json | undefined) => onChangeRef.current(setAt(defRef.current, path, value) as Obj), []);
  const replace = useCallback((d: Obj) => onChangeRef.current(d), []);
  const remove = useCallback((path: string) => set(path, path === "exit" ? null : undefined), [set]);
  const count = definitionCount(def);
  const namesKey = JSON.stringify(Object.keys(isObj(def.params) ? def.params : {}));
  const ctx: Ctx = useMemo(
    () => ({ getDef, set, replace, remove, issues, count, readOnly, market, paramNames: JSON.parse(namesKey) as string[] }),
    [getDef, set, replace, remove, issues, count, readOnly, market, namesKey],
  );
  const risk = isObj(def.risk) ? def.risk : {};
  const rank = isObj(def.rank) ? def.rank : null;
  const exitIssues = issues.filter((i) => i.path === "exit");
  return (
    <EditorCtx.Provider value={ctx}>
      <div data-testid="block-editor" className="text-[13px]">
        <ParamsSection def={def} />
        <Section title="入场条件" path="entry">
          <ConditionBlock path="entry" node={getAt(def, "entry")} deletePath={null} />
        </Section>
        <Section title="离场条件" hint="可以为空：只靠风控规则离场" path="exit">
          {def.exit ? (
            <ConditionBlock path="exit" node={def.exit} deletePath={readOnly ? null : "exit"} />
          ) : (
            <>
              {exitIssues.map((i, n) => (
                <div key={n} className="text-xs text-warn">
                  {i.message}
                </div>
              ))}
              <AddBar groupPath="exit" depth={2} onAdd={(n) => ctx.set("exit", { any: [n] })} />
            </>
          )}
        </Section>
        <Section title="风控" path="risk">
          <div className="flex flex-wrap gap-3 text-xs">
            {RISK.map(([key, title, unit, rules]) => (
              <span key={key} className="flex items-center gap-1">
                {title}
                <ParamOrValue path={`risk.${key}`} value={risk[key] ?? null} rules={{ ...rules, optional: true }} placeholder="不设" ariaLabel={title} />
                {unit}
                {issues
                  .filter((i) => i.path === `risk.${key}`)
                  .map((i, n) => (
                    <span key={n} className="text-danger">
                      {i.message}
                    </span>
                  ))}
              </span>
            ))}
          </div>
        </Section>
        <Section title="排序" hint="候选多于空仓位时谁优先；每周 / 每月调仓时必填" path="rank">
          {rank ? (
            <div className="flex items-center gap-1 text-xs">
              <ExprPicker path="rank.expr" value={rank.expr ?? null} />
              <Select
                ariaLabel="排序方向"
                path="rank.order"
                value={rank.order === "asc" ? "asc" : "desc"}
                options={[
                  ["desc", "从大到小"],
                  ["asc", "从小到大"],
                ]}
                onChange={(order) => ctx.set("rank.order", order)}
              />
              {!readOnly && (
                <Button variant="ghost" size="xs" onClick={() => ctx.set("rank", null)}>
                  清空排序
                </Button>
              )}
            </div>
          ) : (
            !readOnly && (
              <Button variant="ghost" size="xs" onClick={() => ctx.set("rank", { expr: { fn: "ROC", args: [{ field: "close" }, 20] }, order: "desc" })}>
                ＋ 设置排序
              </Button>
            )
          )}
        </Section>
        <FiltersSection def={def} />
      </div>
    </EditorCtx.Provider>
  );
}
