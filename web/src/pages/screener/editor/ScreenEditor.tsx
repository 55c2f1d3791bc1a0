// The screen editor: one screening document as a tree of groups, field
// comparisons and signal conditions, with exclusions, ranking and a limit,
// local checks and the backend's errors placed on the rows they name. The
// tree is rebuilt from the document only when the document passed in is not
// the one this editor produced last, so typing never loses a half-made row.

import { useRef, type ReactNode } from "react";
import { Trash2Icon } from "lucide-react";
import { label } from "@/format";
import { cn } from "@/lib/utils";
import { BoundedNumberInput, RefusedFieldsScope, Segmented, useRefusedFields } from "@/widgets/inputs";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { Tip } from "@/widgets/ui/popover";
import { useFields, useSignalDefs } from "../api";
import { Choice, EnumMulti, FieldPicker, MoneyInput } from "./controls";
import {
  addRefusal,
  allowsFieldMode,
  catalogueOf,
  changeField,
  changeOp,
  countConditions,
  DEFAULT_LIMIT,
  depthOf,
  fieldType,
  MAX_CONDITIONS,
  MAX_DEPTH,
  MAX_RANK,
  newDoc,
  newFieldNode,
  newId,
  OP_LABEL,
  operatorsFor,
  placeErrors,
  positions,
  setFieldMode,
  UNIT_SUFFIX,
  updateNode,
  validate,
  wireToTree,
  withTree,
  type AddKind,
  type Catalogue,
  type FieldDefLike,
  type FieldNode,
  type GroupNode,
  type Market,
  type PlacedErrors,
  type RankRow,
  type ScreenDoc,
  type ServerError,
  type TreeNode,
} from "./logic";

export const UNIVERSES: Record<Market, string[]> = { cn: ["all", "hs300", "zz500", "zz1000", "watchlist"], us: ["sp500", "watchlist"] };

/** A universe's name in the selectors: the whole A-share market reads "全A". */
export const universeLabel = (u: string) => (u === "all" ? "全A" : label("universe", u));

