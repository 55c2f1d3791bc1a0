// The pieces every settings section is built from: the panel with its anchor,
// the setting row with "恢复默认", numeric and percent fields that write at
// once, and the secret field that never reads a value back.

import { useEffect, useState, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiGet, apiRequest } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { SETTING_DEFAULTS, usePatchSettings, useSettings, type SettingKey, type SettingsMap } from "@/stores/settings";
import { platformText } from "@/format/platform";
import { useWrite } from "@/lib/write";
import { BoundedNumberInput } from "@/widgets/inputs";
import { confirmDialog } from "@/widgets/confirm";
import { Button } from "@/widgets/ui/button";
import { Input } from "@/widgets/ui/input";

/** JSON text with object keys sorted, so two equal settings compare equal however they were built. */
export function stableJson(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(stableJson).join(",")}]`;
  if (v && typeof v === "object") {
    const o = v as Record<string, unknown>;
    return `{${Object.keys(o)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${stableJson(o[k])}`)
      .join(",")}}`;
  }
  return JSON.stringify(v) ?? "null";
}

export function isDefault(key: SettingKey, value: unknown): boolean {
  return stableJson(value) === stableJson(SETTING_DEFAULTS[key]);
}

/** A stored fraction as the percent field shows it (two decimals) and back (six decimals). */
export const toPercent = (fraction: unknown): number | null =>
  typeof fraction === "number" && Number.isFinite(fraction) ? Math.round(fraction * 10000) / 100 : null;
export const fromPercent = (pct: number): number => Math.round((pct / 100) * 1e6) / 1e6;

/**
 * The settings as the controls show them: the stored ones with the writes in
 * flight laid over, and a writer that toasts a refusal and runs the caller's
 * rollback.
 */
export function useSettingsForm(): { values: SettingsMap | undefined; write: (patch: Record<string, unknown>, rollback?: () => void, ok?: () => void) => void } {
  const settings = useSettings();
  const patch = usePatchSettings();
  const [pending, setPending] = useState<Record<string, unknown> | null>(null);
  const values = settings.data && pending ? ({ ...settings.data, ...pending } as SettingsMap) : settings.data;
  const write = (p: Record<string, unknown>, rollback?: () => void, ok?: () => void) => {
    setPending((cur) => ({ ...(cur ?? {}), ...p }));
    patch.mutate(p, {
      onSuccess: () => ok?.(),
      onError: (e) => {
        toast.error((e as Error).message || "保存失败");
        rollback?.();
      },
      onSettled: () => setPending(null),
    });
  };
  return { values, write };
}

export function Panel({ id, title, actions, children }: { id: string; title: string; actions?: ReactNode; children: ReactNode }) {
  return (
    <section id={`settings-${id}`} className="rounded-lg border bg-bg-elevated transition-[outline]">
      <header className="flex items-center justify-between gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">{title}</h2>
        {actions}
      </header>
      <div className="flex flex-col gap-3 p-3">{children}</div>
    </section>
  );
}

export function SettingRow({
  title,
  description,
  settingKey,
  values,
  write,
  error,
  children,
}: {
  title: string;
  description?: ReactNode;
  settingKey?: SettingKey;
  values?: SettingsMap;
  write?: (p: Record<string, unknown>) => void;
  error?: string | null;
  children: ReactNode;
}) {
  const changed = settingKey && values && !isDefault(settingKey, values[settingKey]);
  return (
    <div className="grid grid-cols-[220px_1fr] items-start gap-3">
      <div className="flex flex-col">
        <span className="text-sm">
          {title}
          {changed && write && (
            <button type="button" className="ml-2 text-xs text-brand underline" onClick={() => write({ [settingKey]: SETTING_DEFAULTS[settingKey] })}>
              恢复默认
            </button>
          )}
        </span>
        {description && <span className="text-xs text-fg-muted">{description}</span>}
      </div>
      <div className="flex min-w-0 flex-col gap-1">
        <div className="flex items-center gap-2">{children}</div>
        {error && (
          <div role="alert" className="text-xs text-danger">
            {error}
          </div>
        )}
      </div>
    </div>
  );
}

