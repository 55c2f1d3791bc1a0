// The sell-put pool: the stocks the user is willing to own at the strike,
// each with its limits, added, edited and removed here.

import { useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { toast } from "sonner";
import { apiRequest } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { DASH, fmtDateTime, fmtInt } from "@/format";
import { useWrite } from "@/lib/write";
import { NameCode } from "@/widgets/symbol";
import { confirmDialog } from "@/widgets/confirm";
import { DataTable, type Column } from "@/widgets/DataTable";
import { BoundedNumberInput, CheckedInput, lengthRefusal, RefusedNote, SymbolPicker, useRefusedFields } from "@/widgets/inputs";
import { EmptyState, QueryView, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Skeleton } from "@/widgets/ui/misc";
import { usePool, useSavePool, type PoolItem } from "./api";
import { errorText } from "@/widgets/describeError";
import { MAX_POOL_CONTRACTS, NOTE_MAX, POOL_FIELD_NAMES } from "./logic";

/** A security picker with the chosen one named under it (the pool's and the wheel's new-entry dialogs). */
export function PickedSymbol({ symbol, name, onChange }: { symbol: string | null; name: string; onChange: (symbol: string, name: string) => void }) {
  return (
    <>
      <SymbolPicker value={symbol} onChange={onChange} />
      {symbol && (
        <div>
          已选：{name}（{symbol}）
        </div>
      )}
    </>
  );
}

const POOL_NOTE = "只放你愿意按行权价持有的股票。Sell Put 被行权时要按行权价接股。";

export function PoolDialog({ item, onClose }: { item: PoolItem | null; onClose: () => void }) {
  const [symbol, setSymbol] = useState<string | null>(item?.symbol ?? null);
  const [name, setName] = useState(item?.name ?? "");
  const [contracts, setContracts] = useState<number | null>(item?.max_contracts ?? null);
  const [capital, setCapital] = useState<number | null>(item?.max_capital ?? null);
  const refused = useRefusedFields();
  const [note, setNote] = useState(item?.note ?? "");
  const save = useSavePool(onClose, true);
  return (
    <Dialog open onOpenChange={(v) => !v && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{item ? `编辑 ${item.name}` : "加入股票池"}</DialogTitle>
        </DialogHeader>
        <div className="flex flex-col gap-2 text-xs">
          {!item && (
            <>
              <PickedSymbol
                symbol={symbol}
                name={name}
                onChange={(s, n) => {
                  setSymbol(s);
                  setName(n);
                }}
              />
            </>
          )}
          <label className="flex items-center gap-2">
            <span className="w-24 text-fg-muted">每次最多张数</span>
            <BoundedNumberInput
              optional
              integer
              min={1}
              max={MAX_POOL_CONTRACTS}
              className="w-32"
              placeholder="不限"
              ariaLabel="每次最多张数"
              value={contracts}
              onChange={setContracts}
              onError={refused.reporter("max_contracts", "每次最多张数")}
            />
          </label>
          <label className="flex items-center gap-2">
            <span className="w-24 text-fg-muted">最多占用资金</span>
            <BoundedNumberInput optional validate={(v) => (v > 0 ? null : "须大于 0")} className="w-32" placeholder="不限" ariaLabel="最多占用资金" value={capital} onChange={setCapital} onError={refused.reporter("max_capital", "最多占用资金")} />
          </label>
          <label className="flex items-center gap-2">
            <span className="w-24 text-fg-muted">备注</span>
            <CheckedInput className="h-7 flex-1" ariaLabel="备注" value={note} onChange={setNote} check={(t) => lengthRefusal(t, NOTE_MAX)} onError={refused.reporter("note", "备注")} />
          </label>
          <div className="text-fg-subtle">{POOL_NOTE}</div>
          {save.error && <div className="text-danger">{errorText(save.error, POOL_FIELD_NAMES)}</div>}
        </div>
        <RefusedNote fields={refused} />
        <DialogFooter>
          <Button variant="outline" size="sm" onClick={onClose}>
            取消
          </Button>
          <Button
            size="sm"
            disabled={!symbol || save.isPending || refused.blocked}
            onClick={() =>
              save.mutate({
                symbol: symbol!,
                max_contracts: contracts,
                max_capital: capital,
                note: note.trim() === "" ? null : note.trim(),
              })
            }
          >
            保存
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function PoolView() {
  const q = usePool();
  const qc = useQueryClient();
  const [editing, setEditing] = useState<PoolItem | "new" | null>(null);
  const once = useWrite((act: () => Promise<void>, _symbol: string) => act(), (_act, symbol) => symbol);
  const columns = useMemo<Column<PoolItem>[]>(() => {
    const remove = async (p: PoolItem) => {
      if (!(await confirmDialog({ title: `把 ${p.name} 移出股票池？`, confirmText: "移出" }))) return;
      try {
        await apiRequest("DELETE", `/options/pool/${encodeURIComponent(p.symbol)}`);
        invalidateKeys([queryKeys.options.pool()], qc);
      } catch (e) {
        toast.error(errorText(e));
      }
    };
    return [
      { id: "s", header: "股票", value: (p) => p.symbol, cell: (p) => <NameCode symbol={p.symbol} name={p.name} />, width: 140 },
      { id: "mc", header: "每次最多张数", value: (p) => p.max_contracts, cell: (p) => (p.max_contracts === null ? DASH : fmtInt(p.max_contracts)), align: "right", width: 100 },
      { id: "cap", header: "最多占用资金", value: (p) => p.max_capital, cell: (p) => fmtInt(p.max_capital === null ? null : Math.round(p.max_capital)), align: "right", width: 110 },
      { id: "note", header: "备注", cell: (p) => p.note ?? "", width: 200, sortable: false },
      // Wide enough for a date and time to the second.
      { id: "at", header: "加入时间", value: (p) => p.added_at, cell: (p) => fmtDateTime(p.added_at), width: 160 },
      {
        id: "act",
        header: "",
        sortable: false,
        cell: (p) => (
          <span className="flex gap-1">
            <Button variant="ghost" size="sm" className="h-6" onClick={() => setEditing(p)}>
              编辑
            </Button>
            <Button variant="ghost" size="sm" className="h-6" onClick={() => void once(() => remove(p), p.symbol)}>
              移出
            </Button>
          </span>
        ),
        width: 110,
      },
    ];
  }, [qc, once]);
  return (
    <SectionCard
      title="股票池"
      actions={
        <Button variant="outline" size="sm" onClick={() => setEditing("new")}>
          添加
        </Button>
      }
    >
      <div className="pb-2 text-xs text-fg-muted">{POOL_NOTE}</div>
      <QueryView
        query={q}
        skeleton={<Skeleton className="h-48 w-full" />}
        isEmpty={(d) => d.data.length === 0}
        empty={<EmptyState title="股票池是空的" description="添加你愿意按行权价持有的股票" />}
        render={({ data }) => <DataTable columns={columns} rows={data} rowKey={(p) => p.symbol} maxHeight={520} />}
      />
      {editing !== null && <PoolDialog item={editing === "new" ? null : editing} onClose={() => setEditing(null)} />}
    </SectionCard>
  );
}
