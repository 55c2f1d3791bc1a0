import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ConfirmHost } from "@/widgets/confirm";
import { TooltipProvider } from "@/widgets/ui/popover";
import { AiMarkdown, splitBlocks, type NewsRef } from "./AiMarkdown";

afterEach(cleanup);

const REFS: NewsRef[] = [{ n: 2, title: "央行降准", cluster_id: "c2" }];

function show(text: string, onReference?: (r: NewsRef) => void) {
  return render(
    <TooltipProvider>
      <AiMarkdown text={text} references={REFS} onReference={onReference} />
      <ConfirmHost />
    </TooltipProvider>,
  ).container;
}

describe("AiMarkdown", () => {
  it("keeps raw HTML as text and never makes elements of it", () => {
    const c = show('前文 <script>alert(1)</script> 与 <img src=x onerror="y"> 后文\n\n<div>块</div>');
    expect(c.querySelector("script, img, div div div")).toBeNull();
    expect(c.textContent).toContain("<script>");
    expect(c.textContent).toContain("<div>");
  });

  it("folds only an exact sub pair into a subscript", () => {
    const c = show("H<sub>2</sub>O 与 x<SUB>y</SUB> 和 <sub class=a>z</sub>");
    const subs = c.querySelectorAll("sub");
    expect(subs.length).toBe(2);
    expect(subs[0].textContent).toBe("2");
    expect(c.textContent).toContain("<sub class=a>");
  });

  it("replaces images, opens only web links after asking, and leaves other links as text", async () => {
    const c = show("![图](http://x/y.png) [官网](https://example.com) [本地](file:///etc/passwd) [脚本](javascript:alert(1))");
    expect(c.textContent).toContain("[图片已省略]");
    expect(c.querySelector("a")).toBeNull();
    expect(screen.queryByRole("button", { name: "本地" })).toBeNull();
    expect(screen.queryByRole("button", { name: "脚本" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "官网" }));
    expect(await screen.findByText("在浏览器中打开？")).toBeTruthy();
    expect(screen.getByText("https://example.com")).toBeTruthy();
  });

  it("wraps tables, labels footnotes in Chinese and cites only known references outside code", () => {
    const onRef = vi.fn();
    const c = show("| a | b |\n|---|---|\n| 1 | 2 |\n\n降准[2]，另见[3]，代码 `[2]`。脚注[^1]\n\n[^1]: 来源说明", onRef);
    // Columns are laid out from the header row (two cells here), not from the rows streaming in after it.
    expect((c.querySelector(".ai-md-table table") as HTMLElement).style.minWidth).toBe("12em");
    expect(c.textContent).toContain("脚注");
    const refs = c.querySelectorAll(".ai-ref");
    expect(refs.length).toBe(1);
    expect(c.textContent).toContain("[3]");
    fireEvent.click(refs[0]);
    expect(onRef).toHaveBeenCalledWith(REFS[0]);
  });
});

describe("top-level blocks", () => {
  it.each([
    ["headings, a table and a paragraph", "## 一\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n尾", ["## 一\n", "| a | b |\n|---|---|\n| 1 | 2 |\n", "尾"]],
    ["a fence with blank lines stays one block", "前\n\n```\nx\n\ny\n```\n\n后", ["前\n", "```\nx\n\ny\n```\n", "后"]],
    ["footnotes keep the text whole", "正文[^1]\n\n[^1]: 注", ["正文[^1]\n\n[^1]: 注"]],
  ])("%s", (_name, text, want) => {
    expect(splitBlocks(text)).toEqual(want);
    expect(splitBlocks(text).join("\n")).toBe(text);
  });
});
