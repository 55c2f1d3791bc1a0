// Small pickers: segmented choices, the symbol picker, a debounced value, the
// one number field every form uses, and the checked text field beside it.

import { createContext, useCallback, useContext, useEffect, useId, useMemo, useRef, useState, type ComponentProps, type ReactElement, type ReactNode } from "react";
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

export interface NumberBounds {
  min?: number;
  max?: number;
  integer?: boolean;
  /** An emptied field stands for "no value" (null) rather than an error. */
  optional?: boolean;
  validate?: (v: number) => string | null | undefined;
}

export type NumberReading = { value: number | null; error: null } | { value: undefined; error: string };

// A plain decimal, as typed or pasted: a sign, digits with an optional
// fraction, an optional exponent. No hexadecimal, no "Infinity".
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;
// Thousands grouped with commas, as figures are copied from tables.
const GROUPED = /^[+-]?\d{1,3}(,\d{3})+(\.\d*)?$/;

function boundsMessage(min: number | undefined, max: number | undefined): string {
  if (min !== undefined && max !== undefined) return `范围 ${min}–${max}`;
  return min !== undefined ? `不能小于 ${min}` : `不能大于 ${max}`;
}

// Chinese input methods type digits and signs in their full-width forms
// ("１２", "－１．５"); each stands one code point above its ASCII form by the
// same distance. Only this block is folded: a wider folding would read "10²"
// as 102 or "①" as 1.
const FULL_WIDTH = /[\uFF01-\uFF5E]/g;
const halfWidth = (t: string) => t.replace(FULL_WIDTH, (c) => String.fromCharCode(c.charCodeAt(0) - 0xfee0));

/**
 * What a number field's text stands for, the one reading every number field
 * uses: the number, null for an emptied optional field, or the message the
 * text earns (checked in this order: a number, a whole number, the bounds,
 * the caller's own rule; a number too large for a double is refused by the
 * bound it passes). Full-width digits, signs, points and commas, minus
 * signs typed as "−" and thousands commas are read as meant.
 */
export function readNumber(text: string, { min, max, integer = false, optional = false, validate }: NumberBounds = {}): NumberReading {
  let t = halfWidth(text).trim().replace(/−/g, "-");
  if (GROUPED.test(t)) t = t.replace(/,/g, "");
  if (t === "") return optional ? { value: null, error: null } : { value: undefined, error: "请输入数字" };
  const v = Number(t);
  if (!DECIMAL.test(t) || Number.isNaN(v)) return { value: undefined, error: "请输入数字" };
  // A number past what a double holds ("1e309", pasted from a script or a
  // spreadsheet) is still a number, beyond any bound the field has.
  if (!Number.isFinite(v)) {
    const bound = v > 0 ? max : min;
    return { value: undefined, error: bound !== undefined ? boundsMessage(min, max) : v > 0 ? "数字太大，超出可计算的范围" : "数字太小，超出可计算的范围" };
  }
  if (integer && !Number.isInteger(v)) return { value: undefined, error: "请输入整数" };
  if ((min !== undefined && v < min) || (max !== undefined && v > max)) return { value: undefined, error: boundsMessage(min, max) };
  const own = validate?.(v);
  return own ? { value: undefined, error: own } : { value: v, error: null };
}

// Keys that edit the text rather than leave it: a chord with one of these
// stays with the field; any other command chord (save, the palette) first
// commits what is typed, so the command acts on it.
const EDITING_CHORDS = new Set(["KeyA", "KeyC", "KeyV", "KeyX", "KeyZ", "KeyY"]);

export type BoundedNumberInputProps = Omit<NumberBounds, "optional"> & {
  value: number | null | undefined;
  /** Told the message of each commit that fails, and null once one succeeds or Escape restores. */
  onError?: (message: string | null) => void;
  /** Marked invalid by the caller (a check the field itself does not make). */
  invalid?: boolean;
  step?: number;
  placeholder?: string;
  suffix?: ReactNode;
  ariaLabel?: string;
  className?: string;
  disabled?: boolean;
  /** Set as data-path on the field's wrapper, for jumping to a problem the caller reports. */
  path?: string;
  /** How the form names the field when it holds refused text (its ariaLabel when not given). */
  name?: string;
};

/**
 * The number field of the whole interface. It keeps what is typed and commits
 * it on leaving the field, on Enter, or before a command shortcut such as
 * save: a number other than the value goes to `onChange`; text that is not
 * acceptable (see readNumber) stays in the field, marked, with its message as
 * the tooltip and in `onError`, and nothing is committed. Escape puts the
 * value back (and, while there is typing to undo, does nothing else, so a
 * dialog stays open). While the field has focus a value changed from outside
 * leaves the typing alone; once it is left, the field shows the value. An
 * `optional` field may be emptied and then commits null; any other is only
 * ever handed a number.
 */
