// The backtest settings of the strategy being edited, in the editor's right
// column, with the start button. The form's own checks only keep obviously
// bad input from being sent; the backend validates the rest.

import { memo, useEffect, useRef, useState, type ReactNode } from "react";
import { useWatchlists } from "@/api/watchlists";
import { label } from "@/format/labels";
import { usePatchSettings } from "@/stores/settings";
import { BoundedNumberInput, Segmented, SymbolPicker } from "@/widgets/inputs";
import { errorText } from "@/widgets/describeError";
import { Button } from "@/widgets/ui/button";
import { Input, Textarea } from "@/widgets/ui/input";
import { Tip } from "@/widgets/ui/popover";
import type { NumberRules } from "./blocks";
import { type BacktestSettings, type Market, INDEX_CHOICES, changeMarket, defaultsToStore, parseSymbolList } from "./logic";

function Row({ title, children, hint, error, name }: { title: string; children: ReactNode; hint?: ReactNode; error?: string | null; name?: string }) {
  return (
    <div className="flex gap-2 py-1" data-field={name}>
      <div className="w-16 shrink-0 pt-1 text-xs text-fg-muted">{title}</div>
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-1">{children}</div>
        {hint && <div className="text-xs text-fg-muted">{hint}</div>}
        {error && (
          <div className="text-xs text-danger" data-testid={`field-error-${name ?? title}`}>
            {error}
          </div>
        )}
      </div>
    </div>
  );
}

const Section = ({ title, children }: { title: string; children: ReactNode }) => (
  <section className="border-b py-2">
    <h3 className="mb-1 text-xs font-semibold">{title}</h3>
    {children}
  </section>
);

const RULES: Record<Market, string> = {
  cn: "T+1（当天入场的股票最早下一个交易日离场）；开盘涨停不能入场、跌停不能离场（顺延到下一天）；停牌不能成交；一手 100 股；印花税只在离场时收取（2023-08-28 起 0.05%，之前 0.1%），过户费按 0.001%；不支持做空、杠杆和融资；股票池用当前名单，不含已退市股票。",
  us: "当天可以离场；一股起；不收印花税；不支持做空、杠杆和融资；股票池用当前名单，不含已退市股票。",
};

