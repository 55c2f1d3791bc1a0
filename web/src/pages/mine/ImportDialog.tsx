// "导入对账单": a broker statement read by the backend from a local path, in
// three steps (file, check the parsed rows and mapping, confirm). A mapping
// the user changes takes effect only through a saved template and a fresh
// preview, so what is committed is always what the backend parsed and showed.

import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiGet, apiRequest } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { isShell, openFileDialog } from "@/lib/shell";
import { useWrite } from "@/lib/write";
import { fmtNumber, fmtQty, label } from "@/format";
import { describeError } from "@/widgets/describeError";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import { MAPPING_FIELDS, asMapping, batchLabel, defaultBatchName, fileName, importFieldName, setColumn, shownColumn, type Mapping } from "./importRules";

interface Template {
  id: number;
  name: string;
}
interface ParsedRow {
  trade_date: string;
  symbol: string;
  side: string;
  qty?: number | null;
  price?: number | null;
  fee?: number | null;
  tax?: number | null;
  [key: string]: unknown;
}
interface Preview {
  columns: string[];
  sample: Record<string, string>[];
  mapping: { id: number | null; name: string; mapping: unknown };
  rows: ParsedRow[];
  errors: { row: number | null; message: string }[];
  duplicates: number;
}
export interface ImportAccount {
  id: number;
  name: string;
}

const AUTO = "__all";
const selectClass = "h-7 rounded border bg-bg px-2 text-[13px]";

function Labelled({ caption, children }: { caption: string; children: React.ReactNode }) {
  return (
    <label className="grid grid-cols-[80px_1fr] items-center gap-2 text-[13px]">
      <span className="text-fg-muted">{caption}</span>
      {children}
    </label>
  );
}