interface Ctx {
  cat: Catalogue;
  fields: FieldDefLike[];
  market: Market;
  signals: Array<{ id: string; name: string }>;
  placed: PlacedErrors;
  pos: Map<string, number>;
  total: number;
  edit: (id: string, fn: (n: TreeNode) => TreeNode | null) => void;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

function Messages({ list }: { list: string[] | undefined }) {
  if (!list?.length) return null;
  return (
    <div className="text-xs text-danger" role="alert">
      {list.join("；")}
    </div>
  );
}

function NotToggle({ on, onToggle }: { on: boolean; onToggle: () => void }) {
  return (
    <Tip text="取反（包一层“非”）">
      <Button variant="ghost" size="sm" aria-pressed={on} className={cn("h-7 px-1.5 text-xs", on && "text-brand")} onClick={onToggle}>
        非
      </Button>
    </Tip>
  );
}

function RemoveButton({ name, onClick }: { name: string; onClick: () => void }) {
  return (
    <Button variant="ghost" size="sm" aria-label={name} className="h-7 px-1.5 text-fg-muted" onClick={onClick}>
      <Trash2Icon className="size-3.5" />
    </Button>
  );
}

/** A condition's number field as a refusal names it: the condition's field, then which of its numbers. */
const numberName = (def: FieldDefLike | undefined, node: FieldNode, which?: string) => (def?.label ?? node.field) + (which ? ` ${which}` : "");

function ValueEntry({ node, def, ctx }: { node: FieldNode; def: FieldDefLike | undefined; ctx: Ctx }) {
  const set = (value: FieldNode["value"]) => ctx.edit(node.id, (n) => ({ ...(n as FieldNode), value }));
  const type = fieldType(def);
  const v = node.value;
  if (node.op === "between") {
    const [lo, hi] = Array.isArray(v) ? (v as Array<number | null>) : [null, null];
    const suffix = def?.unit && def.unit !== "money" ? UNIT_SUFFIX[def.unit] : undefined;
    const end = (x: number | null | undefined, i: 0 | 1, name: string) =>
      def?.unit === "money" ? (
        <MoneyInput value={x} market={ctx.market} ariaLabel={name} name={numberName(def, node, name)} onCommit={(n) => set(i === 0 ? [n, hi ?? null] : [lo ?? null, n])} />
      ) : (
        <BoundedNumberInput
          optional
          value={x}
          placeholder="不限"
          className="w-20 text-xs"
          ariaLabel={name}
          name={numberName(def, node, name)}
          onChange={(n) => set(i === 0 ? [n, hi ?? null] : [lo ?? null, n])}
        />
      );
    return (
      <span className="inline-flex items-center gap-1">
        {end(lo, 0, "下限")}
        <span className="text-fg-muted">–</span>
        {end(hi, 1, "上限")}
        {suffix && <span className="text-xs text-fg-muted">{suffix}</span>}
      </span>
    );
  }
  if (node.op === "top_pct" || node.op === "bottom_pct") {
    return (
      <span className="inline-flex items-center gap-1">
        <BoundedNumberInput
          optional
          value={typeof v === "number" ? v : null}
          className="w-20 text-xs"
          ariaLabel="百分比"
          name={numberName(def, node, "百分比")}
          onChange={(n) => set(n === null ? null : clamp(n, 0, 100))}
        />
        <span className="text-xs text-fg-muted">%</span>
      </span>
    );
  }
  if (type === "enum" && (node.op === "in" || node.op === "not_in")) {
    return <EnumMulti value={Array.isArray(v) ? (v as string[]) : []} options={def?.enum_values ?? []} onChange={set} />;
  }
  if (type === "enum") {
    return (
      <Choice
        ariaLabel="取值"
        placeholder="选择"
        value={typeof v === "string" ? v : ""}
        options={(def?.enum_values ?? []).map((x) => ({ value: x, label: x }))}
        onChange={set}
      />
    );
  }
  if (def?.unit === "money") return <MoneyInput value={typeof v === "number" ? v : null} market={ctx.market} ariaLabel="数值" name={numberName(def, node)} onCommit={set} />;
  const suffix = def?.unit ? UNIT_SUFFIX[def.unit] : undefined;
  return (
    <span className="inline-flex items-center gap-1">
      <BoundedNumberInput optional value={typeof v === "number" ? v : null} className="w-20 text-xs" ariaLabel="数值" name={numberName(def, node)} onChange={set} />
      {suffix && <span className="text-xs text-fg-muted">{suffix}</span>}
    </span>
  );
}

function FieldRow({ node, ctx }: { node: FieldNode; ctx: Ctx }) {
  const def = ctx.cat.get(node.field);
  const fieldMode = node.ref !== undefined;
  const ops = operatorsFor(def, fieldMode);
  const errors = ctx.placed.byNode.get(node.id);
  const update = (fn: (n: FieldNode) => FieldNode) => ctx.edit(node.id, (n) => fn(n as FieldNode));
  const refFields = ctx.fields.filter((f) => fieldType(f) === "number" && f.unit === def?.unit && f.key !== node.field);
  return (
    <div className={cn("rounded-md", errors && "border border-danger p-1")} data-testid="condition-row">
      <div className="flex flex-wrap items-center gap-1.5">
        <FieldPicker value={node.field} fields={ctx.fields} onChange={(k) => update((n) => changeField(n, k, ctx.cat))} />
        <Choice ariaLabel="比较方式" value={node.op} options={ops.map((o) => ({ value: o, label: OP_LABEL[o] ?? o }))} onChange={(op) => update((n) => changeOp(n, op, def))} />
        {allowsFieldMode(def, node.op) && (
          <Segmented
            size="xs"
            ariaLabel="比较对象"
            value={fieldMode ? "field" : "value"}
            options={[
              { value: "value", label: "值" },
              { value: "field", label: "字段" },
            ]}
            onChange={(m) => update((n) => setFieldMode(n, m === "field"))}
          />
        )}
        {fieldMode ? (
          <>
            <FieldPicker value={node.ref || undefined} fields={refFields} placeholder="对比字段" ariaLabel="对比字段" onChange={(k) => update((n) => ({ ...n, ref: k }))} />
            <span className="text-xs text-fg-muted">×</span>
            <BoundedNumberInput
              optional
              value={node.mult ?? 1}
              ariaLabel="倍数"
              name={numberName(def, node, "倍数")}
              className="w-14 text-xs"
              onChange={(m) => update((n) => ({ ...n, mult: m ?? 1 }))}
            />
          </>
        ) : (
          node.op !== "is_null" && node.op !== "not_null" && node.op !== "is_true" && node.op !== "is_false" && <ValueEntry node={node} def={def} ctx={ctx} />
        )}
        <NotToggle on={node.not} onToggle={() => update((n) => ({ ...n, not: !n.not }))} />
        <RemoveButton name="删除条件" onClick={() => ctx.edit(node.id, () => null)} />
      </div>
      <Messages list={errors} />
    </div>
  );
}

function SignalRow({ node, ctx }: { node: Extract<TreeNode, { kind: "signal" }>; ctx: Ctx }) {
  const errors = ctx.placed.byNode.get(node.id);
  const update = (patch: Partial<typeof node>) => ctx.edit(node.id, (n) => ({ ...n, ...patch }) as TreeNode);
  return (
    <div className={cn("rounded-md", errors && "border border-danger p-1")} data-testid="condition-row">
      <div className="flex flex-wrap items-center gap-1.5">
        <span className="text-xs text-fg-muted">信号</span>
        <Choice ariaLabel="信号" placeholder="选择信号" value={node.signal} options={ctx.signals.map((s) => ({ value: s.id, label: s.name }))} onChange={(s) => update({ signal: s })} />
        <span className="text-xs text-fg-muted">近</span>
        <BoundedNumberInput
          optional
          value={node.within_days}
          ariaLabel="天数"
          name={`${ctx.signals.find((x) => x.id === node.signal)?.name ?? "信号"} 天数`}
          className="w-12 text-xs"
          onChange={(d) => update({ within_days: clamp(Math.round(d ?? 1), 1, 20) })}
        />
        <span className="text-xs text-fg-muted">日内触发</span>
        <NotToggle on={node.not} onToggle={() => update({ not: !node.not })} />
        <RemoveButton name="删除条件" onClick={() => ctx.edit(node.id, () => null)} />
      </div>
      <Messages list={errors} />
    </div>
  );
}

function AddButton({ kind, group, ctx, children }: { kind: AddKind; group: GroupNode; ctx: Ctx; children: ReactNode }) {
  const refusal = addRefusal(kind, group, ctx.pos.get(group.id) ?? 1, ctx.total);
  const make = (): TreeNode =>
    kind === "field"
      ? newFieldNode(ctx.fields, ctx.market)
      : kind === "signal"
        ? { id: newId(), kind: "signal", not: false, signal: ctx.signals[0]?.id ?? "", within_days: 5 }
        : { id: newId(), kind: "group", not: false, op: "any", children: [newFieldNode(ctx.fields, ctx.market)] };
  const btn = (
    <Button
      variant="outline"
      size="sm"
      className="h-6 text-xs"
      disabled={refusal !== null}
      onClick={() => ctx.edit(group.id, (g) => ({ ...(g as GroupNode), children: [...(g as GroupNode).children, make()] }))}
    >
      + {children}
    </Button>
  );
  return refusal ? (
    <Tip text={refusal}>
      <span tabIndex={0}>{btn}</span>
    </Tip>
  ) : (
    btn
  );
}

function GroupBlock({ group, ctx, root }: { group: GroupNode; ctx: Ctx; root: boolean }) {
  const errors = ctx.placed.byNode.get(group.id);
  return (
    <div className={cn(!root && "border-l-2 pl-3", !root && (errors ? "border-danger" : "border-border"))} data-testid={root ? "condition-root" : "condition-group"}>
      <div className="flex items-center gap-1.5 text-xs">
        <span>满足</span>
        <Choice
          ariaLabel="组合方式"
          value={group.op}
          options={[
            { value: "all", label: "全部" },
            { value: "any", label: "任一" },
          ]}
          onChange={(op) => ctx.edit(group.id, (g) => ({ ...(g as GroupNode), op: op as "all" | "any" }))}
        />
        <span>条件：</span>
        {!root && (
          <>
            <NotToggle on={group.not} onToggle={() => ctx.edit(group.id, (g) => ({ ...g, not: !g.not }))} />
            <RemoveButton name="删除分组" onClick={() => ctx.edit(group.id, () => null)} />
          </>
        )}
      </div>
      <Messages list={errors} />
      <div className="mt-1.5 space-y-1.5">
        {group.children.map((c) =>
          c.kind === "group" ? (
            <GroupBlock key={c.id} group={c} ctx={ctx} root={false} />
          ) : c.kind === "signal" ? (
            <SignalRow key={c.id} node={c} ctx={ctx} />
          ) : (
            <FieldRow key={c.id} node={c} ctx={ctx} />
          ),
        )}
        {!root && group.children.length === 0 && <div className="text-xs text-warn">分组里至少要有一个条件</div>}
      </div>
      <div className="mt-1.5 flex gap-1.5">
        <AddButton kind="field" group={group} ctx={ctx}>
          条件
        </AddButton>
        {ctx.market === "cn" && ctx.signals.length > 0 && (
          <AddButton kind="signal" group={group} ctx={ctx}>
            信号
          </AddButton>
        )}
        <AddButton kind="group" group={group} ctx={ctx}>
          分组
        </AddButton>
      </div>
    </div>
  );
}

function Ranking({ doc, set, ctx }: { doc: ScreenDoc; set: (d: ScreenDoc) => void; ctx: Ctx }) {
  const rows = doc.rank?.by ?? [];
  const numberFields = ctx.fields.filter((f) => fieldType(f) === "number");
  const write = (by: RankRow[]) => {
    const next = { ...doc };
    if (by.length) next.rank = { by };
    else delete next.rank;
    set(next);
  };
  const patch = (i: number, p: Partial<RankRow>) => write(rows.map((r, k) => (k === i ? { ...r, ...p } : r)));
  return (
    <div className="space-y-1.5 border-t pt-2">
      {rows.map((r, i) => {
        const errors = ctx.placed.byRank.get(i);
        return (
          <div key={i} className={cn("rounded-md", errors && "border border-danger p-1")}>
            <div className="flex items-center gap-1.5 text-xs">
              <span className="w-10">{i === 0 ? "排序：" : "然后："}</span>
              <FieldPicker value={r.field} fields={numberFields} ariaLabel="排序字段" onChange={(k) => patch(i, { field: k })} />
              <Segmented
                size="xs"
                ariaLabel="方向"
                value={r.order}
                options={[
                  { value: "desc", label: "降序" },
                  { value: "asc", label: "升序" },
                ]}
                onChange={(o) => patch(i, { order: o })}
              />
              <span>权重</span>
              <BoundedNumberInput
                optional
                value={r.weight}
                ariaLabel="权重"
                name={`${numberFields.find((f) => f.key === r.field)?.label ?? r.field} 权重`}
                className="w-14 text-xs"
                onChange={(w) => patch(i, { weight: w === null || w <= 0 ? 1 : w })}
              />
              <RemoveButton name="删除排序" onClick={() => write(rows.filter((_, k) => k !== i))} />
            </div>
            <Messages list={errors} />
          </div>
        );
      })}
      <div className="flex items-center gap-2">
        <Button
          variant="outline"
          size="sm"
          className="h-6 text-xs"
          disabled={rows.length >= MAX_RANK}
          onClick={() => write([...rows, { field: numberFields[0]?.key ?? "total_mv", order: "desc", weight: 1 }])}
        >
          + 排序字段
        </Button>
        {rows.length === 0 && <span className="text-xs text-fg-muted">未设置排序：按总市值从大到小</span>}
      </div>
    </div>
  );
}

export interface ScreenEditorProps {
  doc: ScreenDoc;
  onChange: (doc: ScreenDoc) => void;
  serverErrors?: readonly ServerError[];
  onRun?: () => void;
  running?: boolean;
  universe?: string;
  onUniverse?: (u: string) => void;
  toolbar?: ReactNode;
  hideMarket?: boolean;
  fragment?: boolean;
}

export function ScreenEditor({ doc, onChange, serverErrors = [], onRun, running, universe, onUniverse, toolbar, hideMarket, fragment }: ScreenEditorProps) {
  const fieldsQ = useFields();
  const defsQ = useSignalDefs();
  // Number fields holding text they refused: running then would screen with
  // the numbers the user replaced. A fragment is a part of its owner's form,
  // which gathers them (see RefusedFieldsScope).
  const numbers = useRefusedFields();
  const state = useRef<{ source: ScreenDoc; root: GroupNode } | null>(null);
  if (state.current === null || state.current.source !== doc) state.current = { source: doc, root: wireToTree(doc.where) };
  const root = state.current.root;

  const market: Market = doc.market === "us" ? "us" : "cn";
  const fields = (fieldsQ.data?.data ?? []).filter((f) => !f.markets || f.markets.includes(market));
  const cat = catalogueOf(fields);
  const signals = (defsQ.data?.data ?? []).map((d) => ({ id: d.id, name: d.name }));

  const emit = (next: ScreenDoc, nextRoot: GroupNode = root) => {
    state.current = { source: next, root: nextRoot };
    onChange(next);
  };
  const setDoc = (next: ScreenDoc) => emit(next);
  const edit = (id: string, fn: (n: TreeNode) => TreeNode | null) => {
    const nextRoot = updateNode(root, id, fn);
    emit(withTree(doc, nextRoot), nextRoot);
  };

  const messages = validate(root, doc.rank?.by);
  const placed = placeErrors(root, serverErrors);
  const total = countConditions(root);
  const depth = depthOf(root);
  const ctx: Ctx = { cat, fields, market, signals, placed, pos: positions(root), total, edit };

  const tree = fieldsQ.isError ? (
    <div className="py-6 text-center text-xs text-danger">字段表加载失败</div>
  ) : (
    <>
      {placed.general.length > 0 && <Messages list={placed.general} />}
      <GroupBlock group={root} ctx={ctx} root />
    </>
  );

  if (fragment) {
    return (
      <div className="space-y-2" data-testid="screen-editor">
        {tree}
        {messages.length > 0 && <div className="text-xs text-warn">{messages.join("；")}</div>}
      </div>
    );
  }

  const minDays = doc.exclude?.min_list_days ?? 60;
  const editor = (
    <div className="space-y-3" data-testid="screen-editor">
      <div className="flex flex-wrap items-center gap-3 text-xs">
        {!hideMarket && (
          <span className="inline-flex items-center gap-1.5">
            市场
            <Segmented
              size="xs"
              ariaLabel="市场"
              value={market}
              options={[
                { value: "cn", label: "A股" },
                { value: "us", label: "美股" },
              ]}
              onChange={(m) => {
                if (m === market) return;
                const next = newDoc(m);
                next.exclude = { st: true, min_list_days: minDays };
                if (doc.limit !== undefined) next.limit = doc.limit;
                else delete next.limit;
                emit(next, wireToTree(undefined));
                onUniverse?.(UNIVERSES[m][0]);
              }}
            />
          </span>
        )}
        {universe !== undefined && onUniverse && (
          <span className="inline-flex items-center gap-1.5">
            范围
            <Choice ariaLabel="范围" value={universe} options={UNIVERSES[market].map((u) => ({ value: u, label: universeLabel(u) }))} onChange={onUniverse} />
          </span>
        )}
        {market === "cn" && (
          <label className="inline-flex items-center gap-1.5">
            <Checkbox checked={doc.exclude?.st !== false} onCheckedChange={(c) => setDoc({ ...doc, exclude: { ...doc.exclude, st: c === true } })} />
            排除 ST
          </label>
        )}
        <span className="inline-flex items-center gap-1.5">
          上市不满
          <BoundedNumberInput optional
            value={minDays}
            ariaLabel="上市交易日数"
            className="w-16 text-xs"
            onChange={(v) => setDoc({ ...doc, exclude: { ...doc.exclude, min_list_days: v === null ? 60 : clamp(Math.round(v), 0, 1000) } })}
          />
          个交易日的排除
        </span>
        {toolbar}
      </div>
      {tree}
      <Ranking doc={doc} set={setDoc} ctx={ctx} />
      <div className="flex flex-wrap items-center gap-3 border-t pt-2 text-xs">
        <span className="inline-flex items-center gap-1.5">
          最多
          <BoundedNumberInput optional
            value={doc.limit ?? DEFAULT_LIMIT}
            ariaLabel="最多只数"
            className="w-16 text-xs"
            onChange={(v) => setDoc({ ...doc, limit: v === null ? DEFAULT_LIMIT : clamp(Math.round(v), 1, 500) })}
          />
          只
        </span>
        <span className={cn("num", (total > MAX_CONDITIONS || depth > MAX_DEPTH) && "text-danger")} data-testid="editor-counter">
          条件 {total}/{MAX_CONDITIONS} · 嵌套 {depth}/{MAX_DEPTH}
        </span>
        {messages.length > 0 && (
          <span className="text-warn" data-testid="editor-messages">
            {messages.join("；")}
          </span>
        )}
        {numbers.reason && (
          <span className="text-danger" data-testid="editor-refused">
            {numbers.reason}
          </span>
        )}
        <span className="flex-1" />
        {onRun && (
          <Button size="sm" disabled={messages.length > 0 || running || numbers.blocked} onClick={() => numbers.reasonNow() === null && onRun()}>
            {running ? "运行中…" : "运行"}
          </Button>
        )}
        <Button
          variant="outline"
          size="sm"
          onClick={() => {
            const next: ScreenDoc = { version: doc.version, market, exclude: doc.exclude };
            if (doc.limit !== undefined) next.limit = doc.limit;
            emit(next, wireToTree(undefined));
          }}
        >
          清空
        </Button>
      </div>
    </div>
  );
  return <RefusedFieldsScope fields={numbers}>{editor}</RefusedFieldsScope>;
}
