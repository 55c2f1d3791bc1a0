// 主力资金异动: the stocks on which the chosen money-flow signals fired on a
// day, with each signal's rules and its historical hit statistics. An alert
// about signal hits opens this page on its date.

import { useEffect, useMemo, useState } from "react";
import { useNavStore } from "@/stores/nav";
import { DataTable, type Column } from "@/widgets/DataTable";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, FreshnessBadge, QueryView, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { Input } from "@/widgets/ui/input";
import { fmtNumber } from "@/format";
import { useSignalDefs, useSignalHits } from "./api";
import { universeLabel, UNIVERSES } from "./editor/ScreenEditor";
import { FEW_SAMPLES, statLine, statsFor } from "./logic";
import { overDefaults, useStoredChoices } from "./prefs";
import type { SignalDef, SignalRow } from "./records";
import { HoverTip, JoinedTexts, RowMenu, SelectionBar, selectColumn, stockColumns, useSelection } from "./ResultsTable";

interface SignalPrefs {
  ids: string[];
  combine: "any" | "all";
  universe: string;
  date: string | null;
}

const KEY = "screener.signals";
const DEFAULTS: SignalPrefs = { ids: ["S1", "S2"], combine: "any", universe: "all", date: null };

function DefCard({ def, universe }: { def: SignalDef; universe: string }) {
  const [open, setOpen] = useState(true);
  const { rows, borrowed } = statsFor(def.stats, universe);
  return (
    <div className="rounded-md border px-3 py-2 text-xs" data-testid="signal-def-card">
      <button type="button" aria-expanded={open} className="text-left" onClick={() => setOpen((v) => !v)}>
        <span className="font-medium">{def.name}</span>
        <span className="text-fg-muted">：{def.description}</span>
      </button>
      {open && (
        <div className="mt-1.5 space-y-1">
          <ul className="list-disc space-y-0.5 pl-4">
            {def.rules_text.map((r, i) => (
              <li key={i}>{r}</li>
            ))}
          </ul>
          {rows.length === 0 ? (
            <div className="text-fg-muted">还没有历史统计</div>
          ) : (
            rows.map((s, i) => (
              <div key={i}>
                {statLine(s)}
                {s.n < FEW_SAMPLES && <span className="ml-1 text-warn">样本较少，仅供参考</span>}
              </div>
            ))
          )}
          {borrowed && rows.length > 0 && <div className="text-fg-muted">自选股没有单独统计，显示的是全 A 的数据</div>}
        </div>
      )}
    </div>
  );
}

function HitsTable({ rows, defs }: { rows: SignalRow[]; defs: SignalDef[] }) {
  const sel = useSelection();
  const [menuRow, setMenuRow] = useState<string | null>(null);
  const names = useMemo(() => new Map(defs.map((d) => [d.id, d.name])), [defs]);
  const columns: Column<SignalRow>[] = [
    selectColumn(rows, sel),
    ...stockColumns<SignalRow>(),
    {
      id: "hits",
      header: "命中信号",
      width: 180,
      sortable: false,
      cell: (r) => (
        <span className="flex gap-1 overflow-hidden">
          {r.hits.map((h) => (
            <HoverTip key={h.signal_id} text={h.reason}>
              <span className="shrink-0 rounded-sm bg-bg-hover px-1 text-xs">{names.get(h.signal_id) ?? h.signal_id}</span>
            </HoverTip>
          ))}
        </span>
      ),
    },
    { id: "score", header: "得分", width: 70, align: "right", value: (r) => r.score, cell: (r) => fmtNumber(r.score, 1) },
    { id: "reasons", header: "理由", width: 280, sortable: false, cell: (r) => <JoinedTexts texts={r.hits.map((h) => h.reason)} /> },
  ];
  return (
    <>
      <SelectionBar sel={sel} />
      <RowMenu symbol={menuRow}>
        <div>
          <DataTable
            columns={columns}
            rows={rows}
            rowKey={(r) => r.symbol}
            maxHeight={Math.max(240, window.innerHeight - 360)}
            onRowDoubleClick={(r) => useNavStore.getState().openSymbol(r.symbol, "stock")}
            onRowContextMenu={(r) => setMenuRow(r.symbol)}
          />
        </div>
      </RowMenu>
    </>
  );
}

