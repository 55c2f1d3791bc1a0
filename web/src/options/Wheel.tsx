// The wheel ledger: cycles of put and call sales and stock trades the user
// made at a broker, with their summary and legs. Only a record; nothing
// trades from here.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Trash2Icon } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { apiRequest, queryGet } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { useSecurity } from "@/api/queries";
import { codeOf, fmtNumber, label, marketToday, shortDate } from "@/format";
import type { components } from "@/lib/api-types";
import { cn } from "@/lib/utils";
import { useWrite, useWriteMutation } from "@/lib/write";
import { confirmDialog } from "@/widgets/confirm";
import { BoundedNumberInput, CheckedInput, dateRefusal, lengthRefusal, numberOfText, RefusedNote, Segmented, useRefusedFields } from "@/widgets/inputs";
import { EmptyState, QueryView, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/widgets/ui/select";
import { errorText } from "@/widgets/describeError";
import { PickedSymbol } from "./SellPutPool";
import { CYCLE_FIELD_NAMES, isOptionLeg, LEG_BOUNDS, LEG_TYPES, legBody, legFieldNames, legLabels, legValid, NOTE_MAX, replaceCycle, wheelMoney, type LegForm, type LegType } from "./logic";

type Cycle = components["schemas"]["WheelCycle"];
type Status = "open" | "closed" | "all";

const LEDGER_NOTE = "这里只记录你已经在券商完成的操作，用来统计收益，本应用不会下单。";
const WHEEL_ALL = ["options", "wheel"];

function useCycles(status: Status) {
  return useQuery({
    queryKey: queryKeys.options.wheel({ status }),
    queryFn: queryGet<Cycle[]>("/options/wheel", { status: status === "all" ? undefined : status }),
    staleTime: 60_000,
  });
}

/** Lays an answered cycle over its copy in every cached wheel list, without asking again. */
function useReplaceCycle() {
  const qc = useQueryClient();
  return (cycle: Cycle) => {
    for (const [key] of qc.getQueriesData({ queryKey: WHEEL_ALL })) {
      qc.setQueryData<{ data: Cycle[]; meta: unknown }>(key, (old) => (old ? { ...old, data: replaceCycle(old.data, cycle) ?? old.data } : old));
    }
  };
}

function Pnl({ value, symbol }: { value: number | null | undefined; symbol: string }) {
  const tone = value && value > 0 ? "text-up" : value && value < 0 ? "text-down" : "";
  return <span className={cn("num", tone)}>{wheelMoney(value, symbol, true)}</span>;
}

/** 记一笔: one leg of a cycle, recorded as the user made it at the broker. */
export function LegDialog({ cycle, onClose }: { cycle: Cycle; onClose: () => void }) {
  const sec = useSecurity(cycle.symbol);
  const today = marketToday(sec.data?.market ?? "us");
  // The date shows the market's today (known once the security is) until the
  // form is first edited; from then on it is what the user typed, so that an
  // emptied date stays empty while a new one is typed.
  const [f, setF] = useState<Omit<LegForm, "date"> & { date: string | null }>({ type: "sell_put", date: null, contract: "", strike: "", expiry: "", qty: "1", price: "", fees: "0", note: "" });
  const form: LegForm = { ...f, date: f.date ?? today };
  const [error, setError] = useState<string | null>(null);
  const replace = useReplaceCycle();
  const save = useWriteMutation({
    mutationFn: () => apiRequest<Cycle>("POST", `/options/wheel/${cycle.id}/legs`, { body: legBody(form) }),
    onSuccess: (a) => {
      replace(a.data);
      onClose();
    },
    onError: (e) => setError(errorText(e, legFieldNames(form.type))),
  });
  const labels = legLabels(form.type);
  const refused = useRefusedFields();
  const text = (k: keyof LegForm, name: string, extra?: { placeholder?: string; check?: (t: string) => string | null }) => (
    <label className="flex items-center gap-2">
      <span className="w-24 text-fg-muted">{name}</span>
      {extra?.check ? (
        <CheckedInput className="h-7 w-40" ariaLabel={name} value={form[k]} onChange={(t) => setF({ ...form, [k]: t })} check={extra.check} onError={refused.reporter(k, name)} />
      ) : (
        <Input className="h-7 w-40" aria-label={name} placeholder={extra?.placeholder} value={form[k]} onChange={(e) => setF({ ...form, [k]: e.target.value })} />
      )}
    </label>
  );
  // The form keeps its numbers as text, as legValid and legBody read them.
  const number = (k: "strike" | "qty" | "price" | "fees", name: string) => (
    <label className="flex items-center gap-2">
      <span className="w-24 text-fg-muted">{name}</span>
      <BoundedNumberInput
        {...LEG_BOUNDS[k]}
        className="w-40"
        ariaLabel={name}
        value={numberOfText(form[k])}
        onChange={(v) => setF({ ...form, [k]: String(v) })}
        onError={refused.reporter(k, name.replace(/ \*$/, ""))}
      />
    </label>
  );
  return (
    <Dialog open onOpenChange={(v) => !v && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>记一笔 · {codeOf(cycle.symbol)}</DialogTitle>
        </DialogHeader>
        <div className="flex flex-col gap-2 text-xs" data-testid="leg-dialog">
          <div className="text-fg-subtle">{LEDGER_NOTE}</div>
          <label className="flex items-center gap-2">
            <span className="w-24 text-fg-muted">类型</span>
            <Select value={form.type} onValueChange={(v) => setF({ ...form, type: v as LegType })}>
              <SelectTrigger size="sm" aria-label="类型" className="text-xs">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                {LEG_TYPES.map((t) => (
                  <SelectItem key={t} value={t}>
                    {label("wheelLeg", t)}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          </label>
          {text("date", "日期", { check: (t) => dateRefusal(t) })}
          {isOptionLeg(form.type) && (
            <>
              {text("contract", "合约代码", { placeholder: "可选" })}
              {number("strike", labels.strike)}
              {text("expiry", "到期日")}
            </>
          )}
          {number("qty", labels.qty)}
          {number("price", labels.price)}
          {number("fees", "费用")}
          {text("note", "备注", { check: (t) => lengthRefusal(t, NOTE_MAX) })}
          {error && <div className="text-danger">{error}</div>}
        </div>
        <RefusedNote fields={refused} />
        <DialogFooter>
          <Button variant="outline" size="sm" onClick={onClose}>
            取消
          </Button>
          <Button size="sm" disabled={!legValid(form) || save.isPending || refused.blocked} onClick={() => save.mutate()}>
            保存
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

/** 新建循环: a cycle of one security, with its note. */
export function NewCycleDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (id: number) => void }) {
  const [symbol, setSymbol] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [note, setNote] = useState("");
  const refused = useRefusedFields();
  const qc = useQueryClient();
  const create = useWriteMutation({
    mutationFn: () => apiRequest<Cycle>("POST", "/options/wheel", { body: { symbol, note: note.trim() === "" ? null : note.trim() } }),
    onSuccess: (a) => {
      invalidateKeys([WHEEL_ALL], qc);
      onCreated(a.data.id);
      onClose();
    },
  });
  return (
    <Dialog open onOpenChange={(v) => !v && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>新建循环</DialogTitle>
        </DialogHeader>
        <div className="flex flex-col gap-2 text-xs">
          <PickedSymbol
            symbol={symbol}
            name={name}
            onChange={(s, n) => {
              setSymbol(s);
              setName(n);
            }}
          />
          <CheckedInput
            className="h-7"
            placeholder="备注"
            ariaLabel="备注"
            value={note}
            onChange={setNote}
            check={(t) => lengthRefusal(t, NOTE_MAX)}
            onError={refused.reporter("note", "备注")}
          />
          {create.error && <div className="text-danger">{errorText(create.error, CYCLE_FIELD_NAMES)}</div>}
        </div>
        <RefusedNote fields={refused} />
        <DialogFooter>
          <Button variant="outline" size="sm" onClick={onClose}>
            取消
          </Button>
          <Button size="sm" disabled={!symbol || create.isPending || refused.blocked} onClick={() => create.mutate()}>
            创建
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function CycleDetail({ c }: { c: Cycle }) {
  const qc = useQueryClient();
  const replace = useReplaceCycle();
  const [adding, setAdding] = useState(false);
  const refreshAll = () => invalidateKeys([WHEEL_ALL], qc);
  const fail = (e: unknown) => toast.error(errorText(e));
  const toggle = useWrite(() =>
    apiRequest("PATCH", `/options/wheel/${c.id}`, { body: { status: c.status === "open" ? "closed" : "open" } }).then(refreshAll, fail),
  );
  const remove = useWrite(async () => {
    if (!(await confirmDialog({ title: `删除 ${codeOf(c.symbol)} 的这个循环？`, description: "所有记录都会一起删除，不能恢复", confirmText: "删除", danger: true }))) return;
    await apiRequest("DELETE", `/options/wheel/${c.id}`).then(refreshAll, fail);
  });
  const removeLeg = useWrite(
    async (legId: number) => {
      if (!(await confirmDialog({ title: "删除这条记录？", confirmText: "删除", danger: true }))) return;
      await apiRequest<Cycle>("DELETE", `/options/wheel/${c.id}/legs/${legId}`).then((a) => replace(a.data), fail);
    },
    (legId) => String(legId),
  );
  const s = c.summary;
  const money = (v: number | null | undefined) => wheelMoney(v, c.symbol);
  return (
    <div className="flex flex-col gap-2 text-xs" data-testid="wheel-detail">
      <div className="flex items-center gap-2">
        <span className="text-[13px] font-semibold">{codeOf(c.symbol)}</span>
        <span className="text-fg-muted">
          {c.status === "open" ? "进行中" : "已结束"} · {c.started_at.slice(0, 10)} 起{c.closed_at ? ` · ${c.closed_at.slice(0, 10)} 结束` : ""}
        </span>
        <span className="flex-1" />
        <Button variant="outline" size="sm" disabled={toggle.pending} onClick={() => void toggle()}>
          {c.status === "open" ? "结束循环" : "重新打开"}
        </Button>
        <Button variant="outline" size="sm" disabled={remove.pending} onClick={() => void remove()}>
          删除
        </Button>
      </div>
      {c.note && <div className="text-fg-muted">{c.note}</div>}
      <div className="flex flex-wrap gap-x-4 gap-y-1" data-testid="wheel-summary">
        <span>收到权利金 <span className="num">{money(s.premium_collected)}</span></span>
        <span>支付权利金 <span className="num">{money(s.premium_paid)}</span></span>
        <span>
          已实现盈亏 <Pnl value={s.realized_pnl} symbol={c.symbol} />
        </span>
        <span>持股 {fmtNumber(s.shares_held, 0)} 股</span>
        <span>持股成本（扣除权利金） <span className="num">{money(s.stock_cost_basis)}</span></span>
        <span>天数 {s.days}</span>
        <span>最大占用资金 <span className="num">{money(s.capital_peak)}</span></span>
        <span>年化 {s.annualized_pct === null ? "—" : `${fmtNumber(s.annualized_pct, 1)}%`}</span>
      </div>
      {c.legs.length === 0 ? (
        <div className="py-2 text-fg-muted">还没有记录</div>
      ) : (
        <table className="w-full" data-testid="wheel-legs">
          <thead className="text-fg-muted">
            <tr>
              {["日期", "类型", "合约", "行权价", "到期日", "数量", "价格", "费用", "备注", ""].map((h, i) => (
                <th key={i} className="py-1 text-left font-normal">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {c.legs.map((l) => (
              <tr key={l.id} className="border-t border-border/40">
                <td className="py-1">{shortDate(l.date)}</td>
                <td>{label("wheelLeg", l.type)}</td>
                <td className="font-mono">{l.contract ?? ""}</td>
                <td className="num">{l.strike === null ? "" : fmtNumber(l.strike, 2)}</td>
                <td>{l.expiry ? shortDate(l.expiry) : ""}</td>
                <td className="num">{Number.isInteger(l.qty) ? l.qty : fmtNumber(l.qty, 2)}</td>
                <td className="num">{money(l.price)}</td>
                <td className="num">{money(l.fees)}</td>
                <td className="text-fg-muted">{l.note ?? ""}</td>
                <td>
                  <Button variant="ghost" size="icon" className="size-6" aria-label="删除记录" onClick={() => void removeLeg(l.id)}>
                    <Trash2Icon className="size-3.5" />
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <Button variant="outline" size="sm" className="self-start" onClick={() => setAdding(true)}>
        ＋ 记一笔
      </Button>
      {adding && <LegDialog cycle={c} onClose={() => setAdding(false)} />}
    </div>
  );
}

export function WheelView() {
  const [status, setStatus] = useState<Status>("open");
  const [chosen, setChosen] = useState<number | null>(null);
  const [creating, setCreating] = useState(false);
  const q = useCycles(status);
  return (
    <SectionCard>
      <div className="flex items-center gap-2 pb-2">
        <Segmented
          ariaLabel="状态"
          value={status}
          options={[
            { value: "open", label: "进行中" },
            { value: "closed", label: "已结束" },
            { value: "all", label: "全部" },
          ]}
          onChange={setStatus}
        />
        <Button variant="outline" size="sm" onClick={() => setCreating(true)}>
          ＋ 新建循环
        </Button>
      </div>
      <QueryView
        query={q}
        skeleton={<Skeleton className="h-48 w-full" />}
        isEmpty={(d) => d.data.length === 0}
        empty={<EmptyState title="还没有 Wheel 循环" description="新建一个循环，记录你在券商完成的每一步操作" />}
        render={({ data }) => {
          const current = data.find((c) => c.id === chosen) ?? data[0];
          return (
            <div className="flex gap-3">
              <ul className="w-56 shrink-0" aria-label="Wheel 循环">
                {data.map((c) => (
                  <li key={c.id}>
                    <button
                      type="button"
                      className={cn("flex w-full items-center gap-2 rounded px-2 py-1 text-left text-xs hover:bg-bg-hover", c.id === current.id && "bg-bg-active")}
                      onClick={() => setChosen(c.id)}
                    >
                      <span className="flex-1">{codeOf(c.symbol)}</span>
                      <span className="text-fg-muted">{c.status === "open" ? "进行中" : "已结束"}</span>
                      <Pnl value={c.summary.realized_pnl} symbol={c.symbol} />
                    </button>
                  </li>
                ))}
              </ul>
              <div className="min-w-0 flex-1">
                <CycleDetail c={current} />
              </div>
            </div>
          );
        }}
      />
      <div className="pt-2 text-xs text-fg-subtle">{LEDGER_NOTE}</div>
      {creating && <NewCycleDialog onClose={() => setCreating(false)} onCreated={setChosen} />}
    </SectionCard>
  );
}
