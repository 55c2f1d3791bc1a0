import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { lazyPage } from "./registry";

const Page = () => <div data-testid="the-page">页面</div>;

afterEach(cleanup);

describe("a page in a chunk of its own", () => {
  it("renders in the same render as its first open once the chunk is in, without the skeleton", async () => {
    const entry = lazyPage(async () => ({ default: Page }));
    await entry.load();
    render(<entry.component />);
    // Nothing awaited after the render: a page shown behind its skeleton
    // first would be revealed only by a later, throttled commit.
    expect(screen.getByTestId("the-page")).toBeTruthy();
    expect(screen.queryByTestId("page-loading")).toBeNull();
  });

  it("shows the skeleton until the chunk arrives, and asks again after a failed import", async () => {
    let calls = 0;
    const entry = lazyPage(async () => {
      if (++calls === 1) throw new Error("offline");
      return { default: Page };
    });
    await expect(entry.load()).rejects.toThrow("offline");
    render(<entry.component />);
    expect(screen.getByTestId("page-loading")).toBeTruthy();
    expect(await screen.findByTestId("the-page")).toBeTruthy();
    expect(calls).toBe(2);
  });
});
