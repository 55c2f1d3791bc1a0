// 事件日历: upcoming earnings, unlocks, dividends, IPOs and macro releases as
// a day-grouped list that grows two weeks at a time, or as a month grid.

import { useState } from "react";
import { ChevronLeftIcon, ChevronRightIcon } from "lucide-react";
import { label, marketToday } from "@/format";
import { cn } from "@/lib/utils";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, QueryView, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { SymbolLink } from "@/widgets/symbol";
import { useCalendar } from "./api";
import { addDays, CAL_MAX, CAL_STEP, dayHeading, extendEnd, groupEvents, monthBounds, monthGrid, payloadDetails, starCount } from "./logic";
import { overDefaults, useStoredChoices } from "./prefs";
import type { CalendarEvent } from "./records";

const TYPES = ["earnings", "unlock", "dividend", "ipo", "macro"] as const;
const KEY = "screener.calendar";

interface CalPrefs {
  view: "list" | "month";
  types: string[];
  scope: string;
  market: string;
}

const DEFAULTS: CalPrefs = { view: "list", types: [...TYPES], scope: "key", market: "all" };

function EventLine({ e }: { e: CalendarEvent }) {
  const details = payloadDetails(e.type, e.payload, (b) => label("board", b));
  const stars = starCount(e.importance);
  return (
    <li className="flex items-baseline gap-2 py-0.5 text-xs" data-testid="calendar-event">
      <span className="num w-10 shrink-0 text-fg-muted">{e.time ?? ""}</span>
      <span className="w-8 shrink-0">{label("eventType", e.type)}</span>
      <span className="min-w-0">
        {e.symbol ? <SymbolLink symbol={e.symbol} name={e.name} /> : <span>{e.title}</span>}
        {details.length > 0 && <span className="text-fg-muted"> · {details.join(" · ")}</span>}
        {stars > 0 && (
          <span className="ml-1 text-warn" aria-label={`重要性 ${stars}`}>
            {"★".repeat(stars)}
          </span>
        )}
      </span>
    </li>
  );
}

