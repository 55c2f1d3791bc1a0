// The indicator condition as rows that must all hold: left operand, operator,
// right operand. Operands are bar fields, catalogue indicators (with their
// parameters and output) or, on the right, a number.

import { useIndicatorCatalogue } from "@/chart/catalogue";
import { isFamily, type CatalogueEntry } from "@/chart/spec";
import { cn } from "@/lib/utils";
import { Button } from "@/widgets/ui/button";
import { BoundedNumberInput } from "@/widgets/inputs";
import { BAR_FIELDS, CMP_LABEL, CMP_OPS, MAX_ROWS, defaultRow, indicatorOperand, type CmpOp, type ConditionRow, type Operand } from "./ruleForm";

const select = "h-7 rounded border bg-bg px-1 text-xs";

const kindOf = (o: Operand) => (typeof o === "number" ? "num" : "field" in o ? `field:${o.field}` : `ind:${o.ind}`);

function OperandEditor({
  value,
  onChange,
  allowNumber,
  caption,
  catalogue,
  row,
}: {
  value: Operand;
  onChange: (o: Operand) => void;
  allowNumber: boolean;
  caption: string;
  catalogue: ReadonlyMap<string, CatalogueEntry>;
  /** How a refusal names the operand's row ("第 2 行"). */
  row: string;
}) {
  const choose = (k: string) => {
    if (k === "num") onChange(0);
    else if (k.startsWith("field:")) onChange({ field: k.slice(6) });
    else {
      const def = catalogue.get(k.slice(4));
      if (def) onChange(indicatorOperand(def));
    }
  };
  const def = typeof value === "object" && "ind" in value ? catalogue.get(value.ind) : undefined;
  const ind = typeof value === "object" && "ind" in value ? value : null;
  return (
    <span className="inline-flex flex-wrap items-center gap-1">
      <select aria-label={caption} className={select} value={kindOf(value)} onChange={(e) => choose(e.target.value)}>
        {allowNumber && <option value="num">数值</option>}
        {BAR_FIELDS.map(([k, l]) => (
          <option key={k} value={`field:${k}`}>
            {l}
          </option>
        ))}
        {[...catalogue.values()].map((d) => (
          <option key={d.id} value={`ind:${d.id}`}>
            {`${d.id} ${d.name}`}
          </option>
        ))}
        {ind && !def && <option value={`ind:${ind.ind}`}>{ind.ind}</option>}
      </select>
      {typeof value === "number" && (
        <BoundedNumberInput ariaLabel={`${caption}数值`} name={`${row}${caption}数值`} className="w-20" value={value} onChange={onChange} />
      )}
      {ind &&
        def &&
        (isFamily(def) ? [{ ...def.params[Math.min(2, Math.max(0, def.params.length - 1))], label: "周期" }] : def.params).map((p, i) => (
          <BoundedNumberInput
            key={i}
            ariaLabel={`${caption}${p?.label ?? "周期"}`}
            name={`${row}${caption}${p?.label ?? "周期"}`}
            className="w-16"
            min={p?.min}
            max={p?.max}
            step={p?.step ?? 1}
            value={ind.params[i] ?? null}
            onChange={(v) => {
              const params = [...ind.params];
              params[i] = v;
              onChange({ ...ind, params });
            }}
          />
        ))}
      {ind && def && !isFamily(def) && def.outputs.length > 1 && (
        <select aria-label={`${caption}输出`} className={select} value={ind.out} onChange={(e) => onChange({ ...ind, out: e.target.value })}>
          {def.outputs.map((o) => (
            <option key={o.key} value={o.key}>
              {o.label || o.key}
            </option>
          ))}
        </select>
      )}
    </span>
  );
}

export function ConditionRows({
  rows,
  onChange,
  errors,
}: {
  rows: ConditionRow[];
  onChange: (rows: ConditionRow[]) => void;
  errors: Record<string, string[]>;
}) {
  const catalogue = useIndicatorCatalogue().data ?? new Map<string, CatalogueEntry>();
  const set = (i: number, patch: Partial<ConditionRow>) => onChange(rows.map((r, k) => (k === i ? { ...r, ...patch } : r)));
  return (
    <div className="flex flex-col gap-1">
      {rows.map((r, i) => {
        const rowErrors = errors[`row:${i}`] ?? [];
        return (
          <div key={i} data-testid={`condition-row-${i}`} className={cn("flex flex-wrap items-center gap-1 rounded border px-2 py-1", rowErrors.length && "border-danger")}>
            <OperandEditor caption="左边" value={r.left} onChange={(left) => set(i, { left })} allowNumber={false} catalogue={catalogue} row={`第 ${i + 1} 行`} />
            <select aria-label="比较" className={select} value={r.op} onChange={(e) => set(i, { op: e.target.value as CmpOp })}>
              {CMP_OPS.map((op) => (
                <option key={op} value={op}>
                  {CMP_LABEL[op]}
                </option>
              ))}
            </select>
            <OperandEditor caption="右边" value={r.right} onChange={(right) => set(i, { right })} allowNumber catalogue={catalogue} row={`第 ${i + 1} 行`} />
            {rows.length > 1 && (
              <Button size="icon-xs" variant="ghost" aria-label="删除条件" onClick={() => onChange(rows.filter((_, k) => k !== i))}>
                ×
              </Button>
            )}
            {rowErrors.map((m, k) => (
              <div key={k} role="alert" className="w-full text-xs text-danger">
                {m}
              </div>
            ))}
          </div>
        );
      })}
      {rows.length < MAX_ROWS && (
        <Button size="xs" variant="outline" className="self-start" onClick={() => onChange([...rows, defaultRow()])}>
          ＋ 条件（全部满足）
        </Button>
      )}
    </div>
  );
}