export function SignalsPage() {
  const [prefs, setPrefs] = useStoredChoices<SignalPrefs>(KEY, 1, overDefaults(DEFAULTS));
  const routeDate = useNavStore((s) => (s.route.tab === "screener" ? (s.route.params?.date ?? null) : null));
  useEffect(() => {
    if (routeDate && routeDate !== prefs.date) setPrefs({ date: routeDate });
    // Only a new route date replaces the stored one.
  }, [routeDate]);

  const defsQ = useSignalDefs();
  const defs = defsQ.data?.data ?? [];
  const ordered = defs.map((d) => d.id).filter((id) => prefs.ids.includes(id));
  const ids = (defs.length ? ordered : prefs.ids).join(",");
  const hits = useSignalHits({ date: prefs.date, ids, combine: prefs.combine, universe: prefs.universe });

  return (
    <SectionCard
      title="主力资金异动"
      meta={hits.data?.meta}
      actions={
        <div className="flex flex-wrap items-center gap-3 text-xs">
          <span className="inline-flex items-center gap-1.5">
            组合
            <Segmented
              size="xs"
              ariaLabel="组合"
              value={prefs.combine}
              options={[
                { value: "any", label: "任一" },
                { value: "all", label: "全部" },
              ]}
              onChange={(c) => setPrefs({ combine: c })}
            />
          </span>
          <span className="inline-flex items-center gap-1.5">
            范围
            <Segmented size="xs" ariaLabel="范围" value={prefs.universe} options={UNIVERSES.cn.map((u) => ({ value: u, label: universeLabel(u) }))} onChange={(u) => setPrefs({ universe: u })} />
          </span>
          <span className="inline-flex items-center gap-1.5">
            日期
            <Input
              type="date"
              aria-label="日期"
              className="h-7 w-36 text-xs"
              value={prefs.date ?? hits.data?.data.date ?? ""}
              onChange={(e) => setPrefs({ date: e.target.value || null })}
            />
            {prefs.date && (
              <Button variant="outline" size="sm" className="h-7 text-xs" onClick={() => setPrefs({ date: null })}>
                最新
              </Button>
            )}
          </span>
        </div>
      }
    >
      <div className="space-y-3">
        <QueryView
          query={defsQ}
          render={() => (
            <div className="space-y-2">
              <div className="flex flex-wrap gap-3 text-xs">
                {defs.map((d) => (
                  <label key={d.id} className="inline-flex items-center gap-1.5">
                    <Checkbox
                      checked={prefs.ids.includes(d.id)}
                      onCheckedChange={(c) => setPrefs((p) => ({ ids: c === true ? [...p.ids.filter((x) => x !== d.id), d.id] : p.ids.filter((x) => x !== d.id) }))}
                    />
                    {d.name}
                  </label>
                ))}
              </div>
              {defs
                .filter((d) => prefs.ids.includes(d.id))
                .map((d) => (
                  <DefCard key={d.id} def={d} universe={prefs.universe} />
                ))}
            </div>
          )}
        />
        {ids === "" ? (
          <EmptyState title="请至少选择一个信号" />
        ) : (
          <QueryView
            query={hits}
            isEmpty={(a) => a.data.rows.length === 0}
            empty={<EmptyState title="这一天没有股票触发所选信号" />}
            render={(a) => (
              <div className="space-y-2">
                <div className="flex items-center gap-2 text-xs text-fg-muted">
                  <span data-testid="signal-summary">
                    共 {a.data.rows.length} 只 · 数据日期 {a.data.date}
                  </span>
                  <FreshnessBadge meta={a.meta} compact />
                </div>
                <HitsTable rows={a.data.rows} defs={defs} />
              </div>
            )}
          />
        )}
        <p className="text-xs text-fg-subtle">信号只描述价格、成交量和资金数据的变化。历史命中率用当前的指数成分回看过去，有幸存者偏差，不代表以后的表现。</p>
      </div>
    </SectionCard>
  );
}