export function BoundedNumberInput(props: BoundedNumberInputProps & { optional: boolean; onChange: (v: number | null) => void }): ReactElement;
export function BoundedNumberInput(props: BoundedNumberInputProps & { optional?: false; onChange: (v: number) => void }): ReactElement;
export function BoundedNumberInput(props: BoundedNumberInputProps & { optional?: boolean; onChange: (v: never) => void }): ReactElement {
  const { value, min, max, integer, validate, onError, invalid, step, placeholder, suffix, ariaLabel, className, disabled, path, name } = props;
  const shown = value === null || value === undefined ? "" : String(value);
  // The text typed and not yet committed (or refused); null shows the value.
  // The ref answers a commit made twice in one event (Enter, then the blur it
  // causes) with the state already cleared.
  const [draft, setDraftState] = useState<string | null>(null);
  const draftRef = useRef<string | null>(null);
  const setDraft = (t: string | null) => {
    draftRef.current = t;
    setDraftState(t);
  };
  const [error, setError] = useState<string | null>(null);
  const focused = useRef(false);
  // The form around the field (see RefusedFieldsScope) hears of its refusals
  // too, under a key of this field alone.
  const scope = useContext(ScopeContext);
  const key = useId();
  const tell = (m: string | null) => {
    onError?.(m);
    scope?.(key, name ?? ariaLabel ?? "数字")(m);
  };
  const report = (m: string | null) => {
    setError(m);
    tell(m);
  };
  // A field that goes away takes its refusal with it, so the form it leaves
  // is not held back by a field no longer there.
  const refusal = useRef<{ error: string | null; tell: (m: string | null) => void }>({ error: null, tell });
  refusal.current = { error, tell };
  useEffect(
    () => () => {
      if (refusal.current.error !== null) refusal.current.tell(null);
    },
    [],
  );
  // A value set from outside (a preset, a reset) replaces a refused text left
  // in the field; typing in progress is kept.
  const lastShown = useRef(shown);
  useEffect(() => {
    if (lastShown.current === shown) return;
    lastShown.current = shown;
    if (!focused.current && draft !== null) {
      setDraft(null);
      report(null);
    }
    // Only a change of the value itself counts here, not each new draft.
  }, [shown]);
  const commit = () => {
    const typed = draftRef.current;
    if (typed === null) return;
    const r = readNumber(typed, { min, max, integer, validate, optional: props.optional });
    if (r.error !== null) return report(r.error);
    report(null);
    setDraft(null);
    if (r.value !== (value ?? null)) (props.onChange as (v: number | null) => void)(r.value);
  };
  const input = (
    <Input
      inputMode="decimal"
      aria-label={ariaLabel}
      aria-invalid={error !== null || invalid || undefined}
      title={error ?? undefined}
      placeholder={placeholder}
      disabled={disabled}
      className={cn("num h-7 w-24", (error !== null || invalid) && "border-danger", className)}
      value={draft ?? shown}
      step={step}
      onFocus={() => {
        focused.current = true;
      }}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={() => {
        focused.current = false;
        commit();
      }}
      onKeyDown={(e) => {
        if (e.nativeEvent.isComposing) return;
        if (e.key === "Enter") {
          commit();
          e.currentTarget.blur();
        } else if (e.key === "Escape") {
          if (draft === null && error === null) return;
          e.stopPropagation();
          setDraft(null);
          report(null);
        } else if ((e.ctrlKey || e.metaKey) && !EDITING_CHORDS.has(e.code) && /^(Key|Digit)/.test(e.code)) commit();
      }}
    />
  );
  if (suffix === undefined && path === undefined) return input;
  return (
    <span className="inline-flex items-center gap-1" data-path={path}>
      {input}
      {suffix !== undefined && <span className="text-xs text-fg-muted">{suffix}</span>}
    </span>
  );
}

const DATE_TEXT = /^\d{4}-\d{2}-\d{2}$/;

/**
 * What a date field's text earns: "格式 YYYY-MM-DD" when it is empty or not
 * of that form, a refusal when it falls after `latest` (today, for a date that
 * cannot be in the future), else null. A date of the right form that is no
 * day of the calendar is left to the route, which names it.
 */
export function dateRefusal(text: string, latest?: string): string | null {
  if (!DATE_TEXT.test(text)) return "格式 YYYY-MM-DD";
  return latest !== undefined && text > latest ? `不能晚于今天（${latest}）` : null;
}

/** What a note's text earns against the route's bound, counted as the route counts it: characters of the trimmed text that is sent. */
export function lengthRefusal(text: string, max: number): string | null {
  return [...text.trim()].length > max ? `最多 ${max} 个字符` : null;
}

export type CheckedInputProps = Omit<ComponentProps<"input">, "value" | "onChange" | "onError" | "aria-label"> & {
  value: string;
  onChange: (text: string) => void;
  /** The message the text earns, or null when it may be sent. */
  check: (text: string) => string | null;
  /** Told the message of a refusal, and null once the text passes. */
  onError?: (message: string | null) => void;
  ariaLabel?: string;
  /** How the form names the field when it refuses the text (its ariaLabel when not given). */
  name?: string;
};

