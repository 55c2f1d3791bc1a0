// The indicators sub-tab: every indicator's current state by category with a
// bull/bear tally, and a way to put one on the chart page.

import { useState } from "react";
import { ChevronRightIcon } from "lucide-react";
import { toast } from "sonner";
import { useIndicatorCatalogue } from "@/chart/KlineView";
import { defaultSpecEntry } from "@/chart/spec";
import { DASH } from "@/format";
import { useChartStore } from "@/stores/chart";
import { useNavStore } from "@/stores/nav";
import { usePersisted } from "@/stores/storage";
import { Segmented } from "@/widgets/inputs";
import { InfoTip, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { BiasPill } from "@/widgets/values";
import { useIndicatorStates } from "./api";
import { StockQueryView } from "./common";
import { fmtIndicatorValue, tallyShares } from "./logic";
import type { IndicatorStates } from "./records";

const PERIODS = [
  { value: "1d", label: "日线" },
  { value: "1w", label: "周线" },
] as const;

function Tally({ d }: { d: IndicatorStates }) {
  const s = d.summary ?? {};
  const [b, n, r] = tallyShares(s.bull, s.neutral, s.bear);
  return (
    <div className="flex items-center gap-3 text-xs" data-testid="indicator-tally">
      <span className="text-up">偏多 {s.bull ?? 0}</span>
      <div className="flex h-2 w-40 overflow-hidden rounded-full bg-bg-hover">
        <div className="bg-up" style={{ width: `${b * 100}%` }} />
        <div className="bg-flat" style={{ width: `${n * 100}%` }} />
        <div className="bg-down" style={{ width: `${r * 100}%` }} />
      </div>
      <span className="text-down">偏空 {s.bear ?? 0}</span>
      <span>中性 {s.neutral ?? 0}</span>
      <span className="text-fg-muted">截至 {d.date ?? DASH}</span>
    </div>
  );
}

export function IndicatorsView({ symbol, market }: { symbol: string; market: string }) {
  const [period, setPeriod] = usePersisted<string>("stock.indicators.period", "1d");
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const q = useIndicatorStates(symbol, period);
  const catalogue = useIndicatorCatalogue().data;

  const show = (id: string) => {
    const entry = catalogue?.get(id.toUpperCase());
    if (!entry) return;
    const result = useChartStore.getState().addIndicator(defaultSpecEntry(entry), entry.pane === "main" ? "main" : "sub");
    if (result === "full") toast.info("图表上的指标已到上限，没有添加");
    useNavStore.getState().openSymbol(symbol, "chart");
  };

  return (
    <div className="p-3">
      <SectionCard
        title="技术指标"
        meta={q.data?.meta}
        actions={<Segmented ariaLabel="周期" size="xs" value={period} options={PERIODS} onChange={setPeriod} />}
      >
        <StockQueryView
          route="indicator-states"
          query={q}
          render={(d) => (
            <div className="space-y-3">
              <Tally d={d} />
              {d.categories.map((c) => {
                const open = !collapsed.has(c.category);
                return (
                  <div key={c.category}>
                    <button
                      type="button"
                      aria-expanded={open}
                      className="flex items-center gap-1 text-[13px] font-semibold"
                      onClick={() =>
                        setCollapsed((prev) => {
                          const next = new Set(prev);
                          if (next.has(c.category)) next.delete(c.category);
                          else next.add(c.category);
                          return next;
                        })
                      }
                    >
                      <ChevronRightIcon className={`size-3.5 transition-transform ${open ? "rotate-90" : ""}`} />
                      {c.name}
                    </button>
                    {open && (
                      <table className="mt-1 w-full text-xs">
                        <thead className="text-left text-fg-muted">
                          <tr>
                            <th className="py-1 font-normal">指标</th>
                            <th className="font-normal">数值</th>
                            <th className="font-normal">状态</th>
                            <th className="font-normal">倾向</th>
                            <th className="font-normal">解读</th>
                            <th />
                          </tr>
                        </thead>
                        <tbody>
                          {c.items.map((it) => {
                            const entry = catalogue?.get(it.id.toUpperCase());
                            const outputs = Object.entries(it.values ?? {});
                            return (
                              <tr key={it.id} className={it.state === "insufficient" ? "text-fg-muted" : undefined}>
                                <td className="py-1">
                                  <span className="inline-flex items-center gap-1">
                                    {it.name}
                                    {entry?.teaching?.what && <InfoTip text={entry.teaching.what} />}
                                  </span>
                                </td>
                                <td className="num">
                                  {outputs.length === 0
                                    ? DASH
                                    : outputs.map(([k, v]) => `${k} ${fmtIndicatorValue(it.id, v, entry?.precision ?? 2, market)}`).join(" · ")}
                                </td>
                                <td>{it.state_label ?? DASH}</td>
                                <td>
                                  <BiasPill bias={it.bias} />
                                </td>
                                <td>{it.text ?? ""}</td>
                                <td className="text-right">
                                  {entry && (
                                    <Button variant="ghost" size="sm" onClick={() => show(it.id)}>
                                      在图表中查看
                                    </Button>
                                  )}
                                </td>
                              </tr>
                            );
                          })}
                        </tbody>
                      </table>
                    )}
                  </div>
                );
              })}
            </div>
          )}
        />
      </SectionCard>
    </div>
  );
}
