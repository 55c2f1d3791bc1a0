// The chart page's toolbar: the security button, live price, period,
// adjustment, chart type, indicators, comparison, panel toggles, layouts and
// the screenshot. It sits in the shell's page toolbar row.

import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { CameraIcon, CheckIcon, XIcon } from "lucide-react";
import { toast } from "sonner";
import { useQuote } from "@/api/live";
import type { Adjust } from "@/chart/bars";
import type { ChartApi } from "@/chart/controller";
import { codeOf, label } from "@/format";
import { cn } from "@/lib/utils";
import { useUiStore } from "@/stores/ui";
import { confirmDialog } from "@/widgets/confirm";
import { Segmented, SymbolPicker } from "@/widgets/inputs";
import { ChangeText, FlashPrice } from "@/widgets/values";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle, DialogDescription } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  Popover,
  PopoverContent,
  PopoverTrigger,
  Tip,
} from "@/widgets/ui/popover";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/widgets/ui/select";
import { useLayoutMutation, useLayouts, type ChartLayout } from "./api";
import { adjustmentsFor, MINUTE, PERIODS, periodsFor } from "@/chart/capabilities";
import { useChartStore } from "@/stores/chart";

const CHART_TYPES: ReadonlyArray<[string, string]> = [
  ["candle_solid", "实心蜡烛"],
  ["candle_stroke", "空心蜡烛"],
  ["ohlc", "美国线"],
  ["area", "面积图"],
];

/** A name asked in a small dialog; null when cancelled. */
function usePrompt() {
  const [req, setReq] = useState<{ title: string; initial: string; resolve: (v: string | null) => void } | null>(null);
  const ask = (title: string, initial = "") => new Promise<string | null>((resolve) => setReq({ title, initial, resolve }));
  const finish = (v: string | null) => {
    req?.resolve(v);
    setReq(null);
  };
  const node = (
    <Dialog open={req !== null} onOpenChange={(o) => !o && finish(null)}>
      {req && (
        <DialogContent className="sm:max-w-sm">
          <DialogHeader>
            <DialogTitle>{req.title}</DialogTitle>
            <DialogDescription className="sr-only">{req.title}</DialogDescription>
          </DialogHeader>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              finish(String(new FormData(e.currentTarget).get("name") ?? ""));
            }}
          >
            <Input name="name" autoFocus defaultValue={req.initial} maxLength={40} aria-label={req.title} />
            <DialogFooter className="mt-3">
              <Button type="button" variant="outline" size="sm" onClick={() => finish(null)}>
                取消
              </Button>
              <Button type="submit" size="sm">
                确定
              </Button>
            </DialogFooter>
          </form>
        </DialogContent>
      )}
    </Dialog>
  );
  return { ask, node };
}

