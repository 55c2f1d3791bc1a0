// Markdown tree rewrites for model-written text, applied before it becomes
// elements. Raw HTML is never rendered as HTML: an exact <sub>…</sub> pair
// becomes a subscript, every other HTML piece is shown as the text it is.
// Bracketed numbers that name a known reference become citation buttons.

import type { Nodes, Parent, PhrasingContent, Root, Text } from "mdast";

const SUB_OPEN = /^<sub>$/i;
const SUB_CLOSE = /^<\/sub>$/i;

function isParent(n: Nodes): n is Nodes & Parent {
  return Array.isArray((n as Parent).children);
}

// Containers whose children are blocks: raw HTML there becomes a paragraph of text.
const FLOW = new Set(["root", "blockquote", "listItem", "footnoteDefinition"]);

/** Rewrites one parent's children: sub pairs folded, other raw HTML turned into text. */
function foldHtml(parent: Parent): void {
  const kids = parent.children as Nodes[];
  const out: Nodes[] = [];
  for (let i = 0; i < kids.length; i++) {
    const k = kids[i];
    if (k.type === "html" && SUB_OPEN.test(k.value.trim())) {
      const close = kids.findIndex((x, j) => j > i && x.type === "html" && SUB_CLOSE.test(x.value.trim()));
      if (close > i) {
        const inner = kids.slice(i + 1, close) as PhrasingContent[];
        out.push({ type: "emphasis", children: inner, data: { hName: "sub", hProperties: { className: ["ai-sub"] } } } as Nodes);
        i = close;
        continue;
      }
    }
    if (k.type === "html") {
      const text = { type: "text", value: k.value } as Text;
      out.push(FLOW.has(parent.type) ? ({ type: "paragraph", children: [text] } as Nodes) : text);
    }
    else out.push(k);
  }
  parent.children = out as Parent["children"];
}

const CITE = /\[(\d{1,3})\]/g;

/** Splits a text at bracketed numbers that are known references. */
function citeText(t: Text, known: ReadonlySet<number>): Nodes[] | null {
  const parts: Nodes[] = [];
  let last = 0;
  for (const m of t.value.matchAll(CITE)) {
    const n = Number(m[1]);
    if (!known.has(n)) continue;
    if (m.index! > last) parts.push({ type: "text", value: t.value.slice(last, m.index) });
    parts.push({
      type: "emphasis",
      children: [{ type: "text", value: `[${n}]` }],
      data: { hName: "button", hProperties: { type: "button", className: ["ai-ref"], dataRef: String(n) } },
    } as Nodes);
    last = m.index! + m[0].length;
  }
  if (!parts.length) return null;
  if (last < t.value.length) parts.push({ type: "text", value: t.value.slice(last) });
  return parts;
}

function walk(node: Nodes, known: ReadonlySet<number>): void {
  if (!isParent(node)) return;
  foldHtml(node);
  if (node.type === "link" || node.type === "linkReference") return;
  const next: Nodes[] = [];
  for (const k of node.children as Nodes[]) {
    if (k.type === "text" && known.size) {
      const split = citeText(k, known);
      if (split) {
        next.push(...split);
        continue;
      }
    }
    walk(k, known);
    next.push(k);
  }
  node.children = next as Parent["children"];
}

/** The remark plugin: `known` are the reference numbers that may be cited. */
export function remarkSafeText(known: ReadonlySet<number>) {
  return () => (tree: Root) => {
    walk(tree, known);
  };
}

/** Whether a link may be opened outside: only http(s) addresses. */
export function isWebLink(href: string | undefined | null): href is string {
  return typeof href === "string" && /^https?:\/\//i.test(href.trim());
}
