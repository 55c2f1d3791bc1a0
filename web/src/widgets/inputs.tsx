// Small pickers: segmented choices, the symbol picker, and a debounced value.

import { useEffect, useState, type ReactNode } from "react";
import { useSearch } from "@/api/queries";
import { codeOf } from "@/format";
import { cn } from "@/lib/utils";
import { Input } from "./ui/input";
import { Popover, PopoverContent, PopoverTrigger, Tip } from "./ui/popover";
import { Button } from "./ui/button";

export function useDebounced<T>(value: T, ms: number): T {
  const [v, setV] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setV(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return v;
}

export interface SegmentedOption<V extends string> {
  value: V;
  label: ReactNode;
  disabled?: boolean;
  tip?: string;
}

export function Segmented<V extends string>({
  value,
  options,
  onChange,
  size = "sm",
  ariaLabel,
}: {
  value: V;
  options: ReadonlyArray<SegmentedOption<V>>;
  onChange: (v: V) => void;
  size?: "sm" | "xs";
  ariaLabel?: string;
}) {
  return (
    <div role="radiogroup" aria-label={ariaLabel} className="inline-flex rounded-md border bg-bg-sunken p-px">
      {options.map((o) => {
        const active = o.value === value;
        const btn = (
          <button
            key={o.value}
            type="button"
            role="radio"
            aria-checked={active}
            disabled={o.disabled}
            onClick={() => onChange(o.value)}
            className={cn(
              "rounded-[5px] px-2 text-xs text-fg-muted hover:text-fg disabled:opacity-40",
              size === "xs" ? "h-5" : "h-6",
              active && "bg-bg-active text-fg",
            )}
          >
            {o.label}
          </button>
        );
        return o.tip ? (
          <Tip key={o.value} text={o.tip}>
            {btn}
          </Tip>
        ) : (
          btn
        );
      })}
    </div>
  );
}

export function SymbolPicker({
  value,
  onChange,
  placeholder = "搜索代码 / 名称 / 拼音",
}: {
  value?: string | null;
  onChange: (symbol: string, name: string) => void;
  placeholder?: string;
}) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const q = useDebounced(text, 120);
  const search = useSearch(q, 20);
  const hits = q.trim() ? (search.data ?? []) : [];
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="outline" size="sm" className="min-w-28 justify-start font-normal">
          {value ? codeOf(value) : <span className="text-fg-subtle">{placeholder}</span>}
        </Button>
      </PopoverTrigger>
      <PopoverContent align="start" className="p-2">
        <Input autoFocus value={text} placeholder={placeholder} onChange={(e) => setText(e.target.value)} />
        <div className="mt-2 max-h-64 overflow-y-auto">
          {q.trim() && !search.isFetching && hits.length === 0 && <div className="py-4 text-center text-xs text-fg-muted">没有找到</div>}
          {hits.map((h) => (
            <button
              key={h.symbol}
              type="button"
              className="flex w-full items-center justify-between rounded-sm px-2 py-1 text-left text-[13px] hover:bg-bg-hover"
              onClick={() => {
                onChange(h.symbol, h.name);
                setOpen(false);
              }}
            >
              <span>{h.name}</span>
              <span className="num text-xs text-fg-muted">{codeOf(h.symbol)}</span>
            </button>
          ))}
        </div>
      </PopoverContent>
    </Popover>
  );
}

/** The message a number field's text earns, in the order it is checked; null when it is acceptable. */
export function boundedNumberError(
  text: string,
  { min, max, integer = false, validate }: { min: number; max: number; integer?: boolean; validate?: (v: number) => string | null | undefined },
): string | null {
  const t = text.trim();
  const v = Number(t);
  if (t === "" || !Number.isFinite(v)) return "请输入数字";
  if (integer && !Number.isInteger(v)) return "请输入整数";
  if (v < min || v > max) return `范围 ${min}–${max}`;
  return validate?.(v) || null;
}

/**
 * A number field that keeps what is typed and checks it on leaving (Enter
 * leaves it): an error marks the field and goes to `onError`; a valid number
 * other than the value is committed. Escape restores the value. While the
 * field has focus, a value changed from outside does not replace the typing.
 */
export function BoundedNumberInput({
  value,
  onChange,
  min,
  max,
  step = 1,
  suffix,
  integer = false,
  validate,
  onError,
  className,
  ariaLabel,
}: {
  value: number | null | undefined;
  onChange: (v: number) => void;
  min: number;
  max: number;
  step?: number;
  suffix?: ReactNode;
  integer?: boolean;
  validate?: (v: number) => string | null | undefined;
  onError?: (message: string | null) => void;
  className?: string;
  ariaLabel?: string;
}) {
  const shown = value === null || value === undefined ? "" : String(value);
  const [text, setText] = useState(shown);
  const [error, setError] = useState<string | null>(null);
  const [focused, setFocused] = useState(false);
  useEffect(() => {
    if (!focused) setText(shown);
  }, [shown, focused]);
  const report = (m: string | null) => {
    setError(m);
    onError?.(m);
  };
  const commit = () => {
    const m = boundedNumberError(text, { min, max, integer, validate });
    report(m);
    if (m === null) {
      const v = Number(text.trim());
      if (v !== value) onChange(v);
    }
  };
  return (
    <span className="inline-flex items-center gap-1">
      <Input
        inputMode="decimal"
        aria-label={ariaLabel}
        aria-invalid={error !== null}
        title={error ?? undefined}
        className={cn("num h-7 w-24", error !== null && "border-danger", className)}
        value={text}
        step={step}
        onFocus={() => setFocused(true)}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => {
          setFocused(false);
          commit();
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") e.currentTarget.blur();
          else if (e.key === "Escape") {
            setText(shown);
            report(null);
          }
        }}
      />
      {suffix !== undefined && <span className="text-xs text-fg-muted">{suffix}</span>}
    </span>
  );
}