function LayoutMenu() {
  const layouts = useLayouts();
  const mutate = useLayoutMutation();
  const layoutId = useChartStore((s) => s.layoutId);
  const dirty = useChartStore((s) => s.layoutDirty);
  const prompt = usePrompt();
  const list = layouts.data ?? [];
  const current = list.find((l) => l.id === layoutId);
  const apply = (l: ChartLayout) => useChartStore.getState().applyLayout(l.id, l.layout);

  const choose = async (l: ChartLayout) => {
    if (l.id === layoutId) return;
    if (dirty) {
      const ok = await confirmDialog({ title: "切换布局？", description: "当前布局有未保存的修改，切换后会丢失。", confirmText: "切换" });
      if (!ok) return;
    }
    apply(l);
  };
  const save = async () => {
    if (!current) return;
    await mutate.mutateAsync({ op: "update", id: current.id, layout: useChartStore.getState().layoutBody() });
    useChartStore.setState({ layoutDirty: false });
  };
  const saveAs = async () => {
    const name = (await prompt.ask("新布局名称"))?.trim();
    if (!name) return;
    const made = await mutate.mutateAsync({ op: "create", name, layout: useChartStore.getState().layoutBody(), is_default: false });
    if (made) useChartStore.setState({ layoutId: made.id, layoutDirty: false });
  };
  const rename = async () => {
    if (!current) return;
    const name = (await prompt.ask("重命名布局", current.name))?.trim();
    if (name && name !== current.name) await mutate.mutateAsync({ op: "update", id: current.id, name });
  };
  const remove = async () => {
    if (!current || list.length < 2) return;
    const ok = await confirmDialog({ title: "删除布局", description: `"${current.name}"？`, confirmText: "删除", danger: true });
    if (!ok) return;
    await mutate.mutateAsync({ op: "delete", id: current.id });
    const other = list.find((l) => l.id !== current.id);
    if (other) apply(other);
  };

  return (
    <>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button variant="ghost" size="xs" className="gap-1">
            布局：{current?.name ?? "—"}
            {dirty && <span className="size-1.5 rounded-full bg-brand" aria-label="未保存" />}
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="end" className="min-w-44">
          {list.map((l) => (
            <DropdownMenuItem key={l.id} onSelect={() => void choose(l)}>
              <span className="w-4">{l.id === layoutId && <CheckIcon className="size-3.5" />}</span>
              <span className="flex-1">{l.name}</span>
              {l.is_default && <span className="text-xs text-fg-muted">默认</span>}
            </DropdownMenuItem>
          ))}
          <DropdownMenuSeparator />
          {current && dirty && <DropdownMenuItem onSelect={() => void save()}>保存</DropdownMenuItem>}
          <DropdownMenuItem onSelect={() => void saveAs()}>另存为…</DropdownMenuItem>
          {current && !current.is_default && (
            <DropdownMenuItem onSelect={() => void mutate.mutateAsync({ op: "update", id: current.id, is_default: true })}>设为默认</DropdownMenuItem>
          )}
          {current && <DropdownMenuItem onSelect={() => void rename()}>重命名</DropdownMenuItem>}
          {current && list.length > 1 && (
            <DropdownMenuItem className="text-danger" onSelect={() => void remove()}>
              删除
            </DropdownMenuItem>
          )}
        </DropdownMenuContent>
      </DropdownMenu>
      {prompt.node}
    </>
  );
}

function ComparePopover({ symbol, period }: { symbol: string; period: string }) {
  const compare = useChartStore((s) => s.compare);
  const minute = MINUTE.has(period);
  const button = (
    <Button variant="ghost" size="xs" disabled={minute}>
      对比{compare.length ? `（${compare.length}）` : ""}
    </Button>
  );
  if (minute)
    return (
      <Tip text="分钟周期不支持叠加对比">
        <span>{button}</span>
      </Tip>
    );
  return (
    <Popover>
      <PopoverTrigger asChild>{button}</PopoverTrigger>
      <PopoverContent align="start" className="w-80 space-y-2">
        <div className="text-xs text-fg-muted">叠加对比（最多 5 个，按可见区间第一根 K 线归一化为百分比）</div>
        {compare.map((s) => (
          <div key={s} className="flex items-center gap-2 text-[13px]">
            <span className="num">{codeOf(s)}</span>
            <span className="flex-1 text-xs text-fg-muted">{s}</span>
            <Button variant="ghost" size="icon-xs" aria-label="移除" onClick={() => useChartStore.getState().setCompare(compare.filter((x) => x !== s))}>
              <XIcon />
            </Button>
          </div>
        ))}
        {compare.length < 5 && (
          <SymbolPicker
            placeholder="添加对比证券"
            onChange={(s) => {
              if (s !== symbol && !compare.includes(s)) useChartStore.getState().setCompare([...compare, s]);
            }}
          />
        )}
      </PopoverContent>
    </Popover>
  );
}

export interface ToolbarProps {
  symbol: string;
  name: string | null;
  market: string | null;
  precision: number;
  api: ChartApi | null;
  onIndicators: () => void;
}

