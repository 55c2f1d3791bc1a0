// A number field that passes on only valid numbers: invalid text is outlined
// and kept in the field, never sent; an optional field passes null when
// emptied, a required one keeps its last valid value.

import { useEffect, useState } from "react";
import { cn } from "@/lib/utils";
import { Input } from "@/widgets/ui/input";

export interface NumberRules {
  min?: number;
  max?: number;
  integer?: boolean;
  optional?: boolean;
}

/** The value the text stands for, null for an accepted empty text, undefined when invalid. */
export function parseNumberText(text: string, r: NumberRules): number | null | undefined {
  const t = text.trim().replace(/−/g, "-");
  if (t === "") return r.optional ? null : undefined;
  const v = Number(t);
  if (!Number.isFinite(v)) return undefined;
  if (r.integer && !Number.isInteger(v)) return undefined;
  if ((r.min !== undefined && v < r.min) || (r.max !== undefined && v > r.max)) return undefined;
  return v;
}

export function NumberField({
  value,
  onChange,
  rules = {},
  placeholder,
  suffix,
  ariaLabel,
  className,
  path,
}: {
  value: number | null | undefined;
  onChange: (v: number | null) => void;
  rules?: NumberRules;
  placeholder?: string;
  suffix?: string;
  ariaLabel?: string;
  className?: string;
  path?: string;
}) {
  const shown = value === null || value === undefined ? "" : String(value);
  const [text, setText] = useState(shown);
  const [focused, setFocused] = useState(false);
  useEffect(() => {
    if (!focused) setText(shown);
  }, [shown, focused]);
  const parsed = parseNumberText(text, rules);
  return (
    <span className="inline-flex items-center gap-1" data-path={path}>
      <Input
        inputMode="decimal"
        aria-label={ariaLabel}
        aria-invalid={parsed === undefined || undefined}
        placeholder={placeholder}
        className={cn("num h-7 w-24", parsed === undefined && "border-danger outline outline-1 outline-danger", className)}
        value={text}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        onChange={(e) => {
          setText(e.target.value);
          const v = parseNumberText(e.target.value, rules);
          if (v !== undefined && v !== value) onChange(v);
        }}
      />
      {suffix && <span className="text-xs text-fg-muted">{suffix}</span>}
    </span>
  );
}
