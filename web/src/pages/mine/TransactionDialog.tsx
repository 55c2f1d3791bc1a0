// "记一笔成交" / "编辑成交": one ledger transaction; the body rules live in
// portfolioRules so the page and its tests share them.

import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { apiRequest } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { label, localToday } from "@/format";
import { useWrite } from "@/lib/write";
import { describeError } from "@/widgets/describeError";
import { BoundedNumberInput, CheckedInput, dateRefusal, numberOfText, RefusedNote, SymbolPicker, useRefusedFields } from "@/widgets/inputs";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Textarea } from "@/widgets/ui/input";
import { latestTradeDate, priceCaption, transactionBody, txFieldNames, type TxForm, type TxSide } from "./portfolioRules";

const SIDES: TxSide[] = ["buy", "sell", "dividend", "fee", "split"];

export interface TxAccount {
  id: number;
  name: string;
}

export interface TxInitial {
  id?: number;
  account_id: number;
  symbol?: string;
  side?: string;
  qty?: number | null;
  price?: number | null;
  fee?: number | null;
  tax?: number | null;
  trade_date?: string;
  note?: string | null;
}

const text = (n: number | null | undefined) => String(n ?? 0);

function initialForm(init: TxInitial): TxForm {
  return {
    account_id: init.account_id,
    symbol: init.symbol ?? "",
    side: (SIDES as string[]).includes(init.side ?? "") ? (init.side as TxSide) : "buy",
    qty: text(init.qty),
    price: text(init.price),
    fee: text(init.fee),
    tax: text(init.tax),
    trade_date: init.trade_date ?? localToday(),
    note: init.note ?? "",
  };
}

function Field({ caption, children }: { caption: string; children: React.ReactNode }) {
  return (
    <label className="grid grid-cols-[110px_1fr] items-center gap-2 text-[13px]">
      <span className="text-fg-muted">{caption}</span>
      {children}
    </label>
  );
}

export function TransactionDialog({ initial, accounts, onClose }: { initial: TxInitial; accounts: TxAccount[]; onClose: () => void }) {
  const [form, setForm] = useState(() => initialForm(initial));
  const [error, setError] = useState<string | null>(null);
  const refused = useRefusedFields();
  const client = useQueryClient();
  const set = (change: Partial<TxForm>) => setForm((f) => ({ ...f, ...change }));
  const price = priceCaption(form.side);
  const hasQty = form.side !== "dividend" && form.side !== "fee";
  const latest = latestTradeDate(form.symbol);
  const save = useWrite(async () => {
    // The date typed just before this click has been judged, though not yet drawn.
    if (refused.reasonNow() !== null) return;
    const r = transactionBody(form);
    if ("error" in r) return setError(r.error);
    setError(null);
    try {
      if (initial.id === undefined) await apiRequest("POST", "/portfolio/transactions", { body: r.body });
      else await apiRequest("PATCH", `/portfolio/transactions/${initial.id}`, { body: r.body });
      invalidateKeys([["mine", "portfolio"]], client);
      onClose();
    } catch (e) {
      setError(describeError(e, txFieldNames(form.side)).title);
    }
  });
  const num = (key: "qty" | "price" | "fee" | "tax", caption: string) => (
    <Field caption={caption}>
      <BoundedNumberInput
        min={0}
        className="h-8 w-full"
        value={numberOfText(form[key])}
        onChange={(v) => set({ [key]: String(v) })}
        onError={refused.reporter(key, caption)}
      />
    </Field>
  );
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-[440px]">
        <DialogHeader>
          <DialogTitle>{initial.id === undefined ? "记一笔成交" : "编辑成交"}</DialogTitle>
        </DialogHeader>
        <div className="grid gap-2">
          <Field caption="账户">
            <select className="h-7 rounded border bg-bg px-2" value={form.account_id} onChange={(e) => set({ account_id: Number(e.target.value) })}>
              {accounts.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.name}
                </option>
              ))}
            </select>
          </Field>
          <div className="grid grid-cols-[110px_1fr] items-center gap-2 text-[13px]">
            <span className="text-fg-muted">证券</span>
            <SymbolPicker value={form.symbol || null} onChange={(symbol) => set({ symbol })} placeholder="选择股票或 ETF" />
          </div>
          <Field caption="方向">
            <select className="h-7 rounded border bg-bg px-2" value={form.side} onChange={(e) => set({ side: e.target.value as TxSide })}>
              {SIDES.map((s) => (
                <option key={s} value={s}>
                  {label("txSide", s)}
                </option>
              ))}
            </select>
          </Field>
          <Field caption="日期">
            <CheckedInput
              type="date"
              max={latest}
              value={form.trade_date}
              onChange={(trade_date) => set({ trade_date })}
              check={(t) => dateRefusal(t, latest)}
              onError={refused.reporter("trade_date", "日期")}
            />
          </Field>
          {hasQty && num("qty", "数量")}
          {price && num("price", price)}
          {num("fee", "费用")}
          {num("tax", "税")}
          <Field caption="备注">
            <Textarea maxLength={500} value={form.note} onChange={(e) => set({ note: e.target.value })} />
          </Field>
          {error && <div className="text-[12px] text-danger">{error}</div>}
        </div>
        <RefusedNote fields={refused} />
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            取消
          </Button>
          <Button disabled={save.pending || !form.symbol || refused.blocked} onClick={() => void save()}>
            保存
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