// Memoised: the editor re-renders on every keystroke of the draft, which this form does not show.
export const BacktestSettingsForm = memo(function BacktestSettingsForm({
  settings: s,
  onChange,
  params,
  bounds,
  hasRank,
  fieldErrors,
  onStart,
  startReason,
  refused,
  starting,
}: {
  settings: BacktestSettings;
  onChange: (s: BacktestSettings) => void;
  params: Record<string, number>;
  /** The range each parameter's value must keep where the strategy references it (none for a code strategy). */
  bounds?: Record<string, NumberRules>;
  hasRank: boolean | null;
  fieldErrors: Record<string, string>;
  onStart: () => void;
  startReason: string | null;
  /** Why the form's numbers cannot be used yet (a field holds refused text), or null. */
  refused: string | null;
  starting: boolean;
}) {
  const [listText, setListText] = useState(() => (s.universe.symbols ?? []).join("\n"));
  const list = parseSymbolList(listText);
  const groups = useWatchlists(s.universe.kind === "watchlist");
  const patchSettings = usePatchSettings();
  // Said beside the button, not in a toast: the toasts' corner lies over
  // this column's buttons (开始回测 among them) on a 1280-pixel screen. It
  // holds while the form still reads as the saved defaults.
  const savedAsDefaults =
    patchSettings.isSuccess && JSON.stringify(patchSettings.variables["backtest.defaults"]) === JSON.stringify(defaultsToStore(s));
  // A refusal is written under the buttons, at the foot of the scrolled
  // column: on a 1280-pixel screen that is below what shows, under the
  // validation bar, so each refusal is brought into view.
  const refusal = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (patchSettings.error) refusal.current?.scrollIntoView?.({ block: "nearest" });
  }, [patchSettings.error]);
  const set = (p: Partial<BacktestSettings>) => onChange({ ...s, ...p });
  const money = s.market === "cn" ? "元" : "美元";
  const listBad = s.universe.kind === "list" && list.badLines.length > 0;
  const reason = startReason ?? (listBad ? list.error : null);
  const setList = (text: string) => {
    setListText(text);
    set({ universe: { ...s.universe, kind: "list", symbols: parseSymbolList(text).symbols } });
  };
  const kinds = (["index", "watchlist", "list", "all"] as const).filter((k) => k !== "all" || s.market === "cn");
  return (
    <div data-testid="settings-form" data-path="settings">
      <Section title="范围">
        <Row title="市场" name="market" error={fieldErrors.market}>
          <Segmented
            ariaLabel="市场"
            value={s.market}
            options={[
              { value: "cn", label: "A股" },
              { value: "us", label: "美股" },
            ]}
            onChange={(m) => {
              onChange(changeMarket(s, m));
              setListText("");
            }}
          />
        </Row>
        <Row
          title="股票池"
          name="universe"
          error={fieldErrors.universe ?? fieldErrors.kind}
          hint={s.universe.kind === "all" ? <span className="text-warn">全部 A 股回测较慢，可能需要几分钟</span> : undefined}
        >
          <Segmented
            ariaLabel="股票池"
            value={s.universe.kind}
            options={kinds.map((k) => ({ value: k, label: label("universeKind", k) }))}
            onChange={(kind) =>
              set({
                universe:
                  kind === "index"
                    ? { kind, index: INDEX_CHOICES[s.market][0].symbol, group_id: null, symbols: null }
                    : kind === "list"
                      ? { kind, index: null, group_id: null, symbols: list.symbols }
                      : { ...s.universe, kind },
              })
            }
          />
        </Row>
        {s.universe.kind === "index" && (
          <Row title="指数" name="index" error={fieldErrors.index}>
            <select
              aria-label="指数"
              className="h-7 rounded-md border bg-bg px-1 text-xs"
              value={s.universe.index ?? ""}
              onChange={(e) => set({ universe: { ...s.universe, index: e.target.value } })}
            >
              {INDEX_CHOICES[s.market].map((i) => (
                <option key={i.symbol} value={i.symbol}>
                  {i.name}
                </option>
              ))}
            </select>
          </Row>
        )}
        {s.universe.kind === "watchlist" && (
          <Row title="自选分组" name="group_id" error={fieldErrors.group_id}>
            <select
              aria-label="自选分组"
              className="h-7 rounded-md border bg-bg px-1 text-xs"
              value={s.universe.group_id ?? ""}
              onChange={(e) => set({ universe: { ...s.universe, group_id: e.target.value === "" ? null : Number(e.target.value) } })}
            >
              <option value="">全部自选</option>
              {(groups.data ?? []).map((g) => (
                <option key={g.id} value={g.id}>
                  {g.name}
                </option>
              ))}
            </select>
          </Row>
        )}
        {s.universe.kind === "list" && (
          <Row title="代码列表" name="symbols" error={fieldErrors.symbols ?? list.error} hint={`${list.symbols.length} 只`}>
            <Textarea
              aria-label="代码列表"
              rows={4}
              className="font-mono text-xs"
              placeholder="每行一个代码，例如 SH:600519"
              value={listText}
              onChange={(e) => setList(e.target.value)}
            />
            <SymbolPicker placeholder="＋ 搜索添加" onChange={(sym) => setList(listText.replace(/\n*$/, "") + (listText.trim() ? "\n" : "") + sym)} />
          </Row>
        )}
        <Row
          title="区间"
          name="start"
          error={fieldErrors.start ?? fieldErrors.end}
          hint={!s.start && !s.end ? "留空：结束日往前 3 年 · 最近一个交易日" : undefined}
        >
          <Tip text="留空：结束日往前 3 年">
            <Input type="date" aria-label="开始日期" className="h-7 w-32" value={s.start ?? ""} onChange={(e) => set({ start: e.target.value || null })} />
          </Tip>
          <Tip text="留空：最近一个交易日">
            <Input type="date" aria-label="结束日期" className="h-7 w-32" value={s.end ?? ""} onChange={(e) => set({ end: e.target.value || null })} />
          </Tip>
        </Row>
        <Row title="基准" name="benchmark" error={fieldErrors.benchmark}>
          <SymbolPicker value={s.benchmark} placeholder={`默认：${s.market === "cn" ? "沪深300" : "标普500"}`} onChange={(sym) => set({ benchmark: sym })} />
          {s.benchmark && (
            <Button variant="ghost" size="xs" onClick={() => set({ benchmark: null })}>
              用默认
            </Button>
          )}
        </Row>
      </Section>
      <Section title="资金与仓位">
        <Row title="初始资金" name="initial_cash" error={fieldErrors.initial_cash}>
          <BoundedNumberInput ariaLabel="初始资金" value={s.initial_cash} min={10_000} max={100_000_000} suffix={money} onChange={(v) => set({ initial_cash: v })} />
        </Row>
        <Row title="最多持仓" name="max_positions" error={fieldErrors.max_positions}>
          <BoundedNumberInput ariaLabel="最多持仓" value={s.max_positions} min={1} max={50} integer suffix="只" onChange={(v) => set({ max_positions: v })} />
        </Row>
        <Row title="单只上限" name="max_weight_pct" error={fieldErrors.max_weight_pct}>
          <BoundedNumberInput ariaLabel="单只上限" value={s.max_weight_pct} min={1} max={100} suffix="%" onChange={(v) => set({ max_weight_pct: v })} />
        </Row>
        <Row
          title="调仓方式"
          name="rebalance"
          error={fieldErrors.rebalance ?? (s.rebalance !== "signal" && hasRank === false ? "轮动模式需要设置排序" : null)}
        >
          <Segmented
            ariaLabel="调仓方式"
            value={s.rebalance}
            options={[
              { value: "signal", label: "按信号" },
              { value: "weekly", label: "每周" },
              { value: "monthly", label: "每月" },
            ]}
            onChange={(rebalance) => set({ rebalance })}
          />
        </Row>
      </Section>
      <Section title="成交与费用">
        <Row
          title="成交价"
          name="exec_price"
          error={fieldErrors.exec_price}
          hint={s.exec_price === "close" ? <span className="text-warn">按收盘价成交实际难以做到，结果偏乐观</span> : undefined}
        >
          <Segmented
            ariaLabel="成交价"
            value={s.exec_price}
            options={[
              { value: "next_open", label: "次日开盘" },
              { value: "close", label: "当日收盘" },
            ]}
            onChange={(exec_price) => set({ exec_price })}
          />
        </Row>
        <Row title="佣金" name="commission_bps" error={fieldErrors.commission_bps}>
          <span className="text-xs text-fg-muted">万分之</span>
          <BoundedNumberInput ariaLabel="佣金" value={s.commission_bps} min={0} max={30} onChange={(v) => set({ commission_bps: v })} />
        </Row>
        <Row title="最低佣金" name="min_commission" error={fieldErrors.min_commission}>
          <BoundedNumberInput ariaLabel="最低佣金" value={s.min_commission} min={0} suffix={money} onChange={(v) => set({ min_commission: v })} />
        </Row>
        <Row title="滑点" name="slippage_bps" error={fieldErrors.slippage_bps}>
          <span className="text-xs text-fg-muted">万分之</span>
          <BoundedNumberInput ariaLabel="滑点" value={s.slippage_bps} min={0} max={100} onChange={(v) => set({ slippage_bps: v })} />
        </Row>
        <Row title="每手股数" name="lot_size" error={fieldErrors.lot_size}>
          <BoundedNumberInput
            ariaLabel="每手股数"
            value={s.lot_size}
            min={1} integer optional
            placeholder={s.market === "cn" ? "100" : "1"}
            suffix="股"
            onChange={(lot_size) => set({ lot_size })}
          />
        </Row>
      </Section>
      {Object.keys(params).length > 0 && (
        <Section title="参数">
          {Object.entries(params).map(([name, def]) => (
            <Row key={name} title={name} name={name} error={fieldErrors[name]}>
              <BoundedNumberInput
                ariaLabel={`参数 ${name}`}
                value={s.params?.[name] ?? null}
                placeholder={String(def)}
                min={bounds?.[name]?.min}
                max={bounds?.[name]?.max}
                integer={bounds?.[name]?.integer}
                optional
                onChange={(v) => {
                  const next = { ...(s.params ?? {}) };
                  if (v === null) delete next[name];
                  else next[name] = v;
                  set({ params: next });
                }}
              />
            </Row>
          ))}
          <div className="text-xs text-fg-muted">留空 = 用策略里的默认值</div>
        </Section>
      )}
      <div className="my-2 rounded-md bg-bg-sunken p-2 text-xs text-fg-muted">
        <div className="mb-1 font-semibold">{s.market === "cn" ? "A 股交易规则（固定，不能修改）" : "美股交易规则（固定，不能修改）"}</div>
        {RULES[s.market]}
      </div>
      <details className="my-2 text-xs text-fg-muted">
        <summary className="cursor-pointer">回测是怎么算的？</summary>
        <ul className="list-disc pl-4">
          <li>数据：本地日线（A 股后复权，含分红再投资），每次回测按设置的区间现场读取，不是固定样本；区间内新同步的日线会进入下一次回测。</li>
          <li>
            不是平均收益：这是一个账户的模拟。每天收盘后对股票池里每只股票计算入场条件，满足的按“排序”挑选，最多同时持有“最多持仓数”只、每只不超过“单只最大仓位”，下一交易日按设置的价格成交；持仓满了就不再入场，直到有股票离场。
          </li>
          <li>
            所以只有入场、没有离场条件（也没有止损止盈或最长持有天数）的策略，开头几天就会占满仓位并一直持有到结束，不同入场条件的结果会很接近——这时回测结果下方会有提示。
          </li>
        </ul>
      </details>
      <div className="flex items-center gap-2">
        <Tip text={reason ?? undefined}>
          <span>
            <Button size="sm" disabled={starting || !!reason} onClick={onStart}>
              开始回测
            </Button>
          </span>
        </Tip>
        <Button
          variant="outline"
          size="sm"
          disabled={refused !== null}
          onClick={() => patchSettings.mutate({ "backtest.defaults": defaultsToStore(s) })}
        >
          保存为默认
        </Button>
        {savedAsDefaults && (
          <span role="status" className="text-xs text-fg-muted">
            已保存为默认设置
          </span>
        )}
      </div>
      {reason && <div className="mt-1 text-xs text-danger">{reason}</div>}
      {patchSettings.isError && (
        <div ref={refusal} role="alert" className="mt-1 text-xs text-danger" data-testid="defaults-refused">
          {errorText(patchSettings.error)}
        </div>
      )}
    </div>
  );
});
