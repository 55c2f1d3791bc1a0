// "管理账户": rename, delete and create ledger accounts. The backend refuses
// to delete an account that still has transactions (CONFLICT). A failure is
// said in the dialog, a refused field by its label.

import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { apiRequest } from "@/api/client";
import { isApiError } from "@/api/errors";
import { invalidateKeys } from "@/api/queryClient";
import { label } from "@/format";
import { useWrite } from "@/lib/write";
import { confirmDialog } from "@/widgets/confirm";
import { describeError } from "@/widgets/describeError";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";

export interface LedgerAccount {
  id: number;
  name: string;
  broker?: string | null;
  currency: string;
}

const CURRENCIES = ["CNY", "HKD", "USD"];

// The account routes' fields by the labels the dialog gives them.
const FIELD_NAMES = { name: "账户名称", broker: "券商", currency: "记账币种" };

const failureText = (e: unknown) => describeError(e, FIELD_NAMES).title;

function deleteFailure(e: unknown): string {
  return isApiError(e) && e.code === "CONFLICT" ? "这个账户有成交记录，不能删除" : failureText(e);
}

function AccountLine({ account, run }: { account: LedgerAccount; run: (f: () => Promise<unknown>, failure?: (e: unknown) => string) => Promise<boolean> }) {
  const [name, setName] = useState<string | null>(null);
  const remove = useWrite(async () => {
    const ok = await confirmDialog({ title: `删除账户"${account.name}"？`, confirmText: "删除", danger: true });
    if (ok) await run(() => apiRequest("DELETE", `/portfolio/accounts/${account.id}`), deleteFailure);
  });
  const rename = useWrite(async () => {
    const body = { name: (name ?? "").trim(), broker: account.broker ?? null, currency: account.currency };
    if (await run(() => apiRequest("PATCH", `/portfolio/accounts/${account.id}`, { body }))) setName(null);
  });
  return (
    <li className="flex items-center gap-2 py-1 text-[13px]">
      {name === null ? (
        <>
          <span>{account.name}</span>
          <span className="flex-1 text-fg-muted">
            {account.broker ? `${account.broker} · ` : ""}
            {label("currency", account.currency)}
          </span>
          <Button size="xs" variant="ghost" onClick={() => setName(account.name)}>
            改名
          </Button>
          <Button size="xs" variant="ghost" className="text-danger" onClick={() => void remove()}>
            删除
          </Button>
        </>
      ) : (
        <>
          <Input aria-label="账户名称" maxLength={50} value={name} onChange={(e) => setName(e.target.value)} />
          <Button size="xs" disabled={name.trim() === "" || rename.pending} onClick={() => void rename()}>
            保存
          </Button>
        </>
      )}
    </li>
  );
}

export function AccountsDialog({ accounts, onClose }: { accounts: LedgerAccount[]; onClose: () => void }) {
  const client = useQueryClient();
  const [name, setName] = useState("");
  const [broker, setBroker] = useState("");
  const [currency, setCurrency] = useState("CNY");
  const [error, setError] = useState<string | null>(null);
  const run = async (f: () => Promise<unknown>, failure: (e: unknown) => string = failureText) => {
    setError(null);
    try {
      await f();
      invalidateKeys([["mine", "portfolio"]], client);
      return true;
    } catch (e) {
      setError(failure(e));
      return false;
    }
  };
  const create = useWrite(async () => {
    const body = { name: name.trim(), broker: broker.trim() || null, currency };
    if (await run(() => apiRequest("POST", "/portfolio/accounts", { body }))) {
      setName("");
      setBroker("");
    }
  });
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-[520px]">
        <DialogHeader>
          <DialogTitle>管理账户</DialogTitle>
        </DialogHeader>
        {accounts.length === 0 ? (
          <p className="text-[13px] text-fg-muted">还没有账户</p>
        ) : (
          <ul>
            {accounts.map((a) => (
              <AccountLine key={a.id} account={a} run={run} />
            ))}
          </ul>
        )}
        <div className="flex items-center gap-2 border-t pt-3">
          <Input placeholder="账户名称" aria-label="账户名称" maxLength={50} value={name} onChange={(e) => setName(e.target.value)} />
          <Input placeholder="券商（可选）" aria-label="券商（可选）" maxLength={50} value={broker} onChange={(e) => setBroker(e.target.value)} />
          <select aria-label="记账币种" className="h-7 rounded border bg-bg px-2 text-[13px]" value={currency} onChange={(e) => setCurrency(e.target.value)}>
            {CURRENCIES.map((c) => (
              <option key={c} value={c}>
                {label("currency", c)}
              </option>
            ))}
          </select>
          <Button size="sm" disabled={name.trim() === "" || create.pending} onClick={() => void create()}>
            新建
          </Button>
        </div>
        {error && (
          <div role="alert" className="text-[12px] text-danger">
            {error}
          </div>
        )}
      </DialogContent>
    </Dialog>
  );
}
