// The development documentation page: one self-contained HTML file that reads
// /openapi.json from the backend and lists every route with its parameters,
// body and answers, then every record. It loads nothing from elsewhere, so it
// works without a network (and the page's security policy forbids it anyway).
#include <string_view>

#include "core/app/app.h"

namespace qx {

std::string_view docs_page_html() {
  static constexpr std::string_view page = R"HTML(<!doctype html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quibex API</title>
<style>
  body { font: 14px/1.5 system-ui, sans-serif; margin: 0; color: #1d2330; background: #f6f7f9; }
  header { background: #1d2330; color: #fff; padding: 12px 24px; }
  header h1 { font-size: 18px; margin: 0; display: inline; }
  header span { margin-left: 12px; opacity: .7; }
  main { padding: 16px 24px; max-width: 1100px; }
  input { width: 100%; box-sizing: border-box; padding: 6px 8px; margin-bottom: 12px; font-size: 14px; }
  h2 { font-size: 16px; margin: 24px 0 8px; border-bottom: 1px solid #d0d4dc; }
  details { background: #fff; border: 1px solid #d0d4dc; border-radius: 4px; margin: 6px 0; }
  summary { cursor: pointer; padding: 6px 10px; }
  .m { display: inline-block; min-width: 58px; font-weight: 600; font-family: monospace; }
  .GET { color: #1a7f37; } .POST { color: #0969da; } .PUT, .PATCH { color: #9a6700; } .DELETE { color: #cf222e; }
  .p { font-family: monospace; }
  .s { color: #57606a; margin-left: 8px; }
  .body { padding: 4px 14px 10px; }
  table { border-collapse: collapse; margin: 4px 0 8px; }
  td, th { border: 1px solid #d0d4dc; padding: 2px 8px; text-align: left; vertical-align: top; }
  th { background: #eef0f3; }
  code { font-family: monospace; }
  .err { color: #cf222e; }
</style>
</head>
<body>
<header><h1>quibex API</h1><span id="ver"></span></header>
<main>
<input id="filter" placeholder="筛选路径、标签或说明" autocomplete="off">
<div id="out">正在读取 /openapi.json …</div>
</main>
<script>
"use strict";
const out = document.getElementById("out");
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function refName(ref) { return ref.split("/").pop(); }
function typeText(s) {
  if (!s) return "any";
  if (s.$ref) return refName(s.$ref);
  if (s.anyOf) return s.anyOf.map(typeText).join(" | ");
  if (s.type === "array") return typeText(s.items) + "[]";
  if (s.type === "object" && s.additionalProperties) return "{[key]: " + typeText(s.additionalProperties) + "}";
  if (s.enum) return s.enum.map(v => JSON.stringify(v)).join(" | ");
  if (s.format) return s.type + " (" + s.format + ")";
  return s.type || "any";
}
function limits(s) {
  if (!s) return "";
  const t = s.anyOf ? s.anyOf[0] : s;
  const parts = [];
  for (const [k, label] of [["minimum", "≥"], ["exclusiveMinimum", ">"], ["maximum", "≤"], ["exclusiveMaximum", "<"],
                            ["minLength", "最短"], ["maxLength", "最长"], ["minItems", "至少"], ["maxItems", "至多"],
                            ["pattern", "格式"]]) {
    if (t && t[k] !== undefined) parts.push(label + " " + t[k]);
  }
  if (s.default !== undefined) parts.push("默认 " + JSON.stringify(s.default));
  if (s.description) parts.push(s.description);
  return parts.join("；");
}
function table(head, rows) {
  const t = el("table");
  const tr = el("tr");
  head.forEach(h => tr.appendChild(el("th", null, h)));
  t.appendChild(tr);
  rows.forEach(r => {
    const row = el("tr");
    r.forEach(c => row.appendChild(el("td", null, c)));
    t.appendChild(row);
  });
  return t;
}
function schemaOf(content) {
  if (!content) return null;
  const type = Object.keys(content)[0];
  return { type, schema: content[type].schema };
}
function render(doc) {
  document.getElementById("ver").textContent = doc.info.title + " " + doc.info.version + " · OpenAPI " + doc.openapi;
  out.textContent = "";
  out.appendChild(el("h2", null, "接口"));
  const items = [];
  for (const [path, ops] of Object.entries(doc.paths || {})) {
    for (const [method, op] of Object.entries(ops)) {
      const M = method.toUpperCase();
      const d = el("details");
      const s = el("summary");
      s.appendChild(el("span", "m " + M, M));
      s.appendChild(el("span", "p", path));
      if (op.summary) s.appendChild(el("span", "s", op.summary));
      d.appendChild(s);
      const b = el("div", "body");
      if (op.description) b.appendChild(el("p", null, op.description));
      b.appendChild(el("div", "s", "标签：" + (op.tags || []).join(", ") + (op.security && op.security.length === 0 ? "；无需令牌" : "")));
      if (op.parameters && op.parameters.length) {
        b.appendChild(el("div", null, "参数"));
        b.appendChild(table(["名称", "位置", "必填", "类型", "限制"],
          op.parameters.map(p => [p.name, p.in, p.required ? "是" : "否", typeText(p.schema), limits(p.schema)])));
      }
      if (op.requestBody) {
        const body = schemaOf(op.requestBody.content);
        b.appendChild(el("div", null, "请求体（" + body.type + (op.requestBody.required ? "，必填" : "，可省略") + "）：" + typeText(body.schema)));
      }
      for (const [code, r] of Object.entries(op.responses || {})) {
        const a = schemaOf(r.content);
        b.appendChild(el("div", null, "应答 " + code + (a ? "（" + a.type + "）：" + typeText(a.schema) : "")));
      }
      d.appendChild(b);
      d.dataset.key = (path + " " + M + " " + (op.summary || "") + " " + (op.tags || []).join(" ")).toLowerCase();
      items.push(d);
      out.appendChild(d);
    }
  }
  out.appendChild(el("h2", null, "记录"));
  for (const [name, s] of Object.entries((doc.components || {}).schemas || {})) {
    const d = el("details");
    d.appendChild(el("summary", "p", name));
    const b = el("div", "body");
    if (s.enum) {
      b.appendChild(el("div", null, "取值：" + s.enum.join(", ")));
    } else if (s.properties) {
      const req = new Set(s.required || []);
      b.appendChild(table(["成员", "类型", "必有", "限制"],
        Object.entries(s.properties).map(([k, p]) => [k, typeText(p), req.has(k) ? "是" : "否", limits(p)])));
    }
    d.appendChild(b);
    d.dataset.key = name.toLowerCase();
    items.push(d);
    out.appendChild(d);
  }
  document.getElementById("filter").addEventListener("input", e => {
    const q = e.target.value.trim().toLowerCase();
    items.forEach(d => { d.style.display = !q || d.dataset.key.includes(q) ? "" : "none"; });
  });
}
fetch("/openapi.json")
  .then(r => { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
  .then(render)
  .catch(e => { out.textContent = ""; out.appendChild(el("p", "err", "无法读取 /openapi.json：" + e.message)); });
</script>
</body>
</html>
)HTML";
  return page;
}

}  // namespace qx
