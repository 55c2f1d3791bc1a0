// Small controls of the screen editor: a plain choice, the money field with
// its scale, and the searchable field picker grouped by category.

import { useState, type ReactNode } from "react";
import { CheckIcon } from "lucide-react";
import { label } from "@/format";
import { cn } from "@/lib/utils";
import { Button } from "@/widgets/ui/button";
import { Command, CommandEmpty, CommandGroup, CommandInput, CommandItem, CommandList } from "@/widgets/ui/command";
import { BoundedNumberInput } from "@/widgets/inputs";
import { Popover, PopoverContent, PopoverTrigger } from "@/widgets/ui/popover";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/widgets/ui/select";
import { MONEY_SCALES, scaleFor, type FieldDefLike, type Market } from "./logic";

export function Choice({
  value,
  options,
  onChange,
  ariaLabel,
  placeholder,
  className,
}: {
  value: string;
  options: ReadonlyArray<{ value: string; label: ReactNode }>;
  onChange: (v: string) => void;
  ariaLabel: string;
  placeholder?: string;
  className?: string;
}) {
  return (
    <Select value={value || undefined} onValueChange={onChange}>
      <SelectTrigger size="sm" aria-label={ariaLabel} className={cn("text-xs", className)}>
        <SelectValue placeholder={placeholder} />
      </SelectTrigger>
      <SelectContent>
        {options.map((o) => (
          <SelectItem key={o.value} value={o.value}>
            {o.label}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

/** A money amount typed in a scale (万/亿, or millions/billions of dollars); the stored value is the number times the factor. */
export function MoneyInput({
  value,
  market,
  onCommit,
  ariaLabel,
  name,
}: {
  value: number | null | undefined;
  market: Market;
  onCommit: (v: number | null) => void;
  ariaLabel: string;
  /** How a refusal names the field (see BoundedNumberInput). */
  name?: string;
}) {
  const scales = MONEY_SCALES[market];
  const [factor, setFactor] = useState(() => scaleFor(value, market).factor);
  const scaled = value === null || value === undefined ? null : Number((value / factor).toPrecision(12));
  return (
    <span className="inline-flex items-center gap-1">
      <BoundedNumberInput
        optional
        value={scaled}
        ariaLabel={ariaLabel}
        name={name}
        className="w-20 text-xs"
        onChange={(v) => onCommit(v === null ? null : Number((v * factor).toPrecision(15)))}
      />
      <Choice
        ariaLabel="单位"
        value={String(factor)}
        options={scales.map((s) => ({ value: String(s.factor), label: s.label }))}
        onChange={(f) => {
          const nf = Number(f);
          setFactor(nf);
          if (scaled !== null) onCommit(Number((scaled * nf).toPrecision(15)));
        }}
      />
    </span>
  );
}

/** A searchable list of fields grouped by category; each entry's description as its tooltip. */
export function FieldPicker({
  value,
  fields,
  onChange,
  placeholder = "选择字段",
  ariaLabel = "字段",
  invalid,
}: {
  value: string | undefined;
  fields: readonly FieldDefLike[];
  onChange: (key: string) => void;
  placeholder?: string;
  ariaLabel?: string;
  invalid?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const current = fields.find((f) => f.key === value);
  const groups = new Map<string, FieldDefLike[]>();
  for (const f of fields) groups.set(f.category ?? "", [...(groups.get(f.category ?? "") ?? []), f]);
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button
          variant="outline"
          size="sm"
          aria-label={ariaLabel}
          // A stored key this market does not have (a field of another market, or
          // one since retired) reads as such in words; its key only in the tooltip.
          title={value && !current ? `这个市场没有该字段（${value}），请换一个` : undefined}
          className={cn("h-7 min-w-24 justify-start text-xs font-normal", (invalid || (value && !current)) && "border-danger")}
        >
          {current?.label ?? (value ? <span className="text-danger">不可用的字段</span> : <span className="text-fg-subtle">{placeholder}</span>)}
        </Button>
      </PopoverTrigger>
      <PopoverContent align="start" className="w-64 p-0">
        <Command>
          <CommandInput placeholder="搜索字段" />
          <CommandList className="max-h-72">
            <CommandEmpty>没有匹配的字段</CommandEmpty>
            {[...groups.entries()].map(([cat, list]) => (
              <CommandGroup key={cat} heading={label("fieldCategory", cat)}>
                {list.map((f) => (
                  <CommandItem
                    key={f.key}
                    value={`${f.label} ${f.key}`}
                    title={f.description}
                    onSelect={() => {
                      onChange(f.key);
                      setOpen(false);
                    }}
                  >
                    <CheckIcon className={cn("size-3.5", f.key === value ? "opacity-100" : "opacity-0")} />
                    {f.label}
                  </CommandItem>
                ))}
              </CommandGroup>
            ))}
          </CommandList>
        </Command>
      </PopoverContent>
    </Popover>
  );
}

/** A multi-selection of enum values (at most 50 kept), searchable. */
export function EnumMulti({ value, options, onChange }: { value: string[]; options: readonly string[]; onChange: (v: string[]) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="outline" size="sm" aria-label="取值" className="h-7 max-w-64 justify-start truncate text-xs font-normal">
          {value.length ? value.join("、") : <span className="text-fg-subtle">选择</span>}
        </Button>
      </PopoverTrigger>
      <PopoverContent align="start" className="w-56 p-0">
        <Command>
          <CommandInput placeholder="搜索" />
          <CommandList className="max-h-64">
            <CommandEmpty>没有匹配项</CommandEmpty>
            {options.map((o) => {
              const on = value.includes(o);
              return (
                <CommandItem key={o} value={o} onSelect={() => onChange(on ? value.filter((x) => x !== o) : [...value, o].slice(0, 50))}>
                  <CheckIcon className={cn("size-3.5", on ? "opacity-100" : "opacity-0")} />
                  {o}
                </CommandItem>
              );
            })}
          </CommandList>
        </Command>
      </PopoverContent>
    </Popover>
  );
}