/** A numeric setting: a bounded field, its error under it, only valid changed values written. */
export function NumberSetting({
  title,
  description,
  settingKey,
  min,
  max,
  step = 1,
  integer = false,
  unit,
  percent = false,
  form,
}: {
  title: string;
  description?: string;
  settingKey: SettingKey;
  min: number;
  max: number;
  step?: number;
  integer?: boolean;
  unit?: string;
  percent?: boolean;
  form: ReturnType<typeof useSettingsForm>;
}) {
  const [error, setError] = useState<string | null>(null);
  const raw = form.values?.[settingKey];
  const shown = percent ? toPercent(raw) : typeof raw === "number" ? raw : null;
  return (
    <SettingRow title={title} description={description} settingKey={settingKey} values={form.values} write={form.write} error={error}>
      <BoundedNumberInput
        ariaLabel={title}
        value={shown}
        min={min}
        max={max}
        step={step}
        integer={integer}
        suffix={unit}
        onError={setError}
        onChange={(v) => form.write({ [settingKey]: percent ? fromPercent(v) : v })}
      />
    </SettingRow>
  );
}

export interface SecretStatus {
  name: string;
  label: string;
  is_set: boolean;
  used_by: string[];
}

export function useSecrets() {
  return useQuery({
    queryKey: queryKeys.system.secrets(),
    queryFn: async ({ signal }) => (await apiGet<SecretStatus[]>("/secrets", undefined, signal)).data ?? [],
    staleTime: Infinity,
  });
}

export const KEYCHAIN_NOTE_MAC =
  "密钥保存在 macOS 钥匙串（服务名 quibex），不会写进数据库和日志。应用重新打包后第一次读取钥匙串时，macOS 会询问是否允许，选择'始终允许'即可。";
// Off macOS the secrets go to the desktop's keyring, or, where none runs, to a
// file in the data folder that only this user can read; nothing asks again.
export const KEYCHAIN_NOTE_LINUX = "密钥保存在系统密钥环（服务名 quibex）；没有可用的密钥环时保存在数据目录里只有本人可读的文件中。不会写进数据库和日志。";

export function KeychainNote({ mac }: { mac?: boolean }) {
  const text = (mac ?? platformText("⌘") === "⌘") ? KEYCHAIN_NOTE_MAC : KEYCHAIN_NOTE_LINUX;
  return <p className="text-xs text-fg-muted">{text}</p>;
}

export function SecretField({
  name,
  placeholder = "",
  check,
  onChanged,
}: {
  name: string;
  placeholder?: string;
  check?: (v: string) => string | null;
  onChanged?: () => void;
}) {
  const secrets = useSecrets();
  const qc = useQueryClient();
  const s = secrets.data?.find((x) => x.name === name);
  const title = s?.label ?? name;
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => setSaved(false), [text]);
  const update = (st: unknown) => {
    if (st && typeof st === "object")
      qc.setQueryData<SecretStatus[]>(queryKeys.system.secrets(), (list) => (list ?? []).map((x) => (x.name === name ? { ...x, ...(st as SecretStatus) } : x)));
    else invalidateKeys([queryKeys.system.secrets()], qc);
  };
  const save = useWrite(async () => {
    const v = text;
    const m = check?.(v) ?? null;
    if (m) return setError(m);
    try {
      update((await apiRequest("PUT", `/secrets/${encodeURIComponent(name)}`, { body: { value: v } })).data);
      setText("");
      setError(null);
      setSaved(true);
      onChanged?.();
    } catch (e) {
      setError((e as Error).message || "保存失败");
    }
  });
  const remove = useWrite(async () => {
    const ok = await confirmDialog({ title: `删除${title}？`, description: `删除后这些功能不能使用：${(s?.used_by ?? []).join("、")}`, confirmText: "删除", danger: true });
    if (!ok) return;
    try {
      update((await apiRequest("DELETE", `/secrets/${encodeURIComponent(name)}`)).data);
      onChanged?.();
    } catch (e) {
      toast.error((e as Error).message || "删除失败");
    }
  });
  return (
    <SettingRow
      title={title}
      description={s?.used_by?.length ? `用于：${s.used_by.join("、")}` : undefined}
      error={error}
    >
      <span className={s?.is_set ? "text-xs text-brand" : "text-xs text-fg-muted"}>{s?.is_set ? "✓ 已设置" : "未设置"}</span>
      <Input
        type="password"
        autoComplete="off"
        spellCheck={false}
        aria-label={title}
        className="h-7 w-64"
        placeholder={s?.is_set ? "已设置，输入新值可以替换" : placeholder}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && text && void save()}
      />
      <Button size="sm" variant="outline" disabled={!text || save.pending} onClick={() => void save()}>
        保存
      </Button>
      {s?.is_set && (
        <Button size="sm" variant="ghost" onClick={() => void remove()}>
          删除
        </Button>
      )}
      {saved && <span className="text-xs text-brand">已保存</span>}
    </SettingRow>
  );
}