function Groups({ events }: { events: CalendarEvent[] }) {
  return (
    <div className="space-y-2">
      {groupEvents(events).map(([d, list]) => (
        <div key={d}>
          <div className="text-xs font-medium">{dayHeading(d)}</div>
          <ul>
            {list.map((e) => (
              <EventLine key={e.id} e={e} />
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

export function CalendarPage() {
  const today = marketToday("cn");
  const [prefs, setPrefs] = useStoredChoices<CalPrefs>(KEY, 2, overDefaults(DEFAULTS));
  const [end, setEnd] = useState(() => addDays(today, CAL_STEP));
  const [month, setMonth] = useState(() => ({ y: Number(today.slice(0, 4)), m: Number(today.slice(5, 7)) }));
  const [day, setDay] = useState<string | null>(today);
  const range = prefs.view === "list" ? { start: today, end } : monthBounds(month.y, month.m);
  const types = TYPES.filter((t) => prefs.types.includes(t)).join(",");
  const q = useCalendar({ ...range, types, scope: prefs.scope, market: prefs.market });
  const next = extendEnd(end, today);
  const shiftMonth = (d: number) =>
    setMonth(({ y, m }) => {
      const k = y * 12 + (m - 1) + d;
      return { y: Math.floor(k / 12), m: (k % 12) + 1 };
    });

  return (
    <SectionCard
      title="事件日历"
      meta={q.data?.meta}
      actions={
        <div className="flex flex-wrap items-center gap-3 text-xs">
          <Segmented
            size="xs"
            ariaLabel="视图"
            value={prefs.view}
            options={[
              { value: "list", label: "列表" },
              { value: "month", label: "月视图" },
            ]}
            onChange={(v) => setPrefs({ view: v })}
          />
          <span className="inline-flex items-center gap-2">
            类型
            {TYPES.map((t) => (
              <label key={t} className="inline-flex items-center gap-1">
                <Checkbox
                  checked={prefs.types.includes(t)}
                  onCheckedChange={(c) => setPrefs((p) => ({ types: c === true ? [...p.types.filter((x) => x !== t), t] : p.types.filter((x) => x !== t) }))}
                />
                {label("eventType", t)}
              </label>
            ))}
          </span>
          <Segmented
            size="xs"
            ariaLabel="范围"
            value={prefs.scope}
            options={[
              { value: "key", label: "重点" },
              { value: "watchlist", label: "自选" },
              { value: "all", label: "全部" },
            ]}
            onChange={(v) => setPrefs({ scope: v })}
          />
          <Segmented
            size="xs"
            ariaLabel="市场"
            value={prefs.market}
            options={[
              { value: "all", label: "全部" },
              { value: "cn", label: "A股" },
              { value: "us", label: "美股" },
            ]}
            onChange={(v) => setPrefs({ market: v })}
          />
          {prefs.view === "month" && (
            <span className="inline-flex items-center gap-1">
              <Button variant="ghost" size="sm" aria-label="上个月" className="h-6 px-1" onClick={() => shiftMonth(-1)}>
                <ChevronLeftIcon className="size-3.5" />
              </Button>
              <span className="num">
                {month.y}年{month.m}月
              </span>
              <Button variant="ghost" size="sm" aria-label="下个月" className="h-6 px-1" onClick={() => shiftMonth(1)}>
                <ChevronRightIcon className="size-3.5" />
              </Button>
            </span>
          )}
        </div>
      }
    >
      {types === "" ? (
        <EmptyState title="请至少选择一种事件类型" />
      ) : prefs.view === "list" ? (
        <>
          <QueryView
            query={q}
            isEmpty={(a) => a.data.length === 0}
            empty={<EmptyState title={`${today} 至 ${end} 没有事件`} />}
            render={(a) => <Groups events={a.data} />}
          />
          <Button
            variant="outline"
            size="sm"
            className="mt-2 h-7 text-xs"
            disabled={next === null}
            // Each click extends the range as it stands now, not as it stood
            // when this button was drawn, so a click that comes before the
            // page has redrawn after the last one still counts.
            onClick={() => setEnd((cur) => extendEnd(cur, today) ?? cur)}
          >
            {next === null ? `最多显示 ${CAL_MAX} 天` : `再往后 ${CAL_STEP} 天`}
          </Button>
        </>
      ) : (
        <QueryView
          query={q}
          render={(a) => {
            const counts = new Map<string, number>();
            for (const e of a.data) counts.set(e.date, (counts.get(e.date) ?? 0) + 1);
            const dayEvents = day ? a.data.filter((e) => e.date === day) : [];
            return (
              <div className="flex gap-4">
                <div className="w-[420px] shrink-0" data-testid="calendar-month">
                  <div className="grid grid-cols-7 text-center text-xs text-fg-muted">
                    {["一", "二", "三", "四", "五", "六", "日"].map((h) => (
                      <div key={h}>{h}</div>
                    ))}
                  </div>
                  {monthGrid(month.y, month.m).map((week, i) => (
                    <div key={i} className="grid grid-cols-7 gap-0.5">
                      {week.map((d, k) =>
                        d ? (
                          <button
                            key={d}
                            type="button"
                            aria-pressed={d === day}
                            onClick={() => setDay(d)}
                            className={cn(
                              "flex h-14 flex-col items-center justify-center rounded-sm border text-xs hover:bg-bg-hover",
                              d === day ? "border-brand bg-brand/10" : "border-transparent",
                              d === today && "font-semibold text-brand",
                            )}
                          >
                            <span className="num">{Number(d.slice(8))}</span>
                            {counts.get(d) ? <span className="num text-[10px] text-fg-muted">{counts.get(d)}</span> : null}
                          </button>
                        ) : (
                          <div key={`e${k}`} className="h-14" />
                        ),
                      )}
                    </div>
                  ))}
                </div>
                <div className="min-w-0 flex-1">
                  {day ? (
                    <>
                      <div className="text-xs font-medium">{dayHeading(day)}</div>
                      {dayEvents.length ? (
                        <ul>
                          {groupEvents(dayEvents).flatMap(([, l]) => l.map((e) => <EventLine key={e.id} e={e} />))}
                        </ul>
                      ) : (
                        <div className="py-4 text-xs text-fg-muted">这一天没有事件</div>
                      )}
                    </>
                  ) : (
                    <div className="py-4 text-xs text-fg-muted">点击某一天查看事件</div>
                  )}
                </div>
              </div>
            );
          }}
        />
      )}
      <p className="mt-3 text-xs text-fg-subtle">美股只包含自选和 Sell Put 股票池里的股票。</p>
    </SectionCard>
  );
}
