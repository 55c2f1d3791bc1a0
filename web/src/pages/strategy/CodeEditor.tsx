// The code editor of code-mode strategies and a read-only code view, over
// CodeMirror with the Python grammar. This module is its own chunk, loaded
// only when code is shown. The page never runs the code: the backend checks
// it (800 ms after the last keystroke) and runs it in its own workers.

import { python } from "@codemirror/lang-python";
import { type Diagnostic, setDiagnostics } from "@codemirror/lint";
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, lineNumbers } from "@codemirror/view";
import { basicSetup } from "codemirror";
import { AlertTriangleIcon } from "lucide-react";
import { type RefObject, useEffect, useRef, useState } from "react";
import { cn } from "@/lib/utils";
import { Button } from "@/widgets/ui/button";
import { validateStrategy } from "./api";
import { type ValidationResult, codeSize, MAX_CODE_LINES } from "./logic";

export interface CodeHandle {
  jumpToLine: (line: number) => void;
}

const theme = (editable: boolean) =>
  EditorView.theme({
    "&": { backgroundColor: "var(--bg-elevated)", color: "var(--fg)", fontSize: "12.5px", height: "100%" },
    ".cm-scroller": { fontFamily: "var(--font-mono, ui-monospace, monospace)" },
    ".cm-gutters": { backgroundColor: "var(--bg-elevated)", color: "var(--fg-subtle)", border: "none" },
    ".cm-activeLine": editable ? { backgroundColor: "color-mix(in srgb, var(--bg-active) 50%, transparent)" } : {},
    ".cm-activeLineGutter": editable ? { backgroundColor: "color-mix(in srgb, var(--bg-active) 50%, transparent)" } : {},
    ".cm-cursor": { borderLeftColor: "var(--fg)" },
  });

/** Diagnostics for the issues that carry a line, each marking its whole line (clamped to the text). */
export function lineDiagnostics(state: EditorState, r: ValidationResult): Diagnostic[] {
  const out: Diagnostic[] = [];
  const add = (severity: "error" | "warning") => (i: { line: number | null; message: string }) => {
    if (typeof i.line !== "number") return;
    const line = state.doc.line(Math.min(Math.max(1, i.line), state.doc.lines));
    out.push({ from: line.from, to: line.to, severity, message: i.message });
  };
  r.errors.forEach(add("error"));
  r.warnings.forEach(add("warning"));
  return out;
}

const HELP: [string, [string, string][]][] = [
  [
    "格式",
    [
      ["PARAMS = {...}", "可调参数及默认值（可选）"],
      ["def signals(df, p)", "必填；返回 (entry, exit) 两个与 df 等长的布尔序列"],
      ["def rank(df, p)", "可选；入场候选的排序分数，越大越优先"],
      ["df 的列", "date open high low close volume amount turnover_pct"],
      ['COL(df, "change_pct")', "派生字段：change_pct amplitude_pct gap_pct body_pct upper_shadow_pct lower_shadow_pct close_pos"],
    ],
  ],
  ["可以直接用的名字", [["np / pd / math", "numpy、pandas 和 math，不需要 import"]]],
  [
    "基础函数（接受 Series 或数组，返回数组）",
    [
      ["REF(x, n)", "n 根之前的值"],
      ["MA(x, n) / EMA(x, n)", "简单 / 指数平均"],
      ["SMA(x, n, m) / WMA(x, n)", "加权平均"],
      ["HHV(x, n) / LLV(x, n)", "n 根内最高 / 最低"],
      ["SUM(x, n) / STD(x, n)", "求和 / 标准差"],
      ["COUNT(cond, n)", "n 根内成立的次数"],
      ["CROSS(a, b)", "a 上穿 b"],
      ["BARSLAST(cond)", "距上次成立的根数"],
      ["AVEDEV(x, n)", "平均绝对偏差"],
      ["IF(cond, a, b)", "逐元素选择"],
      ["MAX(a, b) / MIN(a, b) / ABS(x)", "逐元素"],
      ["SLOPE(x, n)", "回归斜率"],
      ["ROC(x, n)", "(x / REF(x, n) − 1) × 100"],
    ],
  ],
  [
    "指标函数（返回以输出名为列的 DataFrame）",
    [
      ["MACD(df, 12, 26, 9)", ".DIF .DEA .MACD"],
      ["KDJ(df, 9, 3, 3)", ".K .D .J"],
      ["RSI(df, 14)", ".RSI"],
      ["BOLL(df, 20, 2)", ".UPPER .MID .LOWER"],
      ["ATR(df, 14)", ".ATR"],
      ["DMI(df, 14, 6)", ".PDI .MDI .ADX .ADXR"],
    ],
  ],
  [
    "限制",
    [
      ["不允许", "import、以下划线开头的名字、exec / eval / open 等、global、class、yield、async"],
      ["大小", "最多 500 行、20 KB"],
      ["时间", "每只股票 2 秒，整个回测 10 分钟"],
    ],
  ],
];