export function ChartToolbar({ symbol, name, market, precision, api, onIndicators }: ToolbarProps) {
  const period = useChartStore((s) => s.period);
  const adjust = useChartStore((s) => s.adjust);
  const chartType = useChartStore((s) => s.chartType);
  const drawingBar = useChartStore((s) => s.drawingBar);
  const analysisPanel = useChartStore((s) => s.analysisPanel);
  const quote = useQuote(symbol);
  // The shell's toolbar row is there already when the toolbar is drawn after
  // the page's first frame: taken at once, the toolbar is made once, in place.
  const [slot, setSlot] = useState<HTMLElement | null>(() => document.getElementById("page-toolbar"));
  useEffect(() => setSlot(document.getElementById("page-toolbar")), []);
  const periods = periodsFor(market);
  const offered = adjustmentsFor(market, period);
  const set = useChartStore.getState().set;

  const content = (
    <div className="flex h-[34px] min-w-0 items-center gap-2 text-[13px]" data-testid="chart-toolbar">
      <Button variant="ghost" size="xs" className="gap-1.5" onClick={() => useUiStore.getState().setPalette(true)}>
        <span className="font-semibold">{name ?? quote?.name ?? codeOf(symbol)}</span>
        <span className="num text-xs text-fg-muted">{codeOf(symbol)}</span>
      </Button>
      <span className="inline-flex w-36 items-center gap-1.5">
        <FlashPrice symbol={symbol} precision={precision} />
        <ChangeText value={quote?.change_pct} />
      </span>
      <Segmented
        ariaLabel="周期"
        size="xs"
        value={period}
        onChange={(p) => set({ period: p })}
        options={PERIODS.map((p) => ({ value: p, label: label("period", p), disabled: !periods.includes(p), tip: periods.includes(p) ? undefined : "这个市场不支持该周期" }))}
      />
      {offered.length === 0 ? (
        <Tip text={MINUTE.has(period) ? "分钟线不复权" : "这个市场没有复权数据"}>
          <span className="px-1 text-xs text-fg-muted" data-testid="no-adjust">
            不复权
          </span>
        </Tip>
      ) : (
        <Select value={offered.includes(adjust) ? adjust : offered[0]} onValueChange={(v) => set({ adjust: v as Adjust })}>
          <SelectTrigger size="sm" className="h-6 text-xs" aria-label="复权">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            {offered.map((a) => (
              <SelectItem key={a} value={a}>
                {label("adjust", a)}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      )}
      <Select value={chartType} onValueChange={(v) => set({ chartType: v as typeof chartType })}>
        <SelectTrigger size="sm" className="h-6 text-xs" aria-label="图表类型">
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          {CHART_TYPES.map(([v, l]) => (
            <SelectItem key={v} value={v}>
              {l}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
      <Button variant="ghost" size="xs" onClick={onIndicators}>
        指标
      </Button>
      <ComparePopover symbol={symbol} period={period} />
      <Button variant="ghost" size="xs" aria-pressed={drawingBar} className={cn(drawingBar && "bg-bg-active")} onClick={() => useChartStore.getState().togglePanel("drawingBar")}>
        画线
      </Button>
      <Button
        variant="ghost"
        size="xs"
        aria-pressed={analysisPanel}
        className={cn(analysisPanel && "bg-bg-active")}
        onClick={() => useChartStore.getState().togglePanel("analysisPanel")}
      >
        一键分析
      </Button>
      <div className="flex-1" />
      <LayoutMenu />
      <Button variant="ghost" size="xs" disabled={!api} onClick={() => void api?.copyImage()} aria-label="截图">
        <CameraIcon className="size-3.5" />
        截图
      </Button>
    </div>
  );
  if (slot) return createPortal(content, slot);
  return <div className="flex h-[34px] items-center border-b px-2">{content}</div>;
}

export function toastAdd(result: "exists" | "full" | "added", name: string, where: "main" | "sub"): void {
  if (result === "exists") toast(`${name} 已在图上`);
  else if (result === "full") toast.warning(where === "main" ? "主图最多 5 个指标" : "副图最多 4 个");
}