function SampleTable({ preview }: { preview: Preview }) {
  return (
    <div className="overflow-x-auto">
      <table className="text-[12px]">
        <thead>
          <tr>
            {preview.columns.map((c) => (
              <th key={c} className="whitespace-nowrap border-b px-2 text-left font-medium">
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {preview.sample.slice(0, 5).map((row, i) => (
            <tr key={i}>
              {preview.columns.map((c) => (
                <td key={c} className="whitespace-nowrap px-2">
                  {row[c] ?? ""}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function ParsedTable({ rows }: { rows: ParsedRow[] }) {
  return (
    <table className="w-full text-[12px]">
      <thead>
        <tr className="text-left">
          {["日期", "证券", "方向", "数量", "价格", "费用", "税"].map((h) => (
            <th key={h} className="border-b px-2 font-medium">
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.slice(0, 200).map((r, i) => (
          <tr key={i}>
            <td className="num px-2">{r.trade_date}</td>
            <td className="px-2">{r.symbol}</td>
            <td className="px-2">{label("txSide", r.side)}</td>
            <td className="num px-2 text-right">{fmtQty(r.qty)}</td>
            <td className="num px-2 text-right">{fmtNumber(r.price, 3)}</td>
            <td className="num px-2 text-right">{fmtNumber(r.fee ?? 0, 2)}</td>
            <td className="num px-2 text-right">{fmtNumber(r.tax ?? 0, 2)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function ImportDialog({ accounts, initialAccount, onClose }: { accounts: ImportAccount[]; initialAccount?: number; onClose: () => void }) {
  const client = useQueryClient();
  const shellFile = isShell();
  const [step, setStep] = useState(1);
  const [account, setAccount] = useState<number | undefined>(initialAccount ?? accounts[0]?.id);
  const [template, setTemplate] = useState(AUTO);
  const [encoding, setEncoding] = useState("auto");
  const [path, setPath] = useState("");
  const [preview, setPreview] = useState<Preview | null>(null);
  const [mapping, setMapping] = useState<Mapping>({});
  const [changed, setChanged] = useState(false);
  const [templateName, setTemplateName] = useState("");
  const [batch, setBatch] = useState("");
  const [batchTouched, setBatchTouched] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const templates = useQuery({
    queryKey: queryKeys.mine.mappings(),
    queryFn: async ({ signal }) => (await apiGet<Template[]>("/portfolio/import/mappings", undefined, signal)).data,
    staleTime: 300_000,
  });

  const runPreview = async (mappingId: number | null) => {
    if (!path || account === undefined) return;
    setError(null);
    try {
      const body = { path, account_id: account, mapping_id: mappingId, encoding: encoding === "auto" ? null : encoding };
      const p = (await apiRequest<Preview>("POST", "/portfolio/import/preview", { body })).data;
      setPreview(p);
      setMapping(asMapping(p.mapping?.mapping));
      setChanged(false);
      if (!batchTouched) setBatch(defaultBatchName(path));
      setStep(2);
    } catch (e) {
      setError(describeError(e, importFieldName).title);
    }
  };
  const startPreview = useWrite(runPreview);

  const saveTemplate = useWrite(async () => {
    let id: number | null = null;
    try {
      const saved = (await apiRequest<Template>("POST", "/portfolio/import/mappings", { body: { name: templateName.trim(), mapping } })).data;
      id = saved.id;
      invalidateKeys([queryKeys.mine.mappings()], client);
      setTemplate(String(id));
    } catch (e) {
      toast.error(describeError(e, importFieldName).title);
    }
    if (id !== null) await runPreview(id);
  });

  const commit = useWrite(async () => {
    if (!preview || account === undefined) return;
    setError(null);
    try {
      const body = { account_id: account, rows: preview.rows, batch_label: batchLabel(batch) };
      const r = (await apiRequest<{ inserted: number; skipped: number }>("POST", "/portfolio/import/commit", { body })).data;
      invalidateKeys([["mine", "portfolio"]], client);
      toast.success(`导入 ${r.inserted} 条，跳过重复 ${r.skipped} 条`);
      onClose();
    } catch (e) {
      setError(describeError(e, importFieldName).title);
    }
  });
  const busy = startPreview.pending || saveTemplate.pending || commit.pending;

  const choose = async () => {
    try {
      const p = await openFileDialog([{ name: "对账单", extensions: ["csv", "txt"] }]);
      if (p) setPath(p);
    } catch (e) {
      toast.error(describeError(e).title);
    }
  };

  const accountName = accounts.find((a) => a.id === account)?.name ?? "";
  const errors = preview?.errors ?? [];
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-[760px]">
        <DialogHeader>
          <DialogTitle>{`导入对账单 · 第 ${step} 步，共 3 步`}</DialogTitle>
        </DialogHeader>
        {step === 1 && (
          <div className="grid gap-2">
            <Labelled caption="账户">
              <select className={selectClass} value={account ?? ""} onChange={(e) => setAccount(Number(e.target.value))}>
                {accounts.map((a) => (
                  <option key={a.id} value={a.id}>
                    {a.name}
                  </option>
                ))}
              </select>
            </Labelled>
            <Labelled caption="导入模板">
              <select className={selectClass} value={template} onChange={(e) => setTemplate(e.target.value)}>
                <option value={AUTO}>自动识别</option>
                {(templates.data ?? []).map((t) => (
                  <option key={t.id} value={String(t.id)}>
                    {t.name}
                  </option>
                ))}
              </select>
            </Labelled>
            <Labelled caption="编码">
              <select className={selectClass} value={encoding} onChange={(e) => setEncoding(e.target.value)}>
                <option value="auto">自动</option>
                <option value="utf-8">UTF-8</option>
                <option value="gbk">GBK</option>
              </select>
            </Labelled>
            {shellFile ? (
              <div className="flex items-center gap-2 text-[13px]">
                <Button size="sm" variant="outline" onClick={() => void choose()}>
                  选择文件
                </Button>
                <span className={path ? "" : "text-fg-muted"}>{path ? fileName(path) : "未选择文件"}</span>
              </div>
            ) : (
              <Labelled caption="文件">
                <Input aria-label="文件的完整路径" placeholder="文件的完整路径" value={path} onChange={(e) => setPath(e.target.value.trim())} />
              </Labelled>
            )}
            <p className="text-[12px] text-fg-muted">文件只在本机读取，不会上传；第一版不支持 Excel，请先另存为 CSV。</p>
          </div>
        )}
        {step === 2 && preview && (
          <div className="grid max-h-[60vh] gap-3 overflow-y-auto text-[13px]">
            <h3 className="font-medium">原始内容（前 5 行）</h3>
            <SampleTable preview={preview} />
            <h3 className="font-medium">列映射</h3>
            <div className="grid grid-cols-5 gap-2">
              {MAPPING_FIELDS.map((f) => (
                <label key={f.key} className="grid gap-1 text-[12px]">
                  <span className="text-fg-muted">{f.required ? `${f.caption} *` : f.caption}</span>
                  <select
                    className={selectClass}
                    value={shownColumn(mapping, f.key)}
                    onChange={(e) => {
                      setMapping((m) => setColumn(m, f.key, e.target.value));
                      setChanged(true);
                    }}
                  >
                    <option value="">（不使用）</option>
                    {preview.columns.map((c) => (
                      <option key={c} value={c}>
                        {c}
                      </option>
                    ))}
                  </select>
                </label>
              ))}
            </div>
            {changed && (
              <div className="grid gap-2 rounded border border-warn/40 p-2">
                <span className="text-warn">改了列映射后，先保存为模板，再用这个模板重新预览。</span>
                <div className="flex items-center gap-2">
                  <Input aria-label="模板名称" placeholder="模板名称" maxLength={50} value={templateName} onChange={(e) => setTemplateName(e.target.value)} />
                  <Button size="sm" disabled={!templateName.trim() || busy} onClick={() => void saveTemplate()}>
                    保存为模板并重新预览
                  </Button>
                </div>
              </div>
            )}
            <div>
              解析成功 <span className="num">{preview.rows.length}</span> 行 · 重复 <span className="num">{preview.duplicates}</span> 行
            </div>
            <ParsedTable rows={preview.rows} />
            {errors.length > 0 && (
              <div className="text-danger">
                <div>{`无法解析 ${errors.length} 行（这些行需要手动录入）`}</div>
                <ul className="text-[12px]">
                  {errors.map((e, i) => (
                    <li key={i}>
                      {e.row !== null && e.row !== undefined ? `第 ${e.row} 行：` : ""}
                      {e.message}
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </div>
        )}
        {step === 3 && preview && (
          <div className="grid gap-2 text-[13px]">
            <p>{`将导入 ${preview.rows.length} 条成交记录到账户“${accountName}”。重复的记录会自动跳过。`}</p>
            <Labelled caption="批次名称">
              <Input
                aria-label="批次名称"
                maxLength={50}
                value={batch}
                onChange={(e) => {
                  setBatch(e.target.value);
                  setBatchTouched(true);
                }}
              />
            </Labelled>
            {errors.length > 0 && <p className="text-warn">{`${errors.length} 行无法解析，不会导入，这些行需要手动录入。`}</p>}
          </div>
        )}
        {error && <div className="text-[12px] text-danger">{error}</div>}
        <DialogFooter>
          {step > 1 && (
            <Button variant="outline" onClick={() => setStep((s) => s - 1)}>
              上一步
            </Button>
          )}
          {step === 1 && (
            <Button disabled={!path || account === undefined || busy} onClick={() => void startPreview(template === AUTO ? null : Number(template))}>
              预览
            </Button>
          )}
          {step === 2 && (
            <Button disabled={changed || !preview?.rows.length} onClick={() => setStep(3)}>
              下一步
            </Button>
          )}
          {step === 3 && (
            <Button disabled={busy} onClick={() => void commit()}>
              确认导入
            </Button>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