function HelpPanel() {
  const [open, setOpen] = useState(true);
  if (!open)
    return (
      <Button variant="ghost" size="xs" className="shrink-0 [writing-mode:vertical-rl]" onClick={() => setOpen(true)}>
        展开说明
      </Button>
    );
  return (
    <aside className="w-[260px] shrink-0 overflow-y-auto border-l px-2 text-xs" aria-label="可用的函数">
      <div className="flex h-7 items-center justify-between font-semibold">
        可用的函数
        <Button variant="ghost" size="xs" onClick={() => setOpen(false)}>
          收起说明
        </Button>
      </div>
      {HELP.map(([title, rows]) => (
        <section key={title} className="mb-2">
          <div className="mb-0.5 font-semibold">{title}</div>
          {rows.map(([name, note]) => (
            <div key={name}>
              <code className="text-fg">{name}</code> <span className="text-fg-muted">{note}</span>
            </div>
          ))}
        </section>
      ))}
    </aside>
  );
}

function useEditorView(parent: RefObject<HTMLDivElement | null>, doc: string, extensions: Extension[]) {
  const viewRef = useRef<EditorView | null>(null);
  useEffect(() => {
    if (!parent.current) return;
    const view = new EditorView({ state: EditorState.create({ doc, extensions }), parent: parent.current });
    viewRef.current = view;
    return () => {
      view.destroy();
      viewRef.current = null;
    };
    // The view is created once; later values arrive through the sync below.
  }, []);
  // A value changed from outside (a save, a discarded draft) replaces the text.
  useEffect(() => {
    const view = viewRef.current;
    if (view && view.state.doc.toString() !== doc) view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: doc } });
  }, [doc]);
  return viewRef;
}

export default function CodeEditor({
  value,
  onChange,
  onResult,
  handle,
}: {
  value: string;
  onChange: (code: string) => void;
  onResult: (r: ValidationResult) => void;
  handle: RefObject<CodeHandle | null>;
}) {
  const host = useRef<HTMLDivElement>(null);
  const change = useRef(onChange);
  change.current = onChange;
  const [pageIssues, setPageIssues] = useState<string[]>([]);
  const viewRef = useEditorView(host, value, [
    basicSetup,
    python(),
    theme(true),
    EditorView.updateListener.of((u) => {
      if (u.docChanged) change.current(u.state.doc.toString());
    }),
  ]);
  useEffect(() => {
    handle.current = {
      jumpToLine: (n) => {
        const view = viewRef.current;
        if (!view) return;
        const line = view.state.doc.line(Math.min(Math.max(1, n), view.state.doc.lines));
        view.dispatch({ selection: { anchor: line.from }, scrollIntoView: true });
        view.focus();
      },
    };
    return () => {
      handle.current = null;
    };
  }, [handle, viewRef]);
  // The check, 800 ms after the last change; a newer change drops the older call.
  useEffect(() => {
    const ctl = new AbortController();
    const t = setTimeout(() => {
      validateStrategy({ mode: "code", code: value }, ctl.signal)
        .then((r) => {
          onResult(r);
          setPageIssues([...r.errors, ...r.warnings].filter((i) => typeof i.line !== "number").map((i) => i.message));
          const view = viewRef.current;
          if (view) view.dispatch(setDiagnostics(view.state, lineDiagnostics(view.state, r)));
        })
        .catch(() => {
          const view = viewRef.current;
          if (view) view.dispatch(setDiagnostics(view.state, []));
        });
    }, 800);
    return () => {
      clearTimeout(t);
      ctl.abort();
    };
  }, [value, onResult, viewRef]);
  const size = codeSize(value);
  return (
    <div className="flex flex-col gap-1" data-testid="code-editor">
      <div className="flex h-7 items-center gap-2 rounded-md bg-bg-sunken px-2 text-xs" data-testid="code-warning">
        <AlertTriangleIcon className="size-3.5 text-warn" />
        只运行你自己写的或看懂了的代码。
        <span className={cn("num ml-auto", size.over && "text-danger")} data-testid="code-counter" data-over={size.over || undefined}>
          行数 {size.lines}/{MAX_CODE_LINES} · {(size.bytes / 1024).toFixed(1)}/20 KB
        </span>
      </div>
      {pageIssues.map((m, n) => (
        <div key={n} className="text-xs text-danger">
          {m}
        </div>
      ))}
      <div className="flex h-[max(320px,calc(100vh-230px))] rounded-md border">
        <div ref={host} className="min-w-0 flex-1 overflow-hidden" />
        <HelpPanel />
      </div>
    </div>
  );
}

export function CodeViewer({ code, height = "360px" }: { code: string; height?: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEditorView(host, code, [lineNumbers(), python(), theme(false), EditorState.readOnly.of(true), EditorView.editable.of(false)]);
  return <div ref={host} style={{ height }} className="overflow-hidden rounded-md border" data-testid="code-viewer" />;
}