/**
 * A text field the form judges as a whole (a date, a note's length), kept as
 * typed. As with the number field, the text is judged when the field is left
 * or on Enter, and a refusal marks the field and reaches the form (`onError`
 * or a RefusedFieldsScope) so that its RefusedNote names it and holds the save
 * back; a refused field is judged again at each change, so the line goes as
 * soon as the text is right, while a field being typed into afresh is not
 * refused halfway through.
 */
export function CheckedInput({ value, onChange, check, onError, ariaLabel, name, className, onBlur, onFocus, onKeyDown, ...rest }: CheckedInputProps) {
  const [judged, setJudged] = useState(false);
  const error = judged ? check(value) : null;
  const scope = useContext(ScopeContext);
  const key = useId();
  const tell = useRef<(m: string | null) => void>(() => {});
  tell.current = (m) => {
    onError?.(m);
    scope?.(key, name ?? ariaLabel ?? "文本")(m);
  };
  useEffect(() => tell.current(error), [error]);
  // A field that goes away takes its refusal with it.
  useEffect(() => () => tell.current(null), []);
  // Judged now as well as once drawn: a click on the form's button that left
  // the field runs before the form has drawn the refusal, and reads it then
  // (RefusedFields.reasonNow).
  const judge = () => {
    setJudged(true);
    tell.current(check(value));
  };
  return (
    <Input
      {...rest}
      aria-label={ariaLabel}
      aria-invalid={error !== null || undefined}
      title={error ?? undefined}
      className={cn(error !== null && "border-danger", className)}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onFocus={(e) => {
        if (error === null) setJudged(false);
        onFocus?.(e);
      }}
      onBlur={(e) => {
        judge();
        onBlur?.(e);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.nativeEvent.isComposing) judge();
        onKeyDown?.(e);
      }}
    />
  );
}

type Reporter = (name: string, label?: string) => (message: string | null) => void;

const ScopeContext = createContext<Reporter | null>(null);

/** What a form says while fields hold refused text: each field by its label with its message, or null when none does. */
export function refusedReason(refused: ReadonlyArray<{ label: string; message: string }>): string | null {
  if (refused.length === 0) return null;
  return "请先改正标红的" + refused.map((f) => `「${f.label}」（${f.message}）`).join("、");
}

export interface RefusedFields {
  /** The message of each refused field, by name. */
  errors: Record<string, string>;
  /** The `onError` of the field `name`, named `label` (else `name`) in the reason. */
  reporter: Reporter;
  blocked: boolean;
  /** refusedReason of the refused fields as rendered. */
  reason: string | null;
  /**
   * The reason as it stands now: a shortcut runs in the same event in which
   * its field commits (and may refuse) the text, before a render shows it.
   */
  reasonNow: () => string | null;
}

/**
 * The messages of a form's number fields that hold refused text, by field
 * name: `reporter(name)` is the field's `onError`; `blocked` holds while any
 * field is refused, so the form is not sent with a value the user no longer
 * sees. Fields inside a RefusedFieldsScope of the form report without an
 * `onError` each.
 */
export function useRefusedFields(): RefusedFields {
  const latest = useRef<Record<string, { label: string; message: string }>>({});
  const [refused, setRefused] = useState(latest.current);
  const reporter = useCallback<Reporter>(
    (name, label = name) =>
      (message) => {
        const cur = latest.current;
        if ((cur[name]?.message ?? null) === message && (message === null || cur[name].label === label)) return;
        const next = { ...cur };
        if (message) next[name] = { label, message };
        else delete next[name];
        latest.current = next;
        setRefused(next);
      },
    [],
  );
  const errors = useMemo(() => Object.fromEntries(Object.entries(refused).map(([k, v]) => [k, v.message])), [refused]);
  const reasonNow = useCallback(() => refusedReason(Object.values(latest.current)), []);
  return { errors, reporter, blocked: Object.keys(refused).length > 0, reason: refusedReason(Object.values(refused)), reasonNow };
}

/** The number fields inside report their refusals to the form's `fields`, each named by its `name` or ariaLabel. */
export function RefusedFieldsScope({ fields, children }: { fields: RefusedFields; children: ReactNode }) {
  return <ScopeContext.Provider value={fields.reporter}>{children}</ScopeContext.Provider>;
}

/**
 * The line a form shows while fields hold refused text: which fields, and why
 * (see refusedReason), beside the button it holds back. Nothing otherwise.
 */
export function RefusedNote({ fields, className }: { fields: RefusedFields; className?: string }) {
  if (fields.reason === null) return null;
  return (
    <div role="alert" className={cn("text-xs text-danger", className)} data-testid="refused-note">
      {fields.reason}
    </div>
  );
}

/** A number a form keeps as text (as typed into it before), for a number field: null when empty or not a number. */
export function numberOfText(text: string): number | null {
  const r = readNumber(text, { optional: true });
  return r.error === null ? r.value : null;
}
